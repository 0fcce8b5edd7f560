// The library has a header of the same name among its implementation files.
#include "../src/context_updater.hpp"

#include "core/core.hpp"

#include "test_support/fake_rest_server.hpp"
#include "test_support/log_collector.hpp"
#include "test_support/loop_runner.hpp"
#include "test_support/proxy.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace nkp::tests {
namespace {

using namespace std::chrono_literals;
using libs::core::timestamp;

// Four zones, each exercising a case: z1 is a room with id 31, and its "bad" trackable has an
// unreadable entered time. z2 is a lab with no zone_id, which the recorder shows as 0. h1 is a
// hall, a type not in m_types. The last zone has no uid and is element 3, which the load skips.
const std::string ZONES = R"({"zones": [
    {"uid": "z1", "zone_id": 31, "zone_type_name": "room", "updated_at": "2024-03-05T14:07:09.042Z",
     "trackables_in_zone": [{"uid": "a", "entered": {"time": "2024-03-05T14:00:00.000Z"}},
                            {"uid": "bad", "entered": {"time": "never"}}]},
    {"uid": "z2", "zone_type_name": "lab", "updated_at": "2024-03-05T14:07:09.042Z",
     "trackables_in_zone": [{"uid": "a", "entered": {"time": "2024-03-05T14:00:00.000Z"}}]},
    {"uid": "h1", "zone_id": 9, "zone_type_name": "hall", "updated_at": "2024-03-05T14:07:09.042Z",
     "trackables_in_zone": [{"uid": "b", "entered": {"time": "2024-03-05T14:00:00.000Z"}}]},
    {"zone_id": 10, "zone_type_name": "room", "updated_at": "2024-03-05T14:07:09.042Z"}
]})";

// Turns every zone-event notification into one comparable string of the form "what uid type id
// @ms". The tests can then check the exact order and the times.
class recorder : public context::context::zone_events::observer {
public:
    void after_creating(const context::zone_event& _e, timestamp _ts) override {
        add("created", _e, _ts);
    }
    void after_updating(const context::zone_event& _e, timestamp _ts) override {
        add("updated", _e, _ts);
    }
    void before_deleting(const context::zone_event& _e, timestamp _ts) override {
        add("deleted", _e, _ts);
    }
    // Written by add(). The fixture drains it into m_start_up, and deliver() strips the marker's
    // entries from it.
    std::vector<std::string> seen;

private:
    void add(const std::string& _what, const context::zone_event& _e, timestamp _ts) {
        // The time is printed as milliseconds since the epoch. So a message with "ts" 1700000000
        // and "ms" 5 shows as @1700000000005.
        seen.push_back(_what + " " + _e.get_uid() + " " + _e.get_zone_type() + " " +
                       std::to_string(_e.get_zone_id()) + " @" +
                       std::to_string(_ts.get_time_since_epoch().count()));
    }
};

