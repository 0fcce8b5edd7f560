/*
 * Keeps, for each zone uid, how many zone events currently name that zone. The constructor
 * subscribes for later changes and then counts the events already present; each creation adds one,
 * each deletion removes one, and updates change nothing.
 */
#include "monitoring/occupancy.hpp"

namespace nkp::monitoring {

occupancy_counter::occupancy_counter(const context::context& _context)
    : m_subscription(_context.get_zone_events().subscribe(*this)) {
    _context.get_zone_events().for_each([this](const context::zone_event& _event) {
        add(_event);
        return true;
    });
}

void occupancy_counter::add(const context::zone_event& _event) {
    const auto zone = _event.get_zone_uid();
    auto found = m_counts.find(zone);
    if (found == m_counts.end()) {
        found = m_counts.emplace(std::string(zone), 0).first;
    }
    ++found->second;
}

void occupancy_counter::before_deleting(const context::zone_event& _event,
                                        libs::core::timestamp) {
    const auto found = m_counts.find(_event.get_zone_uid());
    // A zone is erased when its count reaches zero, so the map holds only zones with events and
    // of() gives 0 for the rest.
    if (found != m_counts.end() && --found->second == 0) {
        m_counts.erase(found);
    }
}

} // namespace nkp::monitoring
