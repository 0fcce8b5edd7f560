// Alarm latency of the real service: the time from the publish of an enter to the arrival of
// its set event at the REST server, at several rates into one zone of limit 0 that already
// holds many acknowledged alarms; and the latency of an alarm in another zone while the REST
// server is slow and a crowded zone's alarms are being delivered.
#include "core/core.hpp"
#include "core/json.hpp"

#include "test_support/child_process.hpp"
#include "test_support/device_simulator.hpp"
#include "test_support/fake_rest_server.hpp"
#include "test_support/proxy.hpp"
#include "test_support/redis_server.hpp"
#include "test_support/temp_directory.hpp"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;
using nkp::test_support::fake_rest_server;

const std::string USER_MSG = "/api/v2/private/user_msg/";
const std::string ZONES_PATH = "/api/private/zones/";

struct options {
    int present = 10'000;
    std::chrono::seconds duration{10};
    std::vector<int> rates{200, 1'000, 3'000};
};

std::string zones_answer(int _present) {
    Json::Value zones(Json::arrayValue);
    const auto zone = [&](const std::string& _uid, int _id, int _inside) {
        Json::Value value;
        value["uid"] = _uid;
        value["zone_id"] = _id;
        value["zone_type_name"] = "room";
        value["updated_at"] = "2024-03-05T14:07:09.042Z";
        value["user_params"]["max_occupancy"] = 0;
        value["trackables_in_zone"] = Json::arrayValue;
        for (int i = 0; i < _inside; ++i) {
            Json::Value inside;
            inside["uid"] = "present-" + std::to_string(i);
            inside["entered"]["time"] = "2024-03-05T14:00:00.000Z";
            value["trackables_in_zone"].append(inside);
        }
        zones.append(value);
    };
    zone("crowd", 1, _present);
    zone("other", 2, 0);
    Json::Value answer;
    answer["zones"] = zones;
    return nkp::libs::core::json::to_string(answer);
}

std::string enter(const std::string& _object, const std::string& _zone) {
    return R"(#zone_event {"ts": 1700000000, "ms": 0, "obj_uid": ")" + _object +
           R"(", "zone_uid": ")" + _zone + R"(", "zone_type_name": "room", "action": "enter"})";
}

std::string uid_of(const std::string& _body) {
    const auto start = _body.find(R"("uid":")");
    if (start == std::string::npos) {
        return {};
    }
    const auto from = start + 7;
    return _body.substr(from, _body.find('"', from) - from);
}

// One run of the service with its peers; stopped by SIGTERM at the end.
class service_run {
public:
    service_run(int _present, int _connections, std::chrono::milliseconds _post_delay) {
        m_server.set_answer(ZONES_PATH, {200, zones_answer(_present)});
        m_server.set_answer(USER_MSG, {200, "{}", _post_delay});
        Json::Value config;
        config["system"]["pidfile"] = (m_directory.path() / "brimwatch.pid").string();
        config["system"]["debug_port"] = "tcp://127.0.0.1:1";
        config["system"]["local_debug"] = false;
        config["proxy"]["output_port"] = m_proxy.endpoint();
        config["server"]["url"] = m_server.address();
        config["server"]["timeout"] = 5;
        config["server"]["connections"] = _connections;
        config["redis"]["host"] = "127.0.0.1";
        config["redis"]["port"] = m_redis.port();
        config["redis"]["password"] = "";
        config["zone_types"].append("room");
        const auto path = m_directory.write_file("brimwatch.json",
                                                 nkp::libs::core::json::to_string(config));
        m_service.emplace(BRIMWATCH_BINARY, std::vector<std::string>{"-c", path.string()});
        // Ready once the present objects' alarms are out and acknowledged.
        m_proxy.wait_for_subscription("#user_msg", 30s);
        const auto deadline = clock_type::now() + 120s;
        long set_events = 0;
        while (set_events < _present && clock_type::now() < deadline) {
            set_events += static_cast<long>(acknowledge().size());
            std::this_thread::sleep_for(1ms);
        }
        if (set_events < _present) {
            throw std::runtime_error("the service did not alarm the present objects");
        }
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
    }
    ~service_run() {
        m_service->send_signal(SIGTERM);
        m_service->wait(10s);
    }

    // Acknowledges what was posted since the last call; returns what it was.
    std::vector<fake_rest_server::request> acknowledge() {
        auto fresh = m_server.requests_from(m_seen);
        m_seen += fresh.size();
        m_devices.acknowledge_new();
        return fresh;
    }
    nkp::test_support::proxy& proxy() { return m_proxy; }
    fake_rest_server& server() { return m_server; }

private:
    nkp::test_support::temp_directory m_directory;
    nkp::test_support::redis_server m_redis;
    fake_rest_server m_server;
    nkp::test_support::proxy m_proxy;
    nkp::test_support::device_simulator m_devices{m_server, m_proxy};
    std::optional<nkp::test_support::child_process> m_service;
    std::size_t m_seen = 0;
};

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

