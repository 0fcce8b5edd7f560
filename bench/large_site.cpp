// A large site: alarms of an unrelated zone while /status is scraped (its delivery records
// followed page by page, as brimwatch-status does), the mirror rewritten after Redis comes back
// empty, and idle connections held to the listener under systemd's default descriptor limit.
#include "rows.hpp"
#include "service_run.hpp"

#include "core/core.hpp"
#include "core/http/client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <thread>

namespace nkp::bench {

namespace {

constexpr int ZONES = 1'000;

// A run whose open zones hold _objects present objects, once they are all mirrored.
run_options large_site() {
    run_options chosen;
    chosen.zones = zones_answer(0, open_zones(ZONES));
    chosen.listener = true;
    return chosen;
}
void fill(service_run& _run, int _objects) {
    _run.publish_enters(_objects, ZONES, "object-");
    // The probe's zone event is there too.
    if (!_run.wait_mirrored(_objects + 1, 600s)) {
        throw std::runtime_error("the mirror never held the site");
    }
}

// A client of the service's listener on a loop of its own: one for each thread that scrapes.
class listener_client {
public:
    listener_client(const service_run& _run, std::chrono::seconds _timeout)
        : m_client(m_loop->create_http_client("http://" + _run.listener_address(), _timeout)) {}

    libs::core::http::client& get() { return *m_client; }
    // The time of one GET in milliseconds, or -1 when it failed.
    double timed_get(const std::string& _path) {
        const auto started = clock_type::now();
        const bool ok = m_client->perform_request(libs::core::http::method::get, _path).ok();
        return ok ? ms(clock_type::now() - started) : -1.0;
    }

private:
    libs::core::logger m_logger{"brimwatch-bench", "scraper"};
    libs::core::core::ptr m_core = libs::core::core::create(m_logger);
    libs::core::events_loop::ptr m_loop = m_core->create_events_loop("scraper");
    libs::core::http::client::ptr m_client;
};

// One whole scrape: the summary, then every page of the delivery records.
long scrape_all(libs::core::http::client& _client) {
    long pages = 0;
    if (!_client.perform_request(libs::core::http::method::get, "/status").ok()) {
        return -1;
    }
    std::string after;
    do {
        const auto page = _client.perform_request(
            libs::core::http::method::get,
            "/status/deliveries?limit=1000" + (after.empty() ? "" : "&after=" + after));
        const auto body = page.data();
        if (!body) {
            return -1;
        }
        const auto value = libs::core::json::parse(*body, CORE_SOURCE_LOCATION);
        after = value["next"].isString() ? value["next"].asString() : "";
        ++pages;
    } while (!after.empty());
    return pages;
}

} // namespace

void status_scrape_row(int _objects, int _scrapers) {
    service_run run(large_site());
    fill(run, _objects);
    const auto before = run.resident_bytes();
    std::atomic<bool> scraping{true};
    std::atomic<long> scrapes{0};
    std::atomic<long> pages{0};
    std::vector<std::thread> scrapers;
    for (int i = 0; i < _scrapers; ++i) {
        scrapers.emplace_back([&] {
            listener_client client(run, 30s);
            while (scraping) {
                const auto got = scrape_all(client.get());
                if (got > 0) {
                    ++scrapes;
                    pages += got;
                }
            }
        });
    }
    long peak = before;
    const auto latencies = unrelated_alarms(run, 20s, 20, "unrelated-", [&] {
        peak = std::max(peak, run.resident_bytes());
    });
    scraping = false;
    for (auto& scraper : scrapers) {
        scraper.join();
    }
    std::printf("| %9d | %8d | %7ld | %7ld | %8.2f | %8.2f | %8.2f | %13.1f |\n", _objects,
                _scrapers, scrapes.load(), pages.load(), percentile(latencies, 0.5),
                percentile(latencies, 0.99), percentile(latencies, 1.0),
                static_cast<double>(peak - before) / 1e6 / _scrapers);
    std::fflush(stdout);
}

void zones_scrape_row(int _zones) {
    run_options chosen;
    chosen.zones = zones_answer(0, open_zones(_zones));
    chosen.listener = true;
    service_run run(chosen);
    listener_client client(run, 30s);
    const auto status_ms = client.timed_get("/status");
    const auto metrics_ms = client.timed_get("/metrics");
    std::atomic<bool> scraping{true};
    std::atomic<long> scrapes{0};
    std::thread scraper([&] {
        while (scraping) {
            scrapes += client.timed_get("/status") >= 0;
            scrapes += client.timed_get("/metrics") >= 0;
        }
    });
    const auto latencies = unrelated_alarms(run, 10s, 20, "among-zones-");
    scraping = false;
    scraper.join();
    std::printf("| %7d | %9.1f | %10.1f | %7ld | %8.2f | %8.2f | %8.2f |\n", _zones, status_ms,
                metrics_ms, scrapes.load(), percentile(latencies, 0.5),
                percentile(latencies, 0.99), percentile(latencies, 1.0));
    std::fflush(stdout);
}

void mirror_restart_row(int _objects) {
    service_run run(large_site());
    fill(run, _objects);
    run.redis().stop();
    run.redis().start();
    const auto answered = clock_type::now();
    std::optional<clock_type::time_point> whole;
    auto last_look = clock_type::time_point();
    const auto latencies = unrelated_alarms(run, 30s, 20, "meanwhile-", [&] {
        // Each look is a connection of its own: a look every 10 ms at most.
        if (!whole && clock_type::now() - last_look > 10ms) {
            last_look = clock_type::now();
            if (run.mirrored() >= _objects + 1) {
                whole = clock_type::now();
            }
        }
    });
    std::printf("| %9d | %16.1f | %8.2f | %8.2f | %8.2f |\n", _objects,
                whole ? ms(*whole - answered) / 1000 : -1.0, percentile(latencies, 0.5),
                percentile(latencies, 0.99), percentile(latencies, 1.0));
    std::fflush(stdout);
}

void idle_connections_row(int _connections) {
    constexpr int LIMIT = 1'024;
    // The bench holds the connections: its own limit is raised as far as it may go.
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
    run_options chosen = large_site();
    chosen.descriptors = LIMIT;
    service_run run(chosen);
    listener_client client(run, 10s);
    const auto alone = client.timed_get("/metrics");
    boost::asio::io_context io_context;
    std::vector<boost::asio::ip::tcp::socket> idle;
    const auto colon = run.listener_address().rfind(':');
    const boost::asio::ip::tcp::endpoint listener(
        boost::asio::ip::make_address(run.listener_address().substr(0, colon)),
        static_cast<unsigned short>(std::stoi(run.listener_address().substr(colon + 1))));
    for (int i = 0; i < _connections; ++i) {
        boost::system::error_code error;
        idle.emplace_back(io_context).connect(listener, error);
    }
    std::vector<double> scrapes;
    auto last = clock_type::time_point();
    const auto latencies = unrelated_alarms(run, 10s, 50, "idle-", [&] {
        if (clock_type::now() - last > 200ms) {
            last = clock_type::now();
            scrapes.push_back(client.timed_get("/metrics"));
        }
    });
    const auto failed = std::count(scrapes.begin(), scrapes.end(), -1.0);
    std::printf("| %6d | %8d | %10.2f | %10.2f | %7ld/%-4zu | %8.2f | %8.2f | %11ld |\n",
                _connections, LIMIT, alone, percentile(scrapes, 0.5), static_cast<long>(failed),
                scrapes.size(), percentile(latencies, 0.5), percentile(latencies, 0.99),
                run.open_descriptors());
    std::fflush(stdout);
}

} // namespace nkp::bench
