#include "context/context.hpp"
#include "dispatcher.hpp"
#include "external_storage.hpp"
#include "ha/lease.hpp"

#include "core/core.hpp"
#include "core/timers_manager.hpp"

#include "test_support/free_port.hpp"
#include "test_support/log_collector.hpp"
#include "test_support/loop_runner.hpp"
#include "test_support/redis_server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace nkp::tests {
namespace {

using namespace std::chrono_literals;
using libs::core::timestamp;
using testing::HasSubstr;

const timestamp T1 = timestamp(std::chrono::milliseconds(1709647629042));
const timestamp T2 = timestamp(std::chrono::milliseconds(1709647630500));

context::zone_event event(const std::string& _object, const std::string& _zone,
                          timestamp _ts = T1) {
    return context::zone_event(_ts, _object, _zone, "room", 7);
}

TEST(zone_event, uid_joins_object_and_zone) {
    const auto made = event("tag:1", "zoneA");
    EXPECT_EQ(made.get_uid(), "tag:1:zoneA");
    // Split where the object's uid ends, even when a uid holds the separator.
    EXPECT_EQ(made.get_obj_uid(), "tag:1");
    EXPECT_EQ(made.get_zone_uid(), "zoneA");
    EXPECT_EQ(made.get_zone_id(), 7u);
    EXPECT_EQ(made.get_zone_type(), "room");
}

// Records every change, to show observers after the store still hear of each one.
class later_observer : public context::context::zone_events::observer {
public:
    void after_creating(const context::zone_event& _e, timestamp) override {
        seen.push_back("created " + _e.get_uid());
    }
    void after_updating(const context::zone_event& _e, timestamp) override {
        seen.push_back("updated " + _e.get_uid());
    }
    void before_deleting(const context::zone_event& _e, timestamp) override {
        seen.push_back("deleted " + _e.get_uid());
    }
    std::vector<std::string> seen;
};

class external_storage_test : public testing::Test {
protected:
    external_storage_test() { m_logger.connect(m_collector.endpoint()); }

    libs::core::redis::settings settings() const {
        libs::core::redis::settings made;
        made.server = {"127.0.0.1", m_redis.port()};
        made.password = m_redis.password();
        made.timeout = 500ms;
        return made;
    }
    // A store and its lease, wired as the service wires them: it writes while it holds the
    // lease of its prefix.
    struct leased_store {
        std::unique_ptr<external_storage> store;
        std::unique_ptr<ha::lease> lease;

        external_storage* operator->() const { return store.get(); }
        external_storage& operator*() const { return *store; }
        // The lease first: it refers to the store's connection.
        void reset() {
            lease.reset();
            store.reset();
        }
    };
    leased_store lease(std::unique_ptr<external_storage> _store) {
        leased_store made{std::move(_store), nullptr};
        auto* store = made.store.get();
        made.lease = std::make_unique<ha::lease>(
            *m_loop, m_logger, store->get_keys().leader(), store->get_keys().epoch(), 3s, 500ms,
            [store](bool _held, std::uint64_t _epoch, bool _taken) {
                if (_held) {
                    store->activate(_epoch, _taken);
                } else {
                    store->deactivate();
                }
            });
        store->set_on_connection(
            [lease = made.lease.get()](libs::core::redis::pipeline* _pipeline) {
                lease->use(_pipeline);
            });
        return made;
    }
    // A store whose first mirror is written.
    leased_store make_store(libs::core::redis::settings _settings,
                            external_storage::keys _keys = external_storage::keys()) {
        const auto written = m_written;
        auto store = lease(std::make_unique<external_storage>(
            m_context, *m_loop, std::move(_settings), m_logger, [this] { ++m_written; },
            std::move(_keys)));
        EXPECT_TRUE(test_support::run_until(
            *m_loop, [&] { return m_written > written; }, 10s));
        return store;
    }
    leased_store make_store() { return make_store(settings()); }
    // A connection of its own, or null when none came within 10 s.
    libs::core::redis::pipeline::ptr connected() {
        libs::core::redis::pipeline::ptr pipeline;
        const auto attempt = m_loop->connect_redis(
            settings(), [&](libs::core::redis::pipeline::ptr _made, const std::string&) {
                pipeline = std::move(_made);
            });
        test_support::run_until(*m_loop, [&] { return pipeline != nullptr; }, 10s);
        return pipeline;
    }
    // Until every change sent has its reply.
    void settle(const external_storage& _store) {
        EXPECT_TRUE(test_support::run_until(
            *m_loop, [&] { return !_store.is_stale() && _store.pending() == 0; }, 10s));
    }
    std::string query(const std::vector<std::string>& _command) const {
        return m_redis.query(_command);
    }
    std::string fields(const std::string& _uid) const {
        return query({"HGETALL", "brimwatch:zone_events:" + _uid + ":fields"});
    }
    std::string members() const { return query({"SORT", "brimwatch:zone_events:set", "ALPHA"}); }
    // The first line logged with the text, the loop running meanwhile; lines before it are
    // passed over. Empty when none came within 10 s.
    std::string logged(const std::string& _text) {
        std::string found;
        test_support::run_until(
            *m_loop,
            [&] {
                while (const auto line = m_collector.receive(0ms)) {
                    if (line->find(_text) != std::string::npos) {
                        found = *line;
                        return true;
                    }
                }
                return false;
            },
            10s);
        return found;
    }