// One POST round trip to the same server, the least an alarm can take.
double floor_ms(fake_rest_server& _server) {
    auto logger = nkp::libs::core::logger("brimwatch-bench", "main");
    auto core = nkp::libs::core::core::create(logger);
    auto loop = core->create_events_loop("bench");
    const auto client = loop->create_http_client(_server.address(), 5s);
    std::vector<double> round_trips;
    for (int i = 0; i < 200; ++i) {
        const auto started = clock_type::now();
        client->perform_request(nkp::libs::core::http::method::post, "/floor", "{}");
        round_trips.push_back(ms(clock_type::now() - started));
    }
    return percentile(round_trips, 0.5);
}

void rate_row(const options& _options, int _rate) {
    service_run run(_options.present, 8, 0ms);
    std::map<std::string, clock_type::time_point> published;
    std::map<std::string, int> set_events;
    std::vector<double> latencies;
    const auto total = static_cast<long>(_rate) * _options.duration.count();
    const auto started = clock_type::now();
    long sent = 0;
    const auto take = [&] {
        for (const auto& request : run.acknowledge()) {
            if (request.path != USER_MSG || request.body.find(R"("hex":"0501)") == std::string::npos) {
                continue;
            }
            const auto uid = uid_of(request.body);
            if (++set_events[uid] == 1 && published.contains(uid)) {
                latencies.push_back(ms(request.time - published[uid]));
            }
        }
    };
    while (sent < total) {
        const auto due = std::min<long>(
            total, static_cast<long>(ms(clock_type::now() - started) * _rate / 1000.0) + 1);
        for (; sent < due; ++sent) {
            const auto uid = "new-" + std::to_string(sent);
            published[uid] = clock_type::now();
            run.proxy().publish(enter(uid, "crowd"));
        }
        take();
        std::this_thread::sleep_for(200us);
    }
    const auto deadline = clock_type::now() + 10s;
    while (latencies.size() < static_cast<std::size_t>(total) && clock_type::now() < deadline) {
        take();
        std::this_thread::sleep_for(1ms);
    }
    // Repeats would come 2.5 s after a send: wait for them too.
    std::this_thread::sleep_for(3s);
    take();
    long repeats = 0;
    for (const auto& [uid, count] : set_events) {
        repeats += count - 1;
    }
    std::printf("| %5d/s | %7zu/%ld | %8.2f | %8.2f | %8.2f | %8.2f | %7ld |\n", _rate,
                latencies.size(), total, percentile(latencies, 0.5), percentile(latencies, 0.99),
                percentile(latencies, 1.0), floor_ms(run.server()), repeats);
    std::fflush(stdout);
}

void unrelated_row(int _connections) {
    service_run run(0, _connections, 300ms);
    for (int i = 0; i < 20; ++i) {
        run.proxy().publish(enter("crowded-" + std::to_string(i), "crowd"));
    }
    // The crowd's alarms are on their way before the unrelated one.
    const auto deadline = clock_type::now() + 10s;
    while (run.server().requests_from(0).size() < 2 && clock_type::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    const auto published = clock_type::now();
    run.proxy().publish(enter("unrelated", "other"));
    std::optional<double> latency;
    while (!latency && clock_type::now() < deadline) {
        for (const auto& request : run.acknowledge()) {
            if (uid_of(request.body) == "unrelated") {
                latency = ms(request.time - published);
            }
        }
        std::this_thread::sleep_for(1ms);
    }
    std::printf("| %11d | %14.1f |\n", _connections, latency.value_or(-1));
    std::fflush(stdout);
}

} // namespace

int main(int _argc, char** _argv) {
    options chosen;
    for (int i = 1; i + 1 < _argc; i += 2) {
        const std::string option = _argv[i];
        if (option == "--present") {
            chosen.present = std::stoi(_argv[i + 1]);
        } else if (option == "--seconds") {
            chosen.duration = std::chrono::seconds(std::stoi(_argv[i + 1]));
        } else if (option == "--rate") {
            chosen.rates = {std::stoi(_argv[i + 1])};
        } else {
            std::fprintf(stderr, "usage: brimwatch-bench [--present N] [--seconds S] [--rate R]\n");
            return 2;
        }
    }
    std::printf("Alarm latency, enters of new objects into one zone of limit 0 holding %d "
                "acknowledged alarms, %lds a rate (ms):\n\n",
                chosen.present, static_cast<long>(chosen.duration.count()));
    std::printf("| rate    | alarmed       | p50      | p99      | max      | floor    | repeats |\n");
    std::printf("|---------|---------------|----------|----------|----------|----------|---------|\n");
    for (const auto rate : chosen.rates) {
        rate_row(chosen, rate);
    }
    std::printf("\nAlarm of another zone while each POST takes 300 ms and 20 alarms of a crowded "
                "zone are being delivered (ms):\n\n");
    std::printf("| connections | latency        |\n|-------------|----------------|\n");
    for (const auto connections : {8, 32}) {
        unrelated_row(connections);
    }
    return 0;
}
