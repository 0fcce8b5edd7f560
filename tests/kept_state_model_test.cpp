// An exhaustive check, in the small, of what a successor is told. Two instances of the real
// dispatcher (with its sequence numbers, delivery records and their kept text) share a Redis
// held in memory; the lease, the fenced writes, the reads at a takeover, the rewrite after a
// connection, the drain at a stop and a standby's readings of the kept records follow the
// service's protocol. Every interleaving of the site's events, the devices' answers and the
// faults is explored breadth first up to a depth, each distinct state once, and after every
// step:
//  - no device gets one number for two different messages;
//  - at a quiet point (everyone connected again, a holder reading what was kept, the devices
//    answering until nothing is due), every device shows exactly the alarms of the zones over
//    their limit that its object is in, unless an instance died holding what nobody else knew
//    (the one loss the service cannot help: also a record that a failover lost after its
//    writer died, and that the instance taking over never read as a standby).
// A violation prints its steps. BRIMWATCH_MODEL_DEPTH sets the depth (scripts/model-check.sh
// runs a deeper one).

#include "dispatcher.hpp"
#include "external_storage.hpp"
#include "fake_messenger.hpp"
#include "site_zones.hpp"

#include "test_support/fake_events_loop.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <vector>

namespace nkp::tests {
namespace {

using libs::core::timestamp;

// What a run leaves out, to show that the check finds what each of the service's safeguards
// is for.
struct safeguards {
    // A holder whose reads of what was kept were cut reads again on its next connection.
    bool read_again = true;
    // A stop writes what is waiting before it gives the lease back.
    bool drain = true;
    // A deposed holder hands over what it did.
    bool hand_over = true;
    // A standby's reading of the kept records is added, at a lease taken from a holder that did
    // not give it back, to what Redis lost of them.
    bool remember = true;
    // A lease that Redis freed by losing writes is left to a holder that still runs.
    bool patience = true;
    // A successor owes a margin beyond a number for each holding since the one that wrote it.
    bool margin_per_holding = true;
};

// The site: two objects with their devices; "za" whose limit moves between 1 and 0, "zb"
// with a limit of 0.
constexpr std::array<const char*, 2> OBJECTS{"o1", "o2"};
struct zone_place {
    const char* uid;
    unsigned int id;
};
constexpr std::array<zone_place, 2> ZONES{{{"za", 1}, {"zb", 2}}};
constexpr std::array<const char*, 2> NAMES{"A", "B"};
const std::set<std::string, std::less<>> TYPES{"room"};

std::string zone_name(unsigned int _id) {
    for (const auto& zone : ZONES) {
        if (zone.id == _id) {
            return zone.uid;
        }
    }
    return "?";
}

// Devices show a set or a clear unless its number is the one they got last (a repeat).
struct device {
    std::set<std::string> shown;
    std::optional<unsigned int> last;
    std::optional<unsigned int> before_last;
    // Each number it got, with the message that carried it.
    std::map<unsigned int, std::string> given;
    // What it got, in order; for a trace.
    std::string log;
};

// What a deposed instance hands over: its records' kept text and its numbers.
struct handover {
    std::map<std::string, std::string> records;
    std::map<std::string, unsigned int> numbers;
};

struct redis_state {
    // The instance whose lease it is, and which run of it.
    int holder = -1;
    int holder_run = 0;
    std::uint64_t epoch = 0;
    // How the last holding ended: "" before any, "E I" while held, "E released".
    std::string holding;
    std::map<std::string, std::string> records;
    std::map<std::string, unsigned int> numbers;
    // The epoch that wrote each number.
    std::map<std::string, std::uint64_t> number_epochs;
    // The margin owed to devices with no number kept, and the epoch of the latest holding
    // that owed them none.
    unsigned int margin = 0;
    std::uint64_t numbers_epoch = 0;
    std::map<std::string, handover> handovers;
};

// A command on an instance's connection whose reply has not come.
struct kept_write {
    enum class kind {
        set_record,
        erase_record,
        clear_records,
        set_number,
        set_number_epoch,
        clear_margin,
        erase_handover
    };
    kind what;
    std::uint64_t epoch;
    std::string field;
    std::string value;
};

struct instance {
    // Which run of the instance: a restarted one has another id.
    int run = 0;
    bool up = false;
    bool connected = false;
    bool active = false;
    bool read_pending = false;
    bool restore_pending = false;
    std::uint64_t epoch = 0;
    // The latest epoch it saw in Redis: none there after it saw one means Redis lost it.
    std::uint64_t seen_epoch = 0;
    // Taken from a holder that did not give it back: its read raises the margin owed.
    bool owes_margin = false;
    std::vector<kept_write> outbox;
    std::set<std::string> kept;
    sequence_numbers::last_numbers last_numbers;
    // It gave a number or changed a record that it could not write, or Redis lost what it
    // wrote.
    bool unwritten = false;
    // Redis restarted empty since it last wrote all it knows: its numbers are nowhere else.
    bool emptied = false;
    // The kept records its standby readings saw, by uid.
    std::map<std::string, std::string> remembered;
    // Its handovers not yet in Redis, by key, and whether each holds what nobody else knows.
    std::map<std::string, std::pair<handover, bool>> handing_over;
    int handovers_made = 0;
    std::unique_ptr<context::writable_context> context;
    fake_zones* zones = nullptr;
    std::unique_ptr<fake_messenger> messenger;
    std::unique_ptr<nkp::dispatcher> dispatcher;

