#pragma once

#include "async_context.hpp"
#include "core/redis/pipeline.hpp"

namespace nkp::libs::core::redis {

class pipeline_impl final : public pipeline {
public:
    // With a sentinel's connection subscribed to its master switches: a switch of the master
    // by that name, or the loss of the sentinel, fails the pipeline.
    explicit pipeline_impl(async_context::ptr _connection, async_context::ptr _sentinel = {},
                           const std::string& _master_name = {});

    // pipeline
    void set_failure_callback(failure_callback _callback) override;
    using pipeline::send;
    void send(arguments _args, reply_callback _callback) override;
    std::size_t pending() const override { return m_connection->pending(); }
    const endpoint& get_endpoint() const override { return m_connection->get_endpoint(); }

private:
    async_context::ptr m_connection;
    async_context::ptr m_sentinel;
};

// Asks the sentinels in turn for the master, when there are any, then connects to the server.
class connection_attempt_impl final : public connection_attempt {
public:
    connection_attempt_impl(events_loop& _events_loop, const component_logger& _logger,
                            settings _settings, callback _callback);
    ~connection_attempt_impl() override;

private:
    void ask_sentinel(std::size_t _index);
    void connect(const endpoint& _server);
    // From a handler of its own, never from inside hiredis.
    void finish(pipeline::ptr _pipeline, const std::string& _reason);

    events_loop& m_events_loop;
    const component_logger& m_logger;
    settings m_settings;
    callback m_callback;
    // The connection in progress, to a sentinel or to the server.
    async_context::ptr m_connection;
    // The sentinel that gave the master, watching for a switch.
    async_context::ptr m_sentinel;
    pipeline::ptr m_result;
    std::string m_sentinel_failures;
    // What the watching sentinel told while the master was being connected.
    std::string m_sentinel_news;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

} // namespace nkp::libs::core::redis