    test_support::redis_server m_redis{"pw"};
    test_support::log_collector m_collector;
    libs::core::logger m_logger{"brimwatch", "main"};
    libs::core::core::ptr m_core = libs::core::core::create(m_logger);
    libs::core::events_loop::ptr m_loop = m_core->create_events_loop("main loop");
    context::writable_context m_context;
    int m_written = 0;
};

class external_storage_start : public external_storage_test,
                               public testing::WithParamInterface<bool> {};

// Whatever is missing (the version too, as after an eviction), a start clears the zone
// events an earlier run left and nothing else of the prefix: the audit trail, the delivery
// records and the sequence numbers are what the next run goes on from.
TEST_P(external_storage_start, clears_only_the_zone_events) {
    if (GetParam()) {
        query({"HSET", "brimwatch:constants", "version", "0.9"});
    }
    // More keys than one SCAN round trip returns.
    query({"EVAL",
           "for i = 1, 2500 do redis.call('SET', 'brimwatch:zone_events:' .. i .. ':fields', 'x') "
           "end",
           "0"});
    query({"SADD", "brimwatch:zone_events:set", "a:b"});
    query({"SET", "brimwatch:zone_events:with:colons:fields", "x"});
    query({"XADD", "brimwatch:alarm_log", "*", "event", "sent"});
    query({"HSET", "brimwatch:deliveries", "a:z", "{}"});
    query({"HSET", "brimwatch:sequence_numbers", "a", "7"});
    query({"SET", "brimwatch:other", "kept"});
    query({"SET", "unrelated", "x"});
    const auto store = make_store();
    settle(*store);
    EXPECT_EQ(query({"KEYS", "brimwatch:zone_events:*"}), "");
    for (const auto* key : {"brimwatch:alarm_log", "brimwatch:deliveries",
                            "brimwatch:sequence_numbers", "brimwatch:other", "unrelated"}) {
        EXPECT_EQ(query({"EXISTS", key}), "1") << key;
    }
    EXPECT_EQ(query({"HGET", "brimwatch:sequence_numbers", "a"}), "7");
    EXPECT_EQ(query({"HGET", "brimwatch:constants", "version"}), BRIMWATCH_VERSION);
}

INSTANTIATE_TEST_SUITE_P(version, external_storage_start, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& _info) {
                             return _info.param ? "kept" : "missing";
                         });

// Two instances on one Redis, told apart by their prefixes: each mirrors, and clears at its
// start, its own keys only.
TEST_F(external_storage_test, instances_with_other_prefixes_never_touch_each_others_keys) {
    const auto first = make_store();
    m_context.take_zone_events().add(event("a", "z"), T1);
    auto second = make_store(settings(), external_storage::keys("brimwatch-b"));
    settle(*first);
    settle(*second);
    query({"SADD", "brimwatch-b:zone_events:set", "stale:z"});
    second.reset();
    second = make_store(settings(), external_storage::keys("brimwatch-b"));
    settle(*second);
    EXPECT_EQ(members(), "a:z");
    EXPECT_EQ(query({"SMEMBERS", "brimwatch-b:zone_events:set"}), "a:z");
    EXPECT_EQ(query({"HGET", "brimwatch-b:constants", "version"}), BRIMWATCH_VERSION);
    EXPECT_EQ(query({"HGET", "brimwatch:constants", "version"}), BRIMWATCH_VERSION);
    EXPECT_NE(fields("a:z"), "");
}

// A successor took the lease and raised the epoch while this holder did not know: none of
// its writes lands any more, and it learns from Redis that it is a standby.
TEST_F(external_storage_test, a_deposed_holders_writes_are_fenced) {
    const auto store = make_store();
    m_context.take_zone_events().add(event("before", "z"), T1);
    settle(*store);
    ASSERT_EQ(members(), "before:z");
    query({"SET", "brimwatch:leader", "successor", "PX", "60000"});
    query({"INCR", "brimwatch:epoch"});
    m_context.take_zone_events().add(event("after", "z"), T1);
    EXPECT_THAT(logged("Zone event mirror failed"), HasSubstr("FENCED: epoch 1 is over"));
    EXPECT_TRUE(test_support::run_until(
        *m_loop, [&] { return !store->is_active() && !store->is_stale(); }, 10s));
    m_context.take_zone_events().add(event("later", "z"), T1);
    test_support::run_for(*m_loop, 100ms);
    EXPECT_EQ(members(), "before:z");
    EXPECT_EQ(query({"GET", "brimwatch:leader"}), "successor");
}

// A stop gives the lease back while a renewal is on its way: the renewal's answer is not
// taken for the lease held again (the instance would act while stopping), and nothing is bid
// for afterwards.
TEST_F(external_storage_test, a_lease_given_back_stays_given_back) {
    const auto pipeline = connected();
    ASSERT_NE(pipeline, nullptr);
    std::vector<bool> told;
    ha::lease lease(*m_loop, m_logger, "brimwatch:leader", "brimwatch:epoch", 3s, 500ms,
                    [&](bool _held, std::uint64_t, bool) { told.push_back(_held); });
    lease.use(pipeline.get());
    ASSERT_TRUE(test_support::run_until(*m_loop, [&] { return lease.is_held(); }, 10s));
    told.clear();
    // A new connection's first bid, then the release before its answer.
    lease.use(pipeline.get());
    bool released = false;
    lease.release([&] { released = true; });
    ASSERT_TRUE(test_support::run_until(*m_loop, [&] { return released; }, 10s));
    test_support::run_for(*m_loop, 600ms);
    EXPECT_FALSE(lease.is_held());
    EXPECT_EQ(told, std::vector<bool>{});
    EXPECT_EQ(query({"EXISTS", "brimwatch:leader"}), "0");
}

