/*
 * Declares the events loop that is backed by a single io_context; run, stop and the accessors are
 * defined inline as direct forwards to the io_context or to the owned managers.
 */
#pragma once

#include "core/core.hpp"
#include "core/events_loop.hpp"
#include "core/logger.hpp"
#include "core/timers_manager.hpp"
#include "core/zmq/manager.hpp"

#include <boost/asio/io_context.hpp>

#include <memory>

namespace nkp::libs::core {

class events_loop_impl final : public events_loop {
public:
    events_loop_impl(core& _core, const component_logger& _logger);
    // Lets the handlers of operations cancelled by objects destroyed before run, for at most
    // 10 seconds, then destroys the managers.
    ~events_loop_impl() override;

    // events_loop
    void run() override { m_io_context.run(); }
    void run_catch_exceptions(const source_location& _loc) override;
    // restart comes first, because a run that returned for lack of work, or a stop, leaves the
    // io_context stopped and run_for would then return at once; after that it runs for at most
    // _limit.
    void run_again_for(std::chrono::milliseconds _limit) override {
        m_io_context.restart();
        m_io_context.run_for(_limit);
    }
    // Makes run and run_for return as soon as possible; is_stopped stays true until the next
    // restart.
    void stop() override { m_io_context.stop(); }
    bool is_stopped() const override { return m_io_context.stopped(); }
    signals_handle::ptr stop_on_signals() override;
    // Dereferences without a check; the managers are null only after the destructor has reset
    // them.
    timers_manager& get_timers() override { return *m_timers; }
    timer::ptr create_timer(timer::time_point _time_point, const std::string& _name,
                            timer::callback _callback, const source_location& _loc) override;
    periodic_timer::ptr create_periodic_timer(std::chrono::nanoseconds _period,
                                              const std::string& _name, timer::callback _callback,
                                              const source_location& _loc) override;
    periodic_timer::ptr create_periodic_timer(std::chrono::nanoseconds _period,
                                              periodic_timer::execute_now _tag,
                                              const std::string& _name, timer::callback _callback,
                                              const source_location& _loc) override;
    message_stream::ptr create_zmq_message_stream(const std::string& _address) override;
    message_stream::ptr create_zmq_raw_message_stream(const std::string& _address) override;
    udp::socket::ptr create_udp_socket(ip_protocol _protocol, int _port) override;
    udp::socket::ptr create_udp_socket(const std::string& _address, int _port) override;
    tcp::manager& get_tcp() override;
    zmq::manager& get_zmq() override { return *m_zmq; }
    http::client::ptr create_http_client(const std::string& _address,
                                         std::chrono::milliseconds _timeout) override;
    http::client::ptr create_http_client(const std::string& _address,
                                         std::chrono::milliseconds _timeout,
                                         const std::vector<http::method>& _disabled_methods,
                                         int _max_connections,
                                         const http::tls_files& _tls) override;
    std::shared_ptr<async_operation_handle<std::optional<redis::context::ptr>>>
    create_redis_context(std::string_view _ip, int _port, std::string_view _password,
                         int _db) override;
    redis::connection_attempt::ptr
    connect_redis(const redis::settings& _settings,
                  redis::connection_attempt::callback _callback) override;
    void post(std::function<void()> _handler, const source_location& _loc) override;
    work::ptr create_work() override;
    // Direct access to the shared io_context, for objects built on top of it.
    boost::asio::io_context& get_io_context() override { return m_io_context; }
    const boost::asio::io_context& get_io_context() const override { return m_io_context; }

private:
    // Declaration order matters: m_io_context comes before the managers built with it, so it is
    // constructed before them and destroyed after them.
    core& m_core;
    boost::asio::io_context m_io_context;
    const component_logger& m_logger;
    // Owned; the destructor resets both managers explicitly after the last run.
    std::unique_ptr<timers_manager> m_timers;
    std::unique_ptr<zmq::manager> m_zmq;
};

} // namespace nkp::libs::core