    bool keeping() const { return active && connected && !read_pending && dispatcher; }
    // Nothing it knows is missing from Redis.
    bool written() const { return connected && !read_pending && outbox.empty(); }
};

enum class step_kind {
    toggle, // an object enters or leaves a zone
    limit,  // za's limit changes
    ack,
    late_ack,
    tick,
    reboot,
    heartbeat,
    start,
    kill,
    stop,
    cut,
    reconnect,
    answer, // Redis answers what an instance sent
    bid,
    remember, // a standby reads the kept records
    lapse,
    redis_empty,
    failover
};
struct step {
    step_kind kind;
    int a = 0;
    int b = 0;
};

std::vector<step> all_steps() {
    std::vector<step> steps{
        {step_kind::toggle, 0, 0}, {step_kind::toggle, 0, 1}, {step_kind::toggle, 1, 0},
        {step_kind::limit},        {step_kind::ack, 0},       {step_kind::ack, 1},
        {step_kind::late_ack, 0},  {step_kind::tick},         {step_kind::reboot, 0},
        {step_kind::heartbeat, 0}, {step_kind::lapse},        {step_kind::redis_empty},
        {step_kind::failover}};
    for (int i = 0; i < 2; ++i) {
        for (const auto kind : {step_kind::start, step_kind::kill, step_kind::stop, step_kind::cut,
                                step_kind::reconnect, step_kind::answer, step_kind::bid,
                                step_kind::remember}) {
            steps.push_back({kind, i});
        }
    }
    return steps;
}

class model {
public:
    explicit model(safeguards _safeguards)
        : m_safeguards(_safeguards) {
        // A holds the lease and has read what was kept; B stands by; o1 is in zb, alarmed.
        for (int i = 0; i < 2; ++i) {
            start(i);
        }
        bid(0);
        // B's bid is refused: it stands by, and knows the epoch.
        bid(1);
        answer(0);
        toggle(0, 1);
        m_loop.run_posted();
        answer(0);
        look_at_lease();
    }
    ~model() {
        for (auto& one : m_instances) {
            one.dispatcher.reset();
        }
    }
    model(const model&) = delete;
    model& operator=(const model&) = delete;

    const std::string& violation() const { return m_violation; }

    bool can(const step& _step) const {
        const auto& one = m_instances[static_cast<std::size_t>(_step.a)];
        const auto any_dispatcher = this->any_dispatcher();
        switch (_step.kind) {
        case step_kind::toggle:
        case step_kind::limit:
            return true;
        case step_kind::ack:
            return any_dispatcher && m_devices[_step.a].last.has_value();
        case step_kind::late_ack:
            return any_dispatcher && m_devices[_step.a].before_last.has_value();
        case step_kind::tick:
            return m_loop.armed_timers() > 0;
        case step_kind::reboot:
        case step_kind::heartbeat:
            return any_dispatcher;
        case step_kind::start:
            return !one.up;
        case step_kind::kill:
        case step_kind::stop:
            return one.up;
        case step_kind::cut:
            return one.connected;
        case step_kind::reconnect:
            return one.up && !one.connected;
        case step_kind::answer:
            return one.connected && (!one.outbox.empty() || one.read_pending);
        case step_kind::bid:
            // Refused while another holds the lease, a bid still tells the epoch. A lease that
            // Redis freed by losing writes is left a lease's length to a holder that still
            // runs, which takes it again first (it connects again sooner).
            return one.up && one.connected && !one.active &&
                   (m_redis.holder < 0 || one.seen_epoch < m_redis.epoch) &&
                   !(m_safeguards.patience && m_redis.holder < 0 &&
                     m_redis.epoch < one.seen_epoch &&
                     m_instances[static_cast<std::size_t>(1 - _step.a)].dispatcher);
        case step_kind::remember:
            return one.up && one.connected && !one.active && !m_redis.records.empty();
        case step_kind::lapse:
            return m_redis.holder >= 0 && !holder_renews();
        case step_kind::redis_empty:
        case step_kind::failover:
            return true;
        }
        return false;
    }

    // Takes the step; returns what happened, for a trace.
    std::string take(const step& _step) {
        const auto name = std::string(NAMES[static_cast<std::size_t>(_step.a)]);
        std::string told;
        switch (_step.kind) {
        case step_kind::toggle:
            told = toggle(_step.a, _step.b);
            break;
        case step_kind::limit:
            m_limit_a = 1 - m_limit_a;
            for (auto& one : m_instances) {
                if (one.up) {
                    one.zones->m_objects.update_or_add(zone(0), timestamp());
                }
            }
            told = "za's limit becomes " + std::to_string(m_limit_a);
            break;
        case step_kind::ack:
        case step_kind::late_ack: {
            const auto& device = m_devices[_step.a];
            const auto number = *(_step.kind == step_kind::ack ? device.last : device.before_last);
            to_dispatchers([&](fake_messenger& _messenger) {
                _messenger.ack(OBJECTS[_step.a], number, timestamp());
            });
            told = std::string(OBJECTS[_step.a]) + "'s device acknowledges #" +
                   std::to_string(number) + (_step.kind == step_kind::ack ? "" : " (late)");
            break;
        }
        case step_kind::tick:
            m_loop.advance(dispatcher::REPEAT_PERIOD);
            told = "a repeat period passes";
            break;
        case step_kind::reboot: {
            auto& device = m_devices[_step.a];
            device.shown.clear();
            device.last.reset();
            device.before_last.reset();
            to_dispatchers(
                [&](fake_messenger& _messenger) { _messenger.reboot(OBJECTS[_step.a]); });
            told = std::string(OBJECTS[_step.a]) + "'s device reboots";
            break;
        }
        case step_kind::heartbeat:
            to_dispatchers(
                [&](fake_messenger& _messenger) { _messenger.heartbeat(OBJECTS[_step.a]); });
            told = std::string(OBJECTS[_step.a]) + "'s device sends a heartbeat";
            break;
        case step_kind::start:
            start(_step.a);
            told = name + " starts";
            break;
        case step_kind::kill:
            die(_step.a);
            told = name + " is killed";
            break;
        case step_kind::stop:
            stop(_step.a);
            told = name + " is stopped (SIGTERM)";
            break;
        case step_kind::cut:
            cut(_step.a);
            told = name + "'s connection to Redis is cut";
            break;
        case step_kind::reconnect:
            told = name + " connects again: " + reconnect(_step.a);
            break;
        case step_kind::answer:
            told = name + "'s commands reach Redis: " + answer(_step.a);
            break;
        case step_kind::bid:
            told = name + " bids: " + bid(_step.a);
            break;
        case step_kind::remember:
            for (const auto& [uid, text] : m_redis.records) {
                m_instances[_step.a].remembered[uid] = text;
            }
            told = name + " reads the kept records as a standby";
            break;
        case step_kind::lapse:
            told = "the lease of " + id_of(m_redis.holder) + " lapses";
            lapse();
            break;
        case step_kind::redis_empty:
            if (!any_dispatcher() || !m_redis.handovers.empty()) {
                // What was kept is gone with Redis and known nowhere else: alarms shown may stay.
                m_lost_with_host = true;
            }
            if (!any_dispatcher() && (!m_redis.numbers.empty() || m_redis.margin > 0)) {
                // The numbers kept (or the margin owed for a holder that died with its numbers
                // unwritten) go with Redis, and no running instance knows them: devices may get
                // a number again, as the README states.
                m_numbers_lost = true;
            }
            m_redis = redis_state();
            m_before_last_write = m_redis;
            redis_lost_writes(true);
            told = "Redis restarts empty";
            break;
        case step_kind::failover:
            if (m_last_writer >= 0 && (!m_instances[m_last_writer].dispatcher ||
                                       m_instances[m_last_writer].run != m_last_writer_run)) {
                // Its writer no longer knows what they said: the records among them are known
                // only to a standby that read them, a handover to nobody.
                for (const auto& [uid, text] : m_redis.records) {
                    const auto before = m_before_last_write.records.find(uid);
                    if (before == m_before_last_write.records.end() || before->second != text) {
                        m_lost_records[uid] = text;
                    }
                }
                for (const auto& [key, given] : m_redis.handovers) {
                    if (!m_before_last_write.handovers.contains(key)) {
                        m_lost_with_host = true;
                    }
                }
            }
            m_redis = m_before_last_write;
            m_last_writer = -1;
            redis_lost_writes();
            told = "Redis fails over, losing its last writes";
            break;
        }
        m_loop.run_posted();
        look_at_lease();
        return told;
    }

