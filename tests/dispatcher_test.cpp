#include "dispatcher.hpp"

#include "fake_messenger.hpp"
#include "site_zones.hpp"

#include "test_support/fake_events_loop.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

namespace nkp::tests {
namespace {

using namespace std::chrono_literals;
using libs::core::timestamp;
using status = writable_zone_event::sending_status_t;
namespace objects = libs::context_utils::objects;

class dispatcher_test : public testing::Test {
protected:
    dispatcher_test() {
        m_zones = &give_zones(m_context);
        m_zones->m_objects.add(make_zone("z", R"({"max_occupancy": 2})"), timestamp());
        m_zones->m_objects.add(make_zone("zero", R"({"max_occupancy": 0})"), timestamp());
        m_zones->m_objects.add(make_zone("open", R"({})"), timestamp());
        m_dispatcher =
            std::make_unique<dispatcher>(m_loop, m_context, m_logger, m_messenger, m_types);
    }

    void enter(const std::string& _object, const std::string& _zone = "z") {
        m_context.take_zone_events().add(
            context::zone_event(timestamp(), _object, _zone, "room", 31), timestamp());
    }
    void leave(const std::string& _object, const std::string& _zone = "z") {
        m_context.take_zone_events().remove(context::zone_event::make_uid(_object, _zone),
                                            timestamp());
    }
    std::optional<status> status_of(const std::string& _object,
                                    const std::string& _zone = "z") const {
        const auto& all = m_dispatcher->get_records();
        const auto group = all.find(_zone);
        if (group == all.end()) {
            return std::nullopt;
        }
        const auto record = group->second.find(context::zone_event::make_uid(_object, _zone));
        if (record == group->second.end()) {
            return std::nullopt;
        }
        return record->second.get_status();
    }
    void ack(const std::string& _object, unsigned int _seq_no) {
        m_messenger.ack(_object, _seq_no, timestamp());
    }
    // Three objects over a limit of 2, alarmed, each device with its first number.
    void alarm_three() {
        enter("a");
        enter("b");
        enter("c");
        ASSERT_EQ(m_messenger.take_sent(),
                  (std::vector<std::string>{"set a 31 #1", "set b 31 #1", "set c 31 #1"}));
    }

