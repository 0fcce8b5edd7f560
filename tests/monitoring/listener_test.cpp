#include "monitoring/listener.hpp"

#include "core/core.hpp"
#include "core/logger.hpp"
#include "test_support/loop_runner.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace nkp::tests {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::tcp;

class listener_test : public testing::Test {
protected:
    // Opens a connection, writes the text, and reads until the server closes; on a thread
    // of its own while the loop runs here.
    std::future<std::string> exchange(const std::string& _text) {
        return std::async(std::launch::async, [port = m_listener->get_port(), _text] {
            boost::asio::io_context io_context;
            tcp::socket socket(io_context);
            socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
            boost::asio::write(socket, boost::asio::buffer(_text));
            std::string answer;
            boost::system::error_code error;
            boost::asio::read(socket, boost::asio::dynamic_buffer(answer), error);
            return answer;
        });
    }
    std::string answer_to(const std::string& _text) {
        auto answer = exchange(_text);
        EXPECT_TRUE(test_support::run_until(
            *m_loop, [&] { return answer.wait_for(0s) == std::future_status::ready; }, 5s));
        return answer.get();
    }

    libs::core::logger m_logger{"brimwatch", "main"};
    libs::core::core::ptr m_core = libs::core::core::create(m_logger);
    libs::core::events_loop::ptr m_loop = m_core->create_events_loop("main loop");
    std::atomic<int> m_handled{0};
    std::unique_ptr<monitoring::listener> m_listener = std::make_unique<monitoring::listener>(
        m_loop->get_io_context(), "127.0.0.1", 0, [this](std::string_view _target) {
            ++m_handled;
            if (_target == "/metrics") {
                return monitoring::listener::answer{200, "text/plain", "figures\n"};
            }
            return monitoring::listener::answer{404, "text/plain", "no\n"};
        });
};

TEST_F(listener_test, answers_get_from_the_handler_and_refuses_other_methods) {
    struct exchange_case {
        std::string request;
        std::string status_line;
        std::string body;
    };
    for (const auto& [request, status_line, body] : std::vector<exchange_case>{
             {"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK", "figures\n"},
             {"GET /other HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 404 Not Found", "no\n"},
             {"POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\nx",
              "HTTP/1.1 405 Method Not Allowed", "GET only\n"},
             {"nonsense\r\n\r\n", "", ""}}) {
        const auto answer = answer_to(request);
        EXPECT_TRUE(answer.starts_with(status_line)) << request << answer;
        // A request that cannot be read is closed without an answer.
        EXPECT_TRUE(status_line.empty() ? answer.empty() : answer.ends_with("\r\n\r\n" + body))
            << request << answer;
    }
    EXPECT_EQ(m_handled, 2);
}

TEST_F(listener_test, a_port_in_use_is_refused_with_the_address) {
    const auto port = m_listener->get_port();
    try {
        monitoring::listener second(
            m_loop->get_io_context(), "127.0.0.1", port,
            [](std::string_view) { return monitoring::listener::answer{}; });
        ADD_FAILURE() << "listened twice on " << port;
    } catch (const std::runtime_error& _error) {
        EXPECT_TRUE(std::string(_error.what())
                        .starts_with("Cannot listen at 127.0.0.1:" + std::to_string(port) + ": "))
            << _error.what();
    }
}

// "localhost:9464" in the configuration: the name is resolved at start, and a client that
// resolves it too is served.
TEST_F(listener_test, a_host_name_is_resolved_and_served) {
    m_listener = std::make_unique<monitoring::listener>(
        m_loop->get_io_context(), "localhost", 0, [](std::string_view) {
            return monitoring::listener::answer{200, "text/plain", "named\n"};
        });
    auto answer = std::async(std::launch::async, [port = m_listener->get_port()] {
        boost::asio::io_context io_context;
        tcp::socket socket(io_context);
        boost::asio::connect(socket,
                             tcp::resolver(io_context).resolve("localhost", std::to_string(port)));
        boost::asio::write(socket, boost::asio::buffer(std::string("GET / HTTP/1.1\r\n\r\n")));
        std::string text;
        boost::system::error_code error;
        boost::asio::read(socket, boost::asio::dynamic_buffer(text), error);
        return text;
    });
    ASSERT_TRUE(test_support::run_until(
        *m_loop, [&] { return answer.wait_for(0s) == std::future_status::ready; }, 5s));
    EXPECT_TRUE(answer.get().ends_with("\r\n\r\nnamed\n"));
    EXPECT_THROW(monitoring::listener(m_loop->get_io_context(), "no-such-host.invalid", 0,
                                      [](std::string_view) { return monitoring::listener::answer{}; }),
                 std::runtime_error);
}

// Idle clients take at most 64 connections: one more is closed at once, and once they go
// scrapes are served again.
TEST_F(listener_test, idle_connections_beyond_the_cap_are_closed) {
    boost::asio::io_context io_context;
    std::vector<tcp::socket> idle;
    for (int i = 0; i < 64; ++i) {
        idle.emplace_back(io_context)
            .connect({boost::asio::ip::make_address("127.0.0.1"), m_listener->get_port()});
    }
    test_support::run_for(*m_loop, 200ms);
    EXPECT_EQ(answer_to("GET /metrics HTTP/1.1\r\n\r\n"), "");
    idle.clear();
    test_support::run_for(*m_loop, 200ms);
    EXPECT_TRUE(answer_to("GET /metrics HTTP/1.1\r\n\r\n").ends_with("figures\n"));
    EXPECT_EQ(m_handled, 1);
}

// A client in the middle of its request when the listener goes: its connection is closed and
// the handler never runs.
TEST_F(listener_test, destroying_it_closes_open_connections) {
    auto answer = exchange("GET /metrics HTTP/1.1\r\n");
    test_support::run_for(*m_loop, 100ms);
    m_listener.reset();
    EXPECT_TRUE(test_support::run_until(
        *m_loop, [&] { return answer.wait_for(0s) == std::future_status::ready; }, 5s));
    EXPECT_EQ(answer.get(), "");
    test_support::run_for(*m_loop, 50ms);
    EXPECT_EQ(m_handled, 0);
}

} // namespace
} // namespace nkp::tests