    // Everything that decides what can happen next.
    std::string state() const {
        std::ostringstream out;
        out << m_limit_a << m_lost_with_host << m_numbers_lost << m_last_writer
            << m_last_writer_run;
        for (const auto& row : m_inside) {
            for (const bool in : row) {
                out << in;
            }
        }
        for (const auto& device : m_devices) {
            out << "|d";
            for (const auto& zone : device.shown) {
                out << zone << ',';
            }
            out << ':' << device.last.value_or(999) << ':' << device.before_last.value_or(999);
            for (const auto& [number, text] : device.given) {
                out << number << text << ';';
            }
        }
        print(out, m_redis);
        print(out, m_before_last_write);
        out << "|l";
        for (const auto& [uid, text] : m_lost_records) {
            out << uid << text << ',';
        }
        for (const auto& one : m_instances) {
            out << "|i" << one.run << ',' << one.seen_epoch << one.unwritten
                << one.emptied
                << one.up << one.connected << one.active << one.read_pending << one.restore_pending
                << one.epoch << ',' << one.owes_margin << ',' << one.handovers_made << ',';
            for (const auto& [key, pending] : one.handing_over) {
                out << pending.second;
                print(out, {{key, pending.first}});
            }
            for (const auto& write : one.outbox) {
                out << int(write.what) << write.epoch << write.field << write.value << ';';
            }
            for (const auto& uid : one.kept) {
                out << uid << ',';
            }
            out << 'm';
            for (const auto& [uid, text] : one.remembered) {
                out << uid << text << ',';
            }
            for (const auto& [device, number] : ordered(one.last_numbers)) {
                out << device << +number << ',';
            }
            if (one.dispatcher) {
                for (const auto& [zone, records] : one.dispatcher->get_records()) {
                    for (const auto& [uid, record] : records) {
                        out << uid << int(record.get_status()) << record.get_seq_no() << '.'
                            << record.get_attempt_counter() << record.get_in_flight()
                            << record.get_deleted() << record.has_timer() << ',';
                    }
                }
                for (const auto& [device, number] :
                     ordered(one.dispatcher->get_sequence_numbers())) {
                    out << device << +number << ',';
                }
            }
        }
        return out.str();
    }

    // Brings the system to a quiet point and checks who is alarmed there.
    void settle_and_check() {
        for (int i = 0; i < 2; ++i) {
            if (m_instances[i].up && !m_instances[i].connected) {
                reconnect(i);
            }
        }
        answer_all();
        if (m_redis.holder >= 0 && !holder_renews()) {
            lapse();
        }
        if (m_redis.holder < 0) {
            int taker = m_instances[0].up ? 0 : m_instances[1].up ? 1 : -1;
            if (taker < 0) {
                start(0);
                taker = 0;
            }
            if (!m_instances[taker].active) {
                bid(taker);
            }
        }
        answer_all();
        answer_all();
        auto& holder = m_instances[m_redis.holder];
        m_auto_ack = true;
        for (int round = 0; round < 20 && m_loop.armed_timers() > 0; ++round) {
            m_loop.run_posted();
            m_loop.advance(dispatcher::REPEAT_PERIOD);
            answer_all();
        }
        m_loop.run_posted();
        if (!holder.dispatcher) {
            m_violation = "no holder acts at the quiet point";
            return;
        }
        if (m_lost_with_host) {
            return;
        }
        for (std::size_t o = 0; o < OBJECTS.size(); ++o) {
            std::set<std::string> expected;
            for (std::size_t z = 0; z < ZONES.size(); ++z) {
                if (m_inside[o][z] && over_limit(z)) {
                    expected.insert(ZONES[z].uid);
                }
            }
            if (m_devices[o].shown != expected) {
                std::ostringstream out;
                out << "at the quiet point " << OBJECTS[o] << "'s device shows {";
                for (const auto& zone : m_devices[o].shown) {
                    out << ' ' << zone;
                }
                out << " } where {";
                for (const auto& zone : expected) {
                    out << ' ' << zone;
                }
                out << " } must alarm; it got" << m_devices[o].log;
                m_violation = out.str();
                return;
            }
        }
    }

private:
    template <class Map>
    static std::map<typename Map::key_type, typename Map::mapped_type> ordered(const Map& _map) {
        return {_map.begin(), _map.end()};
    }
    static void print(std::ostream& _out, const redis_state& _redis) {
        _out << "|r" << _redis.holder << _redis.holder_run << ',' << _redis.epoch << _redis.holding
             << ',' << _redis.margin << ',' << _redis.numbers_epoch << ':';
        for (const auto& [uid, text] : _redis.records) {
            _out << uid << text << ';';
        }
        for (const auto& [device, number] : _redis.numbers) {
            _out << device << number << ';';
        }
        for (const auto& [device, epoch] : _redis.number_epochs) {
            _out << device << '@' << epoch << ';';
        }
        print(_out, _redis.handovers);
    }
    static void print(std::ostream& _out, const std::map<std::string, handover>& _handovers) {
        for (const auto& [key, given] : _handovers) {
            _out << "|h" << key << ':';
            for (const auto& [uid, text] : given.records) {
                _out << uid << text << ';';
            }
            for (const auto& [device, number] : given.numbers) {
                _out << device << number << ';';
            }
        }
    }

