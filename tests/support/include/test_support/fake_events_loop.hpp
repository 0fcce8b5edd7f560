/*
 * Serves as both the events loop and its timers manager, so code under test that asks the loop for
 * its timers gets this same object and shares one clock, m_now. That clock moves only when the
 * test calls advance(). The loop keeps weak references to the timers it creates, so a timer its
 * owner releases drops out without the loop keeping it alive. Handlers given to post() wait in a
 * queue until the test drains them, which keeps every callback on the test's own thread and in a
 * known order.
 */
#pragma once

#include "core/events_loop.hpp"
#include "core/timers_manager.hpp"

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

namespace nkp::test_support {

// An events loop whose clock and timers the test drives by hand: advance() runs the posted
// handlers and fires every tick due, in time order. Only the timers and posting are real;
// every other operation fails.
class fake_events_loop final : public libs::core::events_loop, public libs::core::timers_manager {
public:
    fake_events_loop();
    ~fake_events_loop() override;

    // Moves the clock on, firing the ticks due meanwhile at their scheduled times.
    void advance(std::chrono::nanoseconds _duration);
    // The handlers posted so far, in order, and those they post.
    void run_posted();
    // Timers armed now.
    std::size_t armed_timers() const;

    // events_loop
    void run() override;
    void run_catch_exceptions(const libs::core::source_location&) override;
    void run_again_for(std::chrono::milliseconds _limit) override;
    void stop() override;
    bool is_stopped() const override;
    signals_handle::ptr stop_on_signals() override;
    // Returns this same object, so timers reached through the loop read the clock that advance()
    // moves rather than a second one.
    libs::core::timers_manager& get_timers() override { return *this; }
    libs::core::timer::ptr create_timer(libs::core::timer::time_point _time_point,
                                        const std::string& _name,
                                        libs::core::timer::callback _callback,
                                        const libs::core::source_location& _loc) override;
    libs::core::periodic_timer::ptr
    create_periodic_timer(std::chrono::nanoseconds _period, const std::string& _name,
                          libs::core::timer::callback _callback,
                          const libs::core::source_location& _loc) override;
    libs::core::periodic_timer::ptr
    create_periodic_timer(std::chrono::nanoseconds _period,
                          libs::core::periodic_timer::execute_now _tag, const std::string& _name,
                          libs::core::timer::callback _callback,
                          const libs::core::source_location& _loc) override;
    libs::core::message_stream::ptr create_zmq_message_stream(const std::string&) override;
    libs::core::message_stream::ptr create_zmq_raw_message_stream(const std::string&) override;
    libs::core::udp::socket::ptr create_udp_socket(libs::core::ip_protocol, int) override;
    libs::core::udp::socket::ptr create_udp_socket(const std::string&, int) override;
    libs::core::tcp::manager& get_tcp() override;
    libs::core::zmq::manager& get_zmq() override;
    libs::core::http::client::ptr create_http_client(const std::string&,
                                                     std::chrono::milliseconds) override;
    libs::core::http::client::ptr create_http_client(const std::string&, std::chrono::milliseconds,
                                                     const std::vector<libs::core::http::method>&,
                                                     int,
                                                     const libs::core::http::tls_files&) override;
    std::shared_ptr<
        libs::core::async_operation_handle<std::optional<libs::core::redis::context::ptr>>>
    create_redis_context(std::string_view, int, std::string_view, int) override;
    libs::core::redis::connection_attempt::ptr
    connect_redis(const libs::core::redis::settings&,
                  libs::core::redis::connection_attempt::callback) override;
    void post(std::function<void()> _handler, const libs::core::source_location& _loc) override;
    work::ptr create_work() override;
    // The context lives as long as the loop, so references handed out here stay valid for that
    // whole time.
    boost::asio::io_context& get_io_context() override { return m_io_context; }
    const boost::asio::io_context& get_io_context() const override { return m_io_context; }

    // timers_manager
    libs::core::timer::time_point current_time_point() const override { return m_now; }
    libs::core::timestamp current_timestamp() const override;
    libs::core::timer::ptr create_timer(std::chrono::nanoseconds _duration,
                                        const std::string& _name,
                                        libs::core::timer::callback _callback,
                                        const libs::core::source_location& _loc) override;

    struct timer_state;

private:
    boost::asio::io_context m_io_context;
    // Starts one hour after the clock's epoch rather than at zero. A time point computed as now
    // minus 30 minutes therefore still lies after the epoch.
    libs::core::timer::time_point m_now{std::chrono::hours(1)};
    // Weak pointers, so the loop never owns a timer. An entry expires once every holder of the
    // timer has released it.
    std::vector<std::weak_ptr<timer_state>> m_timers;
    // Posted handlers in arrival order. Handlers posted while run_posted() runs join the back of
    // this queue and run in the same call.
    std::deque<std::function<void()>> m_posted;
};

} // namespace nkp::test_support
