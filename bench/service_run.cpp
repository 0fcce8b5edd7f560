/*
 * Builds the harness the benchmark rows share: JSON builders for the REST server's zone answer and
 * the proxy's zone events, timing helpers, and service_run, which writes a config, starts the
 * binary and waits until it is ready. The zone answer is served by the fake REST server; enters go
 * in through the proxy; device messages come back as server requests that acknowledge() drains,
 * and mirrored() reads the Redis set. acknowledge() keeps one shared cursor, m_seen, so every
 * caller in a run sees a disjoint slice of the requests. Measurements should start only after the
 * constructor returns, and start_standby() only after the active instance is up.
 */
#include "service_run.hpp"

#include "core/core.hpp"

#include "test_support/free_port.hpp"

#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace nkp::bench {

// user_params is always an object, even when empty; max_occupancy is set only when _limit holds a
// value, and each object inside gets the same fixed entered time.
Json::Value zone(const std::string& _uid, int _id, const std::string& _type,
                 std::optional<int> _limit, const std::vector<std::string>& _inside) {
    Json::Value value;
    value["uid"] = _uid;
    value["zone_id"] = _id;
    value["zone_type_name"] = _type;
    value["updated_at"] = "2024-03-05T14:07:09.042Z";
    value["user_params"] = Json::objectValue;
    if (_limit) {
        value["user_params"]["max_occupancy"] = *_limit;
    }
    value["trackables_in_zone"] = Json::arrayValue;
    for (const auto& object : _inside) {
        Json::Value inside;
        inside["uid"] = object;
        inside["entered"]["time"] = "2024-03-05T14:00:00.000Z";
        value["trackables_in_zone"].append(inside);
    }
    return value;
}

std::vector<Json::Value> open_zones(int _count, std::optional<int> _limit) {
    std::vector<Json::Value> zones;
    for (int i = 0; i < _count; ++i) {
        zones.push_back(zone("open-" + std::to_string(i), 100 + i, "room", _limit));
    }
    return zones;
}

// "crowd" (id 1) and "other" (id 2) always come first, both with limit 0; for example,
// zones_answer(2) puts present-0 and present-1 in "crowd", and the extra zones follow in order.
std::string zones_answer(int _present, const std::vector<Json::Value>& _extra) {
    std::vector<std::string> present;
    for (int i = 0; i < _present; ++i) {
        present.push_back("present-" + std::to_string(i));
    }
    Json::Value answer;
    answer["zones"] = Json::arrayValue;
    answer["zones"].append(zone("crowd", 1, "room", 0, present));
    answer["zones"].append(zone("other", 2, "room", 0));
    for (const auto& extra : _extra) {
        answer["zones"].append(extra);
    }
    return libs::core::json::to_string(answer);
}

// The uids are spliced into the JSON text without escaping, so they must not contain quotes or
// backslashes; every enter carries the same timestamp and zone type "room".
std::string enter(const std::string& _object, const std::string& _zone) {
    return R"(#zone_event {"ts": 1700000000, "ms": 0, "obj_uid": ")" + _object +
           R"(", "zone_uid": ")" + _zone + R"(", "zone_type_name": "room", "action": "enter"})";
}

// Only the first "uid":" counts, written exactly so with no spaces; 7 is that marker's length.
// {"uid":"probe",...} gives "probe"; with no marker the result is empty, and with no closing quote
// it is the rest of the body.
std::string uid_of(const std::string& _body) {
    const auto start = _body.find(R"("uid":")");
    if (start == std::string::npos) {
        return {};
    }
    const auto from = start + 7;
    return _body.substr(from, _body.find('"', from) - from);
}

// The values arrive by copy, so sorting leaves the caller's vector alone. The index is the floor
// of _share × (n − 1): for 5 values, 0.5 gives index 2 (the median) and 0.99 gives 3.96, which
// becomes 3. An empty vector gives 0.
double percentile(std::vector<double> _values, double _share) {
    if (_values.empty()) {
        return 0;
    }
    std::sort(_values.begin(), _values.end());
    const auto index = static_cast<std::size_t>(_share * static_cast<double>(_values.size() - 1));
    return _values[index];
}

double ms(clock_type::duration _duration) {
    return std::chrono::duration<double, std::milli>(_duration).count();
}