    // A connected instance asks about the lease four times a second.
    void look_at_lease() {
        for (auto& one : m_instances) {
            if (one.connected) {
                one.seen_epoch = std::max(one.seen_epoch, m_redis.epoch);
            }
        }
    }
    // What a device sends reaches every instance; a dispatcher listens.
    void to_dispatchers(const std::function<void(fake_messenger&)>& _tell) {
        for (auto& one : m_instances) {
            if (one.dispatcher) {
                _tell(*one.messenger);
            }
        }
    }
    bool any_dispatcher() const { return m_instances[0].dispatcher || m_instances[1].dispatcher; }
    // Whether the lease's holder is there to renew it.
    bool holder_renews() const {
        const auto& holder = m_instances[m_redis.holder];
        return holder.connected && holder.run == m_redis.holder_run;
    }
    std::string id_of(int _index) const {
        return NAMES[_index] + std::to_string(m_instances[_index].run);
    }

    bool over_limit(std::size_t _zone) const {
        unsigned int count = 0;
        for (const auto& row : m_inside) {
            count += row[_zone] ? 1 : 0;
        }
        return count > (_zone == 0 ? static_cast<unsigned int>(m_limit_a) : 0u);
    }

    std::unique_ptr<libs::context_utils::objects::zone> zone(std::size_t _zone) const {
        const auto limit = _zone == 0 ? m_limit_a : 0;
        // Parsed once: the zones are made again at every step of every replay.
        static const auto parsed = [] {
            std::map<std::pair<std::size_t, int>, Json::Value> all;
            for (std::size_t zone = 0; zone < ZONES.size(); ++zone) {
                for (const int max : {0, 1}) {
                    all[{zone, max}] =
                        zone_value(ZONES[zone].uid, R"({"max_occupancy": )" +
                                                        std::to_string(max) + "}",
                                   "room", ZONES[zone].id);
                }
            }
            return all;
        }();
        return std::make_unique<libs::context_utils::objects::zone_impl>(
            libs::context_utils::json_object(parsed.at({_zone, limit})));
    }

    context::zone_event event_of(std::size_t _object, std::size_t _zone) const {
        return context::zone_event(timestamp(), OBJECTS[_object], ZONES[_zone].uid, "room",
                                   ZONES[_zone].id);
    }

    std::string toggle(int _object, int _zone) {
        auto& in = m_inside[_object][_zone];
        in = !in;
        for (auto& one : m_instances) {
            if (!one.up) {
                continue;
            }
            auto& events = one.context->take_zone_events();
            if (in) {
                events.add(event_of(_object, _zone), timestamp());
            } else {
                events.remove(context::zone_event::make_uid(OBJECTS[_object], ZONES[_zone].uid),
                              timestamp());
            }
        }
        return std::string(OBJECTS[_object]) + (in ? " enters " : " leaves ") + ZONES[_zone].uid;
    }

    void receive(const std::string& _device, const std::string& _text, unsigned int _number) {
        const auto index = _device == OBJECTS[0] ? 0 : 1;
        auto& device = m_devices[index];
        device.log += " #" + std::to_string(_number) + " " + _text + ",";
        const auto [given, added] = device.given.try_emplace(_number, _text);
        if (!added && given->second != _text && !m_numbers_lost && m_violation.empty()) {
            m_violation = _device + "'s device got #" + std::to_string(_number) + " for \"" +
                          given->second + "\" and then for \"" + _text + "\"";
        }
        if (device.last != _number) {
            const auto space = _text.find(' ');
            const auto zone = _text.substr(space + 1);
            if (_text.substr(0, space) == "set") {
                device.shown.insert(zone);
            } else {
                device.shown.erase(zone);
            }
            device.before_last = device.last;
            device.last = _number;
        }
        if (m_auto_ack) {
            m_loop.post(
                [this, _device, _number] {
                    to_dispatchers([&](fake_messenger& _messenger) {
                        _messenger.ack(_device, _number, timestamp());
                    });
                },
                {});
        }
    }

    void start(int _index) {
        auto& one = m_instances[_index];
        const auto run = one.run + 1;
        // The latest epoch it saw outlives it, kept beside its pid file.
        const auto seen = one.seen_epoch;
        one = instance();
        one.run = run;
        one.up = true;
        one.connected = true;
        one.seen_epoch = std::max(seen, m_redis.epoch);
        one.context = std::make_unique<context::writable_context>();
        one.zones = &give_zones(*one.context);
        for (std::size_t z = 0; z < ZONES.size(); ++z) {
            one.zones->m_objects.add(zone(z), timestamp());
        }
        for (std::size_t o = 0; o < OBJECTS.size(); ++o) {
            for (std::size_t z = 0; z < ZONES.size(); ++z) {
                if (m_inside[o][z]) {
                    one.context->take_zone_events().add(event_of(o, z), timestamp());
                }
            }
        }
    }

    void lapse() {
        m_redis.holder = -1;
    }

    void die(int _index) {
        auto& one = m_instances[_index];
        if (one.dispatcher && one.emptied) {
            // Two losses again: Redis lost everything kept, then the one instance that knew
            // the numbers died before it wrote them again. Its successor can go on only from
            // the margin.
            m_numbers_lost = true;
        }
        if (one.dispatcher && !one.written()) {
            m_lost_with_host = true;
        }
        for (const auto& [key, pending] : one.handing_over) {
            m_lost_with_host = m_lost_with_host || pending.second;
        }
        one.dispatcher.reset();
        const auto run = one.run;
        // The latest epoch it saw outlives it, kept beside its pid file.
        const auto seen = one.seen_epoch;
        one = instance();
        one.run = run;
        one.seen_epoch = seen;
    }

