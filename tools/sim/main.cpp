// brimwatch-sim: plays the location system for brimwatch on loopback. It serves the zones of
// a site file over REST, takes the device messages brimwatch posts, publishes zone events of
// walking tags on the proxy, and answers like the tags' devices would.
#include "test_support/device_simulator.hpp"
#include "test_support/fake_rest_server.hpp"
#include "test_support/proxy.hpp"

#include <boost/system/system_error.hpp>
#include <jsoncpp/json/json.h>

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iomanip>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Set by the handler for SIGINT and SIGTERM and read at the top of each pass of the main loop;
// volatile sig_atomic_t is the type the C++ standard lets a signal handler write.
volatile std::sig_atomic_t g_stop = 0;

void on_signal(int) {
    g_stop = 1;
}

// The site installed beside the binary (share/brimwatch of its prefix), else the source tree's.
std::string default_site() {
    // /proc/self/exe names the running binary; two parent_path steps give its prefix, so
    // PREFIX/bin/TOOL leads to PREFIX/share/brimwatch/site.json. A failed link read or a missing
    // file falls back to a path relative to the current directory.
    std::error_code error;
    const auto installed =
        std::filesystem::read_symlink("/proc/self/exe", error).parent_path().parent_path() /
        "share/brimwatch/site.json";
    return !error && std::filesystem::exists(installed, error) ? installed.string()
                                                                : "etc/demo/site.json";
}

// Settings from the command line, starting from the defaults the usage text lists.
struct options {
    std::string site = default_site();
    // Where brimwatch looks for the REST server and the proxy: the simulator serves there.
    std::string config = BRIMWATCH_INSTALLED_CONFIG;
    bool any_ports = false;
    std::string ready_file;
    std::string beside;
    double rate = 1.0;
    double ack_loss = 0.1;
    long ack_delay_ms = 400;
    long heartbeat_seconds = 15;
    long reboot_after_seconds = 0;
    long duration_seconds = 0;
    unsigned seed = 1;
    bool view = false;
};

// Writes the help and returns the status it was given, so a caller can report and exit in one
// statement.
int usage(std::ostream& _os, const char* _program, int _status) {
    _os << "Usage: " << _program << " [options]\n"
        << "  --site FILE            zones, zone types and tags (default " << default_site()
        << ")\n"
        << "  --config FILE          serve where this brimwatch configuration looks: its\n"
        << "                         server.url and proxy.output_port (default "
        << BRIMWATCH_INSTALLED_CONFIG << ")\n"
        << "  --any-ports            serve on free loopback ports instead (see --ready-file)\n"
        << "  --ready-file FILE      write {\"rest\": URL, \"proxy\": ENDPOINT} there once "
           "serving\n"
        << "  --rate N               tag moves per second (default 1)\n"
        << "  --ack-loss SHARE       share of acknowledgements lost, 0 to 1 (default 0.1)\n"
        << "  --ack-delay-ms N       acknowledgements come after up to N ms (default 400)\n"
        << "  --heartbeat-seconds N  a random device sends \"HB\" every N s, 0 for never (default "
           "15)\n"
        << "  --reboot-after N       one device reboots (\"NA\") after N s, 0 for never (default "
           "0)\n"
        << "  --duration N           stop after N s, 0 to run until Ctrl-C (default 0)\n"
        << "  --seed N               seed of the random walk (default 1)\n"
        << "  --view                 print the live view once a second\n"
        << "  --beside FILE          with --view, FILE's text under it (the service's own "
           "status)\n"
        << "Commands on standard input: \"max ZONE N\" changes a zone's max_occupancy and\n"
        << "publishes the zone update.\n";
    return _status;
}

