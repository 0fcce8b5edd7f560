/*
 * Tests messenger_impl and sequence_numbers end to end on a real event loop. The fixture connects
 * the logger to a log collector and points an HTTP client at a fake REST server that answers POSTs
 * to the user_msg path. It also subscribes a ZeroMQ message stream to a test proxy, and the
 * messenger is built from that stream and client. Outgoing set and clear events are checked
 * through the bodies the fake server records, the on_sent outcomes and the log lines. Incoming
 * messages are published on the proxy as "#user_msg" or "#notify" and checked through the ack,
 * reboot and heartbeat callbacks, which the fixture turns into strings; each asynchronous result
 * is awaited by running the loop through run_until or run_for with a timeout.
 */
#include "messenger_impl.hpp"

#include "core/core.hpp"
#include "core/json.hpp"
#include "sequence_numbers.hpp"

#include "test_support/fake_rest_server.hpp"
#include "test_support/log_collector.hpp"
#include "test_support/loop_runner.hpp"
#include "test_support/proxy.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace nkp::tests {
namespace {

using namespace std::chrono_literals;
using test_support::fake_rest_server;
using testing::HasSubstr;

// The path the messenger POSTs to; the fixture answers it with 200 and "{}" until a test calls
// set_answer for it with another answer.
const std::string USER_MSG = "/api/v2/private/user_msg/";

// Members are constructed in the order declared: the stream needs the proxy's endpoint, the client
// the server's address, and the messenger both, so moving a member above what it uses would have
// it read an unconstructed object.
class messenger_test : public testing::Test {
protected:
    // Callbacks are set before anything is published, and the constructor waits up to 5 s for the
    // proxy to see both subscriptions, so that a test's first publish does not go out before the
    // stream listens on that topic.
    messenger_test() {
        m_logger.connect(m_collector.endpoint());
        m_server.set_answer(USER_MSG, {200, "{}"});
        m_messenger.set_on_ack(
            [this](const std::string& _dev, unsigned int _seq, libs::core::timestamp _ts) {
                // The timestamp is shown as its count since the epoch; with "ts" 100 and "ms" 5
                // the acknowledgement test expects "@100005", so the count is in milliseconds.
                m_events.push_back("ack " + _dev + " " + std::to_string(_seq) + " @" +
                                   std::to_string(_ts.get_time_since_epoch().count()));
            });
        m_messenger.set_on_reboot(
            [this](const std::string& _dev) { m_events.push_back("reboot " + _dev); });
        m_messenger.set_on_heartbeat(
            [this](const std::string& _dev) { m_events.push_back("heartbeat " + _dev); });
        m_messenger.set_on_sent([this](const std::string& _dev, unsigned int _seq, bool _accepted) {
            // Each outcome reads "<device> <sequence number> accepted" or "... refused", in the
            // order on_sent reported them.
            m_outcomes.push_back(_dev + " " + std::to_string(_seq) +
                                 (_accepted ? " accepted" : " refused"));
        });
        EXPECT_TRUE(m_proxy.wait_for_subscription("#user_msg", 5s));
        EXPECT_TRUE(m_proxy.wait_for_subscription("#notify", 5s));
    }

    // Counts all outcomes since the fixture was made, not since the call; an ASSERT failing inside
    // this helper ends only the helper, and the calling test goes on.
    void wait_for_outcomes(std::size_t _count) {
        ASSERT_TRUE(test_support::run_until(
            *m_loop, [&] { return m_outcomes.size() >= _count; }, 5s));
    }
    // Returns the whole JSON body of the latest request the fake server saw, not only the hex; an
    // empty string when none came yet.
    std::string last_hex() const {
        const auto requests = m_server.requests();
        return requests.empty() ? "" : requests.back().body;
    }
    // Publishes the messages, then a marker on the same topic, and runs the loop until the
    // marker is through (a user message from another protocol reaches no callback).
    void deliver(const std::vector<std::string>& _messages) {
        for (const auto& message : _messages) {
            m_proxy.publish(message);
        }
        // With N counting calls, the marker is "heartbeat marker-N"; substr(10) drops the ten
        // characters of "heartbeat " so the dev_id is "marker-N" and the heartbeat callback
        // records exactly the marker string, e.g. "heartbeat marker-1" on the first call.
        const auto marker = "heartbeat marker-" + std::to_string(++m_markers);
        m_proxy.publish(R"(#notify {"action": "HB", "dev_id": ")" + marker.substr(10) + "\"}");
        // The unique N means only this call's own marker ends the wait, not a heartbeat from
        // elsewhere.
        ASSERT_TRUE(test_support::run_until(
            *m_loop,
            [&] { return std::find(m_events.begin(), m_events.end(), marker) != m_events.end(); },
            5s));
        // Markers are removed so that tests compare m_events with the events of their own messages
        // only.
        std::erase_if(m_events, [](const std::string& _event) {
            return _event.starts_with("heartbeat marker-");
        });
    }

