#pragma once

#include "core/message_stream.hpp"
#include "delivery_step.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace prometheus {
class Counter;
class Histogram;
class Registry;
template <class T>
class Family;
} // namespace prometheus

namespace nkp::monitoring {

// The service's figures in the Prometheus text format. What happens (deliveries, POST
// durations, the loop's lateness) is counted as it happens; what is (zones, the mirror,
// messages received) is read from the service at each scrape. Used on the loop's thread.
class metrics {
public:
    struct zone_figures {
        std::string uid;
        std::string type;
        // 0 when the zone has none.
        unsigned int id = 0;
        // Absent when the zone has no usable limit.
        std::optional<unsigned int> limit;
        unsigned int occupancy = 0;
        // Records alarmed: ALARM, ALARM_SENT, ALARM_ACKED.
        std::size_t alarms = 0;
    };
    struct state {
        bool ready = false;
        // Holding the lease, with a dispatcher: not a standby.
        bool active = false;
        // Times this instance took or lost the lease.
        std::uint64_t leader_changes = 0;
        bool mirror_stale = true;
        // Writes waiting for the Redis connection's window, and the oldest one's wait.
        std::size_t mirror_backlog = 0;
        double mirror_backlog_age = 0;
        std::uint64_t redis_errors = 0;
        std::uint64_t redis_reconnects = 0;
        libs::core::message_stream::counts topics;
        // Connections the listener refused or dropped unanswered, by reason.
        std::vector<std::pair<std::string_view, std::uint64_t>> listener_refused;
    };
    // The families of each zone, written a slice of zones at a time: at a site of many zones
    // one scrape would hold the loop too long.
    class zone_lines {
    public:
        void add(const std::vector<zone_figures>& _zones);
        // The three families, each with its help and type.
        std::string text() const;

    private:
        std::string m_occupancy;
        std::string m_limit;
        std::string m_alarms;
    };

    metrics();
    ~metrics();
    metrics(const metrics&) = delete;
    metrics& operator=(const metrics&) = delete;

    void count(const delivery_step& _step);
    void observe_post(std::chrono::duration<double> _duration);
    void observe_loop_lag(std::chrono::duration<double> _lag);

    // Every metric but the zones', those of the state included.
    std::string text(const state& _state) const;

private:
    std::shared_ptr<prometheus::Registry> m_registry;
    // By step, then by kind (set, clear).
    std::vector<std::vector<prometheus::Counter*>> m_steps;
    prometheus::Histogram* m_post_duration;
    prometheus::Histogram* m_loop_lag;
};

} // namespace nkp::monitoring
