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
#include "messenger.hpp"
#include "monitoring/listener.hpp"
#include "monitoring/metrics.hpp"
#include "systemd_notifier.hpp"

#include <memory>
#include <optional>

namespace nkp {

// Owns every long-lived component and starts them in sequence, never blocking the loop:
// the message stream, the HTTP client, the context and the zone event mirror at once (the
// mirror connects to Redis in the background, again and again until it answers); once the
// mirror is first written, the context updater, which loads the zones (retried every 5 s);
// once they are in, the messenger and the dispatcher, whose deliveries go to the alarm log and
// the metrics. With a metrics address, /metrics and /status are served from the start. Each
// component is made once and lives until the application goes.
class application {
public:
    enum class stage { connecting, loading_zones, running };

    // The notifier hears of each stage, and of readiness once the dispatcher has sent the
    // start-up alarms.
    application(libs::core::events_loop& _events_loop, const config& _config,
                libs::core::logger& _logger, const systemd_notifier& _notifier);
    ~application();

    stage get_stage() const { return m_stage; }
    // The port /metrics and /status are served on; 0 without a metrics address.
    unsigned short get_metrics_port() const { return m_listener ? m_listener->get_port() : 0; }

private:
    void on_mirror_written();
    void on_zones_loaded();
    void start_application();
    // "serving: N zones, M objects, K alarms out".
    std::string serving_status() const;
    void serve_metrics();
    monitoring::listener::answer answer(std::string_view _target) const;
    void on_delivery(const delivery_step& _step);

    libs::core::logger& m_logger;
    libs::core::events_loop& m_events_loop;
    const config& m_config;
    const systemd_notifier& m_notifier;
    stage m_stage = stage::connecting;
    bool m_ready = false;
    libs::core::message_stream::ptr m_message_stream;
    libs::core::http::client::ptr m_http_client;
    // Before the components that report to it, which may report until they go.
    std::unique_ptr<monitoring::metrics> m_metrics;
    std::unique_ptr<context::writable_context> m_context;
    std::unique_ptr<external_storage> m_external_storage;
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