    test_support::log_collector m_collector;
    libs::core::logger m_logger{"brimwatch", "main"};
    fake_rest_server m_server;
    test_support::proxy m_proxy;
    libs::core::core::ptr m_core = libs::core::core::create(m_logger);
    libs::core::events_loop::ptr m_loop = m_core->create_events_loop("main loop");
    libs::core::message_stream::ptr m_stream =
        m_loop->create_zmq_message_stream(m_proxy.endpoint());
    libs::core::http::client::ptr m_client =
        m_loop->create_http_client(m_server.address(), 5s, {}, 1, {});
    // Declared after the stream and client it is built from, so it is destroyed before them.
    messenger_impl m_messenger{*m_stream, *m_client, m_logger};
    std::vector<std::string> m_events;
    std::vector<std::string> m_outcomes;
    // Counts deliver calls to make each marker unique.
    int m_markers = 0;
};

// Only the sequence number changes between the first two sends, 1 to 10, and only the fifth byte
// of the hex moves, 01 to 0A; zone 31 ends the hex as 001F, zone 0 as 0000, and a clear event has
// 02 in the second byte where a set event has 01.
TEST_F(messenger_test, set_and_clear_events_carry_their_sequence_number_and_the_zone) {
    EXPECT_TRUE(m_messenger.send_set_event("t-1", 31, 1));
    wait_for_outcomes(1);
    EXPECT_EQ(last_hex(), R"({"data":{"hex":"0501000301001F"},"uid":"t-1"})");
    m_messenger.send_set_event("t-1", 31, 10);
    wait_for_outcomes(2);
    EXPECT_EQ(last_hex(), R"({"data":{"hex":"050100030A001F"},"uid":"t-1"})");
    m_messenger.send_clear_event("t-2", 0, 11);
    wait_for_outcomes(3);
    EXPECT_EQ(last_hex(), R"({"data":{"hex":"050200030B0000"},"uid":"t-2"})");
    m_messenger.send_clear_event("t-2", 65536, 12);
    wait_for_outcomes(4);
    EXPECT_EQ(last_hex(), R"({"data":{"hex":"050200030C10000"},"uid":"t-2"})");
    EXPECT_EQ(m_outcomes, (std::vector<std::string>{"t-1 1 accepted", "t-1 10 accepted",
                                                    "t-2 11 accepted", "t-2 12 accepted"}));
    const auto request = m_server.requests().back();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, USER_MSG);
    // receive_until reads collector lines until one holds the text or 5 s pass, so the last line
    // is the one logged for the last send.
    const auto lines = m_collector.receive_until("To TVEK t-2: 050200030C10000", 5s);
    EXPECT_THAT(lines.back(), HasSubstr("To TVEK t-2: 050200030C10000"));
}

// A device counts from 1 on its first take; go_on_from sets the last number, so the next take is
// one more, and after 255 comes 0, not 1; get reports the last number taken for each device.
TEST(sequence_numbers, each_device_counts_from_one_and_wraps_after_255) {
    sequence_numbers numbers;
    EXPECT_EQ(numbers.take("b"), 1);
    EXPECT_EQ(numbers.take("b"), 2);
    numbers.go_on_from({{"a", 254}});
    EXPECT_EQ(numbers.take("a"), 255);
    EXPECT_EQ(numbers.take("a"), 0);
    EXPECT_EQ(numbers.take("c"), 1) << "a device the previous run never numbered starts at 1";
    EXPECT_EQ(numbers.get(), (sequence_numbers::last_numbers{{"a", 0}, {"b", 2}, {"c", 1}}));
}

