#pragma once

#include "context/context.hpp"
#include "dispatcher.hpp"
#include "monitoring/metrics.hpp"

#include <json/value.h>

#include <vector>

namespace nkp::monitoring {

// The zones of the configured types, in uid order, with what the dispatcher counts in them
// (nothing before it runs).
std::vector<metrics::zone_figures> zone_figures(const context::context& _context,
                                                const dispatcher* _dispatcher);

// What GET /status answers: readiness, every zone of zone_figures, and every delivery record.
Json::Value status_document(bool _ready, const std::vector<metrics::zone_figures>& _zones,
                            const dispatcher* _dispatcher);

} // namespace nkp::monitoring
