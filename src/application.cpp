#include "application.hpp"

#include "messenger_impl.hpp"

namespace nkp {

application::application(libs::core::events_loop& _events_loop, const config& _config,
                         libs::core::logger& _logger)
    : m_logger(_logger)
    , m_events_loop(_events_loop)
    , m_config(_config)
    , m_message_stream(_events_loop.create_zmq_message_stream(_config.proxy.output_port)) {
    std::vector<libs::core::http::method> disabled;
    if (!_config.modify_server_state) {
        disabled.push_back(libs::core::http::method::post);
    }
    m_http_client = _events_loop.create_http_client(
        _config.server.url,
        std::chrono::milliseconds(static_cast<std::int64_t>(_config.server.timeout * 1000)),
        disabled, _config.server.connections);
    m_redis_init = _events_loop.create_redis_context(_config.redis.host, _config.redis.port,
                                                     _config.redis.password, 0);
    m_redis_init->set_callback([this](std::optional<libs::core::redis::context::ptr> _context) {
        if (_context && m_stage == stage::connecting) {
            m_redis_context = std::move(*_context);
            m_logger.execute(CORE_SOURCE_LOCATION, [this] { on_redis_connected(); });
        }
    });
    m_initialization_timer = _events_loop.create_periodic_timer(
        std::chrono::seconds(1), "initialization",
        [this](libs::core::timer::time_point) { initialization_tick(); }, {});
}

application::~application() = default;

void application::initialization_tick() {
    m_logger.debug("initializing...");
    if (!m_redis_context && m_redis_init->is_complete()) {
        m_redis_init->restart();
    }
}

void application::on_redis_connected() {
    m_stage = stage::loading_zones;
    m_initialization_timer->stop();
    try {
        m_context = std::make_unique<context::writable_context>();
        m_external_storage = std::make_unique<external_storage>(
            *m_context, *m_redis_context, m_events_loop.get_timers(), m_logger);
        m_context_updater = std::make_unique<context_updater>(*m_context, *m_http_client,
                                                              *m_message_stream, m_events_loop,
                                                              m_logger, m_config.zone_types);
    } catch (...) {
        // Nobody holds these yet: they go, in reverse order, and Redis is tried again.
        m_context_updater.reset();
        m_external_storage.reset();
        m_context.reset();
        m_redis_context.reset();
        m_stage = stage::connecting;
        m_initialization_timer->restart();
        throw;
    }
    m_context_updater->start([this] { on_zones_loaded(); });
}

void application::on_zones_loaded() {
    m_messenger = std::make_unique<messenger_impl>(*m_message_stream, *m_http_client, m_logger);
    m_dispatcher = std::make_unique<dispatcher>(m_events_loop, *m_context, m_logger, *m_messenger,
                                                m_config.zone_types);
    m_stage = stage::running;
    start_application();
}

void application::start_application() {
    m_logger.debug("called").short_function(CORE_SOURCE_LOCATION);
    m_dispatcher->initialize();
}

} // namespace nkp