// Kept numbers may be behind the device's own (their writes lost while Redis was away) or
// ahead (another holder went on): a device's numbers never go back.
TEST(sequence_numbers, go_on_from_the_later_of_own_and_kept) {
    struct case_type {
        unsigned char own;
        unsigned char kept;
        unsigned char next;
    };
    // The later of own and kept is judged around the circle of 256: 137 is 127 ahead of 10 and
    // wins, giving 138, but 139 is 129 ahead, which counts as behind, so 10 wins and 11 follows;
    // likewise 2 is later than 250 and 0 later than 255.
    for (const auto& [own, kept, next] : std::vector<case_type>{
             {4, 3, 5}, {3, 4, 5}, {4, 4, 5}, {250, 2, 3}, {2, 250, 3}, {0, 255, 1}, {10, 137, 138}, {10, 139, 11}}) {
        sequence_numbers numbers;
        numbers.go_on_from({{"a", own}});
        numbers.go_on_from({{"a", kept}});
        // The unary plus promotes the unsigned char so that it prints as a number, not as a
        // character.
        EXPECT_EQ(numbers.take("a"), next) << "own " << +own << ", kept " << +kept;
    }
}

// After a holder that died, a device goes on beyond its kept number by the margin owed for
// it, and a device with no kept number (all its numbers lost) beyond the unknown devices'
// margin; its own later number still wins. Until it is taken, a number moved on is kept as it
// was read, with its epoch: margins never pile up on a device that no holder messaged.
TEST(sequence_numbers, a_margin_moves_the_kept_numbers_and_the_unknown_devices_on) {
    sequence_numbers numbers;
    numbers.go_on_from({{"own", 100}});
    // The second map holds, per device, the margin owed and the epoch the number was written in;
    // the last argument is the margin for devices with no kept number.
    numbers.go_on_from(
        {{"kept", 7}, {"own", 50}, {"wraps", 240}, {"idle", 20}, {"exact", 2}},
        {{"kept", {32, 3}},
         {"own", {32, 3}},
         {"wraps", {32, 3}},
         {"idle", {64, 2}},
         {"exact", {0, 4}}},
        32);
    // Worked: kept 7 plus margin 32 is 39, so 40 is taken; own 100 is later than 50 plus 32, so
    // 101; wraps 240 plus 32 is 272, 16 modulo 256, so 17; an unknown device starts after the
    // margin 32, at 33.
    EXPECT_EQ(numbers.take("kept"), 40);
    EXPECT_EQ(numbers.take("exact"), 3) << "a number kept with nothing owed is not an unknown one";
    EXPECT_EQ(numbers.take("own"), 101);
    EXPECT_EQ(numbers.take("wraps"), 17);
    bool margin_taken = true;
    EXPECT_EQ(numbers.take("unknown", &margin_taken), 33);
    // margin_taken is set false because no epoch was kept for an unknown device.
    EXPECT_FALSE(margin_taken) << "no epoch kept to replace";
    std::map<std::string, std::pair<int, std::uint64_t>> kept;
    // Taken devices report the number taken with written 0; idle, never taken, still reports 20
    // and epoch 2 as read, without its margin added.
    numbers.for_each_to_keep(
        [&](const std::string& _device, unsigned char _number, std::uint64_t _written) {
            kept[_device] = {_number, _written};
        });
    EXPECT_EQ(kept, (std::map<std::string, std::pair<int, std::uint64_t>>{
                        {"exact", {3, 0}},
                        {"idle", {20, 2}},
                        {"kept", {40, 0}},
                        {"own", {101, 0}},
                        {"unknown", {33, 0}},
                        {"wraps", {17, 0}}}));
    EXPECT_FALSE(numbers.own().contains("idle"));
    // Numbers an instance remembers from an earlier holding, given after the margin: the
    // margin is later still.
    numbers.go_on_from({{"remembered", 1}, {"far", 90}});
    // A remembered 1 is behind the unknown devices' margin of 32, so 33 follows; 90 is ahead of
    // it, so 91.
    EXPECT_EQ(numbers.take("remembered"), 33);
    EXPECT_EQ(numbers.take("far"), 91);
    // idle's margin is added only at its first take: 20 plus 64 is 84, so 85, and margin_taken
    // tells that the epoch goes with it; the next take is plain counting.
    EXPECT_EQ(numbers.take("idle", &margin_taken), 85);
    EXPECT_TRUE(margin_taken) << "its epoch is written with it";
    EXPECT_EQ(numbers.take("idle", &margin_taken), 86);
    EXPECT_FALSE(margin_taken);
}