std::optional<options> parse_options(int argc, char** argv, int& _status) {
    options parsed;
    // Each numeric option has an inclusive range and a setter; values are read as double and cut
    // to an integer where the field is one, so --duration 2.7 runs for 2 s.
    struct numeric_option {
        double min;
        double max;
        std::function<void(double)> set;
    };
    const std::map<std::string, numeric_option> numeric{
        {"--rate", {0.01, 1000, [&](double _v) { parsed.rate = _v; }}},
        {"--ack-loss", {0, 1, [&](double _v) { parsed.ack_loss = _v; }}},
        {"--ack-delay-ms",
         {0, 60000, [&](double _v) { parsed.ack_delay_ms = static_cast<long>(_v); }}},
        {"--heartbeat-seconds",
         {0, 86400, [&](double _v) { parsed.heartbeat_seconds = static_cast<long>(_v); }}},
        {"--reboot-after",
         {0, 86400, [&](double _v) { parsed.reboot_after_seconds = static_cast<long>(_v); }}},
        {"--duration",
         {0, 86400.0 * 365, [&](double _v) { parsed.duration_seconds = static_cast<long>(_v); }}},
        {"--seed", {0, 4294967295.0, [&](double _v) { parsed.seed = static_cast<unsigned>(_v); }}}};
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--help" || option == "-h") {
            _status = usage(std::cout, argv[0], 0);
            return std::nullopt;
        }
        // The two flags take no value; the conditional picks which field to set.
        if (option == "--view" || option == "--any-ports") {
            (option == "--view" ? parsed.view : parsed.any_ports) = true;
            continue;
        }
        const auto number = numeric.find(option);
        // Anything not a flag, not a string option and not in the numeric table is unknown; the
        // usage goes to standard error with status 2.
        if (option != "--site" && option != "--ready-file" && option != "--beside" &&
            option != "--config" && number == numeric.end()) {
            std::cerr << argv[0] << ": unknown option " << option << "\n";
            _status = usage(std::cerr, argv[0], 2);
            return std::nullopt;
        }
        // A value-taking option as the last argument, such as a lone --rate, has no value.
        if (i + 1 >= argc) {
            std::cerr << argv[0] << ": " << option << ": missing value\n";
            _status = usage(std::cerr, argv[0], 2);
            return std::nullopt;
        }
        const std::string value = argv[++i];
        if (option == "--site") {
            parsed.site = value;
        } else if (option == "--ready-file") {
            parsed.ready_file = value;
        } else if (option == "--beside") {
            parsed.beside = value;
        } else if (option == "--config") {
            parsed.config = value;
        } else {
            // strtod must consume the whole value: "1x" stops at x and an empty string reads
            // nothing, both refused, as is a number outside the range, for example --ack-loss 2
            // against 0 to 1; unlike the other errors, this one prints no usage.
            char* end = nullptr;
            const double read = std::strtod(value.c_str(), &end);
            const auto& range = number->second;
            if (value.empty() || *end != '\0' || read < range.min || read > range.max) {
                std::cerr << argv[0] << ": " << option << " takes a number from " << range.min
                          << " to " << range.max << ", not \"" << value << "\"\n";
                _status = 2;
                return std::nullopt;
            }
            range.set(read);
        }
    }
    // A later repeat of an option overrides the earlier one.
    return parsed;
}

// The site: what the REST server lists, and where every tag is.
struct site {
    // The zones array as read: served back by the REST answer and edited by the max command.
    Json::Value zones;
    // Zone types shown in the view; zones of other types are still served and moved into.
    std::set<std::string> zone_types;
    std::vector<std::string> objects;
    std::map<std::string, std::string> position; // tag → zone uid, absent when outside
    std::map<unsigned, std::string> zone_by_id;
};

// Checks run in order: readable file, JSON, the three arrays, string tags, zone fields, then at
// least one zone and one tag; the first failure sets _error and returns nothing.
std::optional<site> load_site(const std::string& _path, std::string& _error) {
    std::ifstream file(_path);
    if (!file) {
        _error = "cannot open " + _path;
        return std::nullopt;
    }
    Json::Value document;
    Json::CharReaderBuilder builder;
    std::string errors;
    if (!Json::parseFromStream(builder, file, &document, &errors)) {
        _error = _path + " is not JSON: " + errors;
        return std::nullopt;
    }
    if (!document.isObject() || !document["zones"].isArray() || !document["objects"].isArray() ||
        !document["zone_types"].isArray()) {
        _error = _path + " needs the arrays \"zones\", \"objects\" and \"zone_types\"";
        return std::nullopt;
    }
    site loaded;
    loaded.zones = document["zones"];
    for (const auto& type : document["zone_types"]) {
        loaded.zone_types.insert(type.asString());
    }
    for (const auto& object : document["objects"]) {
        if (!object.isString()) {
            _error = _path + ": every object is a tag uid string";
            return std::nullopt;
        }
        loaded.objects.push_back(object.asString());
    }
    for (const auto& zone : loaded.zones) {
        if (!zone.isObject() || !zone["uid"].isString() || !zone["zone_id"].isUInt() ||
            !zone["zone_type_name"].isString()) {
            _error = _path + ": every zone needs \"uid\", \"zone_id\" and \"zone_type_name\"";
            return std::nullopt;
        }
        loaded.zone_by_id[zone["zone_id"].asUInt()] = zone["uid"].asString();
        // Tags listed under trackables_in_zone start inside that zone; a zone without that member
        // adds none, and a tag listed in two zones ends in the later one.
        for (const auto& inside : zone["trackables_in_zone"]) {
            loaded.position[inside["uid"].asString()] = zone["uid"].asString();
        }
    }
    // The main loop picks zones and tags with a uniform draw from 0 to count − 1, which needs at
    // least one of each.
    if (loaded.zones.empty() || loaded.objects.empty()) {
        _error = _path + " lists no zone or no tag";
        return std::nullopt;
    }
    return loaded;
}