// The lease was just taken and what was kept is asked for, but the connection is lost before
// the answers (a timeout here): the next connection's renewal no longer says "taken", and the
// kept records and numbers are read all the same, before anything replaces them. A record
// that cannot be read is skipped, naming its field, and the others are read.
TEST_F(external_storage_test, what_was_kept_is_read_again_when_the_reads_were_cut) {
    query({"SET", "brimwatch:epoch", "1"});
    query({"HSET", "brimwatch:deliveries", "a:z",
           R"({"object":"a","sequence_number":200,"status":"ALARM_SENT","zone":"z","zone_id":7})",
           "bad:z", R"({"object":"bad","sequence_number":1,"status":{},"zone":"z","zone_id":7})"});
    query({"HSET", "brimwatch:sequence_numbers", "a", "200"});
    external_storage store(m_context, *m_loop, settings(), m_logger, [this] { ++m_written; });
    int connections = 0;
    store.set_on_connection([&](libs::core::redis::pipeline* _pipeline) {
        if (!_pipeline) {
            return;
        }
        if (++connections == 1) {
            // Longer than the timeout (500 ms): the reads fail the connection.
            query({"CLIENT", "PAUSE", "1200", "ALL"});
        }
        store.activate(1, connections == 1);
    });
    ASSERT_TRUE(test_support::run_until(*m_loop, [&] { return m_written > 0; }, 10s));
    EXPECT_GE(connections, 2);
    const auto& kept = store.get_persisted();
    ASSERT_EQ(kept.deliveries.size(), 1u);
    EXPECT_EQ(kept.deliveries[0].object, "a");
    EXPECT_EQ(kept.deliveries[0].sequence_number, 200u);
    EXPECT_EQ(kept.sequence_numbers, (sequence_numbers::last_numbers{{"a", 200}}));
    EXPECT_THAT(logged("A kept delivery record cannot be read"),
                HasSubstr("field bad:z of brimwatch:deliveries"));
}

// A holder that took the lease without all kept loses it before its reads are answered, stands
// by (told more than once), then takes it again as its own: the margin is still owed, since
// nothing of what it took was written; the answers to the first reads are not the second's.
TEST_F(external_storage_test, a_margin_owed_stays_owed_until_what_was_kept_is_read) {
    query({"SET", "brimwatch:epoch", "1"});
    query({"HSET", "brimwatch:sequence_numbers", "a", "100"});
    query({"SET", "brimwatch:sequence_numbers:epoch", "1"});
    external_storage store(m_context, *m_loop, settings(), m_logger, [this] { ++m_written; });
    store.set_on_connection([&](libs::core::redis::pipeline* _pipeline) {
        if (_pipeline) {
            // All before any answer can be read: the first reads are certainly cut.
            store.activate(2, true, true);
            store.deactivate();
            store.deactivate();
            store.activate(3, true, false);
        }
    });
    ASSERT_TRUE(test_support::run_until(*m_loop, [&] { return m_written > 0; }, 10s));
    // Raised by both takings in Redis; the second's answer is the one read.
    EXPECT_EQ(store.get_persisted().margin, 2 * sequence_numbers::TAKEOVER_MARGIN);
    EXPECT_EQ(store.get_persisted().sequence_numbers,
              (sequence_numbers::last_numbers{{"a", 100}}));
    test_support::run_for(*m_loop, 100ms);
    EXPECT_EQ(m_written, 1) << "the first reads' answers told nothing";
}

// A holder that took the lease without all kept raises the margin owed, and its successor
// owes it too until a holder's own numbers (which include it) are written: margins add up
// over holders that died before writing theirs, to a bound.
TEST_F(external_storage_test, the_margin_owed_adds_up_until_a_holder_writes_its_numbers) {
    query({"SET", "brimwatch:epoch", "1"});
    query({"HSET", "brimwatch:sequence_numbers", "a", "100"});
    const auto taker = [&](bool _owes) {
        auto store = std::make_unique<external_storage>(m_context, *m_loop, settings(), m_logger,
                                                        [this] { ++m_written; });
        auto* made = store.get();
        made->set_on_connection([made, _owes](libs::core::redis::pipeline* _pipeline) {
            if (_pipeline) {
                made->activate(1, true, _owes);
            }
        });
        const auto written = m_written;
        EXPECT_TRUE(test_support::run_until(*m_loop, [&] { return m_written > written; }, 10s));
        return store;
    };
    for (const unsigned int owed : {32u, 64u, 96u, 96u}) {
        EXPECT_EQ(taker(true)->get_persisted().margin, owed);
    }
    EXPECT_EQ(taker(false)->get_persisted().margin, 0) << "given back: nothing owed";
    const auto writer = taker(true);
    sequence_numbers numbers;
    numbers.go_on_from({{"a", 100 + 96 + 1}});
    writer->keep_deliveries([](const auto&) {},
                            [&]() -> const sequence_numbers& { return numbers; });
    settle(*writer);
    EXPECT_EQ(query({"EXISTS", "brimwatch:sequence_numbers:margin"}), "0");
    EXPECT_EQ(query({"GET", "brimwatch:sequence_numbers:epoch"}), "1");
    EXPECT_EQ(query({"HGET", "brimwatch:sequence_numbers", "a"}), "197");
}

// A standby reads the kept records a page at a time; a lease taken from a holder that did not
// give it back adds to what it reads those Redis lost since (here: all of them, but one).
TEST_F(external_storage_test, a_standby_remembers_the_kept_records_that_redis_loses) {
    query({"EVAL",
           "for i = 1, 2500 do redis.call('HSET', 'brimwatch:deliveries', 'o' .. i .. ':z', "
           "'{\"object\":\"o' .. i .. '\",\"sequence_number\":1,\"status\":\"ALARM_SENT\",' "
           "..'\"zone\":\"z\",\"zone_id\":7}') end",
           "0"});
    external_storage store(m_context, *m_loop, settings(), m_logger, [this] { ++m_written; });
    store.deactivate();
    // A standby's readings: three pages at least each.
    test_support::run_for(*m_loop, external_storage::REMEMBER_PERIOD * 3);
    ASSERT_TRUE(store.is_connected());
    const auto kept = query({"HGET", "brimwatch:deliveries", "o7:z"});
    query({"DEL", "brimwatch:deliveries"});
    query({"HSET", "brimwatch:deliveries", "o7:z", kept});
    store.activate(2, true, true);
    ASSERT_TRUE(test_support::run_until(*m_loop, [&] { return m_written > 0; }, 10s));
    EXPECT_EQ(store.get_persisted().deliveries.size(), 2500u);
    EXPECT_THAT(logged("delivery records this instance saw kept as a standby"),
                HasSubstr("2499 delivery records"));
}

