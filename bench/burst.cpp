// A burst: one zone of many objects goes over its limit at once (a crowd at a gate), so that
// every tag inside is alarmed together, then back within it, so that every alarm is cleared.
// Beside it the floor: the same REST server taking as many POSTs from a client that posts as
// fast as it can over as many connections.
#include "rows.hpp"
#include "service_run.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <set>
#include <thread>

namespace nkp::bench {

namespace {

namespace beast = boost::beast;
using tcp = boost::asio::ip::tcp;

const std::string BURST_ZONE = "burst";
constexpr int CONNECTIONS = 8;

std::string limit_changed(int _limit) {
    Json::Value message;
    message["object"] = "ZONE";
    message["action"] = "updated";
    message["ts"] = static_cast<Json::Int64>(std::time(nullptr));
    message["ms"] = 0;
    message["plist"] = zone(BURST_ZONE, 3, "room", _limit);
    return "#notify " + libs::core::json::to_string(message);
}

// The time the last of _count POSTs was answered, posted over CONNECTIONS kept-alive
// connections, each waiting for an answer before its next POST (as the service's do).
double floor_of_burst(fake_rest_server& _server, int _count) {
    const auto address = _server.address();
    const auto port = address.substr(address.rfind(':') + 1);
    std::atomic<int> next{0};
    const auto started = clock_type::now();
    std::vector<std::thread> posters;
    for (int c = 0; c < CONNECTIONS; ++c) {
        posters.emplace_back([&] {
            boost::asio::io_context io;
            beast::tcp_stream stream(io);
            stream.connect(tcp::resolver(io).resolve("127.0.0.1", port));
            beast::flat_buffer buffer;
            for (int i = next++; i < _count; i = next++) {
                beast::http::request<beast::http::string_body> request{beast::http::verb::post,
                                                                       "/floor", 11};
                request.set(beast::http::field::host, "127.0.0.1");
                request.set(beast::http::field::content_type, "application/json");
                request.body() = R"({"uid":"floor-)" + std::to_string(i) +
                                 R"(","data":{"hex":"0501000301001F"}})";
                request.prepare_payload();
                beast::http::write(stream, request);
                beast::http::response<beast::http::string_body> response;
                beast::http::read(stream, buffer, response);
            }
        });
    }
    for (auto& poster : posters) {
        poster.join();
    }
    return ms(clock_type::now() - started);
}

// Publishes the limit's change and times the device messages of _hex that follow, one per
// object, acknowledged as they come; prints the row.
void burst_row(service_run& _run, const std::vector<std::string>& _inside, int _limit,
               const std::string& _what, const std::string& _hex, double _floor) {
    const std::set<std::string> awaited(_inside.begin(), _inside.end());
    std::vector<double> arrivals;
    const auto cpu_before = _run.cpu_seconds();
    const auto published = clock_type::now();
    _run.proxy().publish(limit_changed(_limit));
    const auto deadline = published + 120s;
    while (arrivals.size() < awaited.size() && clock_type::now() < deadline) {
        for (const auto& request : _run.acknowledge()) {
            if (request.path == USER_MSG && request.body.find(_hex) != std::string::npos &&
                awaited.contains(uid_of(request.body))) {
                arrivals.push_back(ms(request.time - published));
            }
        }
        std::this_thread::sleep_for(1ms);
    }
    // The last acknowledgements handled too.
    std::this_thread::sleep_for(500ms);
    const auto cpu = _run.cpu_seconds() - cpu_before;
    const auto last = percentile(arrivals, 1.0);
    std::printf("| %7zu | %-5s | %7zu | %8.2f | %9.2f | %8.2f | %8.2f | %12.2f | %12.0f |\n",
                _inside.size(), _what.c_str(), arrivals.size(), percentile(arrivals, 0.0),
                percentile(arrivals, 0.5), last, _floor, last / _floor,
                cpu * 1e6 / static_cast<double>(_inside.size()));
    std::fflush(stdout);
}

} // namespace

void burst_rows(int _objects) {
    std::vector<std::string> inside;
    for (int i = 0; i < _objects; ++i) {
        inside.push_back("gate-" + std::to_string(i));
    }
    run_options chosen;
    chosen.connections = CONNECTIONS;
    chosen.zones = zones_answer(0, {zone(BURST_ZONE, 3, "room", _objects, inside)});
    service_run run(chosen);
    const auto floor = floor_of_burst(run.server(), _objects);
    burst_row(run, inside, _objects - 1, "set", R"("hex":"0501)", floor);
    burst_row(run, inside, _objects, "clear", R"("hex":"0502)", floor);
}

} // namespace nkp::bench
