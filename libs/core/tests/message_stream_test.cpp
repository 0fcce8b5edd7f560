/*
 * Checks a message stream that receives messages through a proxy on the loop and hands them to
 * callbacks subscribed by topic. A topic starting with a letter goes on the wire with "#" before
 * it. A message is the wire topic, an optional space and the body. Each test subscribes and waits
 * with subscribed() until the proxy has seen the subscription. It then publishes and runs the loop
 * with settle() or run_until until the effect shows. Per-topic received and dropped counts come
 * from get_topic_counts.
 */
#include "core/message_stream.hpp"
#include "loop_fixture.hpp"

#include "test_support/loop_runner.hpp"
#include "test_support/proxy.hpp"

#include <gtest/gtest.h>

namespace nkp::libs::core::tests {
namespace {

using namespace std::chrono_literals;
using test_support::run_for;
using test_support::run_until;

class message_stream_test : public loop_fixture, public testing::Test {
protected:
    // The raw stream, as the prefix test shows, hands the whole message with its topic to the
    // callback instead of the body alone.
    message_stream::ptr make_stream(bool _raw = false) {
        return _raw ? m_loop->create_zmq_raw_message_stream(m_proxy.endpoint())
                    : m_loop->create_zmq_message_stream(m_proxy.endpoint());
    }
    void subscribed(std::string_view _wire_topic) {
        // Every test waits here before publishing, so that no message goes out before the proxy
        // holds the subscription.
        ASSERT_TRUE(m_proxy.wait_for_subscription(_wire_topic, 5s)) << _wire_topic;
    }
    // The stream's receive runs on the loop; a marker message on its own topic shows that
    // everything published before it was handled.
    void settle(message_stream& _stream) {
        bool marked = false;
        // "~marker" does not start with a letter, so it is subscribed unchanged. The subscription
        // ends when settle returns, leaving the stream's topics as they were.
        const auto marker = _stream.subscribe("~marker", [&](std::string_view) { marked = true; });
        subscribed("~marker");
        m_proxy.publish("~marker {}");
        ASSERT_TRUE(run_until(
            *m_loop, [&] { return marked; }, 5s));
    }

