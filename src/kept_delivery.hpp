#pragma once

#include "writable_zone_event.hpp"

#include <string>

namespace nkp {

// A delivery record as kept across restarts: what a run left for the next one to finish.
struct kept_delivery {
    std::string object;
    std::string zone;
    unsigned int zone_id = 0;
    writable_zone_event::sending_status_t status = writable_zone_event::sending_status_t::NORM;
    unsigned int sequence_number = 0;
};

} // namespace nkp
