// brimwatch-status: what a running brimwatch says of itself on its metrics address. Prints the
// summary and zones of /status and the delivery records of /status/deliveries, page after
// page, as tables, or any served page as it comes.
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <json/json.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace beast = boost::beast;
namespace http = boost::beast::http;

constexpr std::chrono::seconds TIMEOUT{5};

int usage(std::ostream& _os, const char* _program, int _status) {
    _os << "Usage: " << _program << " [--address HOST:PORT] [--json | --raw PATH]\n"
        << "  --address HOST:PORT  the service's metrics.listen (default 127.0.0.1:9464)\n"
        << "  --json               /status as the service writes it (without the records:\n"
        << "                       --raw '/status/deliveries?limit=N&after=CURSOR')\n"
        << "  --raw PATH           any page as it comes, for example /metrics\n";
    return _status;
}

// The body of a 200 answer; throws with the reason otherwise.
std::string get(const std::string& _address, const std::string& _path) {
    const auto colon = _address.rfind(':');
    if (colon == std::string::npos) {
        throw std::runtime_error("not a HOST:PORT: " + _address);
    }
    boost::asio::io_context io_context;
    boost::asio::ip::tcp::resolver resolver(io_context);
    beast::tcp_stream stream(io_context);
    stream.expires_after(TIMEOUT);
    stream.connect(resolver.resolve(_address.substr(0, colon), _address.substr(colon + 1)));
    http::request<http::empty_body> request(http::verb::get, _path, 11);
    request.set(http::field::host, _address);
    http::write(stream, request);
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(stream, buffer, response);
    if (response.result() != http::status::ok) {
        throw std::runtime_error(_path + ": " + std::to_string(response.result_int()) + " " +
                                 response.body());
    }
    return response.body();
}

std::string text_of(const Json::Value& _value) {
    if (_value.isNull()) {
        return "-";
    }
    if (_value.isBool()) {
        return _value.asBool() ? "yes" : "no";
    }
    return _value.asString();
}

// Columns as wide as their widest cell, two spaces apart.
void print_table(const std::vector<std::string>& _header, const Json::Value& _rows,
                 const std::vector<std::string>& _members) {
    std::vector<std::vector<std::string>> cells{_header};
    for (const auto& row : _rows) {
        auto& line = cells.emplace_back();
        for (const auto& member : _members) {
            line.push_back(text_of(row[member]));
        }
    }
    std::vector<std::size_t> widths(_header.size(), 0);
    for (const auto& line : cells) {
        for (std::size_t i = 0; i < line.size(); ++i) {
            widths[i] = std::max(widths[i], line[i].size());
        }
    }
    for (const auto& line : cells) {
        std::string text;
        for (std::size_t i = 0; i < line.size(); ++i) {
            text += line[i] +
                    std::string(i + 1 < line.size() ? widths[i] - line[i].size() + 2 : 0, ' ');
        }
        std::cout << text << '\n';
    }
}

} // namespace

int main(int argc, char** argv) {
    std::string address = "127.0.0.1:9464";
    std::string raw;
    bool json = false;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--help" || option == "-h") {
            return usage(std::cout, argv[0], 0);
        }
        if (option == "--json") {
            json = true;
            continue;
        }
        if (i + 1 >= argc || (option != "--address" && option != "--raw")) {
            return usage(std::cerr, argv[0], 2);
        }
        (option == "--address" ? address : raw) = argv[++i];
    }
    try {
        if (!raw.empty() || json) {
            std::cout << get(address, raw.empty() ? "/status" : raw);
            return 0;
        }
        Json::Value status;
        std::istringstream text(get(address, "/status"));
        text >> status;
        std::cout << "ready: " << text_of(status["ready"]) << "\nrole: " << text_of(status["role"])
                  << "\nleader: " << text_of(status["leader"]) << "\n\nZones\n";
        print_table({"ZONE", "TYPE", "ID", "MAX", "INSIDE", "OVER", "ALARMS"}, status["zones"],
                    {"uid", "type", "id", "max_occupancy", "occupancy", "over_limit", "alarms"});
        // The records come in pages, each a bounded answer, the next one after the cursor.
        Json::Value deliveries = Json::arrayValue;
        std::string next;
        do {
            Json::Value page;
            std::istringstream page_text(
                get(address, "/status/deliveries?limit=1000" + (next.empty() ? "" : "&after=" + next)));
            page_text >> page;
            for (auto& delivery : page["deliveries"]) {
                deliveries.append(std::move(delivery));
            }
            next = page["next"].isString() ? page["next"].asString() : "";
        } while (!next.empty());
        std::cout << "\nDeliveries\n";
        print_table(
            {"OBJECT", "ZONE", "INSIDE", "STATUS", "ATTEMPTS", "SEQ", "LAST SEND"}, deliveries,
            {"object", "zone", "inside", "status", "attempts", "sequence_number", "last_send"});
        return 0;
    } catch (const std::exception& _error) {
        std::cerr << "brimwatch-status: " << address << ": " << _error.what() << '\n';
        return 1;
    }
}
