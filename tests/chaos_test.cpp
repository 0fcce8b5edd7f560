#include "core/json.hpp"
#include "service_peers.hpp"

#include "test_support/child_process.hpp"
#include "test_support/redis_server.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <thread>

// A seeded random run against a pair of the real service (one active, one standby), a Redis
// master and replica behind a sentinel, and the test peers: objects enter, leave and move
// between zones whose limits change, while faults come and go (the Redis master hung, killed
// or switched over; the proxy away; POSTs refused; acknowledgements lost; an instance stopped
// or killed, the active one also while Redis is busy). After a quiet period the pair must agree
// with a model of who is where: every device's last message for each zone says what holds, no
// message is repeated any more, no device got one number for two different messages (whichever
// instance sent them), each device's new sequence numbers only go on, and the mirror is the
// truth.
// CHAOS_SECONDS (default 20) and CHAOS_SEED (default: random, printed) set the run; a failure's
// seed replays its faults in the same order (scripts/chaos.sh MINUTES SEED), while the changes
// between them, drawn as time passes, may differ.

namespace nkp::tests {
namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

constexpr int ZONES = 4;
constexpr int OBJECTS = 12;
const std::string USER_MSG = "/api/v2/private/user_msg/";

std::string zone_uid(int _index) {
    return "z" + std::to_string(_index);
}
unsigned int zone_id(int _index) {
    return 40 + static_cast<unsigned int>(_index);
}

// Who is where, and each zone's limit: what the REST server tells and the messages say.
struct model {
    std::map<std::string, int> where; // object to zone index
    std::array<unsigned int, ZONES> limits{};

    unsigned int count(int _zone) const {
        return static_cast<unsigned int>(std::count_if(
            where.begin(), where.end(), [&](const auto& _entry) { return _entry.second == _zone; }));
    }
    bool over(int _zone) const { return count(_zone) > limits[static_cast<std::size_t>(_zone)]; }

    std::string zone_json(int _zone) const {
        Json::Value zone;
        zone["uid"] = zone_uid(_zone);
        zone["zone_id"] = zone_id(_zone);
        zone["zone_type_name"] = "room";
        zone["updated_at"] = "2024-03-05T14:07:09.042Z";
        zone["user_params"]["max_occupancy"] = limits[static_cast<std::size_t>(_zone)];
        return libs::core::json::to_string(zone);
    }
    std::string zones_answer() const {
        Json::Value answer;
        auto& zones = answer["zones"] = Json::arrayValue;
        for (int zone = 0; zone < ZONES; ++zone) {
            auto value = libs::core::json::parse(zone_json(zone), CORE_SOURCE_LOCATION);
            auto& inside = value["trackables_in_zone"] = Json::arrayValue;
            for (const auto& [object, at] : where) {
                if (at == zone) {
                    Json::Value entry;
                    entry["uid"] = object;
                    entry["entered"]["time"] = "2024-03-05T14:00:00.000Z";
                    inside.append(entry);
                }
            }
            zones.append(value);
        }
        return libs::core::json::to_string(answer);
    }
    std::string mirror() const {
        std::vector<std::string> uids;
        for (const auto& [object, zone] : where) {
            uids.push_back(object + ":" + zone_uid(zone));
        }
        std::sort(uids.begin(), uids.end());
        std::string joined;
        for (const auto& uid : uids) {
            joined += (joined.empty() ? "" : " ") + uid;
        }
        return joined;
    }
};

std::string now_fields() {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return R"("ts": )" + std::to_string(ms / 1000) + R"(, "ms": )" + std::to_string(ms % 1000);
}

class chaos : public testing::Test, protected service_peers {
protected:
    chaos() {
        const char* seconds = std::getenv("CHAOS_SECONDS");
        m_seconds = std::chrono::seconds(seconds ? std::atoi(seconds) : 20);
        const char* seed = std::getenv("CHAOS_SEED");
        m_seed = seed ? static_cast<unsigned>(std::strtoul(seed, nullptr, 10))
                      : std::random_device()();
        std::cout << "chaos seed " << m_seed << " for " << m_seconds.count() << " s" << std::endl;
        RecordProperty("seed", std::to_string(m_seed));
        m_random.seed(m_seed);
        std::seed_seq faults{m_seed, 1u};
        m_fault_random.seed(faults);
        for (auto& limit : m_truth.limits) {
            limit = pick(0, 3);
        }
        m_devices.set_behaviour(0, 500ms, m_seed);
        publish_truth();
        m_server.set_answer(USER_MSG, {200, "{}"});
        auto config = peers_config();
        config["server"]["timeout"] = 1;
        // Lost messages are repaired by the next reload at the latest.
        config["server"]["reload_interval"] = 3;
        config["redis"]["timeout"] = 0.5;
        config["redis"]["sentinels"] = Json::arrayValue;
        config["redis"]["sentinels"].append("127.0.0.1:" + std::to_string(m_sentinel.port()));
        config["redis"]["master_name"] = test_support::redis_sentinel::MASTER_NAME;
        for (std::size_t i = 0; i < m_configs.size(); ++i) {
            const auto name = "brimwatch-" + std::to_string(i);
            config["system"]["pidfile"] = (m_directory.path() / (name + ".pid")).string();
            // Each its own collector: the lines tell which instance has written what it did.
            config["system"]["debug_port"] = m_collectors[i].endpoint();
            m_configs[i] =
                m_directory.write_file(name + ".json", libs::core::json::to_string(config))
                    .string();
        }
    }
    ~chaos() override {
        for (std::size_t i = 0; i < m_instances.size(); ++i) {
            stop_instance(i);
        }
    }

