#pragma once

#include "config.hpp"
#include "context/context.hpp"
#include "context_updater.hpp"
#include "core/async_operation_handle.hpp"
#include "core/events_loop.hpp"
#include "core/http/client.hpp"
#include "core/logger.hpp"
#include "core/message_stream.hpp"
#include "core/periodic_timer.hpp"
#include "core/redis/context.hpp"
#include "dispatcher.hpp"
#include "external_storage.hpp"
#include "messenger.hpp"

#include <memory>
#include <optional>

namespace nkp {

// Owns every long-lived component and starts them in sequence, never blocking the loop:
// the message stream, the HTTP client and the Redis connection at once (retried every
// second); once Redis answers, the context, the zone event mirror and the context updater,
// which loads the zones (retried every 5 s); once they are in, the messenger and the
// dispatcher. Each component is made once and lives until the application goes.
class application {
public:
    enum class stage { connecting, loading_zones, running };

    application(libs::core::events_loop& _events_loop, const config& _config,
                libs::core::logger& _logger);
    ~application();

    stage get_stage() const { return m_stage; }

private:
    void initialization_tick();
    void on_redis_connected();
    void on_zones_loaded();
    void start_application();

    libs::core::logger& m_logger;
    libs::core::events_loop& m_events_loop;
    const config& m_config;
    stage m_stage = stage::connecting;
    libs::core::message_stream::ptr m_message_stream;
    libs::core::http::client::ptr m_http_client;
    std::unique_ptr<context::writable_context> m_context;
    std::unique_ptr<context_updater> m_context_updater;
    libs::core::redis::context::ptr m_redis_context;
    std::shared_ptr<libs::core::async_operation_handle<std::optional<libs::core::redis::context::ptr>>>
        m_redis_init;
    std::unique_ptr<external_storage> m_external_storage;
    messenger::ptr m_messenger;
    std::unique_ptr<dispatcher> m_dispatcher;
    libs::core::periodic_timer::ptr m_initialization_timer;
};

} // namespace nkp