    test_support::fake_events_loop m_loop;
    libs::core::logger m_logger{"brimwatch", "main"};
    context::writable_context m_context;
    fake_zones* m_zones = nullptr;
    fake_messenger m_messenger{m_loop};
    std::set<std::string, std::less<>> m_types{"room"};
    std::unique_ptr<dispatcher> m_dispatcher;
};

TEST_F(dispatcher_test, a_zone_over_its_limit_alarms_everyone_inside) {
    enter("a");
    enter("b");
    EXPECT_TRUE(m_messenger.take_sent().empty());
    EXPECT_EQ(status_of("a"), status::NORM);
    enter("c");
    EXPECT_EQ(m_messenger.take_sent(),
              (std::vector<std::string>{"set a 31 #1", "set b 31 #1", "set c 31 #1"}));
    for (const auto* object : {"a", "b", "c"}) {
        EXPECT_EQ(status_of(object), status::ALARM_SENT);
    }
    EXPECT_EQ(m_loop.armed_timers(), 3u);
}

TEST_F(dispatcher_test, one_leaving_an_alarmed_zone_clears_every_alarm) {
    alarm_three();
    leave("b");
    EXPECT_EQ(m_messenger.take_sent(),
              (std::vector<std::string>{"clear a 31 #2", "clear b 31 #2", "clear c 31 #2"}));
    EXPECT_EQ(status_of("b"), status::CLEAR_SENT);
    ack("b", 2);
    EXPECT_FALSE(status_of("b")) << "a deleted record goes with its acknowledged clear event";
    ack("a", 2);
    EXPECT_EQ(status_of("a"), status::NORM);
}

TEST_F(dispatcher_test, a_limit_of_zero_alarms_the_first_object_and_no_limit_none) {
    enter("a", "zero");
    EXPECT_EQ(m_messenger.take_sent(), std::vector<std::string>{"set a 31 #1"});
    enter("a", "open");
    enter("b", "open");
    enter("c", "unknown");
    EXPECT_TRUE(m_messenger.take_sent().empty());
}

TEST_F(dispatcher_test, an_unacknowledged_message_is_sent_five_times_then_a_heartbeat_revives_it) {
    enter("a", "zero");
    m_loop.advance(2500ms * 4);
    EXPECT_EQ(m_messenger.take_sent().size(), 5u);
    m_loop.advance(2500ms * 4);
    EXPECT_TRUE(m_messenger.take_sent().empty());
    EXPECT_EQ(m_loop.armed_timers(), 0u);
    m_messenger.heartbeat("a");
    m_loop.advance(2499ms);
    EXPECT_TRUE(m_messenger.take_sent().empty());
    m_loop.advance(1ms + 2500ms * 4);
    EXPECT_EQ(m_messenger.take_sent(), std::vector<std::string>(5, "set a 31 #1"))
        << "repeats carry the number of the first send";
}

// A tag that answers at its next blink, after a repeat went out: the acknowledgement of the
// first send counts. One of an earlier message, late, does not acknowledge the newer one.
TEST_F(dispatcher_test, an_acknowledgement_of_any_send_of_the_message_counts) {
    enter("a", "zero");
    m_loop.advance(2500ms);
    ASSERT_EQ(m_messenger.take_sent(), std::vector<std::string>(2, "set a 31 #1"));
    ack("a", 1);
    EXPECT_EQ(status_of("a", "zero"), status::ALARM_ACKED);
    m_loop.advance(2500ms * 5);
    EXPECT_TRUE(m_messenger.take_sent().empty());

    leave("a", "zero");
    EXPECT_EQ(m_messenger.take_sent(), std::vector<std::string>{"clear a 31 #2"});
    ack("a", 1);
    EXPECT_EQ(status_of("a", "zero"), status::CLEAR_SENT) << "the set event's, late";
    m_loop.advance(2500ms);
    EXPECT_EQ(m_messenger.take_sent(), std::vector<std::string>{"clear a 31 #2"});
    ack("a", 2);
    EXPECT_FALSE(status_of("a", "zero"));
}

TEST_F(dispatcher_test, a_reboot_sends_the_current_message_again) {
    enter("a", "zero");
    ack("a", 1);
    m_messenger.take_sent();
    m_messenger.reboot("a");
    EXPECT_EQ(m_messenger.take_sent(), std::vector<std::string>{"set a 31 #1"});
    EXPECT_EQ(status_of("a", "zero"), status::ALARM_SENT);
    m_messenger.reboot("nobody");
    EXPECT_TRUE(m_messenger.take_sent().empty());
}

TEST_F(dispatcher_test, leaving_and_coming_back_before_the_clear_is_acknowledged) {
    alarm_three();
    leave("c");
    m_messenger.take_sent();
    enter("c");
    // Back over the limit: alarms again for all three.
    EXPECT_EQ(status_of("c"), status::ALARM_SENT);
    leave("c");
    leave("b");
    ack("a", 1); // its first set event's, long replaced
    m_messenger.take_sent();
    // Within the limit now: "c" re-enters and its clear is still delivered until acknowledged
    // (it may have been lost); then its timer stops.
    enter("c");
    EXPECT_EQ(status_of("c"), status::CLEAR_SENT);
    const auto timers = m_loop.armed_timers();
    m_loop.advance(2500ms);
    const auto clear_of_c = m_dispatcher->get_records().at("z").at("c:z").get_seq_no();
    EXPECT_THAT(m_messenger.take_sent(),
                testing::Contains("clear c 31 #" + std::to_string(clear_of_c)));
    ack("c", clear_of_c);
    EXPECT_EQ(status_of("c"), status::NORM);
    EXPECT_EQ(m_loop.armed_timers(), timers - 1) << "no timer ticks without a message";
    m_loop.advance(2500ms * 6);
    for (const auto& message : m_messenger.take_sent()) {
        EXPECT_EQ(message.find(" c "), std::string::npos) << message;
    }
}

// What a previous run left: alarms that still hold go on, the others are cleared, also for
// objects that are gone; a record that showed nothing is left alone.
TEST_F(dispatcher_test, restore_clears_the_earlier_alarms_that_no_longer_hold) {
    alarm_three();
    enter("quiet", "open");
    m_dispatcher->go_on_from({{"gone", 41}, {"a", 200}});
    m_dispatcher->restore({kept_delivery{"a", "z", 31, status::ALARM_ACKED, 1},
                           kept_delivery{"gone", "z", 31, status::ALARM_SENT, 2},
                           kept_delivery{"quiet", "open", 31, status::CLEAR_SENT, 3},
                           kept_delivery{"never", "z", 31, status::NORM, 4}},
                          timestamp());
    EXPECT_EQ(m_messenger.take_sent(),
              (std::vector<std::string>{"clear quiet 31 #1", "clear gone 31 #42"}));
    EXPECT_EQ(status_of("a"), status::ALARM_SENT) << "still over its limit";
    EXPECT_FALSE(status_of("never"));
    ack("gone", 42);
    EXPECT_FALSE(status_of("gone")) << "acknowledged, the record of an absent object goes";
    ack("quiet", 1);
    EXPECT_EQ(status_of("quiet", "open"), status::NORM);
}

// A rebooted device is shown its messages again with their numbers, which takes no new one:
// the number kept stays the device's last (resent in uid order, zb's 1 would follow za's 2),
// and its next message never carries a number it was shown for another.
TEST_F(dispatcher_test, a_reboot_takes_no_number_and_the_next_message_gets_a_fresh_one) {
    m_zones->m_objects.add(make_zone("za", R"({"max_occupancy": 0})"), timestamp());
    m_zones->m_objects.add(make_zone("zb", R"({"max_occupancy": 0})"), timestamp());
    std::vector<int> taken;
    m_dispatcher->set_on_number_taken(
        [&](const std::string& _device, unsigned char _number, bool) {
            EXPECT_EQ(_device, "a");
            taken.push_back(_number);
        });
    enter("a", "zb");
    enter("a", "za");
    m_messenger.reboot("a");
    m_zones->m_objects.update_or_add(make_zone("za", "{}"), timestamp());
    EXPECT_EQ(m_messenger.take_sent(),
              (std::vector<std::string>{"set a 31 #1", "set a 31 #2", "set a 31 #2",
                                        "set a 31 #1", "clear a 31 #3"}));
    EXPECT_EQ(taken, (std::vector<int>{1, 2, 3}));
}

// What is kept of the deliveries is every record but those at rest, found without walking them.
TEST_F(dispatcher_test, the_kept_records_are_those_with_a_message_shown_or_pending) {
    alarm_three();
    enter("quiet", "open");
    leave("b");
    const auto kept = [&] {
        std::vector<std::string> found;
        m_dispatcher->for_each_kept([&](const writable_zone_event& _record) {
            found.push_back(_record.get_uid() + " " +
                            std::string(writable_zone_event::name_of(_record.get_status())));
        });
        std::sort(found.begin(), found.end());
        return found;
    };
    std::vector<std::string> expected;
    for (const auto& [zone, records] : m_dispatcher->get_records()) {
        for (const auto& [uid, record] : records) {
            if (record.get_status() != status::NORM) {
                expected.push_back(uid + " " +
                                   std::string(writable_zone_event::name_of(record.get_status())));
            }
        }
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(kept(), expected);
    EXPECT_EQ(expected.size(), 3u) << "the three of z with a message pending, quiet at rest";
}

// A zone that loses its limit (removed, invalid, the zone deleted, its type no longer watched)
// is within it: the alarms out are cleared, and the zone's next events raise none.
struct limit_loss_case {
    std::string name;
    std::function<void(fake_zones&)> change;
};

void PrintTo(const limit_loss_case& _case, std::ostream* _os) {
    *_os << _case.name;
}

class dispatcher_limit_loss : public dispatcher_test,
                              public testing::WithParamInterface<limit_loss_case> {};

TEST_P(dispatcher_limit_loss, clears_the_alarms_out) {
    alarm_three();
    ack("b", 1);
    GetParam().change(*m_zones);
    EXPECT_EQ(m_messenger.take_sent(),
              (std::vector<std::string>{"clear a 31 #2", "clear b 31 #2", "clear c 31 #2"}));
    enter("d");
    m_loop.advance(2500ms);
    for (const auto& message : m_messenger.take_sent()) {
        EXPECT_TRUE(message.starts_with("clear ")) << message;
    }
}

INSTANTIATE_TEST_SUITE_P(
    changes, dispatcher_limit_loss,
    testing::Values(
        limit_loss_case{"limit_removed",
                        [](fake_zones& _zones) {
                            _zones.m_objects.update_or_add(make_zone("z", "{}"), timestamp());
                        }},
        limit_loss_case{"limit_negative",
                        [](fake_zones& _zones) {
                            _zones.m_objects.update_or_add(
                                make_zone("z", R"({"max_occupancy": -1})"), timestamp());
                        }},
        limit_loss_case{"limit_fractional",
                        [](fake_zones& _zones) {
                            _zones.m_objects.update_or_add(
                                make_zone("z", R"({"max_occupancy": 1.5})"), timestamp());
                        }},
        limit_loss_case{"zone_deleted",
                        [](fake_zones& _zones) { _zones.m_objects.remove("z", timestamp()); }},
        limit_loss_case{"type_no_longer_watched",
                        [](fake_zones& _zones) {
                            _zones.m_objects.update_or_add(
                                make_zone("z", R"({"max_occupancy": 0})", "hall"), timestamp());
                        }}),
    [](const testing::TestParamInfo<limit_loss_case>& _info) { return _info.param.name; });

TEST_F(dispatcher_test, a_changed_limit_takes_effect_on_the_zone_update) {
    enter("a");
    enter("b");
    m_zones->m_objects.update_or_add(make_zone("z", R"({"max_occupancy": 1})"), timestamp());
    EXPECT_EQ(m_messenger.take_sent(), (std::vector<std::string>{"set a 31 #1", "set b 31 #1"}));
    m_zones->m_objects.update_or_add(make_zone("z", R"({"max_occupancy": 5})"), timestamp());
    EXPECT_EQ(m_messenger.take_sent(),
              (std::vector<std::string>{"clear a 31 #2", "clear b 31 #2"}));
    // A zone of a type that is not configured is not evaluated.
    m_zones->m_objects.update_or_add(make_zone("z", R"({"max_occupancy": 0})", "hall"),
                                     timestamp());
    EXPECT_TRUE(m_messenger.take_sent().empty());
}

// A crowd over its limit is alarmed a slice at a time, a turn of the loop each, each slice
// sent in uid order: the first POSTs need not wait for the whole crowd. What happens between
// two slices counts: one that left before its turn gets no set event. Clears go likewise.
TEST_F(dispatcher_test, a_crowd_is_alarmed_a_slice_at_a_time) {
    std::set<std::string> crowd;
    for (std::size_t i = 0; i < 3 * dispatcher::SLICE; ++i) {
        crowd.insert("o" + std::to_string(i));
        enter("o" + std::to_string(i), "open");
    }
    ASSERT_TRUE(m_messenger.take_sent().empty());
    m_zones->m_objects.update_or_add(make_zone("open", R"({"max_occupancy": 1})"), timestamp());
    const auto first = m_messenger.take_sent();
    ASSERT_EQ(first.size(), dispatcher::SLICE);
    // "set <object> 31 #1"
    const auto object_of = [](const std::string& _sent) {
        return _sent.substr(4, _sent.find(' ', 4) - 4);
    };
    std::set<std::string> alarmed;
    std::vector<std::string> uids;
    for (const auto& sent : first) {
        alarmed.insert(object_of(sent));
        uids.push_back(context::zone_event::make_uid(object_of(sent), "open"));
    }
    EXPECT_TRUE(std::is_sorted(uids.begin(), uids.end()));
    const auto leaver = *std::find_if(crowd.begin(), crowd.end(), [&](const std::string& _o) {
        return !alarmed.contains(_o);
    });
    leave(leaver, "open");
    m_loop.run_posted();
    for (const auto& sent : m_messenger.take_sent()) {
        const auto object = object_of(sent);
        EXPECT_EQ(sent, "set " + object + " 31 #1");
        EXPECT_TRUE(alarmed.insert(object).second) << object << " alarmed twice";
    }
    crowd.erase(leaver);
    EXPECT_EQ(alarmed, crowd);
    // Within its limit again: the clears go likewise.
    m_zones->m_objects.update_or_add(make_zone("open", R"({})"), timestamp());
    EXPECT_EQ(m_messenger.take_sent().size(), dispatcher::SLICE);
    m_loop.run_posted();
    EXPECT_EQ(m_messenger.take_sent().size(), crowd.size() - dispatcher::SLICE);
}

// Deleted while three objects are still reported inside, then created again with a lower
// limit: evaluated at once, as an updated zone is.
TEST_F(dispatcher_test, a_zone_created_again_is_evaluated_at_once) {
    enter("a");
    enter("b");
    m_zones->m_objects.remove("z", timestamp());
    enter("c");
    EXPECT_TRUE(m_messenger.take_sent().empty()) << "no limit while the zone is gone";
    m_zones->m_objects.add(make_zone("z", R"({"max_occupancy": 1})"), timestamp());
    EXPECT_EQ(m_messenger.take_sent(),
              (std::vector<std::string>{"set a 31 #1", "set b 31 #1", "set c 31 #1"}));
}

// A send's time is when it goes out, not the time of what triggered it (here 1970).
TEST_F(dispatcher_test, a_send_is_timed_when_it_goes_out) {
    std::vector<timestamp> times;
    m_dispatcher->set_on_delivery([&](const delivery_step& _step) { times.push_back(_step.time); });
    const auto before = timestamp::current_time();
    enter("a", "zero");
    m_loop.advance(2500ms);
    ASSERT_EQ(times.size(), 2u);
    for (const auto time : times) {
        EXPECT_GE(time, before);
    }
    EXPECT_GE(m_dispatcher->get_records().at("zero").at("a:zero").get_sending_time(), before);
}

TEST_F(dispatcher_test, an_object_in_norm_leaves_without_a_message) {
    enter("a");
    leave("a");
    EXPECT_FALSE(status_of("a"));
    EXPECT_TRUE(m_dispatcher->get_records().empty());
    EXPECT_TRUE(m_messenger.take_sent().empty());
}

TEST_F(dispatcher_test, initialize_brings_in_the_events_that_were_there_before) {
    m_dispatcher.reset();
    enter("a", "zero");
    m_dispatcher = std::make_unique<dispatcher>(m_loop, m_context, m_logger, m_messenger, m_types);
    EXPECT_TRUE(m_messenger.take_sent().empty());
    m_dispatcher->initialize();
    EXPECT_EQ(m_messenger.take_sent(), std::vector<std::string>{"set a 31 #1"});
    m_dispatcher.reset();
    EXPECT_EQ(m_loop.armed_timers(), 0u) << "the records' timers go with the dispatcher";
}

// The REST server refusing for a while: the refused sends are repeated without counting,
// and once it takes them, five sends in all go out. Each refusal is told as a failed step.
TEST_F(dispatcher_test, a_send_the_server_refused_is_not_counted) {
    std::vector<std::string> failed;
    m_dispatcher->set_on_delivery([&](const delivery_step& _step) {
        if (_step.step == delivery_step::what::failed) {
            failed.push_back(std::string(delivery_step::name(_step.message)) + " " +
                             std::to_string(_step.record.get_attempt_counter()));
        }
    });
    m_messenger.accepting = false;
    enter("x", "zero");
    m_loop.advance(2500ms * 8);
    EXPECT_EQ(m_messenger.take_sent().size(), 9u) << "the first send and eight repeats";
    EXPECT_EQ(failed, std::vector<std::string>(9, "set 0"));
    m_messenger.accepting = true;
    m_loop.advance(2500ms * 10);
    EXPECT_EQ(m_messenger.take_sent().size(), 5u);
    EXPECT_EQ(m_loop.armed_timers(), 0u);
}

TEST(record_transitions, one_row_for_each_status_and_trigger) {
    for (std::size_t i = 0; i < RECORD_TRANSITIONS.size(); ++i) {
        for (std::size_t j = i + 1; j < RECORD_TRANSITIONS.size(); ++j) {
            EXPECT_FALSE(RECORD_TRANSITIONS[i].from == RECORD_TRANSITIONS[j].from &&
                         RECORD_TRANSITIONS[i].trigger == RECORD_TRANSITIONS[j].trigger)
                << i << " and " << j;
        }
    }
    // Entering again and leaving are defined from every status.
    for (const auto trigger : {record_trigger::entered_again, record_trigger::left}) {
        for (int from = 0; from <= static_cast<int>(status::CLEAR_SENT); ++from) {
            EXPECT_TRUE(find_transition(static_cast<status>(from), trigger)) << from;
        }
    }
}

// One row of the record state machine: a record brought into a state through the
// dispatcher's own inputs, one trigger, the state and the messages that follow.
struct transition_case {
    std::string name;
    std::string from;    // how "x" gets its state, see bring()
    std::string trigger; // see apply()
    std::optional<status> to;
    std::vector<std::string> sent;
};

void PrintTo(const transition_case& _case, std::ostream* _os) {
    *_os << _case.name;
}

class dispatcher_transition : public dispatcher_test,
                              public testing::WithParamInterface<transition_case> {
protected:
    // "x" in zone "z" (limit 2), with "y" and "w" as company where needed.
    void bring(const std::string& _from) {
        if (_from == "NORM") {
            enter("x");
        } else if (_from == "ALARM_SENT" || _from == "ALARM_ACKED" || _from == "exhausted") {
            enter("x");
            enter("y");
            enter("w");
            if (_from == "ALARM_ACKED") {
                ack("x", seq_of("x"));
            }
            if (_from == "exhausted") {
                m_loop.advance(2500ms * 5);
            }
        } else if (_from == "CLEAR_SENT" || _from == "CLEAR_SENT deleted") {
            enter("x");
            enter("y");
            enter("w");
            leave(_from == "CLEAR_SENT" ? "w" : "x");
        }
        m_messenger.take_sent();
    }
    void apply(const std::string& _trigger) {
        if (_trigger == "leave") {
            leave("x");
        } else if (_trigger == "enter again") {
            enter("x");
        } else if (_trigger == "enter again within") {
            leave("w");
            enter("x");
            m_messenger.take_sent();
            m_loop.advance(2500ms);
        } else if (_trigger == "ack own") {
            ack("x", seq_of("x"));
        } else if (_trigger == "ack stale") {
            ack("x", seq_of("x") + 7);
        } else if (_trigger == "reboot") {
            m_messenger.reboot("x");
        } else if (_trigger == "heartbeat") {
            m_messenger.heartbeat("x");
            m_loop.advance(2500ms);
        } else if (_trigger == "tick") {
            m_loop.advance(2500ms);
        }
    }
    unsigned int seq_of(const std::string& _object) const {
        return m_dispatcher->get_records()
            .at("z")
            .at(context::zone_event::make_uid(_object, "z"))
            .get_seq_no();
    }
    // Only the messages to "x", without their sequence numbers.
    std::vector<std::string> sent_to_x() {
        std::vector<std::string> mine;
        for (const auto& message : m_messenger.take_sent()) {
            if (message.find(" x ") != std::string::npos) {
                mine.push_back(message.substr(0, message.find(" #")));
            }
        }
        return mine;
    }
};

TEST_P(dispatcher_transition, moves_the_record) {
    bring(GetParam().from);
    apply(GetParam().trigger);
    EXPECT_EQ(status_of("x"), GetParam().to);
    EXPECT_EQ(sent_to_x(), GetParam().sent);
}

INSTANTIATE_TEST_SUITE_P(
    table, dispatcher_transition,
    testing::Values(
        transition_case{"norm_leaves", "NORM", "leave", std::nullopt, {}},
        transition_case{
            "alarm_sent_leaves", "ALARM_SENT", "leave", status::CLEAR_SENT, {"clear x 31"}},
        transition_case{
            "alarm_acked_leaves", "ALARM_ACKED", "leave", status::CLEAR_SENT, {"clear x 31"}},
        transition_case{"clear_sent_leaves", "CLEAR_SENT", "leave", status::CLEAR_SENT, {}},
        // Back with its clear pending, then over the limit again with three inside.
        transition_case{"clear_sent_enters_again",
                        "CLEAR_SENT deleted",
                        "enter again",
                        status::ALARM_SENT,
                        {"set x 31"}},
        // Back with its clear pending, within the limit: the clear goes on.
        transition_case{"clear_sent_enters_again_within",
                        "CLEAR_SENT deleted",
                        "enter again within",
                        status::CLEAR_SENT,
                        {"clear x 31"}},
        transition_case{"alarm_sent_tick", "ALARM_SENT", "tick", status::ALARM_SENT, {"set x 31"}},
        transition_case{
            "clear_sent_tick", "CLEAR_SENT", "tick", status::CLEAR_SENT, {"clear x 31"}},
        transition_case{"alarm_acked_tick", "ALARM_ACKED", "tick", status::ALARM_ACKED, {}},
        transition_case{"exhausted_tick", "exhausted", "tick", status::ALARM_SENT, {}},
        transition_case{"alarm_sent_acked", "ALARM_SENT", "ack own", status::ALARM_ACKED, {}},
        transition_case{"alarm_sent_stale_ack", "ALARM_SENT", "ack stale", status::ALARM_SENT, {}},
        transition_case{"clear_sent_acked", "CLEAR_SENT", "ack own", status::NORM, {}},
        transition_case{"deleted_clear_acked", "CLEAR_SENT deleted", "ack own", std::nullopt, {}},
        transition_case{"norm_acked", "NORM", "ack own", status::NORM, {}},
        transition_case{
            "alarm_acked_reboot", "ALARM_ACKED", "reboot", status::ALARM_SENT, {"set x 31"}},
        transition_case{
            "clear_sent_reboot", "CLEAR_SENT", "reboot", status::CLEAR_SENT, {"clear x 31"}},
        transition_case{"norm_reboot", "NORM", "reboot", status::NORM, {}},
        transition_case{
            "exhausted_heartbeat", "exhausted", "heartbeat", status::ALARM_SENT, {"set x 31"}},
        transition_case{
            "alarm_sent_heartbeat", "ALARM_SENT", "heartbeat", status::ALARM_SENT, {"set x 31"}}),
    [](const testing::TestParamInfo<transition_case>& _info) { return _info.param.name; });

} // namespace
} // namespace nkp::tests
