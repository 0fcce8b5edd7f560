// brimwatch-bench: the service's figures, each measured against the release binary and real
// peers, printed as Markdown tables.
#include "rows.hpp"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <exception>
#include <set>
#include <string>
#include <vector>

namespace {

struct options {
    int present = 10'000;
    std::chrono::seconds duration{10};
    std::vector<int> rates{200, 1'000, 3'000};
    std::vector<int> bursts{1'000, 10'000};
    int intake = 20'000;
    int zones = 100'000;
    int objects = 1'000'000;
    // One table alone, by its name; every table when empty.
    std::string only;
};

const std::vector<std::string> TABLES{"latency", "unrelated", "hang",     "intake", "start-up",
                                      "memory",  "takeover",  "status", "zones", "restart", "idle",
                                      "attacks", "burst"};

} // namespace

int usage(std::FILE* _to, int _status) {
    std::fprintf(_to, "usage: brimwatch-bench [--present N] [--seconds S] [--rate R] "
                      "[--intake N] [--zones N] [--objects N] [--burst N] [--only TABLE]\n"
                      "tables: latency unrelated hang intake start-up memory takeover status zones "
                      "restart idle attacks burst\n");
    return _status;
}

int main(int _argc, char** _argv) {
    options chosen;
    for (int i = 1; i < _argc; i += 2) {
        const std::string option = _argv[i];
        if (option == "--help" || option == "-h") {
            return usage(stdout, 0);
        }
        if (i + 1 == _argc) {
            return usage(stderr, 2);
        }
        if (option == "--only") {
            chosen.only = _argv[i + 1];
            continue;
        }
        int value = 0;
        try {
            value = std::stoi(_argv[i + 1]);
        } catch (const std::exception&) {
            return usage(stderr, 2);
        }
        if (option == "--present") {
            chosen.present = value;
        } else if (option == "--seconds") {
            chosen.duration = std::chrono::seconds(value);
        } else if (option == "--rate") {
            chosen.rates = {value};
        } else if (option == "--intake") {
            chosen.intake = value;
        } else if (option == "--zones") {
            chosen.zones = value;
        } else if (option == "--objects") {
            chosen.objects = value;
        } else if (option == "--burst") {
            chosen.bursts = {value};
        } else {
            return usage(stderr, 2);
        }
    }
    if (!chosen.only.empty() &&
        std::find(TABLES.begin(), TABLES.end(), chosen.only) == TABLES.end()) {
        std::fprintf(stderr, "brimwatch-bench: no table \"%s\"\n", chosen.only.c_str());
        return 2;
    }
    const auto wanted = [&](const std::string& _table) {
        return chosen.only.empty() || chosen.only == _table;
    };
    using namespace nkp::bench;
    if (wanted("latency")) {
        std::printf("Alarm latency, enters of new objects into one zone of limit 0 holding %d "
                    "acknowledged alarms, %lds a rate (ms), and the service's CPU time (user and "
                    "system) per alarm over the phase:\n\n",
                    chosen.present, static_cast<long>(chosen.duration.count()));
        std::printf("| rate    | alarmed       | p50      | p99      | max      | floor    | repeats | CPU µs/alarm |\n");
        std::printf("|---------|---------------|----------|----------|----------|----------|---------|--------------|\n");
        for (const auto rate : chosen.rates) {
            rate_row(chosen.present, chosen.duration, rate);
        }
    }
    if (wanted("burst")) {
        std::printf("\nBursts: one zone of that many objects (none alarmed) has its limit lowered "
                    "by one, then raised back; the device messages after the change (ms, each "
                    "acknowledged as it comes), the floor (the same REST server taking as many "
                    "POSTs from a client posting as fast as it can over 8 connections, ms), and "
                    "the service's CPU time per message:\n\n");
        std::printf("| objects | what  | sent    | first ms | median ms | last ms  | floor ms | last × floor | CPU µs/alarm |\n");
        std::printf("|---------|-------|---------|----------|-----------|----------|----------|--------------|--------------|\n");
        for (const auto objects : chosen.bursts) {
            burst_rows(objects);
        }
    }
    if (wanted("unrelated")) {
        std::printf("\nAlarm of another zone while each POST takes 300 ms and 20 alarms of a crowded "
                    "zone are being delivered (ms):\n\n");
        std::printf("| connections | latency        |\n|-------------|----------------|\n");
        for (const auto connections : {8, 32}) {
            unrelated_row(connections);
        }
    }
    if (wanted("hang")) {
        std::printf("\nAlarms while Redis hangs for 3 s (SIGSTOP), 100 enters in its first second "
                    "(ms), and the mirror whole again after it answers (ms):\n\n");
        std::printf("| alarmed     | p50      | p99      | max      | mirror whole   |\n");
        std::printf("|-------------|----------|----------|----------|----------------|\n");
        redis_hang_row();
    }
    if (wanted("intake")) {
        std::printf("\nIntake: enters of distinct objects published at once into zones without a "
                    "limit, until Redis holds them all; beside it redis-benchmark -P 16 HSETs on the "
                    "same server:\n\n");
        std::printf("| enters  | seconds | zone events/s | redis-benchmark HSET/s |\n");
        std::printf("|---------|---------|---------------|------------------------|\n");
        intake_row(chosen.intake);
    }
    if (wanted("start-up")) {
        std::printf("\nStart-up: from the end of the zone answer to the mirror holding every start-up "
                    "zone event (a fifth of the zones of the configured type, two objects in each):\n\n");
        std::printf("| zones   | events  | ms       |\n|---------|---------|----------|\n");
        start_up_row(chosen.zones);
    }
    if (wanted("memory")) {
        std::printf("\nResident memory with present objects (entered through zone events), and "
                    "with each of them alarmed and acknowledged:\n\n");
        std::printf("| objects   | what    | MB before | MB after | B/object | seconds   |\n");
        std::printf("|-----------|---------|-----------|----------|----------|-----------|\n");
        const auto smaller = std::min(100'000, chosen.objects);
        for (const auto objects : std::set<int>{smaller, chosen.objects}) {
            memory_row(objects, false);
        }
        memory_row(smaller, true);
    }
    if (wanted("takeover")) {
        std::printf("\nTakeovers: a standby beside the active instance, which goes 3 s into "
                    "200 enters a second into an empty zone of limit 0 (8 s more follow); the "
                    "successor's first device message, from the signal (ms), the entered objects never "
                    "alarmed, and the set events sent more than once (the present objects' "
                    "alarms sent again by the successor among them):\n\n");
        std::printf("| active  | present   | first alarm   | lost        | duplicates |\n");
        std::printf("|---------|-----------|---------------|-------------|------------|\n");
        for (const auto signal : {SIGKILL, SIGTERM}) {
            takeover_row(chosen.present, signal);
        }
    }
    if (wanted("status")) {
        std::printf("\nAlarms of an unrelated zone (20 a second for 20 s) while /status and every "
                    "page of its delivery records are scraped in a loop by concurrent scrapers "
                    "(ms), and the resident memory it cost, per scraper:\n\n");
        std::printf("| objects   | scrapers | scrapes | pages   | p50      | p99      | max      | MB/scraper    |\n");
        std::printf("|-----------|----------|---------|---------|----------|----------|----------|---------------|\n");
        for (const auto& [objects, scrapers] :
             std::vector<std::pair<int, int>>{{200'000, 1}, {chosen.objects, 1}, {chosen.objects, 4}}) {
            status_scrape_row(objects, scrapers);
        }
    }
    if (wanted("zones")) {
        std::printf("\nMany zones of the configured type, empty: one scrape of /status and of "
                    "/metrics (ms), then the alarms of an unrelated zone (20 a second for 10 s, "
                    "ms) while both are scraped in a loop:\n\n");
        std::printf("| zones   | /status   | /metrics   | scrapes | p50      | p99      | max      |\n");
        std::printf("|---------|-----------|------------|---------|----------|----------|----------|\n");
        for (const auto zones : {1'000, 20'000, 100'000}) {
            zones_scrape_row(zones);
        }
    }
    if (wanted("restart")) {
        std::printf("\nThe mirror whole again after Redis restarts empty, from its start (s), and "
                    "the alarms of an unrelated zone meanwhile (20 a second for 30 s, ms):\n\n");
        std::printf("| objects   | mirror whole (s) | p50      | p99      | max      |\n");
        std::printf("|-----------|------------------|----------|----------|----------|\n");
        mirror_restart_row(chosen.objects);
    }
    if (wanted("idle")) {
        std::printf("\nIdle connections held to the listener of a service limited to 1,024 open "
                    "files: a scrape of /metrics alone and every 200 ms meanwhile (ms; failed of "
                    "all), the alarms of a zone meanwhile (50 a second for 10 s, ms), and the "
                    "service's open files at the end:\n\n");
        std::printf("| idle   | limit    | scrape     | meanwhile  | failed       | p50      | p99      | open files  |\n");
        std::printf("|--------|----------|------------|------------|--------------|----------|----------|-------------|\n");
        idle_connections_row(2'000);
    }
    if (wanted("attacks")) {
        std::printf("\nThe listener attacked, over TLS (RSA-3072) with basic authentication (bcrypt, "
                    "cost 10), %d objects present: the alarms of a zone meanwhile (1,000 a second "
                    "for %lds, ms; p99 against the p99 alone), and a scrape of /metrics once a "
                    "second with the right password from another source (answered within 1 s, of "
                    "all):\n\n",
                    chosen.objects, static_cast<long>(chosen.duration.count()));
        std::printf("| attack                                 | p50      | p99      | max      | × alone | scrapes     |\n");
        std::printf("|----------------------------------------|----------|----------|----------|--------|-------------|\n");
        listener_attack_rows(chosen.objects, chosen.duration);
    }
    return 0;
}