    void stop(int _index) {
        auto& one = m_instances[_index];
        if (!one.connected) {
            die(_index); // nothing can be written: its lease lapses
            return;
        }
        // What it keeps is written even when what was kept is still being read (a lapse, or
        // Redis restarted empty): that read is not acted on. Then nothing more reaches a device.
        if (one.active && one.dispatcher && one.read_pending) {
            one.read_pending = false;
            rewrite(_index);
        }
        // Taken and not yet read: nothing of it is written, so it is not given back as if all
        // were kept. It lapses, and the successor keeps the margin.
        const bool release = one.active && !one.read_pending;
        one.read_pending = false;
        one.dispatcher.reset();
        one.messenger.reset();
        if (m_safeguards.drain) {
            answer(_index);
        } else {
            one.outbox.clear();
        }
        if (release && m_redis.holder == _index && m_redis.holder_run == one.run) {
            m_redis.holder = -1;
            m_redis.holding = std::to_string(m_redis.epoch) + " released";
        }
        die(_index);
    }

    void cut(int _index) {
        auto& one = m_instances[_index];
        one.connected = false;
        if (!one.outbox.empty()) {
            one.unwritten = true;
        }
        one.outbox.clear();
    }

    // Every connection is cut, and what the holders wrote may be gone until they write it
    // again.
    void redis_lost_writes(bool _all = false) {
        for (int i = 0; i < 2; ++i) {
            cut(i);
            if (m_instances[i].dispatcher) {
                m_instances[i].unwritten = true;
                m_instances[i].emptied = m_instances[i].emptied || _all;
            }
        }
    }

    std::string reconnect(int _index) {
        auto& one = m_instances[_index];
        one.connected = true;
        one.seen_epoch = std::max(one.seen_epoch, m_redis.epoch);
        if (!one.active) {
            return "stands by";
        }
        if (m_redis.holder == _index && m_redis.holder_run == one.run &&
            m_redis.epoch < one.epoch) {
            return "its lease's epoch went back: " + bid(_index);
        }
        if (m_redis.holder == _index && m_redis.holder_run == one.run &&
            m_redis.epoch == one.epoch) {
            if (one.read_pending && !m_safeguards.read_again) {
                // As if read: nothing kept.
                one.read_pending = false;
                act(_index, {});
                return "holds the lease still (what was kept is not read again)";
            }
            rewrite(_index);
            return "holds the lease still";
        }
        if (m_redis.holder < 0) {
            return "its lease lapsed: " + bid(_index);
        }
        stand_by(_index);
        return "deposed, stands by";
    }

    void stand_by(int _index) {
        auto& one = m_instances[_index];
        if (one.dispatcher) {
            one.last_numbers = one.dispatcher->get_numbers().own();
        }
        if (one.dispatcher && m_safeguards.hand_over) {
            // What it did while it could not write goes to whoever acts, unfenced.
            handover given;
            one.dispatcher->for_each_kept([&](const writable_zone_event& _record) {
                given.records[_record.get_uid()] = external_storage::text_of(_record);
            });
            for (const auto& [device, number] : one.last_numbers) {
                given.numbers[device] = number;
            }
            one.handing_over["h" + id_of(_index) + "." + std::to_string(++one.handovers_made)] = {
                std::move(given), one.unwritten};
        }
        one.dispatcher.reset();
        one.messenger.reset();
        one.active = false;
        one.read_pending = false;
        one.restore_pending = false;
        one.owes_margin = false;
        one.unwritten = false;
        one.kept.clear();
    }

    std::string bid(int _index) {
        auto& one = m_instances[_index];
        if (m_redis.holder >= 0) {
            one.seen_epoch = std::max(one.seen_epoch, m_redis.epoch);
            return "refused: sees epoch " + std::to_string(m_redis.epoch);
        }
        remember_before_write(_index);
        const auto before = m_redis.epoch;
        const bool clean = before >= one.seen_epoch &&
                           ((before == 0 && m_redis.holding.empty()) ||
                            m_redis.holding == std::to_string(before) + " released" ||
                            m_redis.holding == std::to_string(before) + " " + id_of(_index));
        const bool numbers_given = std::any_of(m_devices.begin(), m_devices.end(),
                                               [](const device& _d) { return !_d.given.empty(); });
        if (before == 0 && one.seen_epoch == 0 && numbers_given) {
            // Redis lost everything it kept, and this instance started after: whatever numbers
            // were given, it cannot go on from them.
            m_numbers_lost = true;
        }
        m_redis.holder = _index;
        m_redis.holder_run = one.run;
        m_redis.epoch = std::max(before, one.seen_epoch) + 1;
        m_redis.holding = std::to_string(m_redis.epoch) + " " + id_of(_index);
        one.active = true;
        one.epoch = m_redis.epoch;
        one.seen_epoch = m_redis.epoch;
        // Taken again before it read: what it owed is owed still.
        one.owes_margin = (one.read_pending && one.owes_margin) || !clean;
        one.read_pending = true;
        one.restore_pending = true;
        return "takes the lease (epoch " + std::to_string(one.epoch) +
               (clean ? ", all kept)" : ", with the margin)");
    }

    // What a failover loses: the last write.
    void remember_before_write(int _index) {
        m_before_last_write = m_redis;
        m_last_writer = _index;
        m_last_writer_run = m_instances[_index].run;
    }

    void answer_all() {
        for (int i = 0; i < 2; ++i) {
            if (m_instances[i].connected) {
                answer(i);
            }
        }
    }

