/*
 * Renders the service's figures in the Prometheus text format. Delivery steps, POST durations and
 * loop lateness go into counters and histograms registered once in m_registry and kept for the
 * object's life. text() adds the state's figures in a registry made for that one scrape and
 * serializes both sets together. zone_lines works apart from the registry: add() appends
 * ready-made text lines for each slice of zones to three per-family strings, and text() wraps each
 * string with its HELP and TYPE lines, so every slice must be added before text() is read.
 */
#include "monitoring/metrics.hpp"

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <array>
#include <utility>

namespace nkp::monitoring {

namespace {

// The delivery counters in the order of m_steps: a step's position here is its index there, as
// found by index_of. A step that is not in this table is never counted.
constexpr std::array STEPS{
    std::pair{delivery_step::what::sent, "brimwatch_device_messages_sent_total"},
    std::pair{delivery_step::what::acknowledged, "brimwatch_device_messages_acknowledged_total"},
    std::pair{delivery_step::what::repeated, "brimwatch_device_messages_repeated_total"},
    std::pair{delivery_step::what::failed, "brimwatch_device_messages_failed_total"},
    std::pair{delivery_step::what::exhausted, "brimwatch_deliveries_exhausted_total"},
};
// Set is index 0 and clear is index 1 in each inner vector of m_steps. count() picks a counter by
// the same order, so the two must change together.
constexpr std::array KINDS{delivery_step::kind::set, delivery_step::kind::clear};

std::string help_of(delivery_step::what _step) {
    switch (_step) {
    case delivery_step::what::sent:
        return "Set and clear events sent to devices, first sends";
    case delivery_step::what::acknowledged:
        return "Set and clear events the devices acknowledged";
    case delivery_step::what::repeated:
        return "Set and clear events sent again, unacknowledged";
    case delivery_step::what::failed:
        return "Sends of set and clear events the REST server did not take";
    case delivery_step::what::exhausted:
        return "Deliveries that ran out of sends without an acknowledgement";
    }
    // Reached only by a value outside the listed enumerators, which gives the family an empty
    // help.
    return "";
}

// A label's value in the text format: backslash, double quote and line feed escaped.
void append_label_value(std::string& _text, std::string_view _value) {
    // For example, the value x"y is written x\"y, and a line feed becomes the two characters
    // backslash and n. Every other byte, UTF-8 included, is copied as it is.
    for (const char c : _value) {
        if (c == '\\' || c == '"') {
            _text += '\\';
            _text += c;
        } else if (c == '\n') {
            _text += "\\n";
        } else {
            _text += c;
        }
    }
}

// A linear search over five entries. It returns STEPS.size() for a step that is not in the table,
// and count() takes that as nothing to count.
std::size_t index_of(delivery_step::what _step) {
    for (std::size_t i = 0; i < STEPS.size(); ++i) {
        if (STEPS[i].first == _step) {
            return i;
        }
    }
    return STEPS.size();
}

} // namespace

metrics::metrics()
    : m_registry(std::make_shared<prometheus::Registry>()) {
    // One counter family per step, with a series per kind labelled by delivery_step::name. The
    // pointers kept are to series the registry owns, so they stay usable while m_registry lives.
    for (const auto& [step, name] : STEPS) {
        auto& family =
            prometheus::BuildCounter().Name(name).Help(help_of(step)).Register(*m_registry);
        // The inner vector is added before its counters so that m_steps[i] lines up with STEPS[i].
        auto& by_kind = m_steps.emplace_back();
        for (const auto kind : KINDS) {
            by_kind.push_back(&family.Add({{"kind", std::string(delivery_step::name(kind))}}));
        }
    }
    // Buckets in seconds from 5 ms to 10 s. A slower answer is counted only in the implicit +Inf
    // bucket.
    m_post_duration = &prometheus::BuildHistogram()
                           .Name("brimwatch_post_duration_seconds")
                           .Help("Time the REST server took to answer a device message")
                           .Register(*m_registry)
                           .Add({}, prometheus::Histogram::BucketBoundaries{
                                        0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10});
    m_loop_lag = &prometheus::BuildHistogram()
                      .Name("brimwatch_loop_lag_seconds")
                      .Help("Lateness of a periodic timer on the events loop")
                      .Register(*m_registry)
                      .Add({}, prometheus::Histogram::BucketBoundaries{
                                   0.001, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5});
}

metrics::~metrics() = default;

void metrics::count(const delivery_step& _step) {
    // Example: an acknowledged clear finds index 1 in STEPS and kind index 1, so it increments
    // brimwatch_device_messages_acknowledged_total for the clear label. Any kind other than set
    // goes to the clear counter.
    const auto step = index_of(_step.step);
    if (step < m_steps.size()) {
        m_steps[step][_step.message == delivery_step::kind::set ? 0 : 1]->Increment();
    }
}

void metrics::observe_post(std::chrono::duration<double> _duration) {
    // A duration<double> counts seconds, the unit the histogram's buckets use.
    m_post_duration->Observe(_duration.count());
}

void metrics::observe_loop_lag(std::chrono::duration<double> _lag) {
    m_loop_lag->Observe(_lag.count());
}

// The state holds running totals, not increments. Each scrape builds counters from zero in a new
// registry and increments them once by the total, so the exported value is the total itself and
// nothing is kept between scrapes.
std::string metrics::text(const state& _state) const {
    // The state's figures in a registry of their own, made for this scrape.
    prometheus::Registry now;
    auto& received = prometheus::BuildCounter()
                         .Name("brimwatch_messages_received_total")
                         .Help("Messages received from the proxy, by topic")
                         .Register(now);
    auto& dropped = prometheus::BuildCounter()
                        .Name("brimwatch_messages_dropped_total")
                        .Help("Messages received that could not be handled, by topic")
                        .Register(now);
    // Each topic gets one series in both families, so a topic with no drops still shows dropped 0.
    for (const auto& [topic, counted] : _state.topics) {
        received.Add({{"topic", topic}}).Increment(static_cast<double>(counted.received));
        dropped.Add({{"topic", topic}}).Increment(static_cast<double>(counted.dropped));
    }
    prometheus::BuildGauge()
        .Name("brimwatch_mirror_stale")
        .Help("1 while the Redis mirror is not known to be complete")
        .Register(now)
        .Add({})
        .Set(_state.mirror_stale ? 1 : 0);
    prometheus::BuildGauge()
        .Name("brimwatch_mirror_backlog_commands")
        .Help("Redis commands sent whose replies have not arrived, written or waiting")
        .Register(now)
        .Add({})
        .Set(static_cast<double>(_state.mirror_backlog));
    prometheus::BuildGauge()
        .Name("brimwatch_mirror_backlog_age_seconds")
        .Help("How long the oldest write waiting for the Redis connection has waited")
        .Register(now)
        .Add({})
        .Set(_state.mirror_backlog_age);
    prometheus::BuildCounter()
        .Name("brimwatch_redis_errors_total")
        .Help("Failures of the Redis connection: refused, lost, late or error replies")
        .Register(now)
        .Add({})
        .Increment(static_cast<double>(_state.redis_errors));
    prometheus::BuildCounter()
        .Name("brimwatch_redis_reconnects_total")
        .Help("Connections to Redis made after the first")
        .Register(now)
        .Add({})
        .Increment(static_cast<double>(_state.redis_reconnects));
    prometheus::BuildGauge()
        .Name("brimwatch_active")
        .Help("1 while this instance holds the lease of its prefix and alarms, 0 as a standby")
        .Register(now)
        .Add({})
        .Set(_state.active ? 1 : 0);
    prometheus::BuildCounter()
        .Name("brimwatch_leader_changes_total")
        .Help("Times this instance took the lease of its prefix or lost it")
        .Register(now)
        .Add({})
        .Increment(static_cast<double>(_state.leader_changes));
    auto& refused = prometheus::BuildCounter()
                        .Name("brimwatch_listener_refused_total")
                        .Help("Connections to this listener refused or dropped unanswered, by "
                              "reason")
                        .Register(now);
    for (const auto& [reason, counted] : _state.listener_refused) {
        refused.Add({{"reason", std::string(reason)}}).Increment(static_cast<double>(counted));
    }
    prometheus::BuildGauge()
        .Name("brimwatch_ready")
        .Help("1 once the zones are loaded, the start-up alarms out and the mirror written")
        .Register(now)
        .Add({})
        .Set(_state.ready ? 1 : 0);

    // Collect returns the families by value, so the text is complete before the scrape's registry
    // is destroyed at return. The persistent families come first in the output.
    auto families = m_registry->Collect();
    auto current = now.Collect();
    families.insert(families.end(), std::make_move_iterator(current.begin()),
                    std::make_move_iterator(current.end()));
    return prometheus::TextSerializer().Serialize(families);
}

void metrics::zone_lines::add(const std::vector<zone_figures>& _zones) {
    std::string labels;
    // Lines are appended to the member strings and nothing here clears them, so successive calls
    // for successive slices build one listing.
    for (const auto& zone : _zones) {
        // Built once per zone and shared by its lines. For uid Z1, type T and 4 inside, the
        // occupancy line reads brimwatch_zone_occupancy{zone="Z1",zone_type="T"} 4.
        labels.assign(R"({zone=")");
        append_label_value(labels, zone.uid);
        labels.append(R"(",zone_type=")");
        append_label_value(labels, zone.type);
        labels.append(R"("} )");
        const auto line = [&](std::string& _family, std::string_view _name, std::size_t _value) {
            _family.append(_name).append(labels).append(std::to_string(_value)) += '\n';
        };
        line(m_occupancy, "brimwatch_zone_occupancy", zone.occupancy);
        line(m_alarms, "brimwatch_zone_alarms", zone.alarms);
        // A zone without a limit has no max_occupancy series at all, rather than a series at 0.
        if (zone.limit) {
            line(m_limit, "brimwatch_zone_max_occupancy", *zone.limit);
        }
    }
}

std::string metrics::zone_lines::text() const {
    // The three families are written in a fixed order, each with HELP and TYPE even when no zone
    // gave it a line, as happens for max_occupancy when no zone has a limit.
    std::string text;
    const auto family = [&](std::string_view _name, std::string_view _help,
                            const std::string& _lines) {
        text.append("# HELP ").append(_name).append(" ").append(_help) += '\n';
        text.append("# TYPE ").append(_name).append(" gauge\n").append(_lines);
    };
    family("brimwatch_zone_occupancy", "Objects inside each zone of a configured type",
           m_occupancy);
    family("brimwatch_zone_max_occupancy", "The zone's max_occupancy, for zones that have one",
           m_limit);
    family("brimwatch_zone_alarms", "Devices told to alarm for the zone", m_alarms);
    return text;
}

} // namespace nkp::monitoring
