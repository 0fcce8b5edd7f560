#pragma once

#include "context/context.hpp"

#include <map>
#include <string>
#include <string_view>

namespace nkp::monitoring {

// The zone events of each zone, counted as they come and go: a standby (which has no
// dispatcher) tells its zones' occupancy without walking every zone event at each scrape.
class occupancy_counter final : public context::context::zone_events::observer {
public:
    explicit occupancy_counter(const context::context& _context);

    unsigned int of(std::string_view _zone_uid) const {
        const auto found = m_counts.find(_zone_uid);
        return found == m_counts.end() ? 0 : found->second;
    }

    void after_creating(const context::zone_event& _event, libs::core::timestamp) override {
        add(_event);
    }
    // A zone event's uid names its object and zone: an update never moves it.
    void after_updating(const context::zone_event&, libs::core::timestamp) override {}
    void before_deleting(const context::zone_event& _event, libs::core::timestamp) override;

private:
    void add(const context::zone_event& _event);

    std::map<std::string, unsigned int, std::less<>> m_counts;
    context::context::zone_events::subscription_handle m_subscription;
};

} // namespace nkp::monitoring
