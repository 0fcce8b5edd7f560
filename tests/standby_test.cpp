#include "external_storage.hpp"
#include "core/json.hpp"
#include "service_peers.hpp"

#include "test_support/child_process.hpp"
#include "test_support/redis_server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <iostream>
#include <map>
#include <thread>

namespace nkp::tests {
namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;
using test_support::child_process;

const std::string ZONES = R"({"zones": [
    {"uid": "z1", "zone_id": 31, "zone_type_name": "room", "updated_at": "2024-03-05T14:07:09.042Z",
     "user_params": {"max_occupancy": 2},
     "trackables_in_zone": [{"uid": "a", "entered": {"time": "2024-03-05T14:00:00.000Z"}}]}
]})";

std::string zone_event(const std::string& _object, const std::string& _action) {
    return R"(#zone_event {"ts": 1700000000, "ms": 0, "obj_uid": ")" + _object +
           R"(", "zone_uid": "z1", "zone_type_name": "room", "action": ")" + _action + R"("})";
}

// Two instances with one prefix: the first is active, the second a standby that sends and
// writes nothing; when the active one dies (SIGKILL) or stops (SIGTERM), the standby takes
// the lease and goes on from what its predecessor kept.
class standby_pair : public testing::Test, protected service_peers {
protected:
    standby_pair() {
        m_server.set_answer("/api/private/zones/", {200, ZONES});
        m_server.set_answer("/api/v2/private/user_msg/", {200, "{}"});
    }
    ~standby_pair() override {
        for (auto& instance : m_instances) {
            if (instance && !instance->wait(0ms)) {
                instance->send_signal(SIGKILL);
                instance->wait(10s);
            }
        }
    }
    // The instance of that index, with a pid file of its own.
    void start(std::size_t _index) {
        auto config = peers_config();
        configure(config);
        config["system"]["pidfile"] =
            (m_directory.path() / ("brimwatch-" + std::to_string(_index) + ".pid")).string();
        const auto file = m_directory.write_file("brimwatch-" + std::to_string(_index) + ".json",
                                                 libs::core::json::to_string(config));
        m_instances[_index].emplace(BRIMWATCH_BINARY, std::vector<std::string>{"-c", file});
        ASSERT_TRUE(m_instances[_index]->wait_until_catching(SIGTERM, 10s));
    }
    // The first instance active, then the second standing by, both subscribed.
    void start_pair() {
        ASSERT_NO_FATAL_FAILURE(start(0));
        ASSERT_TRUE(leads(0, 10s));
        ASSERT_TRUE(m_proxy.wait_for_subscription("#user_msg", 10s));
        m_proxy.forget_subscriptions();
        ASSERT_NO_FATAL_FAILURE(start(1));
        ASSERT_TRUE(logged("Standing by: another instance ("));
        ASSERT_TRUE(m_proxy.wait_for_subscription("#zone_event", 10s));
    }
    // Whether the lease names the instance before the timeout.
    bool leads(std::size_t _index, std::chrono::milliseconds _timeout) {
        const auto pid = ":" + std::to_string(m_instances[_index]->pid()) + ":";
        const auto deadline = clock_type::now() + _timeout;
        while (clock_type::now() < deadline) {
            if (m_redis.query({"GET", "brimwatch:leader"}).find(pid) != std::string::npos) {
                return true;
            }
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    // The sequence numbers of the set events posted to the device since that request.
    std::vector<std::string> numbers_to(const std::string& _device, std::size_t _from) const {
        std::vector<std::string> numbers;
        const auto requests = m_server.requests();
        for (std::size_t i = _from; i < requests.size(); ++i) {
            if (requests[i].body.find(R"("uid":")" + _device + "\"") != std::string::npos) {
                const auto hex = libs::core::json::parse(requests[i].body, CORE_SOURCE_LOCATION)
                                     ["data"]["hex"]
                                         .asString();
                numbers.push_back(hex.substr(8, 2));
            }
        }
        return numbers;
    }

    virtual void configure(Json::Value&) const {}
    // Across everything posted, no device got one number for two different messages.
    void expect_no_number_for_two_messages() const {
        std::map<std::string, std::string> told;
        for (const auto& request : m_server.requests()) {
            if (request.method != "POST") {
                continue;
            }
            const auto body = libs::core::json::parse(request.body, CORE_SOURCE_LOCATION);
            const auto hex = body["data"]["hex"].asString();
            const auto [known, fresh] =
                told.try_emplace(body["uid"].asString() + " #" + hex.substr(8, 2), hex);
            EXPECT_EQ(known->second, hex) << known->first;
        }
    }

    std::array<std::optional<child_process>, 2> m_instances;
};

class standby : public standby_pair, public testing::WithParamInterface<int> {};

TEST_P(standby, takes_over_and_goes_on_from_what_was_kept) {
    ASSERT_NO_FATAL_FAILURE(start_pair());
    m_proxy.publish(zone_event("b", "enter"));
    m_proxy.publish(zone_event("c", "enter"));
    EXPECT_EQ(posted(3, 10s), (std::vector<std::string>{"a 0501000301001F", "b 0501000301001F",
                                                        "c 0501000301001F"}));
    EXPECT_FALSE(m_server.wait_for_requests(m_server.requests().size() + 1, 1s))
        << "a standby sends nothing";
    // The standby took nothing of the active one's keys.
    EXPECT_EQ(m_redis.query({"SORT", "brimwatch:zone_events:set", "ALPHA"}), "a:z1 b:z1 c:z1");
    EXPECT_EQ(m_redis.query({"HLEN", "brimwatch:deliveries"}), "3");

    // The active instance goes, then c leaves: whether the successor took over before or
    // after, it clears the alarms, each device's numbers going on from what was kept.
    const auto signal = GetParam();
    const auto gone = clock_type::now();
    m_instances[0]->send_signal(signal);
    EXPECT_EQ(m_instances[0]->wait(10s), signal == SIGTERM ? std::optional<int>(0)
                                                           : std::optional<int>(128 + SIGKILL));
    m_proxy.publish(zone_event("c", "leave"));
    ASSERT_TRUE(leads(1, 6s));
    const auto took = clock_type::now() - gone;
    // At most the lease (3 s) and a bid's period after a death, a bid's period after a stop.
    EXPECT_LT(took, signal == SIGTERM ? 1500ms : 4500ms)
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    // Given back at a stop, the lease comes with every number kept; after a death the
    // successor goes on beyond them by the margin, for the tail that may have been lost.
    const std::string clear = signal == SIGTERM ? "0502000302001F" : "0502000322001F";
    EXPECT_EQ(posted(3, 10s),
              (std::vector<std::string>{"a " + clear, "b " + clear, "c " + clear}));
    // Across the takeover no device got one number for two different messages.
    expect_no_number_for_two_messages();
}

// Killed at the instant its first POST reaches the REST server: what that POST shows (the
// device's number and the record of its alarm) is on its way to Redis already, so that a
// successor goes on beyond the number and clears the alarm.
TEST_F(standby_pair, a_kill_just_after_a_post_keeps_what_the_post_shows) {
    ASSERT_NO_FATAL_FAILURE(start(0));
    ASSERT_TRUE(leads(0, 10s));
    ASSERT_TRUE(m_proxy.wait_for_subscription("#user_msg", 10s));
    std::atomic<bool> killed = false;
    // On the server's thread: the process is signalled by its pid, not through the handle
    // this thread waits on.
    m_server.set_on_request([&, pid = m_instances[0]->pid()](
                                const test_support::fake_rest_server::request& _request) {
        if (_request.method == "POST" && !killed.exchange(true)) {
            ::kill(pid, SIGKILL);
        }
    });
    m_proxy.publish(zone_event("b", "enter"));
    m_proxy.publish(zone_event("c", "enter"));
    ASSERT_TRUE(m_instances[0]->wait(10s));
    const auto requests = m_server.requests();
    ASSERT_FALSE(requests.empty());
    for (const auto& request : requests) {
        if (request.method != "POST") {
            continue;
        }
        const auto body = libs::core::json::parse(request.body, CORE_SOURCE_LOCATION);
        const auto device = body["uid"].asString();
        const auto number = std::stoi(body["data"]["hex"].asString().substr(8, 2), nullptr, 16);
        EXPECT_TRUE(redis_answers({"HGET", "brimwatch:sequence_numbers", device},
                                  std::to_string(number), 2s))
            << device;
        EXPECT_TRUE(redis_answers({"HEXISTS", "brimwatch:deliveries", device + ":z1"}, "1", 2s))
            << device;
    }
}

// The active instance paused (a frozen VM) for twice the lease: the standby takes over, and
// the old one, woken, sends nothing more (its repeats of c's unacknowledged alarm above all)
// and stands by.
TEST_F(standby_pair, a_paused_instance_that_wakes_after_a_takeover_sends_nothing) {
    m_devices.set_silent("c");
    ASSERT_NO_FATAL_FAILURE(start_pair());
    m_proxy.publish(zone_event("b", "enter"));
    m_proxy.publish(zone_event("c", "enter"));
    ASSERT_EQ(posted(3, 10s).size(), 3u);
    // The numbers are kept after the POSTs go out: paused before, no successor could know them.
    for (const auto* device : {"a", "b", "c"}) {
        ASSERT_TRUE(redis_answers({"HGET", "brimwatch:sequence_numbers", device}, "1"));
    }

    m_instances[0]->send_signal(SIGSTOP);
    const auto paused = clock_type::now();
    ASSERT_TRUE(leads(1, 5s));
    EXPECT_LT(clock_type::now() - paused, 4500ms) << "within the lease and a bid's period";
    // The successor's alarms carry each device's next number beyond the margin: the lease
    // was not given back.
    EXPECT_EQ(posted(3, 10s), (std::vector<std::string>{"a 0501000322001F", "b 0501000322001F",
                                                        "c 0501000322001F"}));
    std::this_thread::sleep_until(paused + 6s);
    const auto woken = m_server.requests().size();
    m_instances[0]->send_signal(SIGCONT);
    ASSERT_TRUE(logged("holds the lease brimwatch:leader: this one is a standby now"));
    // c is repeated by the successor only, with its number; nothing carries the old one's.
    m_server.wait_for_requests(woken + 2, 4s);
    for (const auto& number : numbers_to("c", woken)) {
        EXPECT_EQ(number, "22");
    }
    EXPECT_EQ(m_instances[0]->wait(0ms), std::nullopt) << "still running, as a standby";
}

// Redis away while both run: nobody can take the lease over, and a lost Redis must not
// silence a site: the active instance goes on alarming (after at most the check's timeout),
// the standby stays quiet.
TEST_F(standby_pair, without_redis_the_active_instance_alarms_and_the_standby_stays_quiet) {
    ASSERT_NO_FATAL_FAILURE(start_pair());
    m_redis.stop();
    // Past the lease's known validity, so that the check with Redis is part of it.
    std::this_thread::sleep_for(3500ms);
    m_proxy.publish(zone_event("b", "enter"));
    m_proxy.publish(zone_event("c", "enter"));
    EXPECT_EQ(posted(3, 10s), (std::vector<std::string>{"a 0501000301001F", "b 0501000301001F",
                                                        "c 0501000301001F"}));
    EXPECT_FALSE(m_server.wait_for_requests(m_server.requests().size() + 1, 3s))
        << "acknowledged, and nothing from the standby";
}

// A takeover at a site of 1,000,000 zone events: the successor's first alarm goes out within
// the lease, a bid's period and half a second of the predecessor's death; the clearing of the
// predecessor's mirror goes on beside the alarms.
TEST_F(standby_pair, a_takeover_alarms_at_once_whatever_the_size_of_the_mirror) {
    ASSERT_NO_FATAL_FAILURE(start_pair());
    m_proxy.publish(zone_event("b", "enter"));
    m_proxy.publish(zone_event("c", "enter"));
    ASSERT_EQ(posted(3).size(), 3u);
    m_redis.query({"EVAL",
                   "for i = 1, 1000000 do redis.call('SET', 'brimwatch:zone_events:' .. i .. "
                   "':fields', 'x') end",
                   "0"});
    const auto requests = m_server.requests().size();
    const auto killed = clock_type::now();
    m_instances[0]->send_signal(SIGKILL);
    m_instances[0]->wait(10s);
    m_proxy.publish(zone_event("c", "leave"));
    ASSERT_TRUE(m_server.wait_for_requests(requests + 1, 10s));
    const auto first = m_server.requests()[requests].time - killed;
    EXPECT_LT(first, 3s + 250ms + 500ms)
        << std::chrono::duration_cast<std::chrono::milliseconds>(first).count() << " ms";
    std::cout << "first alarm "
              << std::chrono::duration_cast<std::chrono::milliseconds>(first).count()
              << " ms after the death of the active instance" << std::endl;
    EXPECT_EQ(posted(3).size(), 3u);
    EXPECT_TRUE(redis_answers({"EXISTS", "brimwatch:zone_events:1000000:fields"}, "0", 60s));
}

// The lease taken from the active instance behind its back (by hand here, as a partition
// would): the alarms it goes on sending meanwhile are fenced out of what is kept. It hands
// them over once it learns, and whoever acts next clears those that no longer hold.
TEST_F(standby_pair, a_deposed_instance_hands_over_what_it_could_not_write) {
    ASSERT_NO_FATAL_FAILURE(start_pair());
    m_redis.query({"SET", "brimwatch:leader", "stranger", "PX", "60000"});
    m_redis.query({"INCR", "brimwatch:epoch"});
    m_proxy.publish(zone_event("b", "enter"));
    m_proxy.publish(zone_event("c", "enter"));
    EXPECT_EQ(posted(3, 10s), (std::vector<std::string>{"a 0501000301001F", "b 0501000301001F",
                                                        "c 0501000301001F"}));
    ASSERT_TRUE(logged("Handing over to the active instance what this one did: 3 records"));
    EXPECT_EQ(m_redis.query({"HLEN", "brimwatch:deliveries"}), "0") << "fenced out";
    m_proxy.publish(zone_event("c", "leave"));
    ASSERT_TRUE(redis_answers({"SCARD", "brimwatch:handovers"}, "1"));
    m_redis.query({"DEL", "brimwatch:leader"});
    // Whichever instance takes the lease, it was not given back: beyond a margin for each
    // holding since the numbers were written (the stranger's, and the deposed one's).
    EXPECT_EQ(posted(3, 10s), (std::vector<std::string>{"a 0502000341001F", "b 0502000341001F",
                                                        "c 0502000341001F"}));
    EXPECT_TRUE(redis_answers({"EXISTS", "brimwatch:handovers"}, "0"));
    EXPECT_TRUE(redis_answers({"EVAL", "return #redis.call('KEYS', 'brimwatch:handovers:*')", "0"},
                              "0"));
}

// Redis restarted (empty, as after a failover that lost the lease): both instances connect
// again at once, and the standby, which saw the lease held, lets the active one take it back.
TEST_F(standby_pair, after_a_redis_failover_the_active_instance_keeps_the_role) {
    ASSERT_NO_FATAL_FAILURE(start_pair());
    for (int round = 0; round < 3; ++round) {
        m_redis.stop();
        std::this_thread::sleep_for(2s);
        m_redis.start();
        ASSERT_TRUE(leads(0, 10s)) << "round " << round;
        std::this_thread::sleep_for(1s);
        EXPECT_TRUE(leads(0, 100ms)) << "round " << round;
    }
}

// Redis restarted empty after a takeover, while the instance that died before it starts again:
// having seen an epoch Redis no longer has, it lets the holder, which alone knows the numbers it
// gave, take the lease again, and no device gets one number for two messages.
TEST_F(standby_pair, after_redis_lost_everything_the_holder_goes_on_with_its_numbers) {
    ASSERT_NO_FATAL_FAILURE(start_pair());
    m_proxy.publish(zone_event("b", "enter"));
    m_proxy.publish(zone_event("c", "enter"));
    ASSERT_EQ(posted(3, 10s).size(), 3u);
    m_instances[0]->send_signal(SIGKILL);
    ASSERT_TRUE(m_instances[0]->wait(10s));
    ASSERT_TRUE(leads(1, 10s));
    // The successor's alarms, beyond the margin.
    ASSERT_EQ(posted(3, 10s).size(), 3u);

    // The holder held back until the restarted one has seen the loss: it bids first.
    m_instances[1]->send_signal(SIGSTOP);
    m_redis.stop();
    m_redis.start();
    ASSERT_NO_FATAL_FAILURE(start(0));
    ASSERT_TRUE(logged("Redis lost writes (the epoch of the lease brimwatch:leader is 0, 1 was "
                       "seen): this instance waits 3000 ms"));
    m_instances[1]->send_signal(SIGCONT);
    ASSERT_TRUE(leads(1, 10s));
    // c leaves: every device is told to clear, by the holder, with numbers that go on.
    const auto before = m_server.requests().size();
    m_proxy.publish(zone_event("c", "leave"));
    ASSERT_EQ(posted(3, 10s).size(), 3u);
    EXPECT_TRUE(leads(1, 100ms));
    EXPECT_EQ(numbers_to("c", before).front(), "23");
    expect_no_number_for_two_messages();
}

// The active instance dies, and Redis loses the records it kept (as a failover to a replica
// that was behind would) while c leaves: the successor, which read them as a standby, clears
// the three alarms that no longer hold, c's whose object is gone too.
TEST_F(standby_pair, records_redis_lost_with_a_death_are_cleared_from_what_the_standby_saw) {
    ASSERT_NO_FATAL_FAILURE(start_pair());
    m_proxy.publish(zone_event("b", "enter"));
    m_proxy.publish(zone_event("c", "enter"));
    ASSERT_EQ(posted(3, 10s).size(), 3u);
    // A standby's reading, once the records are kept.
    ASSERT_TRUE(redis_answers({"HLEN", "brimwatch:deliveries"}, "3"));
    std::this_thread::sleep_for(external_storage::REMEMBER_PERIOD * 2);
    m_instances[0]->send_signal(SIGKILL);
    ASSERT_TRUE(m_instances[0]->wait(10s));
    m_proxy.publish(zone_event("c", "leave"));
    m_redis.query({"DEL", "brimwatch:deliveries"});
    ASSERT_TRUE(leads(1, 10s));
    EXPECT_EQ(posted(3, 10s), (std::vector<std::string>{"a 0502000322001F", "b 0502000322001F",
                                                        "c 0502000322001F"}));
    EXPECT_TRUE(logged("3 delivery records this instance saw kept as a standby are missing"));
}

// The pair on a master and a replica behind a sentinel.
class standby_pair_on_sentinel : public standby_pair {
protected:
    void configure(Json::Value& _config) const override {
        _config["redis"]["sentinels"] = Json::arrayValue;
        _config["redis"]["sentinels"].append("127.0.0.1:" + std::to_string(m_sentinel.port()));
        _config["redis"]["master_name"] = test_support::redis_sentinel::MASTER_NAME;
    }
    // The pair started once the sentinel knows the replica, then b and c join a in z1: the
    // three alarms out.
    void alarm_three() {
        ASSERT_TRUE(replica_known());
        ASSERT_NO_FATAL_FAILURE(start_pair());
        m_proxy.publish(zone_event("b", "enter"));
        m_proxy.publish(zone_event("c", "enter"));
        ASSERT_EQ(posted(3).size(), 3u);
    }
    // Once the sentinel knows the replica (it asks the master every 10 s).
    bool replica_known() const {
        const auto deadline = clock_type::now() + 30s;
        while (clock_type::now() < deadline) {
            if (m_sentinel
                    .query({"SENTINEL", "REPLICAS", test_support::redis_sentinel::MASTER_NAME})
                    .find("master-link-status ok") != std::string::npos) {
                return true;
            }
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }

    test_support::redis_server m_replica{
        "pw", {"--replicaof", "127.0.0.1", std::to_string(m_redis.port()), "--masterauth", "pw"}};
    test_support::redis_sentinel m_sentinel{m_redis.port(), "pw"};
};

// The master killed while the pair runs: the active instance goes on alarming while the
// sentinel promotes the replica, keeps the role after it (the standby lets it bid first), and
// no device is left alarming or gets one number for two messages.
TEST_F(standby_pair_on_sentinel, the_master_killed_under_the_pair) {
    ASSERT_NO_FATAL_FAILURE(alarm_three());
    const auto pid = ":" + std::to_string(m_instances[0]->pid()) + ":";
    m_redis.kill();
    m_proxy.publish(zone_event("c", "leave"));
    EXPECT_EQ(posted(3), (std::vector<std::string>{"a 0502000302001F", "b 0502000302001F",
                                                    "c 0502000302001F"}));
    const auto deadline = clock_type::now() + 20s;
    while (m_replica.query({"GET", "brimwatch:leader"}).find(pid) == std::string::npos &&
           clock_type::now() < deadline) {
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_NE(m_replica.query({"GET", "brimwatch:leader"}).find(pid), std::string::npos)
        << "the active instance keeps the role on the new master";
    m_proxy.publish(zone_event("c", "enter"));
    const auto sets = posted(3);
    m_proxy.publish(zone_event("c", "leave"));
    const auto clears = posted(3);
    ASSERT_EQ(clears.size(), 3u);
    for (const auto& clear : clears) {
        EXPECT_EQ(clear.substr(2, 4), "0502") << "left alarming: " << clear;
    }
    EXPECT_EQ(sets.size(), 3u);
    expect_no_number_for_two_messages();
}

// Behind a sentinel, a taking reaches a replica before the new holder's first message, so that
// a replica promoted later shows it (and its successor owes the margin). A replica that does
// not answer holds the alarms back no longer than a bid's period.
TEST_F(standby_pair_on_sentinel, a_takeover_reaches_a_replica_before_its_first_message) {
    ASSERT_NO_FATAL_FAILURE(alarm_three());
    // A kill right after a POST can still take the last writes with it, from the process's
    // buffer: this test is about the replica, so they are kept first.
    ASSERT_TRUE(redis_answers({"HLEN", "brimwatch:deliveries"}, "3"));
    for (const bool replica_hung : {false, true}) {
        SCOPED_TRACE(replica_hung ? "replica hung" : "replica answering");
        const auto active = replica_hung ? 1u : 0u;
        if (replica_hung) {
            m_replica.pause();
        }
        const auto requests = m_server.requests().size();
        m_instances[active]->send_signal(SIGKILL);
        m_instances[active]->wait(10s);
        m_proxy.publish(zone_event("c", replica_hung ? "enter" : "leave"));
        ASSERT_TRUE(leads(1 - active, 10s));
        const auto epoch = m_redis.query({"GET", "brimwatch:epoch"});
        ASSERT_TRUE(m_server.wait_for_requests(requests + 1, 10s));
        if (replica_hung) {
            EXPECT_TRUE(logged("No replica had the lease's epoch " + epoch + " within 250 ms: "
                               "alarming on"));
            m_replica.resume();
        } else {
            EXPECT_EQ(m_replica.query({"GET", "brimwatch:epoch"}), epoch);
            ASSERT_NO_FATAL_FAILURE(start(active));
        }
    }
    expect_no_number_for_two_messages();
}

// Behind a sentinel a number counts as kept once a replica has it: a failover promotes a
// replica, and what only a demoted master had is lost. With the replica hung, a device gets
// at most the bound of new messages beyond what a replica has; its next one goes out once the
// replica has them.
TEST_F(standby_pair_on_sentinel, a_number_counts_as_kept_once_a_replica_has_it) {
    ASSERT_NO_FATAL_FAILURE(alarm_three());
    m_replica.pause();
    // c enters and leaves: each time a set or a clear to a, b and c, each with a new number.
    int steps = 0;
    for (bool enter = false; steps <= external_storage::UNKEPT_BOUND; enter = !enter) {
        m_proxy.publish(zone_event("c", enter ? "enter" : "leave"));
        if (posted(3, 1500ms).empty()) {
            break;
        }
        ++steps;
    }
    // The first sets may not have reached the replica before it hung.
    EXPECT_GE(steps, external_storage::UNKEPT_BOUND - 1);
    EXPECT_LE(steps, external_storage::UNKEPT_BOUND);
    EXPECT_TRUE(logged("new messages whose numbers Redis has not confirmed", 1s));
    m_replica.resume();
    EXPECT_EQ(posted(3, 5s).size(), 3u);
    expect_no_number_for_two_messages();
}

// Behind a sentinel a stop gives the lease back only once a replica has every write: with the
// replica hung it is left to expire, and the successor goes on beyond the margin, since a
// failover now would lose the last numbers.
TEST_F(standby_pair_on_sentinel, a_stop_gives_the_lease_back_once_a_replica_has_its_writes) {
    ASSERT_NO_FATAL_FAILURE(alarm_three());
    m_replica.pause();
    m_instances[0]->send_signal(SIGTERM);
    EXPECT_EQ(m_instances[0]->wait(10s), std::optional<int>(0));
    EXPECT_TRUE(logged("No replica had this instance's last writes within 250 ms: the lease "
                       "brimwatch:leader is left to expire"));
    m_replica.resume();
    m_proxy.publish(zone_event("c", "leave"));
    ASSERT_TRUE(leads(1, 10s));
    EXPECT_EQ(posted(3), (std::vector<std::string>{"a 0502000322001F", "b 0502000322001F",
                                                   "c 0502000322001F"}));
    expect_no_number_for_two_messages();
}

INSTANTIATE_TEST_SUITE_P(signals, standby, testing::Values(SIGKILL, SIGTERM),
                         [](const testing::TestParamInfo<int>& _info) {
                             return _info.param == SIGKILL ? "killed" : "stopped";
                         });

} // namespace
} // namespace nkp::tests