// The margin owed beyond a number counts the holdings since the one that wrote it, by their
// epochs: a holding whose writes Redis then lost (a failover promoting a replica without them)
// is counted all the same. A number without an epoch of its own, and a device with none,
// count from the latest holding that owed the unknown devices nothing.
TEST_F(external_storage_test, a_margin_is_owed_for_each_holding_since_a_number_was_written) {
    struct case_type {
        const char* numbers_epoch; // none: never written, or lost
        const char* written;       // the epoch of a's number; none: kept by an earlier version
        std::uint64_t taken;
        bool given_back;
        unsigned int owed;         // beyond a's number
        unsigned int unknown_owed; // to a device with no number
    };
    for (const auto& [numbers_epoch, written, taken, given_back, owed, unknown_owed] :
         {case_type{"4", nullptr, 5, false, 32, 32}, case_type{"3", nullptr, 5, false, 64, 64},
          case_type{"1", nullptr, 9, false, 96, 96}, case_type{nullptr, nullptr, 5, false, 96, 96},
          case_type{"1", "4", 5, false, 32, 96}, case_type{"4", "4", 5, true, 0, 0},
          case_type{"4", "2", 5, true, 64, 0}, case_type{"2", "4", 5, true, 0, 64}}) {
        query({"FLUSHALL"});
        query({"HSET", "brimwatch:sequence_numbers", "a", "100"});
        if (numbers_epoch) {
            query({"SET", "brimwatch:sequence_numbers:epoch", numbers_epoch});
        }
        if (written) {
            query({"HSET", "brimwatch:sequence_numbers:epochs", "a", written});
        }
        external_storage store(m_context, *m_loop, settings(), m_logger, [this] { ++m_written; });
        store.set_on_connection([&, taken = taken,
                                 given_back = given_back](libs::core::redis::pipeline* _pipeline) {
            if (_pipeline) {
                store.activate(taken, true, !given_back);
            }
        });
        const auto before = m_written;
        ASSERT_TRUE(test_support::run_until(*m_loop, [&] { return m_written > before; }, 10s));
        const auto& kept = store.get_persisted();
        const auto margin = kept.margins.find("a");
        ASSERT_NE(margin, kept.margins.end());
        EXPECT_EQ(margin->second.margin, owed)
            << "numbers of epoch " << (numbers_epoch ? numbers_epoch : "none") << ", a's of "
            << (written ? written : "none") << ", taken " << taken
            << (given_back ? " given back" : "");
        EXPECT_EQ(kept.margin, unknown_owed) << "taken " << taken;
    }
}

// Numbers moved on by a margin and not taken are written back as they were read, with their
// epochs, so that margins never pile up on a device that nobody messaged; a number taken is
// written with the holding's epoch; the unknown devices' margin stays owed while this holding
// owes it.
TEST_F(external_storage_test, numbers_not_taken_keep_the_epoch_they_were_read_with) {
    query({"SET", "brimwatch:epoch", "4"});
    query({"SET", "brimwatch:sequence_numbers:epoch", "2"});
    query({"HSET", "brimwatch:sequence_numbers", "idle", "20", "messaged", "50"});
    query({"HSET", "brimwatch:sequence_numbers:epochs", "idle", "2", "messaged", "3"});
    auto store = std::make_unique<external_storage>(m_context, *m_loop, settings(), m_logger,
                                                    [this] { ++m_written; });
    store->set_on_connection([&](libs::core::redis::pipeline* _pipeline) {
        if (_pipeline) {
            store->activate(4, true, true);
        }
    });
    ASSERT_TRUE(test_support::run_until(*m_loop, [&] { return m_written > 0; }, 10s));
    const auto& kept = store->get_persisted();
    sequence_numbers numbers;
    numbers.go_on_from(kept.sequence_numbers, kept.margins, kept.margin);
    store->keep_deliveries([](const auto&) {},
                           [&]() -> const sequence_numbers& { return numbers; });
    bool margin_taken = false;
    const auto taken = numbers.take("messaged", &margin_taken);
    EXPECT_EQ(taken, 50 + 32 + 1);
    store->write_sequence_number("messaged", taken, margin_taken);
    settle(*store);
    EXPECT_EQ(query({"HGET", "brimwatch:sequence_numbers", "idle"}), "20");
    EXPECT_EQ(query({"HGET", "brimwatch:sequence_numbers:epochs", "idle"}), "2");
    EXPECT_EQ(query({"HGET", "brimwatch:sequence_numbers", "messaged"}), "83");
    EXPECT_EQ(query({"HGET", "brimwatch:sequence_numbers:epochs", "messaged"}), "4");
    EXPECT_EQ(query({"GET", "brimwatch:sequence_numbers:epoch"}), "2");
    EXPECT_EQ(query({"EXISTS", "brimwatch:sequence_numbers:margin"}), "1");
}

// A takeover at a large site: the alarms may start once what was kept is read, while the
// predecessor's zone events are still being cleared; the records and numbers are kept from
// then on, and the mirror is whole once the clear and the rewrite are done.
TEST_F(external_storage_test, the_alarms_need_not_wait_for_the_predecessors_mirror) {
    query({"EVAL",
           "for i = 1, 100000 do redis.call('SET', 'brimwatch:zone_events:' .. i .. ':fields', "
           "'x') end",
           "0"});
    external_storage* made = nullptr;
    bool stale = false;
    bool keeping = false;
    auto store = lease(std::make_unique<external_storage>(m_context, *m_loop, settings(), m_logger,
                                                          [&] {
                                                              ++m_written;
                                                              stale = made->is_stale();
                                                              keeping = made->is_keeping();
                                                          }));
    made = store.store.get();
    ASSERT_TRUE(test_support::run_until(*m_loop, [&] { return m_written > 0; }, 10s));
    EXPECT_TRUE(stale) << "told before the clear ended";
    EXPECT_TRUE(keeping);
    settle(*store);
    EXPECT_EQ(query({"EXISTS", "brimwatch:zone_events:1:fields"}), "0");
}