// The members are initialised in declaration order, and later ones use earlier ones: core from
// logger, loop from core, stream and client from loop. Destruction runs in reverse, so the
// subscription is released before m_recorder and the updater go.
class context_updater_test : public testing::Test {
protected:
    context_updater_test() {
        // Connecting the logger to the collector lets the tests wait on log lines with
        // receive_until.
        m_logger.connect(m_collector.endpoint());
        // Fails twice first: the load goes on retrying without blocking the loop.
        m_server.set_answer(
            "/api/private/zones/",
            test_support::fake_rest_server::answer(200, ZONES).after_failures(2, 503, "busy"));
        // The updater writes into m_context. It reads zones through the HTTP client and zone
        // events through the message stream, all driven by m_loop, and keeps only zones whose type
        // is in m_types.
        m_updater = std::make_unique<context_updater>(m_context, *m_client, *m_stream, *m_loop,
                                                      m_logger, m_types, 1h, 10ms);
        m_subscription.emplace(m_context.get_zone_events().subscribe(m_recorder));
        // Under ZeroMQ pub/sub, a message published before the subscription reaches the proxy is
        // dropped, so "early" must wait for this.
        EXPECT_TRUE(m_proxy.wait_for_subscription("#zone_event", 5s));
        // Published before the zones are in: it waits for them.
        m_proxy.publish(event("early", "z1", "enter", 5));
        bool loaded = false;
        // start only reports completion through the callback. The loop has to be spun for the
        // failing requests, their retries and the final load to happen.
        m_updater->start([&] { loaded = true; });
        EXPECT_TRUE(test_support::run_until(
            *m_loop, [&] { return loaded; }, 5s));
        // Leaves seen empty, so each test checks only the notifications its own steps cause.
        m_start_up = std::exchange(m_recorder.seen, {});
    }
    // Publishes the messages and a marker enter, and runs the loop until the marker is in.
    void deliver(const std::vector<std::string>& _messages) {
        for (const auto& message : _messages) {
            m_proxy.publish(message);
        }
        // This relies on messages being handled in publish order. Once "marker:z1" exists, every
        // earlier message has been processed. z1 is a loaded room zone, so the marker is always
        // accepted.
        m_proxy.publish(event("marker", "z1", "enter", 1));
        ASSERT_TRUE(test_support::run_until(
            *m_loop, [&] { return m_context.get_zone_events().is_exists("marker:z1"); }, 5s));
        // Removing the marker fires a "deleted marker" notification, which the erase_if below
        // removes along with the "created" one.
        m_context.take_zone_events().remove("marker:z1", timestamp());
        std::erase_if(m_recorder.seen,
                      [](const auto& _s) { return _s.find("marker") != std::string::npos; });
    }
    static std::string event(const std::string& _object, const std::string& _zone,
                             const std::string& _action, int _ms,
                             const std::string& _type = "room") {
        // Builds the topic "#zone_event" followed by a JSON body with "ts" in seconds and "ms" as
        // a separate millisecond part.
        return R"(#zone_event {"ts": 1700000000, "ms": )" + std::to_string(_ms) +
               R"(, "obj_uid": ")" + _object + R"(", "zone_uid": ")" + _zone +
               R"(", "zone_type_name": ")" + _type + R"(", "action": ")" + _action + R"("})";
    }

    test_support::log_collector m_collector;
    libs::core::logger m_logger{"brimwatch", "main"};
    test_support::fake_rest_server m_server;
    test_support::proxy m_proxy;
    libs::core::core::ptr m_core = libs::core::core::create(m_logger);
    libs::core::events_loop::ptr m_loop = m_core->create_events_loop("main loop");
    libs::core::message_stream::ptr m_stream =
        m_loop->create_zmq_message_stream(m_proxy.endpoint());
    libs::core::http::client::ptr m_client =
        m_loop->create_http_client(m_server.address(), 5s, {}, 1, {});
    // Only zones of these types are loaded. std::less<> allows lookups without building a
    // std::string.
    std::set<std::string, std::less<>> m_types{"room", "lab"};
    context::writable_context m_context;
    std::unique_ptr<context_updater> m_updater;
    recorder m_recorder;
    // Held in an optional so it can be emplaced in the constructor after the updater exists and
    // m_recorder is constructed.
    std::optional<context::context::zone_events::subscription_handle> m_subscription;
    std::vector<std::string> m_start_up;
};

TEST_F(context_updater_test, start_up_events_come_from_the_zones_of_configured_types) {
    // The message that came during the load is handled after the start-up events.
    EXPECT_EQ(m_start_up, (std::vector<std::string>{"created a:z1 room 31 @1709647200000",
                                                    "created a:z2 lab 0 @1709647200000",
                                                    "created early:z1 room 31 @1700000000005"}));
    // Three requests: the two answered 503 and the one that succeeded.
    EXPECT_EQ(m_server.requests().size(), 3u);
    // A zone that cannot be read is skipped, not the whole load.
    EXPECT_FALSE(m_collector.receive_until("Skipped element 3 of \"zones\"", 5s).empty());
    EXPECT_TRUE(
        m_collector.receive_until("failed to parse timestamp", 5s).back().find("entered.time") !=
        std::string::npos);
    // A zone of another type is passed over unread.
    EXPECT_FALSE(m_context.get_zones().is_exists("h1"));
    // Only z1 and z2 remain. h1 has an unwatched type, and the uid-less zone was skipped.
    EXPECT_EQ(m_context.get_zones().size(), 2u);
}

TEST_F(context_updater_test, zone_events_follow_enters_and_leaves) {
    // For b: enter at 250 creates, a second enter at 300 updates, leave at 400 deletes, and the
    // leave at 500 finds nothing to change. c names the unloaded h1 and is not recorded. d keeps
    // the message's type "lab" but takes z1's id 31. The "ts" of e is beyond 2147483647 seconds,
    // yet it still lands exactly.
    deliver(
        {event("b", "z1", "enter", 250), event("b", "z1", "enter", 300),
         event("b", "z1", "leave", 400), event("b", "z1", "leave", 500),
         event("c", "h1", "enter", 1, "hall"), event("d", "z1", "enter", 2, "lab"),
         // After 2038 as before it.
         R"(#zone_event {"ts": 2208988800, "ms": 7, "obj_uid": "e", "zone_uid": "z1", "zone_type_name": "room", "action": "enter"})"});
    EXPECT_EQ(m_recorder.seen, (std::vector<std::string>{"created b:z1 room 31 @1700000000250",
                                                         "updated b:z1 room 31 @1700000000300",
                                                         "deleted b:z1 room 31 @1700000000400",
                                                         "created d:z1 lab 31 @1700000000002",
                                                         "created e:z1 room 31 @2208988800007"}));
}

