#pragma once

#include "alarm_log.hpp"
#include "config.hpp"
#include "context/context.hpp"
#include "context_updater.hpp"
#include "core/events_loop.hpp"
#include "core/http/client.hpp"
#include "core/logger.hpp"
#include "core/message_stream.hpp"
#include "core/periodic_timer.hpp"
#include "dispatcher.hpp"
#include "external_storage.hpp"
#include "ha/lease.hpp"
#include "messenger.hpp"
#include "monitoring/listener.hpp"
#include "monitoring/metrics.hpp"
#include "monitoring/occupancy.hpp"
#include "systemd_notifier.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace nkp {

// Owns every long-lived component and starts them in sequence, never blocking the loop:
// the message stream, the HTTP client, the context, the zone event mirror and the lease at
// once (the mirror connects to Redis in the background, again and again until it answers);
// once Redis first answers, the context updater, which loads the zones (retried while they
// fail). The instance that holds the lease of the prefix is active: once its mirror is written
// and the zones are in, it makes the messenger and the dispatcher, whose deliveries go to the
// alarm log and the metrics. Every other instance is a standby: it keeps the zones and who is
// in them, and takes over when the lease comes free. With a metrics address, /metrics and
// /status are served from the start.
class application {
public:
    enum class stage { connecting, loading_zones, running };
    enum class role { standby, active };

    // The notifier hears of each stage, and of readiness once the dispatcher has sent the
    // start-up alarms.
    application(libs::core::events_loop& _events_loop, const config& _config,
                libs::core::logger& _logger, const systemd_notifier& _notifier);
    ~application();

    stage get_stage() const { return m_stage; }
    role get_role() const { return m_dispatcher ? role::active : role::standby; }
    // At stop: no device message any more, what was written drained to Redis, and the lease
    // given back so that a standby takes over at once. True when a drain and release are on
    // their way, after which _done is called on the loop; false when there was nothing to give
    // back.
    bool step_down(std::function<void()> _done);
    // The port /metrics and /status are served on; 0 without a metrics address.
    unsigned short get_metrics_port() const { return m_listener ? m_listener->get_port() : 0; }

private:
    void on_redis_connection(libs::core::redis::pipeline* _pipeline);
    void on_lease(bool _held, std::uint64_t _epoch, bool _taken);
    void on_mirror_written();
    void on_zones_loaded();
    // Active with the mirror written and the zones in: the dispatcher made, or brought up to
    // what was kept when the lease was taken again.
    void act();
    void start_application();
    // Without a dispatcher from here on; what it did handed over when asked.
    void stand_by(bool _hand_over);
    void tell_ready();
    // "serving: N zones, M objects, K alarms out".
    std::string serving_status() const;
    void serve_metrics();
    monitoring::listener::answer answer(std::string_view _target) const;
    // The rest of an answer that lists every zone: a slice of zones a turn, each given to _add
    // with the body, then _end once they ran out.
    std::function<bool(std::string&)> zones_in_slices(
        std::function<void(std::string&, const std::vector<monitoring::metrics::zone_figures>&)>
            _add,
        std::function<void(std::string&)> _end) const;
    void on_delivery(const delivery_step& _step);

    libs::core::logger& m_logger;
    libs::core::events_loop& m_events_loop;
    const config& m_config;
    const systemd_notifier& m_notifier;
    stage m_stage = stage::connecting;
    bool m_ready = false;
    bool m_zones_loaded = false;
    // Whether Redis told this instance its role yet.
    bool m_lease_answered = false;
    // The lease was taken since the dispatcher last took in what was kept.
    bool m_restore_pending = false;
    // Stopping: the role is given up for good.
    bool m_stopping = false;
    // The numbers of the last dispatcher, kept while standing by.
    sequence_numbers::last_numbers m_last_numbers;
    libs::core::message_stream::ptr m_message_stream;
    libs::core::http::client::ptr m_http_client;
    // Before the components that report to it, which may report until they go.
    std::unique_ptr<monitoring::metrics> m_metrics;
    std::unique_ptr<context::writable_context> m_context;
    std::unique_ptr<monitoring::occupancy_counter> m_occupancy;
    std::unique_ptr<external_storage> m_external_storage;
    std::unique_ptr<ha::lease> m_lease;
    std::unique_ptr<context_updater> m_context_updater;
    std::unique_ptr<alarm_log> m_alarm_log;
    messenger::ptr m_messenger;
    std::unique_ptr<dispatcher> m_dispatcher;
    libs::core::periodic_timer::ptr m_initialization_timer;
    libs::core::periodic_timer::ptr m_status_timer;
    libs::core::periodic_timer::ptr m_loop_lag_timer;
    // Last: it answers from the components above.
    std::unique_ptr<monitoring::listener> m_listener;
};

} // namespace nkp