// Redis answers, but the writes wait behind others longer than the backlog's deadline: the
// mirror is stale, the connection is made again, and the rewrite makes the mirror whole.
TEST_F(external_storage_test, a_backlog_past_its_deadline_is_stale_and_repaired_by_a_rewrite) {
    auto slow = settings();
    slow.window = 1;
    slow.backlog_deadline = 150ms;
    const auto store = make_store(slow);
    settle(*store);
    // Shorter than the timeout: every reply comes in time, the backlog grows meanwhile.
    query({"CLIENT", "PAUSE", "400", "ALL"});
    for (int i = 0; i < 100; ++i) {
        m_context.take_zone_events().add(event("o" + std::to_string(i), "z"), T1);
    }
    EXPECT_THAT(logged("Zone event mirror failed"), HasSubstr("writes waited more than 150 ms"));
    EXPECT_TRUE(store->is_stale());
    settle(*store);
    EXPECT_EQ(query({"SCARD", "brimwatch:zone_events:set"}), "100");
}

// Each part of a kept record is checked before it is used: a value of another type is no
// record, and never an exception that would fail the connection.
TEST(kept_delivery, a_record_of_the_wrong_shape_is_no_record) {
    EXPECT_TRUE(external_storage::delivery_from(
        R"({"object":"a","sequence_number":2,"status":"CLEAR","zone":"z","zone_id":7})"));
    for (const auto* text :
         {R"([])", "not json",
          R"({"object":"a","sequence_number":2,"status":{},"zone":"z","zone_id":7})",
          R"({"object":1,"sequence_number":2,"status":"CLEAR","zone":"z","zone_id":7})",
          R"({"object":"a","sequence_number":-2,"status":"CLEAR","zone":"z","zone_id":7})",
          R"({"object":"a","sequence_number":2,"status":"LOST","zone":"z","zone_id":7})",
          R"({"object":"a","sequence_number":2,"status":"CLEAR","zone":["z"],"zone_id":7})",
          R"({"object":"a","sequence_number":2,"status":"CLEAR","zone":"z","zone_id":"7"})"}) {
        EXPECT_FALSE(external_storage::delivery_from(text)) << text;
    }
}

// Whoever takes the lease learns whether the holder before gave it back (all it did is kept)
// or lost it (it died, hung or lost Redis: its last numbers may be missing).
TEST_F(external_storage_test, a_taker_knows_whether_the_lease_was_given_back) {
    const auto pipeline = connected();
    ASSERT_NE(pipeline, nullptr);
    const auto holder = [&] {
        auto made = std::make_unique<ha::lease>(*m_loop, m_logger, "brimwatch:leader",
                                                "brimwatch:epoch", 3s, 500ms,
                                                [](bool, std::uint64_t, bool) {});
        made->use(pipeline.get());
        EXPECT_TRUE(test_support::run_until(*m_loop, [&] { return made->is_held(); }, 10s));
        return made;
    };
    auto first = holder();
    EXPECT_TRUE(first->taken_with_all_kept()) << "nobody held it before";
    bool released = false;
    first->release([&] { released = true; });
    ASSERT_TRUE(test_support::run_until(*m_loop, [&] { return released; }, 10s));
    auto second = holder();
    EXPECT_TRUE(second->taken_with_all_kept());
    second.reset();
    // Expired rather than given back.
    query({"DEL", "brimwatch:leader"});
    const auto third = holder();
    EXPECT_FALSE(third->taken_with_all_kept());
    EXPECT_EQ(query({"GET", "brimwatch:epoch"}), "3");
    // Its own holding lapsed and taken again: nothing of its own is missing.
    query({"DEL", "brimwatch:leader"});
    EXPECT_TRUE(test_support::run_until(
        *m_loop, [&] { return third->get_epoch() == 4; }, 10s));
    EXPECT_TRUE(third->taken_with_all_kept());
    // Redis restarted empty: no epoch at all is not "nobody held it" for one that saw one, and
    // the epochs go on beyond the latest it saw.
    query({"FLUSHALL"});
    EXPECT_TRUE(test_support::run_until(
        *m_loop, [&] { return third->get_epoch() == 5; }, 10s));
    EXPECT_FALSE(third->taken_with_all_kept());
    // A replica promoted before it had the latest writes: the epoch went back, even to a
    // holding of its own; an epoch is never given twice.
    query({"SET", "brimwatch:epoch", "2"});
    query({"SET", "brimwatch:epoch:holding", "2 " + third->get_id()});
    query({"DEL", "brimwatch:leader"});
    EXPECT_TRUE(test_support::run_until(
        *m_loop, [&] { return third->get_epoch() == 6; }, 10s));
    EXPECT_FALSE(third->taken_with_all_kept());
    EXPECT_EQ(query({"GET", "brimwatch:epoch"}), "6");
    // Its own lease still there, the epoch behind: taken anew, not renewed.
    query({"SET", "brimwatch:epoch", "3"});
    EXPECT_TRUE(test_support::run_until(
        *m_loop, [&] { return third->get_epoch() == 7; }, 10s));
    EXPECT_FALSE(third->taken_with_all_kept());
}