// A margin for each holding since the one that wrote the number, the one before the taking
// excepted when it gave the lease back; three at most.
TEST(sequence_numbers, the_margin_counts_the_holdings_since_the_number_was_written) {
    struct case_type {
        std::uint64_t written;
        std::uint64_t taking;
        bool given_back;
        unsigned int margin;
    };
    // From the table: 32 for each holding from the one that wrote the number to the taking, one
    // fewer when the lease was given back, at most three: written 3 taking 5 gives 64; written 2
    // taking 5 given back gives 3 minus 1, 64; written 1 taking 9 stops at 96; written at or after
    // the taking gives 0.
    for (const auto& [written, taking, given_back, margin] : std::vector<case_type>{
             {4, 5, false, 32},
             {4, 5, true, 0},
             {2, 5, true, 64},
             {3, 5, false, 64},
             {1, 9, false, 96},
             {5, 5, false, 0},
             {7, 5, false, 0}}) {
        EXPECT_EQ(sequence_numbers::margin_for(written, taking, given_back), margin)
            << "written by " << written << ", taken " << taking
            << (given_back ? " given back" : "");
    }
}

// The HTML error page is logged as its text only, title and body joined by a space, in one line
// with the method, URL, status and the JSON that was refused.
TEST_F(messenger_test, a_refused_message_is_logged_with_status_and_url_and_reported) {
    m_server.set_answer(USER_MSG, {502, "<html>\n<head><title>502 Bad Gateway</title></head>\n"
                                        "<body>nginx</body>\n</html>"});
    EXPECT_TRUE(m_messenger.send_set_event("t", 1, 1));
    wait_for_outcomes(1);
    EXPECT_EQ(m_outcomes, std::vector<std::string>{"t 1 refused"});
    // One line: what the server said, and the message.
    const auto lines = m_collector.receive_until("user_msg: ", 5s);
    ASSERT_FALSE(lines.empty());
    // The line names messenger_impl.cpp as the source that logged it.
    EXPECT_THAT(lines.back(), HasSubstr("messenger_impl.cpp"));
    EXPECT_THAT(lines.back(),
                HasSubstr("POST " + m_server.address() + USER_MSG +
                          " answered 502: 502 Bad Gateway nginx; user_msg: "
                          R"({"data":{"hex":"05010003010001"},"uid":"t"})"));
}

// An https redirect in front of the REST server: following it would send the message again
// without its body.
TEST_F(messenger_test, a_redirected_message_is_refused_and_logged_with_where_to) {
    fake_rest_server::answer moved(301, "<html>Moved</html>");
    moved.location = "https://rtls.example" + std::string(USER_MSG);
    // The answer carries a Location; request_count staying 1 shows the messenger did not follow
    // it.
    m_server.set_answer(USER_MSG, moved);
    EXPECT_TRUE(m_messenger.send_clear_event("t", 1, 1));
    wait_for_outcomes(1);
    EXPECT_EQ(m_outcomes, std::vector<std::string>{"t 1 refused"});
    EXPECT_EQ(m_server.request_count(), 1u);
    const auto lines = m_collector.receive_until("user_msg: ", 5s);
    ASSERT_FALSE(lines.empty());
    EXPECT_THAT(lines.back(), HasSubstr("POST " + m_server.address() + USER_MSG +
                                        " answered 301: redirected to https://rtls.example" +
                                        USER_MSG + ", not followed; user_msg: "));
}