    std::string answer(int _index) {
        auto& one = m_instances[_index];
        remember_before_write(_index);
        std::size_t landed = 0;
        for (auto& [key, pending] : std::exchange(one.handing_over, {})) {
            ++landed;
            m_redis.handovers[key] = std::move(pending.first);
        }
        for (const auto& write : std::exchange(one.outbox, {})) {
            if (write.epoch != m_redis.epoch) {
                continue; // fenced
            }
            ++landed;
            switch (write.what) {
            case kept_write::kind::set_record:
                m_redis.records[write.field] = write.value;
                break;
            case kept_write::kind::erase_record:
                m_redis.records.erase(write.field);
                break;
            case kept_write::kind::clear_records:
                m_redis.records.clear();
                break;
            case kept_write::kind::set_number:
                m_redis.numbers[write.field] = static_cast<unsigned int>(std::stoul(write.value));
                break;
            case kept_write::kind::set_number_epoch:
                m_redis.number_epochs[write.field] = std::stoull(write.value);
                break;
            case kept_write::kind::clear_margin:
                m_redis.margin = 0;
                m_redis.numbers_epoch = write.epoch;
                break;
            case kept_write::kind::erase_handover:
                m_redis.handovers.erase(write.field);
                break;
            }
        }
        std::string told = std::to_string(landed) + " writes land";
        if (one.read_pending) {
            one.read_pending = false;
            external_storage::persisted_state kept;
            for (const auto& [uid, text] : m_redis.records) {
                if (auto record = external_storage::delivery_from(text)) {
                    kept.deliveries.push_back(std::move(*record));
                }
            }
            kept.sequence_numbers = {m_redis.numbers.begin(), m_redis.numbers.end()};
            const bool unclean = one.owes_margin;
            const auto base = std::max<std::uint64_t>(m_redis.numbers_epoch, 1);
            for (const auto& [uid, text] : std::exchange(m_lost_records, {})) {
                if (!unclean || !one.remembered.contains(uid)) {
                    // Nobody acting knows it.
                    m_lost_with_host = true;
                }
            }
            if (unclean && m_safeguards.remember) {
                for (const auto& [uid, text] : one.remembered) {
                    if (m_redis.records.contains(uid)) {
                        continue;
                    }
                    if (auto record = external_storage::delivery_from(text)) {
                        kept.deliveries.push_back(std::move(*record));
                    }
                }
            }
            one.remembered.clear();
            if (std::exchange(one.owes_margin, false)) {
                m_redis.margin = std::min<unsigned int>(
                    m_redis.margin + sequence_numbers::TAKEOVER_MARGIN,
                    sequence_numbers::LARGEST_MARGIN);
                kept.margin = static_cast<unsigned char>(m_redis.margin);
            }
            // A margin for each holding since the one that wrote a number, as far as the
            // epoch counts them; without, the margin of the unknown devices for every one.
            for (const auto& [device, number] : m_redis.numbers) {
                const auto written = m_redis.number_epochs.contains(device)
                                         ? m_redis.number_epochs.at(device)
                                         : base;
                kept.margins[device] = {
                    m_safeguards.margin_per_holding
                        ? sequence_numbers::margin_for(written, one.epoch, !unclean)
                        : kept.margin,
                    written};
            }
            if (m_safeguards.margin_per_holding) {
                kept.margin = std::max(kept.margin,
                                       sequence_numbers::margin_for(base, one.epoch, !unclean));
            }
            act(_index, kept);
            told += ", what was kept is read";
        }
        if (one.keeping() && !m_redis.handovers.empty()) {
            merge_handovers(_index);
            told += ", the handovers are merged";
        }
        if (one.written()) {
            one.emptied = false;
        }
        return told;
    }

    // The active instance merges what deposed ones handed over: numbers as the later, alarms
    // shown that no longer hold cleared; its numbers written, then each handover deleted.
    void merge_handovers(int _index) {
        auto& one = m_instances[_index];
        for (const auto& [key, given] : m_redis.handovers) {
            external_storage::persisted_state merged;
            for (const auto& [uid, text] : given.records) {
                if (auto record = external_storage::delivery_from(text)) {
                    merged.deliveries.push_back(std::move(*record));
                }
            }
            for (const auto& [device, number] : given.numbers) {
                merged.sequence_numbers[device] = static_cast<unsigned char>(number);
            }
            one.dispatcher->go_on_from(merged.sequence_numbers);
            one.dispatcher->restore(merged.deliveries, timestamp());
            const auto& numbers = one.dispatcher->get_sequence_numbers();
            for (const auto& [device, number] : given.numbers) {
                one.outbox.push_back({kept_write::kind::set_number, one.epoch, device,
                                      std::to_string(numbers.at(device))});
                one.outbox.push_back({kept_write::kind::set_number_epoch, one.epoch, device,
                                      std::to_string(one.epoch)});
            }
            one.outbox.push_back({kept_write::kind::erase_handover, one.epoch, key, ""});
        }
    }

    // Once what was kept is read: the dispatcher made or told, and what it keeps written.
    void act(int _index, const external_storage::persisted_state& _kept) {
        auto& one = m_instances[_index];
        if (one.dispatcher) {
            if (std::exchange(one.restore_pending, false)) {
                one.dispatcher->go_on_from(_kept.sequence_numbers, _kept.margins, _kept.margin);
                one.dispatcher->restore(_kept.deliveries, timestamp());
            }
            rewrite(_index);
            return;
        }
        one.restore_pending = false;
        one.messenger = std::make_unique<fake_messenger>(
            m_loop, [this](const std::string& _kind, const std::string& _device,
                           unsigned int _zone_id, unsigned int _number) {
                receive(_device, _kind + " " + zone_name(_zone_id), _number);
            });
        one.dispatcher =
            std::make_unique<dispatcher>(m_loop, *one.context, logger(), *one.messenger, TYPES);
        one.dispatcher->set_on_number_taken(
            [this, _index](const std::string& _device, unsigned char _number,
                           bool _margin_taken) {
                auto& self = m_instances[_index];
                if (self.keeping()) {
                    self.outbox.push_back({kept_write::kind::set_number, self.epoch, _device,
                                           std::to_string(_number)});
                    if (_margin_taken) {
                        self.outbox.push_back({kept_write::kind::set_number_epoch, self.epoch,
                                               _device, std::to_string(self.epoch)});
                    }
                } else {
                    self.unwritten = true;
                }
            });
        one.dispatcher->set_on_record_change([this, _index](const writable_zone_event& _record,
                                                            bool _erased) {
            auto& self = m_instances[_index];
            if (!self.keeping()) {
                self.unwritten = true;
                return;
            }
            const auto& uid = _record.get_uid();
            if (_erased || _record.get_status() == writable_zone_event::sending_status_t::NORM) {
                if (self.kept.erase(uid) > 0) {
                    self.outbox.push_back({kept_write::kind::erase_record, self.epoch, uid, ""});
                }
                return;
            }
            self.kept.insert(uid);
            self.outbox.push_back({kept_write::kind::set_record, self.epoch, uid,
                                   external_storage::text_of(_record)});
        });
        one.dispatcher->go_on_from(_kept.sequence_numbers, _kept.margins, _kept.margin);
        one.dispatcher->go_on_from(one.last_numbers);
        one.dispatcher->initialize();
        one.dispatcher->restore(_kept.deliveries, timestamp());
        rewrite(_index);
    }