// The lease taken again (after a lapse) while the mirror is still being rewritten: what was
// kept is read again all the same, with the margin owed.
TEST_F(external_storage_test, a_lease_taken_during_a_rewrite_reads_what_was_kept) {
    query({"EVAL",
           "for i = 1, 20000 do redis.call('SET', 'brimwatch:zone_events:' .. i .. ':fields', "
           "'x') end",
           "0"});
    query({"SET", "brimwatch:epoch", "1"});
    query({"HSET", "brimwatch:sequence_numbers", "a", "100"});
    external_storage store(m_context, *m_loop, settings(), m_logger, [this] { ++m_written; });
    ASSERT_TRUE(test_support::run_until(*m_loop, [&] { return store.is_connected(); }, 10s));
    store.activate(1, false);
    ASSERT_TRUE(store.is_stale()) << "rewriting";
    store.activate(1, true, true);
    ASSERT_TRUE(test_support::run_until(*m_loop, [&] { return m_written == 2; }, 10s));
    EXPECT_EQ(store.get_persisted().margin, sequence_numbers::TAKEOVER_MARGIN);
    EXPECT_EQ(store.get_persisted().sequence_numbers,
              (sequence_numbers::last_numbers{{"a", 100}}));
    settle(store);
}

// A stop while what was kept is still being read (the lease taken again after a lapse, or
// Redis restarted empty): what the dispatcher keeps is written all the same, and the lease may
// be given back; with nothing given to write yet, it must not be given back as if all were
// kept.
TEST_F(external_storage_test, a_stop_during_the_reads_writes_what_is_kept_or_keeps_the_lease) {
    for (const bool given : {false, true}) {
        SCOPED_TRACE(given ? "records given" : "nothing given");
        query({"DEL", "brimwatch:deliveries", "brimwatch:sequence_numbers"});
        query({"SET", "brimwatch:epoch", "1"});
        external_storage store(m_context, *m_loop, settings(), m_logger);
        bool connected = false;
        store.set_on_connection([&](libs::core::redis::pipeline* _pipeline) {
            connected = connected || _pipeline;
        });
        ASSERT_TRUE(test_support::run_until(*m_loop, [&] { return connected; }, 10s));
        // A record refers to its uids in place: they outlive it.
        const std::string object = "a";
        const std::string zone = "z";
        dispatcher::records records;
        sequence_numbers numbers;
        numbers.go_on_from({{"a", 7}});
        if (given) {
            store.activate(1, false);
            records.try_emplace("a:z", object, object, zone, 3);
            auto& record = records.begin()->second;
            record.set_uid(records.begin()->first);
            record.set_status(writable_zone_event::sending_status_t::ALARM_ACKED).set_seq_no(7);
            store.keep_deliveries(
                [&](const auto& _visit) { _visit(record); },
                [&]() -> const sequence_numbers& { return numbers; });
            settle(store);
        }
        // Redis answers nothing for a moment: the stop comes before the reads are answered.
        query({"CLIENT", "PAUSE", "300", "ALL"});
        store.activate(1, true);
        EXPECT_EQ(store.write_before_stop(), given);
        bool drained = false;
        store.drain([&] { drained = true; });
        ASSERT_TRUE(test_support::run_until(*m_loop, [&] { return drained; }, 10s));
        EXPECT_EQ(query({"HGET", "brimwatch:sequence_numbers", "a"}), given ? "7" : "(nil)");
        EXPECT_THAT(query({"HGET", "brimwatch:deliveries", "a:z"}),
                    HasSubstr(given ? "ALARM_ACKED" : "nil"));
    }
}

// A handover made while Redis is away goes out once it answers; the active instance merges
// it (an unreadable field skipped with a warning), writes the merged numbers and deletes it.
TEST_F(external_storage_test, a_handover_reaches_redis_and_is_merged_once) {
    external_storage deposed(m_context, *m_loop, settings(), m_logger);
    ASSERT_TRUE(test_support::run_until(*m_loop, [&] { return deposed.is_connected(); }, 10s));
    m_redis.stop();
    ASSERT_TRUE(test_support::run_until(*m_loop, [&] { return !deposed.is_connected(); }, 10s));
    // A record refers to its uids in place: they outlive it.
    const std::string object = "a";
    const std::string zone = "z";
    dispatcher::records records;
    records.try_emplace("a:z", object, object, zone, 3);
    auto& shown = records.begin()->second;
    shown.set_uid(records.begin()->first);
    shown.set_status(writable_zone_event::sending_status_t::ALARM_ACKED).set_seq_no(9);
    deposed.hand_over("old", [&](const auto& _visit) { _visit(shown); }, {{"a", 9}, {"b", 200}});
    EXPECT_TRUE(deposed.is_handing_over());
    m_redis.start();
    ASSERT_TRUE(test_support::run_until(*m_loop, [&] { return !deposed.is_handing_over(); }, 10s));
    EXPECT_EQ(query({"SMEMBERS", "brimwatch:handovers"}), "brimwatch:handovers:old:1");
    query({"HSET", "brimwatch:handovers:old:1", "r:bad", "{"});

    sequence_numbers numbers;
    numbers.go_on_from({{"a", 3}});
    std::vector<external_storage::persisted_state> merged;
    auto active = make_store();
    active->keep_deliveries([](const auto&) {},
                            [&]() -> const sequence_numbers& { return numbers; });
    active->set_on_handover([&](const external_storage::persisted_state& _given) {
        merged.push_back(_given);
        numbers.go_on_from(_given.sequence_numbers);
    });
    EXPECT_THAT(logged("A handed over field cannot be read"),
                HasSubstr("field r:bad of brimwatch:handovers:old:1"));
    ASSERT_TRUE(test_support::run_until(
        *m_loop, [&] { return query({"EXISTS", "brimwatch:handovers:old:1"}) == "0"; }, 10s));
    ASSERT_EQ(merged.size(), 1u);
    ASSERT_EQ(merged[0].deliveries.size(), 1u);
    EXPECT_EQ(merged[0].deliveries[0].sequence_number, 9u);
    EXPECT_EQ(merged[0].sequence_numbers,
              (sequence_numbers::last_numbers{{"a", 9}, {"b", 200}}));
    EXPECT_EQ(query({"HGET", "brimwatch:sequence_numbers", "b"}), "200");
    EXPECT_EQ(query({"EXISTS", "brimwatch:handovers"}), "0");
    test_support::run_for(*m_loop, external_storage::HANDOVER_PERIOD * 2);
    EXPECT_EQ(merged.size(), 1u) << "merged once";
}