// Several connections: devices are served at once, but one device's messages never overtake
// each other, and the next one leaves only once the server answered the previous one.
TEST_F(messenger_test, one_device_in_order_several_devices_at_once) {
    // Every answer is delayed 100 ms, so a device's next request can leave only about 100 ms after
    // its previous one.
    m_server.set_answer(USER_MSG, {200, "{}", 100ms});
    // This client passes 4 where the fixture's passes 1, so the three devices can be in flight at
    // once.
    auto client = m_loop->create_http_client(m_server.address(), 5s, {}, 4, {});
    messenger_impl messenger{*m_stream, *client, m_logger};
    std::vector<std::string> outcomes;
    messenger.set_on_sent([&](const std::string& _dev, unsigned int _seq, bool _accepted) {
        outcomes.push_back(_dev + " " + std::to_string(_seq) + (_accepted ? "" : " refused"));
    });
    // Sequence numbers go round the devices: a gets 1, 4, 7, b 2, 5, 8, c 3, 6, 9.
    unsigned char seq_no = 0;
    for (unsigned int round = 0; round < 3; ++round) {
        for (const std::string device : {"a", "b", "c"}) {
            messenger.send_set_event(device, 7 + round, ++seq_no);
        }
    }
    ASSERT_TRUE(test_support::run_until(
        *m_loop, [&] { return outcomes.size() == 9; }, 5s));
    const auto requests = m_server.requests();
    ASSERT_EQ(requests.size(), 9u);
    std::map<std::string, std::vector<std::string>> by_device;
    for (const auto& request : requests) {
        const auto body = libs::core::json::parse(request.body, CORE_SOURCE_LOCATION);
        // Characters 8 and 9 of the hex are its fifth byte, where the first test shows the
        // sequence number sits.
        by_device[body["uid"].asString()].push_back(body["data"]["hex"].asString().substr(8, 2));
    }
    EXPECT_EQ(by_device["a"], (std::vector<std::string>{"01", "04", "07"}));
    EXPECT_EQ(by_device["b"], (std::vector<std::string>{"02", "05", "08"}));
    // Three rounds of 100 ms, each round's three devices at once.
    EXPECT_LT(requests.back().time - requests.front().time, 600ms);
    // With three devices a round, request i-3 is taken as the same device's previous one; 90 ms,
    // 10 under the delay, checks that a device waited for its previous answer.
    for (std::size_t i = 3; i < requests.size(); ++i) {
        EXPECT_GE(requests[i].time - requests[i - 3].time, 90ms) << i;
    }
}

// While a device's POST hangs, messages for it wait; of those for one zone only the newest
// is still worth sending, so the queue never grows beyond one message a zone.
TEST_F(messenger_test, a_newer_message_for_a_zone_replaces_the_waiting_one) {
    m_server.set_answer(USER_MSG, {200, "{}", 300ms});
    auto client = m_loop->create_http_client(m_server.address(), 5s, {}, 4, {});
    messenger_impl messenger{*m_stream, *client, m_logger};
    std::vector<std::string> outcomes;
    messenger.set_on_sent([&](const std::string& _dev, unsigned int _seq, bool) {
        outcomes.push_back(_dev + " " + std::to_string(_seq));
    });
    std::vector<std::string> leaving;
    messenger.set_on_leaving([&](const std::string& _dev, unsigned int _seq) {
        leaving.push_back(_dev + " " + std::to_string(_seq));
    });
    // Message 1 leaves at once and holds the device for 300 ms; 2 to 5 are all for zone 7 and each
    // replaces the waiting one, so only 5 is left.
    messenger.send_set_event("t", 7, 1);
    for (unsigned char seq_no = 2; seq_no <= 5; ++seq_no) {
        if (seq_no % 2 == 0) {
            messenger.send_clear_event("t", 7, seq_no);
        } else {
            messenger.send_set_event("t", 7, seq_no);
        }
    }
    // Zone 8 differs, so this one waits beside 5 instead of replacing it.
    messenger.send_set_event("t", 8, 6);
    ASSERT_TRUE(test_support::run_until(
        *m_loop, [&] { return outcomes.size() == 3; }, 5s));
    // Running 400 ms more, longer than one delayed answer, shows that nothing further leaves
    // afterward.
    test_support::run_for(*m_loop, 400ms);
    EXPECT_EQ(outcomes, (std::vector<std::string>{"t 1", "t 5", "t 6"}));
    // Only what went out is told as leaving: the replaced messages never were.
    EXPECT_EQ(leaving, outcomes);
}