    // The master and its replica, in sync, with the sentinel watching both.
    static test_support::redis_server& in_sync(test_support::redis_server& _master) {
        _master.query({"CONFIG", "SET", "masterauth", "pw"});
        return _master;
    }
    // Until the master has a replica in sync (and, at the start, the sentinel knows it: it
    // learns of replicas from the master's INFO every 10 s).
    void wait_for_replica(bool _known = false) {
        const auto deadline = clock_type::now() + 20s;
        while (clock_type::now() < deadline) {
            if (master().query({"INFO", "replication"}).find("state=online") !=
                    std::string::npos &&
                (!_known ||
                 m_sentinel
                         .query({"SENTINEL", "REPLICAS",
                                 test_support::redis_sentinel::MASTER_NAME})
                         .find("master-link-status ok") != std::string::npos)) {
                return;
            }
            run_for(100ms);
        }
        std::cout << "no replica in sync within 20 s: " << m_redis.port() << " "
                  << m_redis.query({"ROLE"}) << ", " << m_replica.port() << " "
                  << m_replica.query({"ROLE"}) << std::endl;
    }
    // The server the sentinel names as master now.
    test_support::redis_server& master() {
        const auto address = m_sentinel.query(
            {"SENTINEL", "GET-MASTER-ADDR-BY-NAME", test_support::redis_sentinel::MASTER_NAME});
        return address.ends_with(" " + std::to_string(m_replica.port())) ? m_replica : m_redis;
    }
    const test_support::redis_server& master() const {
        return const_cast<chaos*>(this)->master();
    }

    unsigned pick(unsigned _low, unsigned _high) {
        return std::uniform_int_distribution<unsigned>(_low, _high)(m_random);
    }
    // The faults draw from a generator of their own: how many changes a period holds depends
    // on timing, and must not shift which faults a seed replays.
    unsigned pick_fault(unsigned _low, unsigned _high) {
        return std::uniform_int_distribution<unsigned>(_low, _high)(m_fault_random);
    }
    void publish_truth() { m_server.set_answer("/api/private/zones/", {200, m_truth.zones_answer()}); }