// Pretty-printed {"zones": [...]}, the body of the zones endpoint.
std::string answer_of(const site& _site) {
    Json::Value answer;
    answer["zones"] = _site.zones;
    return Json::writeString(Json::StreamWriterBuilder(), answer);
}

// An empty indentation puts the value on one line, so each published message is a single line
// after its topic.
std::string compact(const Json::Value& _value) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, _value);
}

// Splits wall-clock milliseconds since the epoch into seconds and the remainder: 12345 ms gives
// {12, 345}.
std::pair<long long, int> wall_now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return {ms / 1000, static_cast<int>(ms % 1000)};
}

// What brimwatch did, as the devices saw it.
struct statistics {
    long sent = 0;
    long set_events = 0;
    long clear_events = 0;
    long repeated = 0;
    std::map<std::pair<std::string, unsigned>, std::string> last_type; // (tag, zone id) → "01"/"02"
    // (tag, zone id) pairs whose last message was a set, so the view can count open alarms per
    // zone.
    std::set<std::pair<std::string, unsigned>> alarms;

    // A posted message is the device uid, a space, then hex text of at least 14 digits: digits 2
    // and 3 are the type, and everything from digit 10 on is the zone id in hex, so 14 digits
    // ending in 0003 give zone 3. Type 01 raises an alarm and any other clears one; a type equal
    // to the pair's previous one counts as repeated, while a pair's first message never does,
    // since its stored type starts empty.
    void count(const std::string& _posted) {
        const auto space = _posted.find(' ');
        const auto uid = _posted.substr(0, space);
        const auto hex = _posted.substr(space + 1);
        // Shorter messages are ignored and not counted as sent.
        if (hex.size() < 14) {
            return;
        }
        const auto type = hex.substr(2, 2);
        const auto zone_id = static_cast<unsigned>(std::stoul(hex.substr(10), nullptr, 16));
        const auto key = std::make_pair(uid, zone_id);
        ++sent;
        if (last_type[key] == type) {
            ++repeated;
        }
        last_type[key] = type;
        if (type == "01") {
            ++set_events;
            alarms.insert(key);
        } else {
            ++clear_events;
            alarms.erase(key);
        }
    }
};

// Builds the whole frame in memory and writes it with one flush, so a terminal sees it at once; on
// a terminal the escape codes first move the cursor home and clear the screen, and piped output
// gets no codes.
void print_view(const site& _site, const statistics& _stats, long _acknowledged, bool _tty,
                const std::string& _beside) {
    std::ostringstream view;
    if (_tty) {
        view << "\033[H\033[2J";
    }
    view << "zone        type          inside  max  alarms\n";
    for (const auto& zone : _site.zones) {
        const auto type = zone["zone_type_name"].asString();
        if (!_site.zone_types.contains(type)) {
            continue;
        }
        const auto uid = zone["uid"].asString();
        // Occupancy comes from the simulator's own positions by zone uid, alarms from what the
        // devices were sent by zone id.
        long inside = 0;
        for (const auto& [tag, where] : _site.position) {
            inside += where == uid ? 1 : 0;
        }
        long alarms = 0;
        for (const auto& [tag, zone_id] : _stats.alarms) {
            alarms += zone_id == zone["zone_id"].asUInt() ? 1 : 0;
        }
        // A zone without a numeric max_occupancy shows "-".
        const auto& max = zone["user_params"]["max_occupancy"];
        view << std::left << std::setw(12) << uid << std::setw(14) << type << std::setw(8) << inside
             << std::setw(5) << (max.isNumeric() ? std::to_string(max.asUInt()) : std::string("-"))
             << alarms << "\n";
    }
    view << "messages sent " << _stats.sent << " (set " << _stats.set_events << ", clear "
         << _stats.clear_events << "), acknowledged " << _acknowledged << ", repeated "
         << _stats.repeated << "\n";
    if (!_beside.empty()) {
        // Rewritten whole by another process: what is read is one version or the next.
        std::ifstream beside(_beside);
        view << "\nbrimwatch says:\n"
             << std::string(std::istreambuf_iterator<char>(beside),
                            std::istreambuf_iterator<char>());
    }
    std::cout << view.str() << std::flush;
}

