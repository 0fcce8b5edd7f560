// Alarm latency of the real service: the time from the publish of an enter to the arrival of
// its set event at the REST server, at several rates into one zone of limit 0 that already
// holds many acknowledged alarms; while the REST server is slow and a crowded zone's alarms
// are being delivered; and while Redis hangs.
#include "rows.hpp"
#include "service_run.hpp"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <map>
#include <thread>

namespace nkp::bench {

void rate_row(int _present, std::chrono::seconds _duration, int _rate) {
    run_options chosen;
    chosen.zones = zones_answer(_present);
    chosen.alarmed = _present;
    service_run run(chosen);
    std::map<std::string, clock_type::time_point> published;
    std::map<std::string, int> set_events;
    std::vector<double> latencies;
    const auto total = static_cast<long>(_rate) * _duration.count();
    const auto cpu_before = run.cpu_seconds();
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
    const auto cpu = run.cpu_seconds() - cpu_before;
    // Repeats would come 2.5 s after a send: wait for them too.
    std::this_thread::sleep_for(3s);
    take();
    long repeats = 0;
    for (const auto& [uid, count] : set_events) {
        repeats += count - 1;
    }
    std::printf("| %5d/s | %7zu/%-5ld | %8.2f | %8.2f | %8.2f | %8.2f | %7ld | %12.0f |\n", _rate,
                latencies.size(), total, percentile(latencies, 0.5), percentile(latencies, 0.99),
                percentile(latencies, 1.0), floor_ms(run.server()), repeats,
                cpu * 1e6 / static_cast<double>(total));
    std::fflush(stdout);
}

void unrelated_row(int _connections) {
    run_options chosen;
    chosen.connections = _connections;
    chosen.post_delay = 300ms;
    service_run run(chosen);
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


void redis_hang_row() {
    service_run run(run_options{});
    run.redis().pause();
    // Long enough for the mirror's deadline to pass, and its reconnections to fail.
    const auto hang_ends = clock_type::now() + 3s;
    const auto latencies = unrelated_alarms(run, 1s, 100, "during-hang-");
    std::this_thread::sleep_until(hang_ends);
    const auto answered = clock_type::now();
    run.redis().resume();
    // The probe and the hundred.
    const auto whole = run.wait_mirrored(101, 30s);
    const auto alarmed = std::count_if(latencies.begin(), latencies.end(),
                                       [](double _latency) { return _latency < 10'000; });
    std::printf("| %7ld/100 | %8.2f | %8.2f | %8.2f | %14.0f |\n", static_cast<long>(alarmed),
                percentile(latencies, 0.5), percentile(latencies, 0.99),
                percentile(latencies, 1.0), whole ? ms(*whole - answered) : -1.0);
    std::fflush(stdout);
}

} // namespace nkp::bench