    // What a new connection writes: the kept records replaced, every number written.
    void rewrite(int _index) {
        auto& one = m_instances[_index];
        if (!one.keeping()) {
            return;
        }
        one.outbox.push_back({kept_write::kind::clear_records, one.epoch, "", ""});
        one.kept.clear();
        one.unwritten = false;
        one.dispatcher->for_each_kept([&](const writable_zone_event& _record) {
            one.kept.insert(_record.get_uid());
            one.outbox.push_back({kept_write::kind::set_record, one.epoch, _record.get_uid(),
                                  external_storage::text_of(_record)});
        });
        std::map<std::string, std::pair<unsigned char, std::uint64_t>> numbers;
        one.dispatcher->get_numbers().for_each_to_keep(
            [&](const std::string& _device, unsigned char _number, std::uint64_t _written) {
                numbers[_device] = {_number, _written == 0 ? one.epoch : _written};
            });
        for (const auto& [device, number] : numbers) {
            one.outbox.push_back({kept_write::kind::set_number, one.epoch, device,
                                  std::to_string(number.first)});
            one.outbox.push_back({kept_write::kind::set_number_epoch, one.epoch, device,
                                  std::to_string(number.second)});
        }
        if (one.dispatcher->get_numbers().unknown_margin() == 0) {
            one.outbox.push_back({kept_write::kind::clear_margin, one.epoch, "", ""});
        }
    }

