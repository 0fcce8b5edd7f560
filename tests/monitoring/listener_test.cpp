#include "monitoring/listener.hpp"

#include "core/core.hpp"
#include "core/logger.hpp"
#include "test_support/listener_client.hpp"
#include "test_support/loop_runner.hpp"
#include "test_support/password_hash.hpp"
#include "test_support/test_certificates.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <algorithm>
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
    int m_parts = 0;
    int m_turns = 0;
    std::unique_ptr<monitoring::listener> m_listener = std::make_unique<monitoring::listener>(
        m_loop->get_io_context(), "127.0.0.1", 0, [this](std::string_view _target) {
            ++m_handled;
            if (_target == "/metrics") {
                return monitoring::listener::answer{200, "text/plain", "figures\n"};
            }
            if (_target == "/parts") {
                // Three parts, one a turn; the loop's other work runs between them.
                return monitoring::listener::answer{
                    200, "text/plain", "head\n", [this, part = 0](std::string& _body) mutable {
                        _body += "part " + std::to_string(++part) + " after " +
                                 std::to_string(m_turns) + " turns\n";
                        // Work given to the loop meanwhile runs before the next part.
                        m_loop->post([this] { ++m_turns; });
                        return part == 3;
                    }};
            }
            if (_target == "/endless") {
                return monitoring::listener::answer{200, "text/plain", "",
                                                    [this](std::string&) {
                                                        ++m_parts;
                                                        return false;
                                                    }};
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

// At most the cap's connections at once: a new one beyond it takes the place of the oldest
// still waiting for its request, so that idle clients never keep a scrape out.
TEST_F(listener_test, a_new_connection_beyond_the_cap_replaces_the_oldest_idle_one) {
    constexpr std::size_t CAP = 5;
    m_listener = std::make_unique<monitoring::listener>(
        m_loop->get_io_context(), "127.0.0.1", 0,
        [this](std::string_view) {
            ++m_handled;
            return monitoring::listener::answer{200, "text/plain", "figures\n"};
        },
        monitoring::listener::protection{}, CAP);
    boost::asio::io_context io_context;
    std::vector<tcp::socket> idle;
    for (std::size_t i = 0; i < CAP; ++i) {
        idle.emplace_back(io_context)
            .connect({boost::asio::ip::make_address("127.0.0.1"), m_listener->get_port()});
        test_support::run_for(*m_loop, 20ms);
    }
    EXPECT_TRUE(answer_to("GET /metrics HTTP/1.1\r\n\r\n").ends_with("figures\n"));
    // The answered one went: the next takes its place.
    EXPECT_TRUE(answer_to("GET /metrics HTTP/1.1\r\n\r\n").ends_with("figures\n"));
    EXPECT_EQ(m_handled, 2);
    // The oldest idle connection was closed, the others are still open.
    std::vector<bool> closed;
    for (auto& socket : idle) {
        socket.non_blocking(true);
        char byte = 0;
        boost::system::error_code error;
        socket.read_some(boost::asio::buffer(&byte, 1), error);
        closed.push_back(error == boost::asio::error::eof ||
                         error == boost::asio::error::connection_reset);
    }
    EXPECT_EQ(closed, (std::vector<bool>{true, false, false, false, false}));
}

// Basic authentication on every path, a wrong one too; the good password answered, again
// from what was remembered.
TEST_F(listener_test, wants_basic_authentication_on_every_path) {
    monitoring::listener::protection users;
    users.users.emplace("prometheus", test_support::bcrypt_hash("s3cret"));
    m_listener = std::make_unique<monitoring::listener>(
        m_loop->get_io_context(), "127.0.0.1", 0,
        [this](std::string_view) {
            ++m_handled;
            return monitoring::listener::answer{200, "text/plain", "figures\n"};
        },
        users);
    for (const auto& [headers, status] : std::vector<std::pair<std::string, std::string>>{
             {"", "HTTP/1.1 401 Unauthorized"},
             {test_support::basic_authorization("prometheus", "wrong"), "HTTP/1.1 401 Unauthorized"},
             {test_support::basic_authorization("nobody", "s3cret"), "HTTP/1.1 401 Unauthorized"},
             {"Authorization: Bearer abc\r\n", "HTTP/1.1 401 Unauthorized"},
             {test_support::basic_authorization("prometheus", "s3cret"), "HTTP/1.1 200 OK"},
             {test_support::basic_authorization("prometheus", "s3cret"), "HTTP/1.1 200 OK"}}) {
        for (const auto* path : {"/metrics", "/nowhere"}) {
            const auto answer =
                answer_to(std::string("GET ") + path + " HTTP/1.1\r\n" + headers + "\r\n");
            EXPECT_TRUE(answer.starts_with(status)) << headers << answer;
            if (status.ends_with("401 Unauthorized")) {
                EXPECT_NE(answer.find("WWW-Authenticate: Basic realm=\"brimwatch\""),
                          std::string::npos)
                    << answer;
            }
        }
    }
    EXPECT_EQ(m_handled, 4);
}

// TLS with a certificate of the test CA: a client that trusts the CA is served; one that
// speaks plain HTTP gets nothing.
TEST_F(listener_test, serves_over_tls) {
    const test_support::test_certificates certificates;
    m_listener = std::make_unique<monitoring::listener>(
        m_loop->get_io_context(), "127.0.0.1", 0,
        [](std::string_view) { return monitoring::listener::answer{200, "text/plain", "secure\n"}; },
        monitoring::listener::protection{certificates.server(), certificates.server_key(), {}});
    auto secure = std::async(std::launch::async, [&, port = m_listener->get_port()] {
        boost::asio::io_context io_context;
        boost::asio::ssl::context tls(boost::asio::ssl::context::tls_client);
        tls.load_verify_file(certificates.ca());
        boost::asio::ssl::stream<tcp::socket> stream(io_context, tls);
        stream.set_verify_mode(boost::asio::ssl::verify_peer);
        stream.lowest_layer().connect({boost::asio::ip::make_address("127.0.0.1"), port});
        stream.handshake(boost::asio::ssl::stream_base::client);
        boost::asio::write(stream, boost::asio::buffer(std::string("GET / HTTP/1.1\r\n\r\n")));
        std::string answer;
        boost::system::error_code error;
        boost::asio::read(stream, boost::asio::dynamic_buffer(answer), error);
        return answer;
    });
    ASSERT_TRUE(test_support::run_until(
        *m_loop, [&] { return secure.wait_for(0s) == std::future_status::ready; }, 5s));
    EXPECT_TRUE(secure.get().ends_with("\r\n\r\nsecure\n"));
    EXPECT_FALSE(answer_to("GET / HTTP/1.1\r\n\r\n").starts_with("HTTP/1.1 200"));

    EXPECT_THROW(monitoring::listener(m_loop->get_io_context(), "127.0.0.1", 0,
                                      [](std::string_view) { return monitoring::listener::answer{}; },
                                      monitoring::listener::protection{certificates.server(),
                                                                       "/nonexistent.key", {}}),
                 std::runtime_error);
}

// A client in the middle of its request when the listener goes: its connection is closed and
// the handler never runs.
TEST_F(listener_test, an_answer_in_parts_is_made_a_part_a_turn_then_written_whole) {
    const auto answer = answer_to("GET /parts HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK")) << answer;
    EXPECT_TRUE(answer.ends_with("\r\n\r\nhead\npart 1 after 0 turns\npart 2 after 1 turns\n"
                                 "part 3 after 2 turns\n"))
        << answer;
}

// Each step of an answer (begun, then each part) is followed by a pause of LOOP_PAUSE times its
// length: parts that hold the loop 5 ms each leave it free for at least 95 ms after each.
TEST_F(listener_test, the_loop_is_left_to_its_other_work_after_each_step_of_an_answer) {
    constexpr auto PART = 5ms;
    m_listener = std::make_unique<monitoring::listener>(
        m_loop->get_io_context(), "127.0.0.1", 0, [&](std::string_view) {
            return monitoring::listener::answer{
                200, "text/plain", "", [&, parts = 0](std::string& _body) mutable {
                    const auto began = std::chrono::steady_clock::now();
                    while (std::chrono::steady_clock::now() - began < PART) {
                    }
                    _body += "part\n";
                    return ++parts == 3;
                }};
        });
    const auto began = std::chrono::steady_clock::now();
    const auto answer = answer_to("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_TRUE(answer.ends_with("part\npart\npart\n")) << answer;
    // Three parts, and the pauses after the first two of them.
    EXPECT_GE(took, 3 * PART + 2 * monitoring::listener::LOOP_PAUSE * PART);
}

TEST_F(listener_test, a_listener_destroyed_while_an_answer_is_made_makes_no_more_of_it) {
    auto answer = exchange("GET /endless HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(test_support::run_until(
        *m_loop, [&] { return m_parts > 0; }, 5s));
    m_listener.reset();
    const auto made = m_parts;
    test_support::run_for(*m_loop, 50ms);
    EXPECT_EQ(m_parts, made);
    EXPECT_TRUE(test_support::run_until(
        *m_loop, [&] { return answer.wait_for(0s) == std::future_status::ready; }, 5s));
    EXPECT_EQ(answer.get(), "");
}

TEST_F(listener_test, destroying_it_closes_open_connections) {
    boost::asio::io_context io_context;
    tcp::socket client(io_context);
    client.connect({boost::asio::ip::make_address("127.0.0.1"), m_listener->get_port()});
    boost::asio::write(client, boost::asio::buffer(std::string("GET /metrics HTTP/1.1\r\n")));
    m_listener.reset();
    std::string answer;
    boost::system::error_code error;
    boost::asio::read(client, boost::asio::dynamic_buffer(answer), error);
    EXPECT_TRUE(error == boost::asio::error::eof || error == boost::asio::error::connection_reset)
        << error.message();
    EXPECT_EQ(answer, "");
    test_support::run_for(*m_loop, 50ms);
    EXPECT_EQ(m_handled, 0);
}

// A client that opens a TLS connection and says nothing is closed at the handshake's
// deadline, and counted.
TEST_F(listener_test, a_session_stuck_in_its_handshake_is_closed_at_its_deadline) {
    const test_support::test_certificates certificates;
    m_listener = std::make_unique<monitoring::listener>(
        m_loop->get_io_context(), "127.0.0.1", 0,
        [](std::string_view) { return monitoring::listener::answer{200, "text/plain", "x\n"}; },
        monitoring::listener::protection{certificates.server(), certificates.server_key(), {}});
    boost::asio::io_context io_context;
    tcp::socket silent(io_context);
    silent.connect({boost::asio::ip::make_address("127.0.0.1"), m_listener->get_port()});
    const auto opened = std::chrono::steady_clock::now();
    char byte = 0;
    boost::system::error_code error;
    boost::asio::read(silent, boost::asio::buffer(&byte, 1), error);
    const auto open_for = std::chrono::steady_clock::now() - opened;
    EXPECT_TRUE(error == boost::asio::error::eof || error == boost::asio::error::connection_reset)
        << error.message();
    EXPECT_GE(open_for, monitoring::listener::HANDSHAKE_DEADLINE - 100ms);
    EXPECT_LT(open_for, monitoring::listener::HANDSHAKE_DEADLINE + 2s);
    // Counted on the listener's thread once the handshake gives up, just after the close.
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (m_listener->refused(monitoring::listener::refusal::deadline) == 0 &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(m_listener->refused(monitoring::listener::refusal::deadline), 1u);
}

// A wrong password costs a hash whether the name is a user's or not: the time of the answer
// does not tell which names exist. Each wrong one is followed by the right one, which resets
// the slowing of the source.
TEST_F(listener_test, an_unknown_user_is_answered_in_the_time_of_a_known_one) {
    monitoring::listener::protection users;
    // A cost that makes a check take tens of milliseconds, far above the noise of a busy
    // machine.
    users.users.emplace("prometheus", test_support::bcrypt_hash("s3cret", 10));
    m_listener = std::make_unique<monitoring::listener>(
        m_loop->get_io_context(), "127.0.0.1", 0,
        [](std::string_view) { return monitoring::listener::answer{200, "text/plain", "x\n"}; },
        users);
    const auto timed = [&](const std::string& _user, const std::string& _password) {
        const auto began = std::chrono::steady_clock::now();
        const auto answer = answer_to("GET / HTTP/1.1\r\n" + test_support::basic_authorization(_user, _password) + "\r\n");
        const auto took = std::chrono::steady_clock::now() - began;
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 401")) << answer;
        EXPECT_TRUE(answer_to("GET / HTTP/1.1\r\n" + test_support::basic_authorization("prometheus", "s3cret") + "\r\n")
                        .starts_with("HTTP/1.1 200"));
        return took;
    };
    std::vector<std::chrono::steady_clock::duration> known, unknown;
    for (int i = 0; i < 3; ++i) {
        known.push_back(timed("prometheus", "wrong"));
        unknown.push_back(timed("nobody", "wrong"));
    }
    std::sort(known.begin(), known.end());
    std::sort(unknown.begin(), unknown.end());
    // The medians within a factor of three of each other, a margin for a busy machine:
    // without a hash for it, an unknown name is answered fifty times sooner.
    const auto a = std::chrono::duration<double>(known[1]).count();
    const auto b = std::chrono::duration<double>(unknown[1]).count();
    EXPECT_LT(std::max(a, b), 3 * std::min(a, b)) << a << " s against " << b << " s";
    EXPECT_EQ(m_listener->refused(monitoring::listener::refusal::unauthorized), 6u);
}

// The handshakes' budget: a burst, then so many a second.
TEST(listener_budget, takes_a_burst_then_its_rate) {
    monitoring::rate_budget budget(10, 3);
    const auto start = std::chrono::steady_clock::time_point{} + 1h;
    std::string taken;
    for (const auto offset : {0ms, 0ms, 0ms, 0ms, 50ms, 100ms, 100ms, 400ms, 400ms, 400ms, 400ms,
                              400ms}) {
        taken += budget.take(start + offset) ? 'y' : 'n';
    }
    // 3 at once; the 4th refused; one more token 100 ms later; then 3 back (at most the burst).
    EXPECT_EQ(taken, "yyynnynyyynn");
}

// Many addresses that use up the budget of all keep out a new address, not one that gave a
// right password lately; each address stays within its own budget, trusted or not.
TEST(listener_admission, a_trusted_address_is_not_kept_out_by_a_flood_from_others) {
    monitoring::handshake_admission admission;
    const auto start = std::chrono::steady_clock::time_point{} + 1h;
    admission.trust("10.0.0.1", start);
    int admitted = 0;
    for (int source = 0; source < 20; ++source) {
        for (int i = 0; i < 10; ++i) {
            admitted += admission.admit("10.1.0." + std::to_string(source), start) ? 1 : 0;
        }
    }
    EXPECT_EQ(admitted, static_cast<int>(monitoring::listener::HANDSHAKES_PER_SECOND));
    EXPECT_FALSE(admission.admit("10.0.0.2", start));
    std::string trusted;
    for (int i = 0; i < 12; ++i) {
        trusted += admission.admit("10.0.0.1", start) ? 'y' : 'n';
    }
    EXPECT_EQ(trusted, "yyyyyyyyyynn");
    // Trusted no longer once the brake forgets: the budget of all holds it back again.
    const auto later = start + monitoring::failure_brake::MEMORY + 1s;
    for (int source = 0; source < 20; ++source) {
        for (int i = 0; i < 10; ++i) {
            admission.admit("10.1.0." + std::to_string(source), later);
        }
    }
    EXPECT_FALSE(admission.admit("10.0.0.1", later));
}

// Failures of a source: free at first, then each check waits twice as long, up to a limit;
// a success, or a long quiet, forgets them; other sources are not slowed.
TEST(listener_brake, slows_a_source_that_keeps_failing) {
    using brake = monitoring::failure_brake;
    brake slowing;
    const auto start = std::chrono::steady_clock::time_point{} + 1h;
    std::vector<std::chrono::milliseconds> delays;
    for (int failure = 0; failure < 10; ++failure) {
        delays.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(
            slowing.delay("10.0.0.1", start)));
        slowing.failed("10.0.0.1", start);
    }
    EXPECT_EQ(delays, (std::vector<std::chrono::milliseconds>{0ms, 0ms, 0ms, 250ms, 500ms, 1000ms,
                                                               2000ms, 4000ms, 8000ms, 8000ms}));
    EXPECT_EQ(slowing.delay("10.0.0.2", start), brake::clock::duration::zero());
    EXPECT_EQ(slowing.delay("10.0.0.1", start + brake::MEMORY + 1s),
              brake::clock::duration::zero());
    slowing.succeeded("10.0.0.1");
    EXPECT_EQ(slowing.delay("10.0.0.1", start), brake::clock::duration::zero());
    // A bounded memory: the source that failed longest ago goes first.
    for (std::size_t source = 0; source <= brake::MAX_SOURCES; ++source) {
        for (unsigned int failure = 0; failure < brake::FREE_FAILURES; ++failure) {
            slowing.failed("s" + std::to_string(source), start + std::chrono::seconds(source));
        }
    }
    EXPECT_EQ(slowing.delay("s0", start), brake::clock::duration::zero());
    EXPECT_GT(slowing.delay("s1", start + 1s), brake::clock::duration::zero());
}

} // namespace
} // namespace nkp::tests