// Held back until allowed: the messages leave then, in order; those still held when the
// messenger goes never leave.
TEST_F(messenger_test, a_message_held_back_leaves_when_allowed_or_never) {
    // The gate lets messages through only while open; when closed it keeps the latest _when, which
    // the test calls to tell that sending is allowed.
    struct gate : send_permission {
        bool open = false;
        std::function<void()> opened;
        bool may_send(const std::string&, unsigned char, std::function<void()> _when) override {
            if (!open) {
                opened = std::move(_when);
            }
            return open;
        }
    } permission;
    std::vector<std::string> leaving;
    auto messenger = std::make_unique<messenger_impl>(
        *m_stream, *m_client, m_logger, messenger_impl::on_posted_callback{},
        std::vector<send_permission*>{&permission});
    messenger->set_on_leaving([&](const std::string& _dev, unsigned int _seq) {
        leaving.push_back(_dev + " " + std::to_string(_seq));
    });
    // t 2 is for the same zone as t 1 and replaces it while held, so only t 2 and u 3 are expected
    // to leave.
    messenger->send_set_event("t", 7, 1);
    messenger->send_clear_event("t", 7, 2);
    messenger->send_set_event("u", 7, 3);
    test_support::run_for(*m_loop, 50ms);
    EXPECT_TRUE(leaving.empty());
    permission.open = true;
    // exchange empties opened before calling it, so a may_send reached during the call can store a
    // new callback; leaving is checked right after, without running the loop, so the held messages
    // leave within that call.
    std::exchange(permission.opened, {})();
    EXPECT_EQ(leaving, (std::vector<std::string>{"t 2", "u 3"}));
    ASSERT_TRUE(test_support::run_until(
        *m_loop, [&] { return m_server.requests().size() == 2; }, 5s));

    // Closed again: t 4 is held, and destroying the messenger while it waits means it never leaves
    // and the server sees no third request.
    permission.open = false;
    messenger->send_set_event("t", 7, 4);
    messenger.reset();
    test_support::run_for(*m_loop, 50ms);
    EXPECT_EQ(leaving.size(), 2u);
    EXPECT_EQ(m_server.requests().size(), 2u);
}

// A hanging REST server holds back nothing else: acknowledgements are handled meanwhile, and
// the message is given up at the timeout and reported as not taken.
TEST_F(messenger_test, a_hanging_server_blocks_nothing_and_times_out) {
    // HANG makes the server never answer; the 500 ms client timeout then fails the POST.
    m_server.set_answer(USER_MSG, {200, "", fake_rest_server::HANG});
    auto client = m_loop->create_http_client(m_server.address(), 500ms, {}, 2, {});
    messenger_impl messenger{*m_stream, *client, m_logger};
    std::vector<std::string> seen;
    messenger.set_on_sent([&](const std::string& _dev, unsigned int, bool _accepted) {
        seen.push_back(_dev + (_accepted ? " accepted" : " refused"));
    });
    messenger.set_on_ack([&](const std::string& _dev, unsigned int, libs::core::timestamp) {
        seen.push_back("ack " + _dev);
    });
    EXPECT_TRUE(messenger.send_set_event("t", 1, 1));
    // Published after the send: the ack for d arriving first in seen shows the hanging POST did
    // not stop the stream from being read.
    m_proxy.publish(
        R"(#user_msg {"hex": "050000020100", "dev_id": "d", "mac": "m", "ts": 1, "ms": 0})");
    ASSERT_TRUE(test_support::run_until(
        *m_loop, [&] { return seen.size() == 2; }, 5s));
    EXPECT_EQ(seen, (std::vector<std::string>{"ack d", "t refused"}));
    auto lines = m_collector.receive_until("failed: Timeout was reached", 5s);
    ASSERT_FALSE(lines.empty());
    EXPECT_THAT(lines.back(), HasSubstr("POST " + m_server.address() + USER_MSG +
                                        " failed: Timeout was reached"));

    // The server's silence is a warning once, its return a line of its own.
    EXPECT_TRUE(messenger.send_set_event("u", 2, 1));
    ASSERT_TRUE(test_support::run_until(
        *m_loop, [&] { return seen.size() == 3; }, 5s));
    m_server.set_answer(USER_MSG, {200, "{}"});
    EXPECT_TRUE(messenger.send_set_event("v", 3, 1));
    ASSERT_TRUE(test_support::run_until(
        *m_loop, [&] { return seen.size() == 4; }, 5s));
    EXPECT_EQ(seen.back(), "v accepted");
    const auto later = m_collector.receive_until(" answers again", 5s);
    ASSERT_FALSE(later.empty());
    // Joining both reads lets the count cover everything the two reads returned.
    lines.insert(lines.end(), later.begin(), later.end());
    EXPECT_THAT(lines.back(), HasSubstr("REST server at " + m_server.address() + " answers again"));
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const std::string& _line) {
                                return _line.find("REST server at " + m_server.address() +
                                                  ": Timeout was reached") != std::string::npos;
                            }),
              1);
}

