// Takeovers: the active instance killed (SIGKILL) or stopped (SIGTERM) while alarms flow, a
// standby with the same prefix beside it.
#include "rows.hpp"
#include "service_run.hpp"

#include <csignal>
#include <cstdio>
#include <map>
#include <thread>

namespace nkp::bench {

void takeover_row(int _present, int _signal) {
    run_options chosen;
    chosen.zones = zones_answer(_present);
    chosen.alarmed = _present;
    chosen.connections = 32;
    service_run run(chosen);
    run.start_standby();
    // The present objects' alarms went out once before.
    std::map<std::string, int> set_events;
    for (int i = 0; i < _present; ++i) {
        set_events["present-" + std::to_string(i)] = 1;
    }
    // The device messages that arrived after the active instance was gone: the successor's.
    std::vector<fake_rest_server::request> after;
    std::optional<clock_type::time_point> signalled;
    std::optional<clock_type::time_point> gone;
    const auto take = [&] {
        for (auto& request : run.acknowledge()) {
            if (request.path != USER_MSG) {
                continue;
            }
            if (request.body.find(R"("hex":"0501)") != std::string::npos) {
                ++set_events[uid_of(request.body)];
            }
            if (gone && request.time > *gone) {
                after.push_back(std::move(request));
            }
        }
    };
    // New objects enter the empty zone of limit 0 at 200 a second throughout, 3 s before the
    // active instance goes and 8 s after.
    constexpr int RATE = 200;
    const auto started = clock_type::now();
    int published = 0;
    while (clock_type::now() - started < 11s) {
        const auto due = static_cast<int>(ms(clock_type::now() - started) * RATE / 1000.0);
        for (; published < due; ++published) {
            run.proxy().publish(enter("new-" + std::to_string(published), "other"));
        }
        if (!signalled && clock_type::now() - started >= 3s) {
            signalled = clock_type::now();
            run.active().send_signal(_signal);
            run.active().wait(10s);
            gone = clock_type::now();
        }
        take();
        std::this_thread::sleep_for(1ms);
    }
    const auto deadline = clock_type::now() + 30s;
    const auto alarmed_all = [&] {
        for (int i = 0; i < published; ++i) {
            if (!set_events.contains("new-" + std::to_string(i))) {
                return false;
            }
        }
        return true;
    };
    while (!alarmed_all() && clock_type::now() < deadline) {
        take();
        std::this_thread::sleep_for(10ms);
    }
    // The successor sends again the alarms that hold: counted once they are all out.
    auto last_post = clock_type::now();
    auto seen = after.size();
    while (clock_type::now() - last_post < 2s && clock_type::now() < deadline + 60s) {
        take();
        if (after.size() != seen) {
            seen = after.size();
            last_post = clock_type::now();
        }
        std::this_thread::sleep_for(10ms);
    }
    int lost = 0;
    for (int i = 0; i < published; ++i) {
        lost += set_events.contains("new-" + std::to_string(i)) ? 0 : 1;
    }
    long duplicates = 0;
    for (const auto& [uid, count] : set_events) {
        duplicates += count - 1;
    }
    const double first = after.empty() ? -1 : ms(after.front().time - *signalled);
    std::printf("| %-7s | %9d | %13.0f | %5d/%-5d | %10ld |\n",
                _signal == SIGKILL ? "kill -9" : "SIGTERM", _present, first, lost, published,
                duplicates);
    std::fflush(stdout);
}

} // namespace nkp::bench