TEST_F(external_storage_test, mirrors_creation_update_and_deletion) {
    const auto store = make_store();
    auto& events = m_context.take_zone_events();
    events.add(event("tag1", "zoneA"), T1);
    settle(*store);
    EXPECT_EQ(fields("tag1:zoneA"), "uid tag1:zoneA obj_uid tag1 zone_uid zoneA zone_type room "
                                    "create_time 2024-03-05T14:07:09.042Z");
    EXPECT_EQ(members(), "tag1:zoneA");
    events.try_get("tag1:zoneA", T2);
    settle(*store);
    EXPECT_EQ(query({"HGET", "brimwatch:zone_events:tag1:zoneA:fields", "update_time"}),
              "2024-03-05T14:07:10.500Z");
    EXPECT_EQ(query({"HGET", "brimwatch:zone_events:tag1:zoneA:fields", "create_time"}),
              "2024-03-05T14:07:09.042Z");
    events.remove("tag1:zoneA", T2);
    settle(*store);
    EXPECT_EQ(query({"EXISTS", "brimwatch:zone_events:tag1:zoneA:fields"}), "0");
    EXPECT_EQ(query({"SCARD", "brimwatch:zone_events:set"}), "0");
}

TEST_F(external_storage_test, events_present_at_start_are_mirrored) {
    m_context.take_zone_events().add(event("t", "z"), T1);
    const auto store = make_store();
    settle(*store);
    EXPECT_EQ(members(), "t:z");
}

// A site larger than a slice is written slice by slice; what changes meanwhile, before or
// after the rewrite reached it, ends as the repository says.
TEST_F(external_storage_test, a_large_mirror_is_rewritten_in_slices_with_changes_between) {
    constexpr std::size_t COUNT = external_storage::REWRITE_SLICE * 5 / 2;
    auto& events = m_context.take_zone_events();
    const auto name = [](std::size_t _index) {
        auto text = std::to_string(_index);
        return "t" + std::string(5 - text.size(), '0') + text;
    };
    for (std::size_t i = 0; i < COUNT; ++i) {
        events.add(event(name(i), "z"), T1);
    }
    const auto store = make_store();
    // The first slices are on their way, the last not yet written.
    events.remove(name(0) + ":z", T2);
    events.remove(name(COUNT - 1) + ":z", T2);
    events.add(event("u", "z"), T2);
    settle(*store);
    EXPECT_EQ(query({"SCARD", "brimwatch:zone_events:set"}), std::to_string(COUNT - 1));
    EXPECT_EQ(query({"SISMEMBER", "brimwatch:zone_events:set", name(0) + ":z"}), "0");
    EXPECT_EQ(query({"SISMEMBER", "brimwatch:zone_events:set", name(COUNT - 1) + ":z"}), "0");
    EXPECT_EQ(query({"EXISTS", "brimwatch:zone_events:" + name(COUNT - 1) + ":z:fields"}), "0");
    EXPECT_EQ(query({"SISMEMBER", "brimwatch:zone_events:set", "u:z"}), "1");
    EXPECT_EQ(query({"HGET", "brimwatch:zone_events:" + name(COUNT / 2) + ":z:fields", "obj_uid"}),
              name(COUNT / 2));
}

// Redis stopped, hung (SIGSTOP, as a paused machine or a half-open connection), or answering
// with an error: the other observers hear of every change at once, and once Redis answers
// again the mirror is rewritten without any further change.
TEST_F(external_storage_test, a_redis_outage_leaves_the_alarms_alone_and_the_mirror_converges) {
    struct outage {
        std::string name;
        std::function<void(test_support::redis_server&)> begin;
        std::function<void(test_support::redis_server&)> end;
        std::string logged;
    };
    const std::vector<outage> outages{
        {"stopped", [](auto& _redis) { _redis.stop(); }, [](auto& _redis) { _redis.start(); },
         "Zone event mirror failed"},
        {"hung", [](auto& _redis) { _redis.pause(); }, [](auto& _redis) { _redis.resume(); },
         "no reply within 0.5"},
        {"wrong type",
         [](auto& _redis) {
             _redis.query({"SET", "brimwatch:zone_events:set", "x"});
         },
         [](auto&) {}, "WRONGTYPE"},
    };
    const auto store = make_store();
    later_observer later;
    const auto subscription = m_context.get_zone_events().subscribe(later);
    auto& events = m_context.take_zone_events();
    int round = 0;
    for (const auto& current : outages) {
        SCOPED_TRACE(current.name);
        const auto a = "a" + std::to_string(round);
        const auto b = "b" + std::to_string(round);
        events.add(event(a, "z"), T1);
        settle(*store);
        const auto written = m_written;

        current.begin(m_redis);
        later.seen.clear();
        events.add(event(b, "z"), T2);
        events.remove(a + ":z", T2);
        EXPECT_EQ(later.seen,
                  (std::vector<std::string>{"created " + b + ":z", "deleted " + a + ":z"}));
        EXPECT_TRUE(test_support::run_until(
            *m_loop, [&] { return store->is_stale(); }, 5s));
        EXPECT_FALSE(logged(current.logged).empty());
        // A stream entry made meanwhile waits for Redis.
        store->append_to_stream(store->get_keys().alarm_log(), 100,
                                {"round", std::to_string(round)});

        current.end(m_redis);
        EXPECT_TRUE(test_support::run_until(
            *m_loop, [&] { return m_written > written; }, 10s));
        settle(*store);
        EXPECT_THAT(members(), HasSubstr(b + ":z"));
        EXPECT_EQ(query({"EXISTS", "brimwatch:zone_events:" + a + ":z:fields"}), "0");
        EXPECT_EQ(query({"HGET", "brimwatch:constants", "version"}), BRIMWATCH_VERSION);
        EXPECT_EQ(query({"XLEN", "brimwatch:alarm_log"}), std::to_string(round + 1));
        ++round;
    }
}

