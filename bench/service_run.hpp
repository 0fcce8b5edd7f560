#pragma once

// The benchmark's harness: the release binary with its peers (a private redis-server, the
// test-support REST server, proxy and simulated devices), and the measuring helpers.
#include "core/json.hpp"

#include "test_support/child_process.hpp"
#include "test_support/device_simulator.hpp"
#include "test_support/fake_rest_server.hpp"
#include "test_support/proxy.hpp"
#include "test_support/redis_server.hpp"
#include "test_support/temp_directory.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace nkp::bench {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;
using test_support::fake_rest_server;

inline const std::string USER_MSG = "/api/v2/private/user_msg/";
inline const std::string ZONES_PATH = "/api/private/zones/";
inline const std::string ZONE_EVENTS_SET = "brimwatch:zone_events:set";

// One zone of the REST server's answer; no limit when _limit is empty.
Json::Value zone(const std::string& _uid, int _id, const std::string& _type,
                 std::optional<int> _limit, const std::vector<std::string>& _inside = {});
// The zone answer: "crowd" (limit 0) holding _present objects and "other" (limit 0, empty),
// then the extra zones.
std::string zones_answer(int _present, const std::vector<Json::Value>& _extra = {});
std::string enter(const std::string& _object, const std::string& _zone);
// The "uid" of a device message's body.
std::string uid_of(const std::string& _body);
double percentile(std::vector<double> _values, double _share);
double ms(clock_type::duration _duration);

// `count` zones of type room, named "open-<i>", without a limit or with _limit.
std::vector<Json::Value> open_zones(int _count, std::optional<int> _limit = std::nullopt);

struct run_options {
    std::string zones = zones_answer(0);
    // Set events to be out and acknowledged before the run is ready.
    int alarmed = 0;
    // Whether readiness waits for a probe's alarm in zone "other" (every message published
    // before it handled); without, the run is ready once the service started.
    bool probe = true;
    int connections = 8;
    std::chrono::milliseconds post_delay{0};
    // Whether the listener serves /metrics and /status (on a free loopback port).
    bool listener = false;
    // Its certificate and key (PEM files: TLS when given), and its users with their hashes.
    std::string listener_certificate;
    std::string listener_key;
    std::vector<std::pair<std::string, std::string>> listener_users;
    // The service's limit of open files, as systemd's default soft limit would set it.
    std::optional<int> descriptors;
};

// One run of the service; stopped by SIGTERM at the end.
class service_run {
public:
    explicit service_run(const run_options& _options);
    ~service_run();

    // Acknowledges what was posted since the last call; returns what it was.
    std::vector<fake_rest_server::request> acknowledge();
    // Zone events in the mirror.
    long mirrored() const;
    // Waits until the mirror holds that many zone events; the time it happened, or nothing.
    std::optional<clock_type::time_point> wait_mirrored(long _count,
                                                        std::chrono::seconds _timeout) const;
    // Publishes enters of distinct objects "<prefix><i>" into the open zones, as fast as the
    // proxy takes them.
    void publish_enters(int _count, int _zones, const std::string& _prefix);
    // The service's resident memory in bytes.
    long resident_bytes() const;
    // The CPU time the service has used, user and system, in seconds.
    double cpu_seconds() const;
    // Descriptors the service has open.
    long open_descriptors() const;
    // "127.0.0.1:PORT" of its listener, with run_options::listener.
    const std::string& listener_address() const { return m_listener_address; }
    // A second instance with the same prefix, a standby; returns once it listens.
    void start_standby();
    test_support::child_process& active() { return *m_service; }
    test_support::child_process& standby() { return *m_standby; }
    test_support::proxy& proxy() { return m_proxy; }
    fake_rest_server& server() { return m_server; }
    test_support::redis_server& redis() { return m_redis; }

private:
    test_support::temp_directory m_directory;
    test_support::redis_server m_redis;
    fake_rest_server m_server;
    test_support::proxy m_proxy;
    test_support::device_simulator m_devices{m_server, m_proxy};
    std::optional<test_support::child_process> m_service;
    std::optional<test_support::child_process> m_standby;
    Json::Value m_config;
    std::string m_listener_address;
    std::size_t m_seen = 0;
};

// One POST round trip to the same server, the least an alarm can take.
double floor_ms(fake_rest_server& _server);

// Alarms of new objects entering zone "other" (limit 0) at a steady rate while _busy() is
// called between them; the latencies, from the publish to the set event's arrival (ms).
std::vector<double> unrelated_alarms(service_run& _run, std::chrono::milliseconds _duration,
                                     int _rate, const std::string& _prefix,
                                     const std::function<void()>& _busy = {});

} // namespace nkp::bench
