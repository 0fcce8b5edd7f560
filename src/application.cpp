#include "application.hpp"

#include "messenger_impl.hpp"

namespace nkp {

namespace {

constexpr std::chrono::seconds STATUS_PERIOD{5};

std::string redis_of(const libs::core::redis::settings& _settings) {
    if (_settings.sentinels.empty()) {
        return _settings.server.to_string();
    }
    std::string sentinels;
    for (const auto& sentinel : _settings.sentinels) {
        sentinels += (sentinels.empty() ? "" : ", ") + sentinel.to_string();
    }
    return "\"" + _settings.master_name + "\" from the sentinels " + sentinels;
}

} // namespace

application::application(libs::core::events_loop& _events_loop, const config& _config,
                         libs::core::logger& _logger, const systemd_notifier& _notifier)
    : m_logger(_logger)
    , m_events_loop(_events_loop)
    , m_config(_config)
    , m_notifier(_notifier)
    , m_message_stream(_events_loop.create_zmq_message_stream(_config.proxy.output_port)) {
    std::vector<libs::core::http::method> disabled;
    if (!_config.modify_server_state) {
        disabled.push_back(libs::core::http::method::post);
    }
    m_http_client = _events_loop.create_http_client(
        _config.server.url,
        std::chrono::milliseconds(static_cast<std::int64_t>(_config.server.timeout * 1000)),
        disabled, _config.server.connections);
    m_notifier.status("waiting for Redis at " + redis_of(_config.redis));
    m_context = std::make_unique<context::writable_context>();
    m_external_storage = std::make_unique<external_storage>(
        *m_context, _events_loop, _config.redis, _logger, [this] { on_mirror_written(); });
    m_initialization_timer = _events_loop.create_periodic_timer(
        std::chrono::seconds(1), "initialization",
        [this](libs::core::timer::time_point) { m_logger.debug("initializing..."); }, {});
}

application::~application() = default;

void application::on_mirror_written() {
    if (m_stage != stage::connecting) {
        return;
    }
    m_stage = stage::loading_zones;
    m_initialization_timer->stop();
    m_notifier.status("loading zones from " + m_config.server.url);
    m_context_updater = std::make_unique<context_updater>(
        *m_context, *m_http_client, *m_message_stream, m_events_loop, m_logger, m_config.zone_types);
    m_context_updater->start([this] { on_zones_loaded(); });
}

void application::on_zones_loaded() {
    m_messenger = std::make_unique<messenger_impl>(*m_message_stream, *m_http_client, m_logger);
    m_dispatcher = std::make_unique<dispatcher>(m_events_loop, *m_context, m_logger, *m_messenger,
                                                m_config.zone_types);
    if (m_config.alarm_log_length > 0) {
        m_alarm_log = std::make_unique<alarm_log>(
            *m_external_storage, static_cast<std::size_t>(m_config.alarm_log_length));
        m_dispatcher->set_on_delivery(
            [this](const delivery_step& _step) { m_alarm_log->append(_step); });
    }
    m_stage = stage::running;
    start_application();
}

void application::start_application() {
    m_logger.debug("called").short_function(CORE_SOURCE_LOCATION);
    m_dispatcher->initialize();
    m_notifier.ready(serving_status());
    m_status_timer = m_events_loop.create_periodic_timer(
        STATUS_PERIOD, "status",
        [this](libs::core::timer::time_point) { m_notifier.status(serving_status()); }, {});
}

std::string application::serving_status() const {
    return "serving: " + std::to_string(m_context->get_zones().size()) + " zones, " +
           std::to_string(m_context->get_zone_events().size()) + " objects, " +
           std::to_string(m_dispatcher->alarms_out()) + " alarms out";
}

} // namespace nkp