    test_support::proxy m_proxy;
    std::vector<std::string> m_received;
};

TEST_F(message_stream_test, subscribers_of_one_topic_get_the_payload_in_subscription_order) {
    const auto stream = make_stream();
    const auto first = stream->subscribe(
        "notify", [&](std::string_view _m) { m_received.push_back("1 " + std::string(_m)); });
    const auto second = stream->subscribe(
        "notify", [&](std::string_view _m) { m_received.push_back("2 " + std::string(_m)); });
    subscribed("#notify");
    m_proxy.publish(R"(#notify {"a":1})");
    m_proxy.publish("#notify");
    // Without a space between topic and body, the body is still {"b":2}.
    m_proxy.publish(R"(#notify{"b":2})");
    m_proxy.publish(R"(#other {"c":3})");
    settle(*stream);
    EXPECT_EQ(m_received, (std::vector<std::string>{R"(1 {"a":1})", R"(2 {"a":1})", R"(1 {"b":2})",
                                                    R"(2 {"b":2})"}));
    // The message without a body is dropped, once for both subscribers.
    const auto counts = stream->get_topic_counts();
    // The bodyless message counts as received as well as dropped, so three are received and one is
    // dropped. A topic nobody subscribed to gets no entry.
    EXPECT_EQ(counts.at("notify").received, 3u);
    EXPECT_EQ(counts.at("notify").dropped, 1u);
    EXPECT_FALSE(counts.contains("other"));
}

// A subscriber that throws is logged and the next one still gets the message; a message of
// several frames is dropped whole, and the one after it arrives as usual.
TEST_F(message_stream_test, one_subscriber_failing_or_a_message_of_frames_hides_nothing_else) {
    const auto stream = make_stream();
    const auto failing = stream->subscribe("notify", [&](std::string_view _m) {
        m_received.push_back("1 " + std::string(_m));
        // The throw is logged, and the second subscriber is still called with the same message.
        throw std::runtime_error("no \"object\"");
    });
    const auto second = stream->subscribe(
        "notify", [&](std::string_view _m) { m_received.push_back("2 " + std::string(_m)); });
    subscribed("#notify");
    m_proxy.publish(R"(#notify {"a":1})");
    m_proxy.publish_frames({"#notify", R"({"b":2})"});
    m_proxy.publish_frames({R"(#notify {"c":3})", "x", "y"});
    m_proxy.publish(R"(#notify {"d":4})");
    settle(*stream);
    EXPECT_EQ(m_received, (std::vector<std::string>{R"(1 {"a":1})", R"(2 {"a":1})", R"(1 {"d":4})",
                                                    R"(2 {"d":4})"}));
    const auto counted = stream->get_topic_counts().at("notify");
    // Both multi-frame messages count only as dropped, never as received, unlike the bodyless
    // message in the test above.
    EXPECT_EQ(counted.received, 2u);
    EXPECT_EQ(counted.dropped, 2u);
}

TEST_F(message_stream_test, topics_not_starting_with_a_letter_are_subscribed_unchanged) {
    const auto stream = make_stream();
    const auto digit = stream->subscribe(
        "7seven", [&](std::string_view _m) { m_received.push_back(std::string(_m)); });
    const auto hash = stream->subscribe(
        "#hash", [&](std::string_view _m) { m_received.push_back(std::string(_m)); });
    // Neither topic starts with a letter, so the wire topics are the names as given, and each
    // callback gets only the body.
    subscribed("7seven");
    subscribed("#hash");
    m_proxy.publish(R"(7seven {"d":1})");
    m_proxy.publish(R"(#hash {"h":1})");
    settle(*stream);
    EXPECT_EQ(m_received, (std::vector<std::string>{R"({"d":1})", R"({"h":1})"}));
}

TEST_F(message_stream_test, a_message_goes_to_the_first_prefix_topic_only) {
    const auto stream = make_stream(true);
    const auto shorter = stream->subscribe(
        "#zone", [&](std::string_view _m) { m_received.push_back("zone " + std::string(_m)); });
    const auto longer = stream->subscribe("#zone_event", [&](std::string_view _m) {
        m_received.push_back("event " + std::string(_m));
    });
    subscribed("#zone");
    subscribed("#zone_event");
    m_proxy.publish("#zone_event x");
    settle(*stream);
    // "#zone_event x" matches both topics as a prefix but reaches only the subscriber of "#zone".
    // Being raw, it arrives with its topic.
    EXPECT_EQ(m_received, std::vector<std::string>{"zone #zone_event x"});
}

TEST_F(message_stream_test, a_destroyed_subscription_is_never_called_again) {
    const auto stream = make_stream();
    message_stream::subscription::ptr self_destroying;
    message_stream::subscription::ptr destroyed_by_first;
    // Order matters here. first resets destroyed_by_first before that subscription's turn, so it
    // is never called, and self_destroying resets itself while running. For the second message
    // only first and last remain.
    const auto first = stream->subscribe("notify", [&](std::string_view _m) {
        m_received.push_back("first " + std::string(_m));
        destroyed_by_first.reset();
    });
    self_destroying = stream->subscribe("notify", [&](std::string_view _m) {
        m_received.push_back("self " + std::string(_m));
        self_destroying.reset();
    });
    destroyed_by_first = stream->subscribe(
        "notify", [&](std::string_view _m) { m_received.push_back("never " + std::string(_m)); });
    const auto last = stream->subscribe(
        "notify", [&](std::string_view _m) { m_received.push_back("last " + std::string(_m)); });
    subscribed("#notify");
    m_proxy.publish("#notify {1}");
    m_proxy.publish("#notify {2}");
    settle(*stream);
    EXPECT_EQ(m_received, (std::vector<std::string>{"first {1}", "self {1}", "last {1}",
                                                    "first {2}", "last {2}"}));
}

TEST_F(message_stream_test, a_stream_destroyed_from_its_callback_ends_cleanly) {
    auto stream = make_stream();
    int calls = 0;
    const auto subscription = stream->subscribe("notify", [&](std::string_view) {
        ++calls;
        stream.reset();
    });
    subscribed("#notify");
    m_proxy.publish("#notify {1}");
    m_proxy.publish("#notify {2}");
    ASSERT_TRUE(run_until(
        *m_loop, [&] { return stream == nullptr; }, 5s));
    // This gives the loop time to deliver the second message if the destroyed stream kept
    // receiving, yet calls must stay 1.
    run_for(*m_loop, 50ms);
    EXPECT_EQ(calls, 1);
}

TEST_F(message_stream_test, a_throwing_callback_does_not_stop_receiving) {
    const auto stream = make_stream();
    const auto subscription = stream->subscribe("notify", [&](std::string_view _m) {
        m_received.push_back(std::string(_m));
        throw std::runtime_error("bad message");
    });
    subscribed("#notify");
    m_proxy.publish("#notify {1}");
    m_proxy.publish("#notify {2}");
    for (int attempt = 0; attempt < 10 && m_received.size() < 2; ++attempt) {
        // execute catches and logs whatever escapes run_until, so the loop is run again, up to ten
        // times, until both messages are in.
        m_logger.execute([&] {
            run_until(
                *m_loop, [&] { return m_received.size() == 2; }, 5s);
        });
    }
    EXPECT_EQ(m_received, (std::vector<std::string>{"{1}", "{2}"}));
}

TEST_F(message_stream_test, a_burst_is_delivered_completely_and_in_order) {
    constexpr int COUNT = 100000;
    const auto stream = make_stream();
    int next = 0;
    bool in_order = true;
    const auto subscription = stream->subscribe("zone_event", [&](std::string_view _m) {
        // in_order stays false after the first mismatch, while next counts every call, so a gap, a
        // swap or a loss all show.
        in_order = in_order && _m == "{\"n\":" + std::to_string(next) + "}";
        ++next;
    });
    subscribed("#zone_event");
    for (int i = 0; i < COUNT; ++i) {
        m_proxy.publish("#zone_event {\"n\":" + std::to_string(i) + "}");
    }
    ASSERT_TRUE(run_until(
        *m_loop, [&] { return next == COUNT; }, 60s))
        << next << " arrived";
    EXPECT_TRUE(in_order);
}

// A proxy that goes away and comes back: the stream says so once it is connected again (not at
// its first connection), logs both, and receives again with its subscriptions.
TEST_F(message_stream_test, a_connection_back_after_a_loss_is_told) {
    const auto stream = make_stream();
    int reconnections = 0;
    stream->set_reconnected_callback([&] { ++reconnections; });
    const auto subscription = stream->subscribe(
        "notify", [&](std::string_view _m) { m_received.push_back(std::string(_m)); });
    subscribed("#notify");
    run_for(*m_loop, 100ms);
    // The first connection does not call the reconnected callback.
    EXPECT_EQ(reconnections, 0);

    m_proxy.restart();
    // The socket subscribes again as the loop runs it.
    ASSERT_TRUE(run_until(
        *m_loop,
        [&] { return reconnections == 1 && m_proxy.wait_for_subscription("#notify", 10ms); },
        5s));
    m_proxy.publish(R"(#notify {"after":1})");
    settle(*stream);
    EXPECT_EQ(m_received, std::vector<std::string>{R"({"after":1})"});
    // Both the loss and the return must show up as lines in the fixture's log collector.
    EXPECT_FALSE(m_collector.receive_until("Connection to the message proxy at", 5s).empty());
    EXPECT_FALSE(m_collector.receive_until(" back", 5s).empty());
}

TEST_F(message_stream_test, an_invalid_address_throws) {
    // A malformed endpoint throws from the creation itself, before any stream is returned.
    EXPECT_THROW(m_loop->create_zmq_message_stream("not an endpoint"), std::exception);
}

} // namespace
} // namespace nkp::libs::core::tests