    safeguards m_safeguards;
    test_support::fake_events_loop m_loop;
    // One for every world: a logger of its own for each would cost each replay its setting up.
    static libs::core::logger& logger() {
        static libs::core::logger shared{"brimwatch", "model"};
        return shared;
    }
    std::array<std::array<bool, ZONES.size()>, OBJECTS.size()> m_inside{};
    int m_limit_a = 1;
    std::array<device, OBJECTS.size()> m_devices;
    std::array<instance, 2> m_instances;
    redis_state m_redis;
    redis_state m_before_last_write;
    int m_last_writer = -1;
    int m_last_writer_run = 0;
    // An instance died knowing what nobody else did: the quiet point is not checked.
    bool m_lost_with_host = false;
    // Records a failover lost whose writer no longer knows them: the next taking must have
    // read them as a standby.
    std::map<std::string, std::string> m_lost_records;
    // Every number given is unknown to the instance that takes over (Redis lost all it kept,
    // and the taker started after): a device may get a number again.
    bool m_numbers_lost = false;
    bool m_auto_ack = false;
    std::string m_violation;
};

struct exploration {
    std::vector<std::size_t> states_per_depth;
    std::vector<std::string> violation; // the trace, its last line the property broken
};

// The hashes of the states seen, in one open-addressed table: a long run keeps hundreds of
// millions of them, a node each would take four times the memory.
class seen_states {
public:
    // Whether the hash is new; it is seen from now on.
    bool insert(std::uint64_t _hash) {
        _hash += _hash == EMPTY ? 1 : 0;
        if (4 * (m_size + 1) > 3 * m_slots.size()) {
            grow();
        }
        const auto mask = m_slots.size() - 1;
        for (auto slot = _hash & mask;; slot = (slot + 1) & mask) {
            if (m_slots[slot] == _hash) {
                return false;
            }
            if (m_slots[slot] == EMPTY) {
                m_slots[slot] = _hash;
                ++m_size;
                return true;
            }
        }
    }

private:
    static constexpr std::uint64_t EMPTY = 0;
    void grow() {
        auto old = std::exchange(m_slots, std::vector<std::uint64_t>(
                                              std::max<std::size_t>(1024, 2 * m_slots.size())));
        m_size = 0;
        for (const auto hash : old) {
            if (hash != EMPTY) {
                insert(hash);
            }
        }
    }
    std::vector<std::uint64_t> m_slots;
    std::size_t m_size = 0;
};

// A path: the index of each step in all_steps(), fewer than 256 of them.
using path_type = std::vector<std::uint8_t>;

// The world after the steps of a path; with a trace, what each step did.
std::unique_ptr<model> replay(const std::vector<step>& _steps, std::span<const std::uint8_t> _path,
                              const safeguards& _safeguards,
                              std::vector<std::string>* _trace = nullptr) {
    auto world = std::make_unique<model>(_safeguards);
    if (_trace) {
        *_trace = {"A holds the lease and read what was kept, B stands by; o1 entered zb, its "
                   "device was told and Redis has the record"};
    }
    for (const auto index : _path) {
        auto told = world->take(_steps[index]);
        if (_trace) {
            _trace->push_back(std::move(told));
        }
    }
    return world;
}

// Breadth first, each distinct state once, from the state after the prefix's steps; stops at
// the first violation. A state is a path replayed from the start: the real dispatcher cannot be
// copied. For the depths of a long run the states seen are kept as 64-bit hashes of their
// text, and the paths of a depth side by side in one array: two states taken for one (about
// one chance in 3,000 at 100 million states) would only leave one of them unexplored.
// With _progress, each depth is told there as it is done (a deep run takes hours).
exploration explore(std::size_t _depth, const safeguards& _safeguards,
                    const std::vector<step>& _prefix = {}, std::ostream* _progress = nullptr) {
    const auto began = std::chrono::steady_clock::now();
    const auto steps = all_steps();
    path_type start;
    for (const auto& wanted : _prefix) {
        start.push_back(static_cast<std::uint8_t>(
            std::find_if(steps.begin(), steps.end(),
                         [&](const step& _step) {
                             return _step.kind == wanted.kind && _step.a == wanted.a &&
                                    _step.b == wanted.b;
                         }) -
            steps.begin()));
    }
    exploration result;
    const std::hash<std::string> hash;
    seen_states seen;
    seen.insert(hash(replay(steps, start, _safeguards)->state()));
    // The paths of the current depth, each `length` steps long, one after the other.
    path_type frontier = start;
    std::size_t paths = 1;
    std::size_t length = start.size();
    for (std::size_t depth = 1; depth <= _depth && paths > 0; ++depth) {
        path_type next;
        std::size_t next_paths = 0;
        for (std::size_t p = 0; p < paths; ++p) {
            const std::span<const std::uint8_t> path(frontier.data() + p * length, length);
            auto world = replay(steps, path, _safeguards);
            std::vector<std::uint8_t> enabled;
            for (std::size_t s = 0; s < steps.size(); ++s) {
                if (world->can(steps[s])) {
                    enabled.push_back(static_cast<std::uint8_t>(s));
                }
            }
            for (const auto s : enabled) {
                if (!world) {
                    world = replay(steps, path, _safeguards);
                }
                world->take(steps[s]);
                if (world->violation().empty()) {
                    if (!seen.insert(hash(world->state()))) {
                        world.reset();
                        continue;
                    }
                    world->settle_and_check();
                }
                if (!world->violation().empty()) {
                    path_type extended(path.begin(), path.end());
                    extended.push_back(s);
                    replay(steps, extended, _safeguards, &result.violation);
                    result.violation.push_back("VIOLATION: " + world->violation());
                    result.states_per_depth.push_back(next_paths);
                    return result;
                }
                world.reset();
                next.insert(next.end(), path.begin(), path.end());
                next.push_back(s);
                ++next_paths;
            }
        }
        result.states_per_depth.push_back(next_paths);
        if (_progress) {
            *_progress << "depth " << depth << ": " << next_paths << " new states after "
                       << std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::steady_clock::now() - began)
                              .count()
                       << " s" << std::endl;
        }
        frontier = std::move(next);
        paths = next_paths;
        ++length;
    }
    return result;
}

std::size_t depth_asked(std::size_t _default) {
    const char* asked = std::getenv("BRIMWATCH_MODEL_DEPTH");
    return asked ? static_cast<std::size_t>(std::stoul(asked)) : _default;
}

std::string report(const exploration& _result) {
    std::ostringstream out;
    std::size_t total = 1;
    for (std::size_t depth = 0; depth < _result.states_per_depth.size(); ++depth) {
        total += _result.states_per_depth[depth];
        out << "depth " << depth + 1 << ": " << _result.states_per_depth[depth] << " new states\n";
    }
    out << total << " states in all\n";
    for (const auto& line : _result.violation) {
        out << "  " << line << '\n';
    }
    return out.str();
}

// Under the sanitizers every step costs several times more.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t DEPTH = 5;
#else
constexpr std::size_t DEPTH = 6;
#endif

TEST(kept_state_model, every_interleaving_keeps_numbers_unique_and_clears_what_no_longer_holds) {
    const auto result = explore(depth_asked(DEPTH), safeguards(), {},
                                std::getenv("BRIMWATCH_MODEL_DEPTH") ? &std::cout : nullptr);
    std::cout << report(result);
    ASSERT_TRUE(result.violation.empty());
}

// The check is worth what it finds: without each safeguard, a violation and its steps; with
// it, none from the same start.
TEST(kept_state_model, finds_what_each_safeguard_is_for) {
    struct case_type {
        std::string name;
        safeguards left_out;
        std::size_t depth;
        // Where the search starts: deeper than the test command explores.
        std::vector<step> prefix;
    };
    for (const auto& [name, left_out, depth, prefix] : std::vector<case_type>{
             {"reads cut, not read again", {false, true, true}, 4, {}},
             {"a stop that does not drain", {true, false, true}, 4, {}},
             {"a deposed holder that hands nothing over",
              {true, true, false},
              3,
              {{step_kind::cut, 0},
               {step_kind::limit},
               {step_kind::toggle, 0, 0},
               {step_kind::lapse},
               {step_kind::bid, 1}}},
             {"a standby that does not remember the records it read",
              {true, true, true, false},
              2,
              {{step_kind::toggle, 1, 0},
               {step_kind::limit},
               {step_kind::answer, 0},
               {step_kind::remember, 1},
               {step_kind::kill, 0},
               {step_kind::failover},
               {step_kind::toggle, 1, 0},
               {step_kind::lapse},
               {step_kind::bid, 1}}},
             {"a restarted instance that takes the lease Redis lost from a running holder",
              {true, true, true, true, false},
              4,
              {{step_kind::kill, 0},
               {step_kind::lapse},
               {step_kind::bid, 1},
               {step_kind::answer, 1},
               {step_kind::answer, 1},
               {step_kind::toggle, 0, 1},
               {step_kind::redis_empty},
               {step_kind::start, 0}}},
             {"one margin however many holdings since the numbers were written",
              {true, true, true, true, true, false},
              2,
              {{step_kind::kill, 0},
               {step_kind::lapse},
               {step_kind::bid, 1},
               {step_kind::answer, 1},
               {step_kind::toggle, 0, 1},
               {step_kind::failover},
               {step_kind::kill, 1},
               {step_kind::lapse},
               {step_kind::start, 0},
               {step_kind::bid, 0}}}}) {
        SCOPED_TRACE(name);
        const auto result = explore(depth, left_out, prefix);
        std::cout << name << ":\n" << report(result);
        EXPECT_FALSE(result.violation.empty());
        // And with it, nothing from the same start.
        const auto kept = explore(depth, safeguards(), prefix);
        EXPECT_TRUE(kept.violation.empty()) << report(kept);
    }
}

} // namespace
} // namespace nkp::tests