service_run::service_run(const run_options& _options) {
    // Every zones request gets _options.zones; every device message is answered "{}" after
    // post_delay, which is how the slow-POST rows are built.
    m_server.set_answer(ZONES_PATH, {200, _options.zones});
    m_server.set_answer(USER_MSG, {200, "{}", _options.post_delay});
    auto& config = m_config;
    config["system"]["pidfile"] = (m_directory.path() / "brimwatch.pid").string();
    config["system"]["debug_port"] = "tcp://127.0.0.1:1";
    config["system"]["local_debug"] = false;
    config["proxy"]["output_port"] = m_proxy.endpoint();
    config["server"]["url"] = m_server.address();
    config["server"]["timeout"] = 5;
    config["server"]["connections"] = _options.connections;
    config["redis"]["host"] = "127.0.0.1";
    config["redis"]["port"] = m_redis.port();
    config["redis"]["password"] = "";
    config["zone_types"].append("room");
    if (_options.listener) {
        m_listener_address = "127.0.0.1:" + std::to_string(test_support::free_port());
        config["metrics"]["listen"] = m_listener_address;
        if (!_options.listener_certificate.empty()) {
            config["metrics"]["tls_cert"] = _options.listener_certificate;
            config["metrics"]["tls_key"] = _options.listener_key;
        }
        for (const auto& [user, hash] : _options.listener_users) {
            config["metrics"]["users"][user] = hash;
        }
    }
    // The binary reads this file through -c; start_standby() reuses m_config, so it must be
    // complete before this point.
    const auto path =
        m_directory.write_file("brimwatch.json", libs::core::json::to_string(config));
    if (_options.descriptors) {
        // prlimit sets the limit and becomes the service: the pid is the service's.
        m_service.emplace("/usr/bin/prlimit",
                          std::vector<std::string>{"--nofile=" + std::to_string(*_options.descriptors),
                                                   "--", BRIMWATCH_BINARY, "-c", path.string()});
    } else {
        m_service.emplace(BRIMWATCH_BINARY, std::vector<std::string>{"-c", path.string()});
    }
    // Without the probe the run counts as ready as soon as the process is started, with no wait at
    // all.
    if (!_options.probe) {
        return;
    }
    // Ready once the present objects' alarms are out and acknowledged.
    m_proxy.wait_for_subscription("#user_msg", 60s);
    // One deadline covers both loops below, so the alarm wait and the probe wait share 120 s
    // between them.
    const auto deadline = clock_type::now() + 120s;
    long set_events = 0;
    // Every request that acknowledge() drains counts toward _options.alarmed, whatever its path.
    while (set_events < _options.alarmed && clock_type::now() < deadline) {
        set_events += static_cast<long>(acknowledge().size());
        std::this_thread::sleep_for(1ms);
    }
    if (set_events < _options.alarmed) {
        throw std::runtime_error("the service did not alarm the present objects");
    }
    // Waiting for this subscription first keeps the probe from being published before the service
    // is subscribed to zone events.
    m_proxy.wait_for_subscription("#zone_event", 30s);
    // Messages are handled in order: once a probe's alarm is out, so are the
    // acknowledgements published before it.
    m_proxy.publish(enter("probe", "other"));
    bool probed = false;
    while (!probed && clock_type::now() < deadline) {
        for (const auto& request : acknowledge()) {
            probed = probed || uid_of(request.body) == "probe";
        }
        std::this_thread::sleep_for(1ms);
    }
    if (!probed) {
        throw std::runtime_error("the service did not alarm the probe");
    }
}

// Each instance that was started and is still running gets SIGTERM and up to 10 s to exit; one
// already gone, such as the active instance killed in a takeover, is skipped.
service_run::~service_run() {
    for (auto* instance : {&m_service, &m_standby}) {
        if (*instance && !(*instance)->wait(0ms)) {
            (*instance)->send_signal(SIGTERM);
            (*instance)->wait(10s);
        }
    }
}

// The copy gets its own pidfile so the two instances do not share one. Forgetting the
// subscriptions lets the wait below see the standby's own subscription rather than the active
// one's. The loop then polls brimwatch:leader until it holds the active pid, for up to 60 s, and
// returns quietly on timeout.
void service_run::start_standby() {
    auto config = m_config;
    config["system"]["pidfile"] = (m_directory.path() / "standby.pid").string();
    const auto path = m_directory.write_file("standby.json", libs::core::json::to_string(config));
    m_proxy.forget_subscriptions();
    m_standby.emplace(BRIMWATCH_BINARY, std::vector<std::string>{"-c", path.string()});
    m_proxy.wait_for_subscription("#zone_event", 60s);
    // A standby is ready once the zones are in: its status says so.
    const auto deadline = clock_type::now() + 60s;
    while (clock_type::now() < deadline &&
           m_redis.query({"GET", "brimwatch:leader"}).find(std::to_string(m_service->pid())) ==
               std::string::npos) {
        std::this_thread::sleep_for(10ms);
    }
}

// requests_from(m_seen) yields the requests past the cursor, and advancing it by their count means
// each request is returned to exactly one caller; the device simulator acknowledges the same new
// batch.
std::vector<fake_rest_server::request> service_run::acknowledge() {
    auto fresh = m_server.requests_from(m_seen);
    m_seen += fresh.size();
    m_devices.acknowledge_new();
    return fresh;
}

// A reply that is not a number, such as an error from an unreachable Redis, becomes -1, which
// wait_mirrored treats as not yet.
long service_run::mirrored() const {
    const auto answer = m_redis.query({"SCARD", ZONE_EVENTS_SET});
    try {
        return std::stol(answer);
    } catch (const std::exception&) {
        return -1;
    }
}