// Where to serve: the REST server's host and port and the proxy's endpoint.
struct serving {
    // Defaults used with --any-ports: loopback, REST port 0, and a ZeroMQ wildcard port for the
    // proxy.
    std::string rest_host = "127.0.0.1";
    unsigned short rest_port = 0;
    std::string proxy = "tcp://127.0.0.1:*";
};

// Read from brimwatch's configuration: plain HTTP on a loopback or local address only.
std::optional<serving> serving_of(const std::string& _config, std::string& _error) {
    std::ifstream file(_config);
    if (!file) {
        // errno is taken at once, before other calls can change it; a permission error gets its
        // own hint.
        const auto why = errno;
        _error = "cannot read " + _config + " (" + std::strerror(why) + "): " +
                 (why == EACCES ? "run as a user who may read it (root, or one in the group "
                                  "brimwatch), or give --config FILE or --any-ports"
                                : "give --config FILE of the brimwatch to serve, or --any-ports");
        return std::nullopt;
    }
    Json::Value document;
    std::string errors;
    Json::CharReaderBuilder builder;
    if (!Json::parseFromStream(builder, file, &document, &errors)) {
        _error = _config + " is not JSON: " + errors;
        return std::nullopt;
    }
    const auto url = document["server"]["url"].asString();
    const auto proxy = document["proxy"]["output_port"].asString();
    // HOST may contain neither / nor :, and PORT is digits with an optional trailing slash; https,
    // a path or an IPv6 literal fail, and so does a missing server.url, read as an empty string. A
    // port above 65535 is refused too.
    const std::regex http(R"(http://([^/:]+):(\d+)/?)");
    std::smatch parts;
    if (!std::regex_match(url, parts, http) || std::stoul(parts[2].str()) > 65535) {
        _error = _config + ": server.url \"" + url +
                 "\" is not http://HOST:PORT, where the simulator could serve (it serves plain "
                 "HTTP); give --any-ports and point a copy of the configuration at it";
        return std::nullopt;
    }
    if (!proxy.starts_with("tcp://")) {
        _error = _config + ": proxy.output_port \"" + proxy + "\" is not tcp://HOST:PORT";
        return std::nullopt;
    }
    serving where;
    where.rest_host = parts[1].str() == "localhost" ? "127.0.0.1" : parts[1].str();
    where.rest_port = static_cast<unsigned short>(std::stoul(parts[2].str()));
    where.proxy = proxy;
    return where;
}

} // namespace