    void start_instance(std::size_t _index) {
        m_unwritten_until[_index] = {};
        m_instances[_index].emplace(BRIMWATCH_BINARY,
                                    std::vector<std::string>{"-c", m_configs[_index]});
        ASSERT_TRUE(m_instances[_index]->wait_until_catching(SIGTERM, 10s));
    }
    void stop_instance(std::size_t _index, int _signal = SIGTERM) {
        auto& instance = m_instances[_index];
        if (instance) {
            instance->send_signal(_signal);
            const auto status = instance->wait(10s);
            if (_signal == SIGTERM) {
                EXPECT_EQ(status, 0) << "instance " << _index;
            }
            instance.reset();
        }
    }
    // The instance that holds the lease, or the first one when none does.
    std::size_t active() const {
        const auto leader = master().query({"GET", "brimwatch:leader"});
        for (std::size_t i = 0; i < m_instances.size(); ++i) {
            if (m_instances[i] &&
                leader.find(":" + std::to_string(m_instances[i]->pid()) + ":") !=
                    std::string::npos) {
                return i;
            }
        }
        return 0;
    }

    void zone_event(const std::string& _object, int _zone, const std::string& _action) {
        m_proxy.publish(R"(#zone_event {)" + now_fields() + R"(, "obj_uid": ")" + _object +
                        R"(", "zone_uid": ")" + zone_uid(_zone) +
                        R"(", "zone_type_name": "room", "action": ")" + _action + R"("})");
    }
    // One change of the truth, told to the REST server and published.
    void change() {
        const auto object = "o" + std::to_string(pick(0, OBJECTS - 1));
        const auto at = m_truth.where.find(object);
        const int zone = static_cast<int>(pick(0, ZONES - 1));
        const auto kind = pick(0, 9);
        if (kind == 0) {
            m_truth.limits[static_cast<std::size_t>(zone)] = pick(0, 3);
            publish_truth();
            m_proxy.publish(R"(#notify {"object": "ZONE", )" + now_fields() +
                            R"(, "action": "updated", "plist": )" + m_truth.zone_json(zone) + "}");
        } else if (at == m_truth.where.end()) {
            m_truth.where[object] = zone;
            publish_truth();
            zone_event(object, zone, "enter");
        } else if (kind < 5 || at->second == zone) {
            const int left = at->second;
            m_truth.where.erase(at);
            publish_truth();
            zone_event(object, left, "leave");
        } else {
            const int left = at->second;
            at->second = zone;
            publish_truth();
            zone_event(object, left, "leave");
            zone_event(object, zone, "enter");
        }
    }

    // Runs the changes, publishing the devices' acknowledgements as they fall due.
    void run_for(std::chrono::milliseconds _duration, bool _changing = true) {
        const auto end = clock_type::now() + _duration;
        while (clock_type::now() < end) {
            if (_changing && pick(0, 9) < 3) {
                change();
            }
            m_devices.poll(clock_type::now());
            tell_roles();
            std::this_thread::sleep_for(50ms);
        }
    }
    // The instances' lines about their roles, for the story of a failure; every line is kept
    // for the file a failure leaves.
    void tell_roles() {
        for (std::size_t i = 0; i < m_collectors.size(); ++i) {
            while (const auto line = m_collectors[i].receive(0ms)) {
                tell_role(i, *line);
            }
        }
    }
    void tell_role(std::size_t _index, const std::string& _line) {
        // Written once the active instance rewrote the mirror; a standby has nothing to
        // write, and is given a second after Redis answers again.
        auto& unwritten = m_unwritten_until[_index];
        if (_line.find("Zone event mirror failed") != std::string::npos) {
            unwritten = clock_type::time_point::max();
        } else if (_line.find("Zone event mirror: Redis answers again") != std::string::npos) {
            unwritten = std::min(unwritten, clock_type::now() + 1s);
        } else if (_line.find("Zone event mirror rewritten") != std::string::npos) {
            unwritten = {};
        }
        const auto told = "[" + std::to_string(m_server.requests().size()) + " requests] " +
                          std::to_string(_index) + " " + _line;
        m_story.push_back(told);
        for (const auto* about : {"lease", "Handing over", "Merging", "Standing by"}) {
            if (_line.find(about) != std::string::npos) {
                std::cout << "  " << told << std::endl;
                break;
            }
        }
    }
    // An instance that lost Redis and has not written since takes with it, when it dies or
    // stops, what it did meanwhile (a limit the README states): the instances are given the
    // time to write it before one goes.
    void until_written() {
        const auto deadline = clock_type::now() + 15s;
        const auto unwritten = [&] {
            return std::any_of(m_unwritten_until.begin(), m_unwritten_until.end(),
                               [](const auto _until) { return clock_type::now() < _until; });
        };
        while (unwritten() && clock_type::now() < deadline) {
            run_for(100ms);
        }
        if (unwritten()) {
            std::cout << "  an instance has not written within 15 s" << std::endl;
        }
    }

    // One fault, kept for a while as the truth changes, then healed.
    void fault() {
        const auto kind = pick_fault(0, 9);
        const auto lasting = std::chrono::milliseconds(pick_fault(1000, 3000));
        if (kind == 5 || kind == 6 || kind == 8) {
            until_written();
        }
        static const char* const NAMES[] = {"the Redis master hung",
                                            "the Redis master killed",
                                            "proxy restarted",
                                            "POSTs refused",
                                            "acknowledgements lost and late",
                                            "an instance stopped",
                                            "the active instance killed",
                                            "a switch of the Redis master",
                                            "the active instance stopped while Redis is busy",
                                            "the standby killed"};
        const auto active = this->active();
        std::ostringstream told;
        told << "fault " << m_faults << ": " << NAMES[kind] << " for " << lasting.count()
             << " ms after " << sent().size() << " device messages (active: " << active << ")";
        std::cout << told.str() << std::endl;
        m_story.push_back(told.str());
        auto& master = this->master();
        switch (kind) {
        case 0:
            // Longer than the sentinel's patience, it may switch to the replica meanwhile.
            master.pause();
            run_for(lasting);
            master.resume();
            break;
        case 1:
            // What the replica had not received yet is lost; the sentinel promotes it.
            master.kill();
            run_for(lasting);
            master.start();
            in_sync(master);
            wait_for_replica();
            break;
        case 2:
            m_proxy.restart();
            run_for(lasting);
            break;
        case 3:
            m_server.set_answer(USER_MSG, {503, "busy"});
            run_for(lasting);
            m_server.set_answer(USER_MSG, {200, "{}"});
            break;
        case 4:
            m_devices.set_behaviour(0.5, 3000ms, m_seed + m_faults);
            run_for(lasting);
            m_devices.set_behaviour(0, 500ms, m_seed + m_faults);
            break;
        case 5: {
            const auto index = pick_fault(0, 1);
            stop_instance(index);
            run_for(lasting);
            start_instance(index);
            break;
        }
        case 6:
        case 9: {
            const auto index = kind == 6 ? active : 1 - active;
            stop_instance(index, SIGKILL);
            run_for(lasting);
            start_instance(index);
            break;
        }
        case 7:
            m_sentinel.query({"SENTINEL", "FAILOVER", test_support::redis_sentinel::MASTER_NAME});
            run_for(lasting);
            wait_for_replica();
            break;
        case 8:
            // Busy, not gone: Redis answers within the connection's timeout, so the stop
            // drains what waits before it gives the lease back. (A Redis that stays away past
            // the stop's deadline, then fails over, loses what the stopped instance showed:
            // one of the limits the README states, like a death.)
            master.query({"CLIENT", "PAUSE", "400", "ALL"});
            m_instances[active]->send_signal(SIGTERM);
            EXPECT_EQ(m_instances[active]->wait(10s), 0);
            m_instances[active].reset();
            run_for(lasting);
            start_instance(active);
            break;
        }
        ++m_faults;
    }

    struct sent_message {
        std::string device;
        bool set;
        unsigned int seq_no;
        unsigned int zone_id;
        // Its place among all, to find the fault it came in ("after N device messages").
        std::size_t index;
    };
    std::vector<sent_message> sent() const {
        std::vector<sent_message> all;
        for (const auto& request : m_server.requests()) {
            if (request.method != "POST" || request.path != USER_MSG) {
                continue;
            }
            const auto body = libs::core::json::parse(request.body, CORE_SOURCE_LOCATION);
            const auto hex = body["data"]["hex"].asString();
            all.push_back({body["uid"].asString(), hex.substr(2, 2) == "01",
                           static_cast<unsigned int>(std::stoul(hex.substr(8, 2), nullptr, 16)),
                           static_cast<unsigned int>(std::stoul(hex.substr(10), nullptr, 16)),
                           all.size()});
        }
        return all;
    }
    // What does not agree with the model; empty when all does.
    std::vector<std::string> disagreements() const {
        std::vector<std::string> found;
        std::map<std::pair<std::string, unsigned int>, bool> last;
        for (const auto& message : sent()) {
            last[{message.device, message.zone_id}] = message.set;
        }
        for (int zone = 0; zone < ZONES; ++zone) {
            for (int i = 0; i < OBJECTS; ++i) {
                const auto object = "o" + std::to_string(i);
                const auto at = m_truth.where.find(object);
                const bool alarm = at != m_truth.where.end() && at->second == zone &&
                                   m_truth.over(zone);
                const auto told = last.find({object, zone_id(zone)});
                const bool shown = told != last.end() && told->second;
                if (alarm != shown) {
                    found.push_back(object + " in " + zone_uid(zone) + ": " +
                                    (alarm ? "alarm not shown" : "alarm shown"));
                }
            }
        }
        const auto mirror = master().query({"SORT", "brimwatch:zone_events:set", "ALPHA"});
        if (mirror != m_truth.mirror()) {
            found.push_back("mirror \"" + mirror + "\", truth \"" + m_truth.mirror() + "\"");
        }
        return found;
    }
    // Among a device's recent messages one number carries one message (set or clear, and its
    // zone), whichever instance sent it: otherwise the device takes the second for a repeat.
    std::vector<std::string> numbers_for_two_messages() const {
        std::vector<std::string> found;
        // Each device's messages since its numbers last went a whole turn round, with how far
        // its numbers had gone on: margins at takeovers take a device round the 256 numbers in
        // a few dozen messages, after which a number may carry another message again.
        struct numbered {
            sent_message message;
            unsigned long travelled;
        };
        std::map<std::string, std::deque<numbered>> recent;
        for (const auto& message : sent()) {
            auto& earlier = recent[message.device];
            unsigned long travelled = 0;
            if (!earlier.empty()) {
                const auto ahead = (message.seq_no - earlier.back().message.seq_no + 256) % 256;
                travelled = earlier.back().travelled + (ahead < 128 ? ahead : 0);
            }
            while (!earlier.empty() && earlier.front().travelled + 256 <= travelled) {
                earlier.pop_front();
            }
            for (const auto& [before, at] : earlier) {
                if (before.seq_no == message.seq_no &&
                    (before.set != message.set || before.zone_id != message.zone_id)) {
                    found.push_back(message.device + ": #" + std::to_string(message.seq_no) +
                                    " for " + (before.set ? "set " : "clear ") +
                                    std::to_string(before.zone_id) + " and then for " +
                                    (message.set ? "set " : "clear ") +
                                    std::to_string(message.zone_id) + " (message " +
                                    std::to_string(message.index) + ")");
                    break;
                }
            }
            earlier.push_back({message, travelled});
        }
        return found;
    }
    // A device's new numbers go on (255 by 0), less than half the circle at a time. A message
    // with the number and the text of one among its last new ones is a repeat; the number
    // alone would not tell: margins at takeovers take a device round the circle in a few
    // dozen messages, and a new message may carry a number a recent one had.
    std::vector<std::string> numbers_going_back() const {
        std::vector<std::string> found;
        struct numbered {
            std::deque<sent_message> recent;
            std::optional<unsigned int> last;
        };
        std::map<std::string, numbered> devices;
        for (const auto& message : sent()) {
            auto& device = devices[message.device];
            if (std::any_of(device.recent.begin(), device.recent.end(), [&](const auto& _new) {
                    return _new.seq_no == message.seq_no && _new.set == message.set &&
                           _new.zone_id == message.zone_id;
                })) {
                continue;
            }
            if (device.last && ((message.seq_no - *device.last + 256) % 256) > 127) {
                found.push_back(message.device + ": " + std::to_string(message.seq_no) +
                                " after " + std::to_string(*device.last) + " (message " +
                                std::to_string(message.index) + ")");
            }
            device.last = message.seq_no;
            device.recent.push_back(message);
            if (device.recent.size() > 16) {
                device.recent.pop_front();
            }
        }
        return found;
    }

    std::chrono::seconds m_seconds;
    unsigned m_seed;
    std::mt19937 m_random;
    std::mt19937 m_fault_random;
    unsigned m_faults = 0;
    std::vector<std::string> m_story;
    model m_truth;
    test_support::redis_server m_replica{
        "pw", {"--replicaof", "127.0.0.1", std::to_string(in_sync(m_redis).port()),
               "--masterauth", "pw"}};
    test_support::redis_sentinel m_sentinel{m_redis.port(), "pw"};
    std::array<test_support::log_collector, 2> m_collectors;
    // Until when the instance may not have written what it did: it lost Redis.
    std::array<clock_type::time_point, 2> m_unwritten_until{};
    std::array<std::string, 2> m_configs;
    std::array<std::optional<test_support::child_process>, 2> m_instances;
};