// The time returned is that of the first look that reached _count, so it runs up to about 2 ms
// plus one query late. A _count of 0 returns at once if Redis answers.
std::optional<clock_type::time_point>
service_run::wait_mirrored(long _count, std::chrono::seconds _timeout) const {
    const auto deadline = clock_type::now() + _timeout;
    while (clock_type::now() < deadline) {
        if (mirrored() >= _count) {
            return clock_type::now();
        }
        // Each look is a connection of its own: looking too often would slow what it measures.
        std::this_thread::sleep_for(2ms);
    }
    return std::nullopt;
}

// Object i goes into open-(i mod _zones): with 5 objects and 2 zones, objects 0, 2 and 4 enter
// open-0 and objects 1 and 3 enter open-1, matching the names open_zones gives.
void service_run::publish_enters(int _count, int _zones, const std::string& _prefix) {
    for (int i = 0; i < _count; ++i) {
        m_proxy.publish(enter(_prefix + std::to_string(i), "open-" + std::to_string(i % _zones)));
    }
}

// Searching for the last ')' skips a command name that may itself hold spaces or parentheses, and
// +2 skips ") ". The ticks are divided by the clock ticks per second.
double service_run::cpu_seconds() const {
    std::ifstream stat("/proc/" + std::to_string(m_service->pid()) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // After the command's name in parentheses: state is field 3, utime 14 and stime 15.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int index = 3; index <= 15 && fields >> field; ++index) {
        if (index >= 14) {
            ticks += std::stod(field);
        }
    }
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// On an error, such as the process being gone, the count read so far is returned, possibly 0.
long service_run::open_descriptors() const {
    const auto directory = "/proc/" + std::to_string(m_service->pid()) + "/fd";
    std::error_code error;
    long count = 0;
    for (auto entry = std::filesystem::directory_iterator(directory, error);
         !error && entry != std::filesystem::directory_iterator(); entry.increment(error)) {
        ++count;
    }
    return count;
}

// VmRSS is given in kB: stol skips the leading spaces and stops at " kB", and the result is
// multiplied by 1024. Without that line the result is -1.
long service_run::resident_bytes() const {
    std::ifstream status("/proc/" + std::to_string(m_service->pid()) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmRSS:")) {
            return std::stol(line.substr(6)) * 1024;
        }
    }
    return -1;
}

std::vector<double> unrelated_alarms(service_run& _run, std::chrono::milliseconds _duration,
                                     int _rate, const std::string& _prefix,
                                     const std::function<void()>& _busy) {
    // Maps each uid still awaiting its alarm to its publish time; it is erased once matched, so
    // each uid counts once.
    std::map<std::string, clock_type::time_point> published;
    std::vector<double> latencies;
    const auto take = [&] {
        for (const auto& request : _run.acknowledge()) {
            const auto uid = uid_of(request.body);
            if (request.path == USER_MSG && published.contains(uid)) {
                latencies.push_back(ms(request.time - published[uid]));
                published.erase(uid);
            }
        }
    };
    const auto started = clock_type::now();
    const auto end = started + _duration;
    int sent = 0;
    while (clock_type::now() < end) {
        // The cumulative count due by now, plus one so the first enter goes out at once: at 1,000
        // a second, 2.5 ms in, 3 are due.
        const auto due = static_cast<int>(ms(clock_type::now() - started) * _rate / 1000.0) + 1;
        for (; sent < due; ++sent) {
            const auto uid = _prefix + std::to_string(sent);
            published[uid] = clock_type::now();
            _run.proxy().publish(enter(uid, "other"));
        }
        if (_busy) {
            _busy();
        }
        take();
        std::this_thread::sleep_for(1ms);
    }
    // Waits up to 10 s more for the alarms still outstanding.
    for (const auto deadline = clock_type::now() + 10s;
         !published.empty() && clock_type::now() < deadline;) {
        take();
        std::this_thread::sleep_for(1ms);
    }
    // Never alarmed within the wait: counted as the wait.
    for (std::size_t i = 0; i < published.size(); ++i) {
        latencies.push_back(10'000);
    }
    return latencies;
}

// Uses a client of its own core and loop, not the service's, and takes the median of 200
// sequential POSTs.
double floor_ms(fake_rest_server& _server) {
    auto logger = libs::core::logger("brimwatch-bench", "main");
    auto core = libs::core::core::create(logger);
    auto loop = core->create_events_loop("bench");
    const auto client = loop->create_http_client(_server.address(), 5s);
    std::vector<double> round_trips;
    for (int i = 0; i < 200; ++i) {
        const auto started = clock_type::now();
        client->perform_request(libs::core::http::method::post, "/floor", "{}");
        round_trips.push_back(ms(clock_type::now() - started));
    }
    return percentile(round_trips, 0.5);
}

} // namespace nkp::bench