TEST_F(context_updater_test, malformed_events_are_dropped_and_unknown_zones_logged) {
    // In order, the messages have "ts" as a string, no "ms", no "action", a negative "ms", and a
    // "ts" whose millisecond value would overflow 64 bits. All of them, plus the unknown zone,
    // must leave no notification.
    deliver(
        {R"(#zone_event {"ts": "1700000000", "ms": 0, "obj_uid": "x", "zone_uid": "z1", "zone_type_name": "room", "action": "enter"})",
         R"(#zone_event {"ts": 1700000000, "obj_uid": "x", "zone_uid": "z1", "zone_type_name": "room", "action": "enter"})",
         R"(#zone_event {"ts": 1700000000, "ms": 0, "obj_uid": "x", "zone_uid": "z1", "zone_type_name": "room"})",
         R"(#zone_event {"ts": 1700000000, "ms": -5, "obj_uid": "x", "zone_uid": "z1", "zone_type_name": "room", "action": "enter"})",
         R"(#zone_event {"ts": 9223372036854775807, "ms": 0, "obj_uid": "x", "zone_uid": "z1", "zone_type_name": "room", "action": "enter"})",
         event("y", "nowhere", "enter", 0)});
    EXPECT_TRUE(m_recorder.seen.empty());
    const auto lines = m_collector.receive_until("Zone not found nowhere", 5s);
    ASSERT_FALSE(lines.empty());
    EXPECT_THAT(
        lines.back(),
        testing::HasSubstr("nkp::context_updater::handle_zone_event: Zone not found nowhere"));
}

// The proxy goes away and comes back: what was published meanwhile is lost, and the zones,
// asked again at once, tell who is where; zone events that messages changed while the zones
// were being asked stay as the messages left them.
TEST_F(context_updater_test, a_connection_back_reconciles_presence_with_the_zones) {
    // The reply lists new and left as present and drops early. The 300ms value keeps the fetch
    // open long enough to publish during it.
    m_server.set_answer("/api/private/zones/", {200,
                                                R"({"zones": [
            {"uid": "z1", "zone_id": 31, "zone_type_name": "room", "updated_at": "2024-03-05T14:07:09.042Z",
             "trackables_in_zone": [{"uid": "a", "entered": {"time": "2024-03-05T14:00:00.000Z"}},
                                    {"uid": "bad", "entered": {"time": "never"}},
                                    {"uid": "new", "entered": {"time": "2024-03-05T15:00:00.000Z"}},
                                    {"uid": "left", "entered": {"time": "2024-03-05T15:00:00.000Z"}}]},
            {"uid": "z2", "zone_type_name": "lab", "updated_at": "2024-03-05T14:07:09.042Z"}]})",
                                                300ms});
    // Exactly one more request is expected, the one the reconnection triggers.
    const auto asked = m_server.request_count() + 1;
    m_proxy.restart();
    ASSERT_TRUE(test_support::run_until(
        *m_loop,
        [&] {
            // Both the renewed request and the resubscription must have happened before
            // publishing, or the messages below could be lost.
            return m_server.request_count() == asked &&
                   m_proxy.wait_for_subscription("#zone_event", 10ms);
        },
        5s));
    // While the answer is on its way.
    m_proxy.publish(event("late", "z1", "enter", 8));
    // left never entered, and the reply lists it as inside. Because this leave arrived during the
    // fetch, left stays absent. late is absent from the reply but stays present for the same
    // reason.
    m_proxy.publish(event("left", "z1", "leave", 9));
    std::string reconciled;
    ASSERT_TRUE(test_support::run_until(
        *m_loop,
        [&] {
            // Polls the collector for 10ms per loop turn, keeping the loop running between polls.
            for (const auto& line : m_collector.receive_until("Presence reconciled", 10ms)) {
                if (line.find("Presence reconciled") != std::string::npos) {
                    reconciled = line;
                }
            }
            return !reconciled.empty();
        },
        5s));
    // z2 does not tell who is inside it: that is not an empty zone, a stays there.
    EXPECT_THAT(reconciled, testing::HasSubstr("1 objects added, 1 removed"));
    std::vector<std::string> seen;
    for (const auto& change : m_recorder.seen) {
        // Drops the " @time" part so the order can be compared on its own. The time of new is
        // checked separately below.
        seen.push_back(change.substr(0, change.find(" @")));
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"created late:z1 room 31", "created new:z1 room 31",
                                              "deleted early:z1 room 31"}));
    // The created event takes its time from the reply's entered time, not from when the
    // reconciliation ran.
    EXPECT_EQ(m_recorder.seen[1], "created new:z1 room 31 @1709650800000");
}

} // namespace
} // namespace nkp::tests