// A standby's log tells an outage's story too: failed, then back (not "still failing" first).
TEST_F(external_storage_test, a_standby_tells_an_outage_failed_then_back) {
    query({"SET", "brimwatch:leader", "another", "PX", "60000"});
    auto store = lease(std::make_unique<external_storage>(m_context, *m_loop, settings(),
                                                          m_logger, [this] { ++m_written; }));
    ASSERT_TRUE(test_support::run_until(
        *m_loop, [&] { return store->is_connected(); }, 10s));
    m_redis.stop();
    EXPECT_THAT(logged("Zone event mirror"), HasSubstr("Zone event mirror failed: Redis at "));
    m_redis.start();
    EXPECT_FALSE(logged("Zone event mirror: Redis answers again").empty());
}

// Each way of reaching Redis: connected and mirroring, or the reason it cannot, logged.
TEST_F(external_storage_test, connects_as_configured_and_says_why_it_cannot) {
    query({"ACL", "SETUSER", "mirror", "on", ">secret", "~brimwatch:*", "+@all"});
    struct way {
        std::string name;
        std::function<void(libs::core::redis::settings&)> change;
        std::string failure; // empty: it connects
    };
    const std::vector<way> ways{
        {"acl user",
         [](auto& _s) {
             _s.user = "mirror";
             _s.password = "secret";
         },
         ""},
        {"unix socket", [&](auto& _s) { _s.server.host = "unix:" + m_redis.socket_path(); }, ""},
        // Resolved off the loop, then connected to.
        {"host name", [](auto& _s) { _s.server.host = "localhost"; }, ""},
        {"unknown host name", [](auto& _s) { _s.server.host = "no-such-host.invalid"; },
         "cannot resolve no-such-host.invalid"},
        {"wrong password", [](auto& _s) { _s.password = "wrong"; }, "AUTH failed: WRONGPASS"},
        {"no password", [](auto& _s) { _s.password.clear(); }, "NOAUTH"},
        {"database out of range", [](auto& _s) { _s.db = 99; }, "SELECT 99 failed"},
        {"nobody listening", [](auto& _s) { _s.server.port = test_support::free_port(); },
         "cannot connect"},
    };
    for (const auto& current : ways) {
        SCOPED_TRACE(current.name);
        auto chosen = settings();
        current.change(chosen);
        m_written = 0;
        auto store = lease(std::make_unique<external_storage>(m_context, *m_loop, chosen,
                                                              m_logger, [this] { ++m_written; }));
        if (current.failure.empty()) {
            EXPECT_TRUE(test_support::run_until(
                *m_loop, [&] { return m_written > 0; }, 10s));
            m_context.take_zone_events().add(event(current.name, "z"), T1);
            settle(*store);
            EXPECT_THAT(members(), HasSubstr(current.name + ":z"));
        } else {
            EXPECT_THAT(logged(current.failure),
                        HasSubstr("Zone event mirror failed: Redis at "));
            EXPECT_TRUE(store->is_stale());
        }
    }
}

// Behind Redis Sentinel the master is asked at every connection: after a failover the
// mirror is rewritten on the new master and goes on there.
TEST_F(external_storage_test, follows_a_sentinel_failover) {
    test_support::redis_server replica{
        "pw", {"--replicaof", "127.0.0.1", std::to_string(m_redis.port()), "--masterauth", "pw"}};
    const auto in_sync = [&] {
        return replica.query({"INFO", "replication"}).find("master_link_status:up") !=
               std::string::npos;
    };
    ASSERT_TRUE(test_support::run_until(*m_loop, in_sync, 10s));
    // Started once the replica is in sync, so that its first look at the master finds it.
    test_support::redis_sentinel sentinel(m_redis.port(), "pw");
    auto chosen = settings();
    chosen.server = {"127.0.0.1", test_support::free_port()};
    chosen.sentinels = {{"127.0.0.1", test_support::free_port()}, {"127.0.0.1", sentinel.port()}};
    chosen.master_name = test_support::redis_sentinel::MASTER_NAME;
    const auto store = make_store(chosen);
    auto& events = m_context.take_zone_events();
    events.add(event("a", "z"), T1);
    settle(*store);
    ASSERT_EQ(members(), "a:z");

    // The sentinel picks a replica once it has heard from the replica itself.
    ASSERT_TRUE(test_support::run_until(
        *m_loop,
        [&] {
            return sentinel
                       .query({"SENTINEL", "REPLICAS", test_support::redis_sentinel::MASTER_NAME})
                       .find("master-link-status ok") != std::string::npos;
        },
        10s));
    ASSERT_EQ(sentinel.query({"SENTINEL", "FAILOVER", test_support::redis_sentinel::MASTER_NAME}),
              "OK");
    ASSERT_TRUE(test_support::run_until(
        *m_loop, [&] { return replica.query({"ROLE"}).starts_with("master"); }, 10s));
    events.add(event("b", "z"), T2);
    EXPECT_FALSE(logged("Zone event mirror rewritten").empty());
    EXPECT_TRUE(test_support::run_until(
        *m_loop,
        [&] {
            return replica.query({"SORT", "brimwatch:zone_events:set", "ALPHA"}) == "a:z b:z" &&
                   !store->is_stale();
        },
        15s));
}

} // namespace
} // namespace nkp::tests