TEST_F(chaos, the_pair_agrees_with_the_truth_after_any_faults) {
    wait_for_replica(true);
    start_instance(0);
    start_instance(1);
    const auto end = clock_type::now() + m_seconds;
    while (clock_type::now() < end) {
        run_for(std::chrono::milliseconds(pick_fault(200, 1500)));
        fault();
    }
    // Quiet: the faults healed, the truth still. A reload (every 3 s) repairs what was lost.
    for (std::size_t i = 0; i < m_instances.size(); ++i) {
        if (!m_instances[i]) {
            start_instance(i);
        }
    }
    const auto deadline = clock_type::now() + 30s;
    auto left = disagreements();
    std::size_t before = sent().size();
    auto quiet_since = clock_type::now();
    while (clock_type::now() < deadline) {
        run_for(250ms, false);
        if (sent().size() != before) {
            before = sent().size();
            quiet_since = clock_type::now();
        }
        left = disagreements();
        // Nothing repeated for longer than a repeat's period.
        if (left.empty() && clock_type::now() - quiet_since > 3s) {
            break;
        }
    }
    for (const auto& disagreement : left) {
        ADD_FAILURE() << disagreement << " (seed " << m_seed << ")";
    }
    EXPECT_GT(clock_type::now() - quiet_since, 3s)
        << "messages still repeated after the quiet period (seed " << m_seed << ")";
    for (const auto& twice : numbers_for_two_messages()) {
        ADD_FAILURE() << "one number for two messages, " << twice << " (seed " << m_seed << ")";
    }
    for (const auto& going_back : numbers_going_back()) {
        ADD_FAILURE() << "sequence number going back, " << going_back << " (seed " << m_seed
                      << ")";
    }
    EXPECT_GT(sent().size(), 0u);
    if (HasFailure()) {
        // Every line of both instances and every fault, in order, for the story of a failure.
        const auto file = std::filesystem::absolute("chaos-" + std::to_string(m_seed) + ".log");
        std::ofstream story(file);
        for (const auto& line : m_story) {
            story << line << '\n';
        }
        std::cout << "the instances' lines and the faults: " << file.string() << std::endl;
    }
    std::cout << "chaos seed " << m_seed << ": " << m_faults << " faults, " << sent().size()
              << " device messages sent" << std::endl;
}

} // namespace
} // namespace nkp::tests
