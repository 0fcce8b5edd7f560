// The zone event mirror of the real service: intake into Redis, the start-up with many zones,
// and the resident memory per present object.
#include "rows.hpp"
#include "service_run.hpp"

#include <cstdio>
#include <memory>
#include <thread>

namespace nkp::bench {

namespace {

// What redis-benchmark reports for pipelined HSETs (16 a round trip) against the server.
double redis_benchmark_hsets(int _port) {
    const auto command = "redis-benchmark -h 127.0.0.1 -p " + std::to_string(_port) +
                         " -P 16 -n 500000 -t hset -q 2>/dev/null";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    if (!pipe) {
        return -1;
    }
    std::string output;
    char buffer[512];
    while (std::fgets(buffer, sizeof(buffer), pipe.get()) != nullptr) {
        output += buffer;
    }
    // The last report reads "HSET: <n> requests per second, ...".
    const auto at = output.rfind("HSET: ");
    return at == std::string::npos ? -1 : std::atof(output.c_str() + at + 6);
}

} // namespace

void intake_row(int _count) {
    constexpr int ZONES = 100;
    run_options chosen;
    chosen.zones = zones_answer(0, open_zones(ZONES));
    service_run run(chosen);
    const auto started = clock_type::now();
    run.publish_enters(_count, ZONES, "intake-");
    // The probe's zone event is there too.
    const auto whole = run.wait_mirrored(_count + 1, 120s);
    const auto seconds = whole ? ms(*whole - started) / 1000 : -1.0;
    std::printf("| %7d | %7.3f | %13.0f | %20.0f |\n", _count, seconds,
                whole ? _count / seconds : 0.0, redis_benchmark_hsets(run.redis().port()));
    std::fflush(stdout);
}

void start_up_row(int _zones) {
    // A fifth of the zones of the configured type, two objects inside each.
    std::vector<Json::Value> zones;
    long present = 0;
    for (int i = 0; i < _zones; ++i) {
        const auto uid = "zone-" + std::to_string(i);
        if (i % 5 == 0) {
            zones.push_back(zone(uid, 100 + i, "room", std::nullopt, {uid + "-a", uid + "-b"}));
            present += 2;
        } else {
            zones.push_back(zone(uid, 100 + i, "hall", std::nullopt));
        }
    }
    run_options chosen;
    chosen.zones = zones_answer(0, zones);
    chosen.probe = false;
    service_run run(chosen);
    const auto deadline = clock_type::now() + 120s;
    std::optional<clock_type::time_point> answered;
    while (!answered && clock_type::now() < deadline) {
        for (const auto& request : run.server().requests()) {
            if (request.path == ZONES_PATH && request.answered != clock_type::time_point{}) {
                answered = request.answered;
            }
        }
        std::this_thread::sleep_for(1ms);
    }
    const auto whole = run.wait_mirrored(present, 120s);
    std::printf("| %7d | %7ld | %8.0f |\n", _zones, present,
                answered && whole ? ms(*whole - *answered) : -1.0);
    std::fflush(stdout);
}

void memory_row(int _objects, bool _alarmed) {
    constexpr int ZONES = 1'000;
    run_options chosen;
    chosen.zones =
        zones_answer(0, open_zones(ZONES, _alarmed ? std::optional<int>(0) : std::nullopt));
    service_run run(chosen);
    const auto before = run.resident_bytes();
    const auto started = clock_type::now();
    run.publish_enters(_objects, ZONES, "object-");
    const auto whole = run.wait_mirrored(_objects + 1, 600s);
    if (_alarmed) {
        // Every alarm out and acknowledged: each object has its record and its number.
        long alarmed = 0;
        const auto deadline = clock_type::now() + 600s;
        while (alarmed < _objects && clock_type::now() < deadline) {
            for (const auto& request : run.acknowledge()) {
                alarmed += request.path == USER_MSG &&
                           request.body.find(R"("hex":"0501)") != std::string::npos;
            }
            std::this_thread::sleep_for(10ms);
        }
        // The last acknowledgements handled.
        std::this_thread::sleep_for(1s);
    }
    const auto after = run.resident_bytes();
    std::printf("| %9d | %-7s | %8.1f | %8.1f | %8.0f | %9.1f |\n", _objects,
                _alarmed ? "alarmed" : "present", before / 1e6, after / 1e6,
                static_cast<double>(after - before) / _objects,
                whole ? ms(*whole - started) / 1000 : -1.0);
    std::fflush(stdout);
}

} // namespace nkp::bench
