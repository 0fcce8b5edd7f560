#pragma once

#include "context/context.hpp"
#include "dispatcher.hpp"
#include "monitoring/metrics.hpp"
#include "monitoring/occupancy.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nkp::monitoring {

// The zones of the configured types, in uid order, with what the dispatcher counts in them
// (without a dispatcher, the occupancy the counter tells only; no zone before they are loaded),
// a slice at a time: at most _count zones after the uid _after (empty: from the first), added
// to _into. Returns the uid of the last zone added, empty when none is left after it.
std::string zone_figures(const context::context& _context, const dispatcher* _dispatcher,
                         const occupancy_counter& _occupancy, std::string_view _after,
                         std::size_t _count, std::vector<metrics::zone_figures>& _into);
// How many zones a slice holds: a slice holds the loop a tenth of a millisecond or so, which
// is as long as an alarm may wait for it.
constexpr std::size_t ZONE_SLICE = 100;

struct status_summary {
    bool ready = false;
    // "connecting", "loading_zones", "running".
    std::string_view stage;
    // "active", "standby".
    std::string_view role;
    // The id of the instance that holds the lease; empty while unknown.
    std::string leader;
    std::size_t objects = 0;
    std::size_t deliveries = 0;
    std::size_t alarms_out = 0;
    bool redis_connected = false;
    bool mirror_stale = true;
    bool proxy_connected = false;
    // Whether the REST server answered the last device message; unknown without a messenger.
    std::optional<bool> rest_server_answers;
};

// What GET /status answers, the summary and every zone of zone_figures, in three parts so
// that the zones are written a slice at a time: the head, the zones of each slice appended,
// and the end. Its size is the zones', whatever the number of objects.
std::string status_head(const status_summary& _summary);
void append_zones(std::string& _body, const std::vector<metrics::zone_figures>& _zones);
void end_status(std::string& _body);

// What GET /status/deliveries answers: at most _limit delivery records in zone and uid
// order, from after the cursor (empty: the first), and "next", the cursor of the next page or
// null after the last. Nothing for a cursor that cannot be read.
std::optional<std::string> deliveries_page(const dispatcher* _dispatcher, std::string_view _after,
                                           std::size_t _limit);

} // namespace nkp::monitoring
