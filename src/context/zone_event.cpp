#include "context/zone_event.hpp"

#include <mutex>
#include <set>

namespace nkp::context {

const std::string& zone_event::intern_zone_type(std::string_view _zone_type) {
    static std::mutex mutex;
    // A set's elements never move: the references handed out stay valid.
    static std::set<std::string, std::less<>> names;
    const std::lock_guard lock(mutex);
    const auto found = names.find(_zone_type);
    return found != names.end() ? *found : *names.emplace(_zone_type).first;
}

} // namespace nkp::context
