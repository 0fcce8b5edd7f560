/*
 * Implements the events loop on one boost::asio io_context, which every object it creates shares:
 * timers through the timers manager, ZeroMQ streams, HTTP clients, Redis contexts and connection
 * attempts, posted handlers and work guards. run, stop and the timer calls forward to the
 * io_context or to the timers manager. The factories hand the io_context or the loop itself to
 * each new object. UDP and TCP requests are refused with an exception. On destruction the loop
 * runs one last time, bounded by a deadline, before the managers are destroyed.
 */
#include "events_loop_impl.hpp"

#include "core/exception.hpp"
#include "http/client_impl.hpp"
#include "message_stream_zmq_raw.hpp"
#include "named_topics_stream.hpp"
#include "redis/context_impl.hpp"
#include "redis/pipeline_impl.hpp"
#include "signals_handle_impl.hpp"
#include "timers_manager_impl.hpp"
#include "zmq/manager_impl.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

namespace nkp::libs::core {

namespace {

// The total time the destructor's final run may take, across all of its restarts.
constexpr auto DESTRUCTION_RUN_LIMIT = std::chrono::seconds(10);

// While an instance lives, its guard keeps io_context::run from returning for lack of work, so run
// blocks until stop is called or the work is released.
class work_impl final : public events_loop::work {
public:
    explicit work_impl(boost::asio::io_context& _io_context)
        : m_guard(boost::asio::make_work_guard(_io_context)) {}

private:
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> m_guard;
};

} // namespace

// m_io_context is declared before m_timers and m_zmq, so it is already built when the zmq manager
// receives it; the timers manager receives the loop itself.
events_loop_impl::events_loop_impl(core& _core, const component_logger& _logger)
    : m_core(_core)
    , m_logger(_logger)
    , m_timers(std::make_unique<timers_manager_impl>(*this, _logger))
    , m_zmq(std::make_unique<zmq::manager_impl>(m_io_context, _logger)) {}

events_loop_impl::~events_loop_impl() {
    // restart clears the stopped state left by stop or by a finished run; without it, run_until
    // would return at once.
    m_io_context.restart();
    // The deadline is fixed once, so reruns share the same 10 seconds instead of each getting
    // their own.
    const auto deadline = std::chrono::steady_clock::now() + DESTRUCTION_RUN_LIMIT;
    // Each time execute returns false, the run starts again; only a run that execute reports as
    // completed ends the loop.
    while (!m_logger.execute(CORE_SOURCE_LOCATION, [&] { m_io_context.run_until(deadline); })) {
    }
    // The managers are destroyed only after that last run, zmq first and then the timers.
    m_zmq.reset();
    m_timers.reset();
}

void events_loop_impl::run_catch_exceptions(const source_location& _loc) {
    // The same retry as in the destructor: run is entered again each time execute returns false,
    // so the call returns only after a run that execute reports as completed.
    while (!m_logger.execute(_loc, [this] { run(); })) {
    }
}

events_loop::signals_handle::ptr events_loop_impl::stop_on_signals() {
    return std::make_unique<signals_handle_impl>(m_core, *this);
}

timer::ptr events_loop_impl::create_timer(timer::time_point _time_point, const std::string& _name,
                                          timer::callback _callback, const source_location& _loc) {
    return m_timers->create_timer(_time_point, _name, std::move(_callback), _loc);
}

periodic_timer::ptr events_loop_impl::create_periodic_timer(std::chrono::nanoseconds _period,
                                                            const std::string& _name,
                                                            timer::callback _callback,
                                                            const source_location& _loc) {
    return m_timers->create_periodic_timer(_period, _name, std::move(_callback), _loc);
}

periodic_timer::ptr events_loop_impl::create_periodic_timer(std::chrono::nanoseconds _period,
                                                            periodic_timer::execute_now _tag,
                                                            const std::string& _name,
                                                            timer::callback _callback,
                                                            const source_location& _loc) {
    return m_timers->create_periodic_timer(_period, _tag, _name, std::move(_callback), _loc);
}

message_stream::ptr events_loop_impl::create_zmq_message_stream(const std::string& _address) {
    // The raw stream is wrapped in a named_topics_stream; create_zmq_raw_message_stream returns it
    // unwrapped.
    return std::make_unique<named_topics_stream>(
        std::make_unique<message_stream_zmq_raw>(m_io_context, m_logger, _address));
}

message_stream::ptr events_loop_impl::create_zmq_raw_message_stream(const std::string& _address) {
    return std::make_unique<message_stream_zmq_raw>(m_io_context, m_logger, _address);
}

// Both UDP overloads and get_tcp always throw a core exception.
udp::socket::ptr events_loop_impl::create_udp_socket(ip_protocol, int) {
    throw exception("events_loop::create_udp_socket: UDP sockets are not supported",
                    CORE_SOURCE_LOCATION);
}

udp::socket::ptr events_loop_impl::create_udp_socket(const std::string&, int) {
    throw exception("events_loop::create_udp_socket: UDP sockets are not supported",
                    CORE_SOURCE_LOCATION);
}

tcp::manager& events_loop_impl::get_tcp() {
    throw exception("events_loop::get_tcp: TCP sockets are not supported", CORE_SOURCE_LOCATION);
}

http::client::ptr events_loop_impl::create_http_client(const std::string& _address,
                                                       std::chrono::milliseconds _timeout) {
    // Defaults: no disabled methods, at most 8 connections, and no TLS files.
    return create_http_client(_address, _timeout, {}, 8, {});
}

http::client::ptr
events_loop_impl::create_http_client(const std::string& _address,
                                     std::chrono::milliseconds _timeout,
                                     const std::vector<http::method>& _disabled_methods,
                                     int _max_connections, const http::tls_files& _tls) {
    return std::make_unique<http::client_impl>(*this, _address, _timeout, _disabled_methods,
                                               _max_connections, _tls);
}

std::shared_ptr<async_operation_handle<std::optional<redis::context::ptr>>>
events_loop_impl::create_redis_context(std::string_view _ip, int _port, std::string_view _password,
                                       int _db) {
    // Only server, password and db are set; every other settings field keeps its default.
    redis::settings settings;
    settings.server = redis::endpoint{std::string(_ip), _port};
    settings.password = _password;
    settings.db = _db;
    return redis::context_impl::create(*this, m_logger, settings);
}

redis::connection_attempt::ptr
events_loop_impl::connect_redis(const redis::settings& _settings,
                                redis::connection_attempt::callback _callback) {
    return std::make_unique<redis::connection_attempt_impl>(*this, m_logger, _settings,
                                                            std::move(_callback));
}

// The location is unused; boost::asio::post never runs the handler inside post itself, only on a
// thread running the io_context.
void events_loop_impl::post(std::function<void()> _handler, const source_location&) {
    boost::asio::post(m_io_context, std::move(_handler));
}

events_loop::work::ptr events_loop_impl::create_work() {
    return std::make_unique<work_impl>(m_io_context);
}

} // namespace nkp::libs::core