TEST_F(messenger_test, acknowledgements_reboots_and_heartbeats_reach_their_callbacks) {
    // Only the first two are valid acknowledgements; each other message differs from a valid one
    // in the one thing its dev_id names, and none may reach a callback.
    deliver({
        R"(#user_msg {"hex": "050000020a00", "dev_id": "d", "mac": "m", "ts": 100, "ms": 5})",
        // After 2038: a 64-bit "ts".
        R"(#user_msg {"hex": "050000020b00", "dev_id": "2040", "mac": "m", "ts": 2208988800, "ms": 1})",
        R"(#user_msg {"hex": "050000020a00", "dev_id": "negative ms", "mac": "m", "ts": 1, "ms": -1})",
        R"(#user_msg {"hex": "050000020a00", "dev_id": "ms past 999", "mac": "m", "ts": 1, "ms": 1000})",
        R"(#user_msg {"hex": "060000020a00", "dev_id": "other protocol", "mac": "m", "ts": 1, "ms": 0})",
        R"(#user_msg {"hex": "050100020a00", "dev_id": "set type", "mac": "m", "ts": 1, "ms": 0})",
        R"(#user_msg {"hex": "050000030a00", "dev_id": "long", "mac": "m", "ts": 1, "ms": 0})",
        R"(#user_msg {"hex": "050000020a00", "dev_id": "ts text", "mac": "m", "ts": "1", "ms": 0})",
        R"(#user_msg {"hex": "050000020a00", "dev_id": "no mac", "ts": 1, "ms": 0})",
        R"(#user_msg {"hex": "05000002", "dev_id": "short", "mac": "m", "ts": 1, "ms": 0})",
        R"(#user_msg {"hex": "0500000zz", "dev_id": "not hex", "mac": "m", "ts": 1, "ms": 0})",
        // A sign or a space is not a hexadecimal digit: "-1" is not sequence number 0xFFFFFFFF.
        R"(#user_msg {"hex": "05000002-1", "dev_id": "signed", "mac": "m", "ts": 1, "ms": 0})",
        R"(#user_msg {"hex": "05000002 a", "dev_id": "spaced", "mac": "m", "ts": 1, "ms": 0})",
        R"(#notify {"action": "NA", "dev_id": "r"})",
        R"(#notify {"action": "HB", "dev_id": "h"})",
        R"(#notify {"action": "OTHER", "dev_id": "o"})",
    });
    // "ts" seconds and "ms" are joined into milliseconds: 100 and 5 give 100005, 2208988800 and 1
    // give 2208988800001, beyond 32 bits; NA gives a reboot, HB a heartbeat, OTHER nothing.
    EXPECT_EQ(m_events, (std::vector<std::string>{"ack d 10 @100005", "ack 2040 11 @2208988800001",
                                                  "reboot r", "heartbeat h"}));
    // Reads log lines up to the one for the "long" message, then checks among them the logged hex
    // in upper case, the unknown type of "set type", and that no line names the other-protocol
    // device.
    const auto lines = m_collector.receive_until("Wrong lengh", 5s);
    const auto has = [&](const std::string& _text) {
        return std::any_of(lines.begin(), lines.end(), [&](const auto& _line) {
            return _line.find(_text) != std::string::npos;
        });
    };
    EXPECT_TRUE(has("From TVEK d: 050000020A00"));
    EXPECT_TRUE(has("Unknown Message type 0x1"));
    EXPECT_TRUE(has("Wrong lengh"));
    EXPECT_FALSE(has("other protocol"));
}

TEST_F(messenger_test, malformed_messages_are_dropped_and_receiving_goes_on) {
    // Neither message can be parsed into an event; the later deliver calls show the stream still
    // hands on what follows.
    m_proxy.publish("#user_msg {not json");
    m_proxy.publish(R"(#user_msg {"hex": "05", "dev_id": "tiny", "mac": "m", "ts": 1, "ms": 0})");
    for (int attempt = 0; attempt < 5; ++attempt) {
        // Each deliver waits for a fresh marker's heartbeat, so five rounds give the malformed
        // messages time to be handled first.
        m_logger.execute([&] { deliver({}); });
    }
    m_proxy.publish(R"(#notify {"action": "NA", "dev_id": "after"})");
    deliver({});
    // Only the reboot is recorded, so the malformed messages left no event.
    EXPECT_EQ(m_events, std::vector<std::string>{"reboot after"});
}

} // namespace
} // namespace nkp::tests
