#pragma once

#include "context/context.hpp"
#include "dispatcher.hpp"
#include "monitoring/metrics.hpp"

#include <json/value.h>

#include <string_view>
#include <vector>

namespace nkp::monitoring {

// The zones of the configured types, in uid order, with what the dispatcher counts in them
// (without a dispatcher, the occupancy only; no zone before they are loaded).
std::vector<metrics::zone_figures> zone_figures(const context::context& _context,
                                                const dispatcher* _dispatcher);

// What GET /status answers: readiness, the stage of the start ("connecting",
// "loading_zones", "running"), the role ("active", "standby"), every zone of zone_figures,
// and every delivery record.
Json::Value status_document(bool _ready, std::string_view _stage, std::string_view _role,
                            const std::vector<metrics::zone_figures>& _zones,
                            const dispatcher* _dispatcher);

} // namespace nkp::monitoring
