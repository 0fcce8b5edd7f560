#include "core/redis/pipeline.hpp"
#include "loop_fixture.hpp"

#include "test_support/loop_runner.hpp"
#include "test_support/redis_server.hpp"

#include <gtest/gtest.h>

namespace nkp::libs::core::tests {
namespace {

using namespace std::chrono_literals;
using test_support::run_until;

// A script that keeps the server busy for ARGV[1] microseconds, then answers ARGV[2]: a slow
// server without a pause of the process.
const std::string BUSY = "local s = redis.call('TIME') local t "
                         "repeat t = redis.call('TIME') "
                         "until (t[1] - s[1]) * 1000000 + (t[2] - s[2]) >= tonumber(ARGV[1]) "
                         "return ARGV[2]";

// A real loop and a real redis-server, reached through a pipeline with a small window.
class redis_pipeline_test : public loop_fixture, public testing::Test {
protected:
    void connect(std::size_t _window, std::chrono::milliseconds _timeout) {
        redis::settings settings;
        settings.server = {"127.0.0.1", m_server.port()};
        settings.timeout = _timeout;
        settings.window = _window;
        bool done = false;
        m_attempt = m_loop->connect_redis(
            settings, [&](redis::pipeline::ptr _pipeline, const std::string& _reason) {
                EXPECT_EQ(_reason, "");
                m_pipeline = std::move(_pipeline);
                done = true;
            });
        ASSERT_TRUE(run_until(*m_loop, [&] { return done; }, 10s));
        ASSERT_TRUE(m_pipeline);
        m_pipeline->set_failure_callback([this](const std::string& _reason) {
            m_failure = _reason;
        });
    }
    // A busy command whose answer, the name, is recorded when it comes.
    void send_busy(std::chrono::microseconds _busy, const std::string& _name) {
        m_pipeline->send({"EVAL", BUSY, "0", std::to_string(_busy.count()), _name},
                         [this](const redis::reply& _reply) {
                             m_answers.push_back(_reply.to_string());
                         });
    }

    test_support::redis_server m_server;
    redis::connection_attempt::ptr m_attempt;
    redis::pipeline::ptr m_pipeline;
    std::vector<std::string> m_answers;
    std::string m_failure;
};

// Six commands of 150 ms each given at once with a deadline of 400 ms: counted from the
// giving, the fourth would fail; counted from the writing (two at a time), none does.
TEST_F(redis_pipeline_test, a_deadline_counts_from_the_writing_of_its_command) {
    connect(2, 400ms);
    for (const auto* name : {"1", "2", "3", "4", "5", "6"}) {
        send_busy(150ms, name);
    }
    EXPECT_EQ(m_pipeline->pending(), 6u) << "two written, four waiting";
    ASSERT_TRUE(run_until(*m_loop, [&] { return m_answers.size() == 6 || !m_failure.empty(); },
                          10s));
    EXPECT_EQ(m_failure, "");
    EXPECT_EQ(m_answers, (std::vector<std::string>{"1", "2", "3", "4", "5", "6"}));
    EXPECT_EQ(m_pipeline->pending(), 0u);
}

TEST_F(redis_pipeline_test, a_command_sent_ahead_passes_the_waiting_ones) {
    connect(1, 2s);
    for (const auto* name : {"1", "2", "3"}) {
        send_busy(50ms, name);
    }
    m_pipeline->send_ahead({"ECHO", "ahead"}, [this](const redis::reply& _reply) {
        m_answers.push_back(_reply.to_string());
    });
    ASSERT_TRUE(run_until(*m_loop, [&] { return m_answers.size() == 4 || !m_failure.empty(); },
                          10s));
    EXPECT_EQ(m_answers, (std::vector<std::string>{"1", "ahead", "2", "3"}));
}

// A hung server still fails the pipeline by the written commands' deadline; the waiting ones
// go with it, never called.
TEST_F(redis_pipeline_test, a_hung_server_fails_it_and_the_waiting_commands_are_dropped) {
    connect(2, 300ms);
    m_server.pause();
    for (const auto* name : {"1", "2", "3", "4"}) {
        send_busy(1ms, name);
    }
    ASSERT_TRUE(run_until(*m_loop, [&] { return !m_failure.empty(); }, 5s));
    EXPECT_NE(m_failure.find("no reply within 0.300000 s"), std::string::npos) << m_failure;
    m_server.resume();
    test_support::run_for(*m_loop, 200ms);
    EXPECT_EQ(m_answers, std::vector<std::string>{});
}

} // namespace
} // namespace nkp::libs::core::tests
