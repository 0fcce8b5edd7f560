#pragma once

#include <boost/asio/ip/tcp.hpp>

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
    using pipeline::send_ahead;
    void send_ahead(arguments _args, reply_callback _callback) override;
    void flush() override { m_connection->flush(); }
    std::size_t pending() const override { return m_connection->pending(); }
    std::optional<std::chrono::steady_clock::time_point> waiting_since() const override {
        return m_connection->waiting_since();
    }
    const endpoint& get_endpoint() const override { return m_connection->get_endpoint(); }

private:
    void send(arguments _args, reply_callback _callback, bool _ahead);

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
    void ask_resolved_sentinel(const std::function<void(const std::string&)>& _next);
    void connect(const endpoint& _server);
    void connect_resolved(const endpoint& _server, const endpoint& _address);
    // A host name is resolved off the loop (Asio's resolver runs getaddrinfo on a thread of
    // its own), so that a slow resolver holds back no alarm; an address or a unix socket goes
    // as it is. _then gets the endpoint to connect to, _failed the reason.
    void resolve(const endpoint& _named, std::function<void(const endpoint&)> _then,
                 std::function<void(const std::string&)> _failed);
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
    std::unique_ptr<boost::asio::ip::tcp::resolver> m_resolver;
    std::string m_sentinel_failures;
    // What the watching sentinel told while the master was being connected.
    std::string m_sentinel_news;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

} // namespace nkp::libs::core::redis