int main(int argc, char** argv) {
    int status = 0;
    // Help ends with status 0 and option errors with 2, both returned before anything starts.
    const auto parsed = parse_options(argc, argv, status);
    if (!parsed) {
        return status;
    }
    const auto& settings = *parsed;
    std::string error;
    auto loaded = load_site(settings.site, error);
    if (!loaded) {
        std::cerr << argv[0] << ": " << error << "\n";
        return 2;
    }
    auto& world = *loaded;

    // With --any-ports the configuration is not read at all.
    serving where;
    if (!settings.any_ports) {
        const auto configured = serving_of(settings.config, error);
        if (!configured) {
            std::cerr << argv[0] << ": " << error << "\n";
            return 2;
        }
        where = *configured;
    }
    // Used for either listener that fails to bind: names it, the address and the reason, and
    // returns 2 as main's status.
    const auto taken = [&](const std::string& _what, const std::string& _address,
                           const std::string& _why) {
        std::cerr << argv[0] << ": cannot serve the " << _what << " at " << _address << " ("
                  << _why << "), where " << settings.config
                  << " looks for it: stop what uses it, or give --config FILE with other "
                     "addresses, or --any-ports\n";
        return 2;
    };
    std::optional<nkp::test_support::fake_rest_server> listening;
    // The REST server binds first, so when both addresses are taken, the REST one is reported.
    try {
        listening.emplace(nkp::test_support::fake_rest_server::tls{}, where.rest_host,
                          where.rest_port);
    } catch (const boost::system::system_error& _error) {
        return taken("REST server", where.rest_host + ":" + std::to_string(where.rest_port),
                     _error.code().message());
    }
    auto& server = *listening;
    std::optional<nkp::test_support::proxy> publishing;
    try {
        publishing.emplace(where.proxy);
    } catch (const zmq::error_t& _error) {
        return taken("proxy", where.proxy, _error.what());
    }
    auto& proxy = *publishing;
    // The device simulator is given both the REST server and the proxy, so it is made after both
    // exist; its behaviour takes the acknowledgement loss share, delay and seed.
    nkp::test_support::device_simulator devices(server, proxy);
    devices.set_behaviour(settings.ack_loss, std::chrono::milliseconds(settings.ack_delay_ms),
                          settings.seed);
    // The zones list and the user-message endpoint answer 200; the zones answer is replaced
    // whenever a max command changes a zone.
    server.set_answer("/api/private/zones/", {200, answer_of(world)});
    server.set_answer("/api/v2/private/user_msg/", {200, "{}"});
    // The ready file is written only after both listeners are up, so a reader that sees it can
    // connect at once; a failed write ends with status 2 and the reason from errno.
    if (!settings.ready_file.empty()) {
        Json::Value ready;
        ready["rest"] = server.address();
        ready["proxy"] = proxy.endpoint();
        std::ofstream file(settings.ready_file);
        if (!(file << compact(ready) << std::flush)) {
            std::cerr << argv[0] << ": cannot write " << settings.ready_file << " ("
                      << std::strerror(errno) << ")\n";
            return 2;
        }
    }
    std::cerr << "brimwatch-sim: REST " << server.address() << ", proxy " << proxy.endpoint()
              << std::endl;
    // Handlers go in after setup, so a signal during setup keeps its default action.
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);

    std::mt19937 random(settings.seed);
    // Uniform index from 0 to _count − 1; one generator serves moves, heartbeats and the reboot,
    // so with one seed the draws each gets depend on how those interleave.
    const auto pick = [&](std::size_t _count) {
        return std::uniform_int_distribution<std::size_t>(0, _count - 1)(random);
    };
    const auto publish_zone_event = [&](const std::string& _tag, const Json::Value& _zone,
                                        const std::string& _action) {
        const auto [seconds, milliseconds] = wall_now();
        Json::Value event;
        event["ts"] = static_cast<Json::Int64>(seconds);
        event["ms"] = milliseconds;
        event["obj_uid"] = _tag;
        event["zone_uid"] = _zone["uid"];
        event["zone_type_name"] = _zone["zone_type_name"];
        event["action"] = _action;
        proxy.publish("#zone_event " + compact(event));
    };
    // A pointer into world.zones, so an edit through it changes what answer_of serves; null when
    // no zone has that uid.
    const auto zone_named = [&](const std::string& _uid) -> Json::Value* {
        for (auto& zone : world.zones) {
            if (zone["uid"].asString() == _uid) {
                return &zone;
            }
        }
        return nullptr;
    };

    statistics stats;
    const auto started = clock_type::now();
    // Interval between moves: --rate 4 gives 250 ms, the default of 1 gives 1 s.
    const auto move_every = std::chrono::duration_cast<clock_type::duration>(
        std::chrono::duration<double>(1.0 / settings.rate));
    // Each schedule adds its interval to the previous due time, not to now, so a late pass does
    // not shift later ones; a pass makes at most one move, and each pass lasts at least 20 ms,
    // which bounds how many moves a second can happen.
    auto next_move = started + move_every;
    auto next_heartbeat = started + std::chrono::seconds(settings.heartbeat_seconds);
    auto next_view = started + 1s;
    // With no reboot time the reboot counts as done from the start.
    bool rebooted = settings.reboot_after_seconds == 0;
    std::string input;

    while (g_stop == 0) {
        const auto now = clock_type::now();
        if (settings.duration_seconds > 0 &&
            now - started >= std::chrono::seconds(settings.duration_seconds)) {
            break;
        }
        // Each message devices.poll returns is counted into the statistics.
        for (const auto& posted : devices.poll(now)) {
            stats.count(posted);
        }
        if (now >= next_move) {
            next_move += move_every;
            // Any tag may move, chosen uniformly; a tag inside a zone is announced leaving it and
            // then has no position.
            const auto& tag = world.objects[pick(world.objects.size())];
            const auto where = world.position.find(tag);
            if (where != world.position.end()) {
                publish_zone_event(tag, *zone_named(where->second), "leave");
                world.position.erase(where);
            }
            // Half the moves go into a zone, the others end outside.
            if (where == world.position.end() || pick(2) == 0) {
                // The zone is drawn from all zones, whatever their type, and may be the one just
                // left.
                const auto& zone =
                    world.zones[static_cast<Json::ArrayIndex>(pick(world.zones.size()))];
                publish_zone_event(tag, zone, "enter");
                world.position[tag] = zone["uid"].asString();
            }
        }
        // Heartbeat and reboot notifications name a random tag as the device.
        if (settings.heartbeat_seconds > 0 && now >= next_heartbeat) {
            next_heartbeat += std::chrono::seconds(settings.heartbeat_seconds);
            proxy.publish(R"(#notify {"object": "DEVICE", "action": "HB", "dev_id": ")" +
                          world.objects[pick(world.objects.size())] + "\"}");
        }
        // Sent once, on the first pass at or after --reboot-after seconds.
        if (!rebooted && now - started >= std::chrono::seconds(settings.reboot_after_seconds)) {
            rebooted = true;
            proxy.publish(R"(#notify {"object": "DEVICE", "action": "NA", "dev_id": ")" +
                          world.objects[pick(world.objects.size())] + "\"}");
        }
        // Commands: "max ZONE N".
        pollfd in{STDIN_FILENO, POLLIN, 0};
        // A zero timeout only checks whether input is waiting; the loop never blocks on standard
        // input.
        if (::poll(&in, 1, 0) > 0 && (in.revents & POLLIN) != 0) {
            char buffer[256];
            const auto got = ::read(STDIN_FILENO, buffer, sizeof(buffer));
            if (got > 0) {
                input.append(buffer, static_cast<std::size_t>(got));
            }
            // Bytes are kept until a newline arrives; each complete line is handled and removed,
            // and a partial line waits for the next read.
            for (auto end = input.find('\n'); end != std::string::npos; end = input.find('\n')) {
                std::istringstream command(input.substr(0, end));
                input.erase(0, end + 1);
                std::string word, uid;
                // limit stays -1 when the third word is missing or not a number, which rejects the
                // command along with negative values and unknown zones.
                long limit = -1;
                command >> word >> uid >> limit;
                auto* zone = zone_named(uid);
                if (word != "max" || zone == nullptr || limit < 0) {
                    std::cerr << "brimwatch-sim: commands are \"max ZONE N\"\n";
                    continue;
                }
                (*zone)["user_params"]["max_occupancy"] = static_cast<Json::UInt>(limit);
                // After a command such as "max zone-a1 3", REST serves the edited zones and the
                // proxy publishes a ZONE updated notification with the whole zone in plist.
                server.set_answer("/api/private/zones/", {200, answer_of(world)});
                const auto [seconds, milliseconds] = wall_now();
                Json::Value notify;
                notify["object"] = "ZONE";
                notify["action"] = "updated";
                notify["ts"] = static_cast<Json::Int64>(seconds);
                notify["ms"] = milliseconds;
                notify["plist"] = *zone;
                proxy.publish("#notify " + compact(notify));
            }
        }
        // The one-second tick runs whether or not --view is set; only the printing depends on it,
        // and isatty decides whether escape codes are written.
        if (now >= next_view) {
            next_view += 1s;
            if (settings.view) {
                print_view(world, stats, devices.acknowledged(), isatty(STDOUT_FILENO) != 0,
                           settings.beside);
            }
        }
        // The 20 ms pause sets the pace of the loop and how soon a stop flag or new input is
        // noticed.
        std::this_thread::sleep_for(20ms);
    }
    // Printed on every ending, by signal or by --duration; std::endl flushes it for a reader of
    // piped output.
    std::cout << "summary: sent " << stats.sent << ", set " << stats.set_events << ", clear "
              << stats.clear_events << ", acknowledged " << devices.acknowledged() << ", repeated "
              << stats.repeated << std::endl;
    // Ending by a signal still returns 0.
    return 0;
}
