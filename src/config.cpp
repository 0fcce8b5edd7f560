/*
 * Reads the JSON configuration into the config fields in two passes. First every key is fetched
 * and type-checked into one combined result, so a missing or mistyped key stops construction with
 * its reason. Then the values are checked against each other and against the file system, and
 * every problem is gathered into one exception. Optional keys fall back to their defaults only
 * when absent; when present with the wrong type, they are errors. The range checks pass a failed
 * result through unchanged and only turn a good value into a reason.
 */
#include "config.hpp"

#include "config_parser/config.hpp"
#include "core/exception.hpp"
#include "external_storage.hpp"

#include <crypt.h>

#include <charconv>
#include <fstream>
#include <optional>
#include <string_view>
#include <tuple>
#include <utility>

namespace nkp {

namespace {

using libs::config::value;

std::string invalid(const std::string& _reason) {
    return "Config file is invalid: " + _reason;
}

// An optional key: absent (its object included), the default; present, it must be a T.
template <class T>
libs::config::result<T> optional_key(const libs::config::config& _file,
                                     std::initializer_list<std::string> _path, T _default) {
    // Every key but the last must lead to an object: for {"server", "connections"} with no
    // "server" object, DEFAULT_CONNECTIONS is returned.
    const libs::config::dictionary* parent = &_file.get_root();
    for (auto key = _path.begin(); key + 1 != _path.end(); ++key) {
        const auto object = parent->get<const libs::config::dictionary&>(*key);
        if (!object) {
            return _default;
        }
        parent = &*object;
    }
    // Only a present last key is read typed, so a wrong type there is reported rather than
    // replaced by the default.
    if (!parent->get_value(*(_path.end() - 1))) {
        return _default;
    }
    return _file.get_by_path<T>(_path);
}

// The value when it is zero or more, otherwise the reason.
libs::config::result<int> not_negative(libs::config::result<int> _result,
                                       const std::string& _path) {
    // Zero passes: an alarm_log_length of 0 is valid.
    if (_result.ok() && _result.value() < 0) {
        return libs::config::error_reason{_path + ": negative"};
    }
    return _result;
}

// The value when it is positive, otherwise the reason.
template <class T>
libs::config::result<T> positive(libs::config::result<T> _result, const std::string& _path) {
    // Written as not above zero, so any value failing the comparison is refused.
    if (_result.ok() && !(_result.value() > 0)) {
        return libs::config::error_reason{_path + ": not a positive number"};
    }
    return _result;
}

// A number of seconds from _minimum on, otherwise the reason.
libs::config::result<double> seconds_from(libs::config::result<double> _result,
                                          const std::string& _path, double _minimum,
                                          const std::string& _minimum_text) {
    // Written as "not at least", so a value failing the comparison is refused, and a failed result
    // passes through unchanged.
    if (_result.ok() && !(_result.value() >= _minimum)) {
        return libs::config::error_reason{_path + ": not a number of seconds from " +
                                          _minimum_text + " on"};
    }
    return _result;
}

// Seconds of a timeout: at least a millisecond, since the clients count in milliseconds and
// take 0 as no deadline at all.
libs::config::result<double> timeout_seconds(libs::config::result<double> _result,
                                             const std::string& _path) {
    // 0.0005 is refused: to_milliseconds would truncate it to 0 ms, which the clients read as no
    // deadline.
    return seconds_from(std::move(_result), _path, 0.001, "0.001");
}

std::chrono::milliseconds to_milliseconds(double _seconds) {
    // Truncates: 1.9999 s becomes 1999 ms.
    return std::chrono::milliseconds(static_cast<std::int64_t>(_seconds * 1000));
}

// The host and port of "host:port", the port from _lowest to 65535.
std::optional<std::pair<std::string, int>> host_and_port(const std::string& _address, int _lowest) {
    // The last colon splits, so "::1:9100" gives host "::1" and port 9100; an empty host (colon
    // first) is refused.
    const auto colon = _address.rfind(':');
    if (colon == std::string::npos || colon == 0) {
        return std::nullopt;
    }
    const auto digits = std::string_view(_address).substr(colon + 1);
    int port = 0;
    // The digits must fill the rest and parse completely: "host:" and "host:91x" are refused, and
    // "host:70000" fails the range.
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (error != std::errc() || end != digits.data() + digits.size() || port < _lowest ||
        port > 65535) {
        return std::nullopt;
    }
    return std::pair{_address.substr(0, colon), port};
}

} // namespace

void config::read_users(const libs::config::config& _file, std::vector<std::string>& _problems) {
    // Absent "metrics" or "users" means no users, and nothing to report.
    const auto metrics = _file.get_root().get<const libs::config::dictionary&>("metrics");
    const auto users = metrics ? metrics->get_value("users") : boost::none;
    if (!users) {
        return;
    }
    const auto names = users->get<const libs::config::dictionary&>();
    if (!names) {
        _problems.push_back("metrics.users: not an object of names and password hashes");
        return;
    }
    for (const auto& name : names->get_keys()) {
        // A name whose value is not a string, or not a hash crypt_checksalt accepts, is reported
        // and left out; the other names are still kept.
        const auto hash = names->get<std::string>(name);
        // A hash the system's crypt cannot check would refuse that user for ever.
        if (!hash || crypt_checksalt(hash->c_str()) != CRYPT_SALT_OK) {
            _problems.push_back("metrics.users: the password of \"" + name +
                                "\" is not a crypt hash (make one with mkpasswd -m bcrypt)");
            continue;
        }
        metrics_protection.users.emplace(name, *hash);
    }
}

config::config(std::istream& _stream) {
    using libs::config::type;
    const auto file = libs::config::config::create<type::json>(_stream);

    // The results are combined in this order, and the std::tie below must list its fields in the
    // same order.
    const auto required =
        file->get_by_path<std::string>({"system", "pidfile"}) +
        file->get_by_path<std::string>({"system", "debug_port"}) +
        file->get_by_path<bool>({"system", "local_debug"}) +
        file->get_by_path<std::string>({"proxy", "output_port"}) +
        file->get_by_path<std::string>({"server", "url"}) +
        timeout_seconds(file->get_by_path<double>({"server", "timeout"}), "server.timeout") +
        file->get_by_path<std::string>({"redis", "host"}) +
        file->get_by_path<int>({"redis", "port"}) +
        file->get_by_path<std::string>({"redis", "password"}) +
        file->get_by_path<value::array>({"zone_types"}) +
        positive(optional_key(*file, {"server", "connections"}, DEFAULT_CONNECTIONS),
                 "server.connections") +
        optional_key(*file, {"debug", "modify_server_state"}, true) +
        optional_key(*file, {"redis", "user"}, std::string()) +
        timeout_seconds(
            optional_key(*file, {"redis", "timeout"},
                         std::chrono::duration<double>(libs::core::redis::settings::DEFAULT_TIMEOUT)
                             .count()),
            "redis.timeout") +
        optional_key(*file, {"redis", "sentinels"}, value::array()) +
        optional_key(*file, {"redis", "master_name"}, std::string()) +
        not_negative(optional_key(*file, {"redis", "alarm_log_length"}, DEFAULT_ALARM_LOG_LENGTH),
                     "redis.alarm_log_length") +
        optional_key(*file, {"metrics", "listen"}, std::string()) +
        optional_key(*file, {"redis", "prefix"},
                     std::string(external_storage::keys::DEFAULT_PREFIX)) +
        not_negative(optional_key(*file, {"redis", "database"}, 0), "redis.database") +
        optional_key(*file, {"server", "ca_file"}, std::string()) +
        optional_key(*file, {"server", "client_cert"}, std::string()) +
        optional_key(*file, {"server", "client_key"}, std::string()) +
        // Reloads at most every second: the REST server is not flooded.
        seconds_from(optional_key(*file, {"server", "reload_interval"},
                                  static_cast<double>(DEFAULT_RELOAD_INTERVAL.count())),
                     "server.reload_interval", 1, "1") +
        // Renewed every third of it: shorter than a second would not outlast a busy moment.
        optional_key(*file, {"metrics", "tls_cert"}, std::string()) +
        optional_key(*file, {"metrics", "tls_key"}, std::string()) +
        seconds_from(optional_key(*file, {"ha", "lease"},
                                  static_cast<double>(DEFAULT_LEASE.count()) / 1000),
                     "ha.lease", 1, "1") +
        positive(optional_key(*file, {"metrics", "connections"}, DEFAULT_METRICS_CONNECTIONS),
                 "metrics.connections");
    // A missing or mistyped key stops construction here, before the checks below look at any
    // value.
    if (!required.ok()) {
        throw libs::core::exception(invalid(required.reason()), CORE_SOURCE_LOCATION);
    }

    value::array types;
    value::array sentinels;
    double redis_timeout = 0;
    double reload_interval = 0;
    // ha.lease is read in seconds, its default being DEFAULT_LEASE in milliseconds divided by
    // 1000, and is turned back into milliseconds below.
    double lease = 0;
    std::tie(system.pidfile, system.debug_port, system.local_debug, proxy.output_port, server.url,
             server.timeout, redis.server.host, redis.server.port, redis.password, types,
             server.connections, modify_server_state, redis.user, redis_timeout, sentinels,
             redis.master_name, alarm_log_length, metrics_address, redis_prefix, redis.db,
             server.tls.ca_file, server.tls.client_cert, server.tls.client_key, reload_interval, metrics_protection.tls_cert,
             metrics_protection.tls_key, lease, metrics_connections) =
        required.value();
    // Seconds to milliseconds: a reload_interval of 1.5 becomes 1500 ms.
    server.reload_interval = to_milliseconds(reload_interval);
    ha_lease = to_milliseconds(lease);
    redis.timeout = to_milliseconds(redis_timeout);

    // Every problem of the values read, in one message, as for the keys above.
    std::vector<std::string> problems;
    // The position in the array names a bad entry: the third one is reported as 2.
    std::size_t sentinel_index = 0;
    for (const auto& sentinel : sentinels) {
        const auto address = sentinel.as_string();
        // A non-string entry is reported like a bad address; sentinel ports start at 1.
        const auto parts = address ? host_and_port(*address, 1) : std::nullopt;
        if (parts) {
            redis.sentinels.push_back({parts->first, parts->second});
        } else {
            problems.push_back("redis.sentinels: not a \"host:port\": " +
                               std::to_string(sentinel_index));
        }
        ++sentinel_index;
    }
    for (const auto& [key, file_name] : {std::pair{"server.ca_file", &server.tls.ca_file},
                                         std::pair{"server.client_cert", &server.tls.client_cert},
                                         std::pair{"server.client_key", &server.tls.client_key}}) {
        // An empty name means the option is unset and is not checked; otherwise the file must open
        // for reading.
        if (!file_name->empty() && !std::ifstream(*file_name)) {
            problems.push_back(std::string(key) + ": cannot be read: " + *file_name);
        }
    }
    for (const auto& [key, file_name] :
         {std::pair{"metrics.tls_cert", &metrics_protection.tls_cert},
          std::pair{"metrics.tls_key", &metrics_protection.tls_key}}) {
        if (!file_name->empty() && !std::ifstream(*file_name)) {
            problems.push_back(std::string(key) + ": cannot be read: " + *file_name);
        }
    }
    // Only one of the two set is a problem.
    if (metrics_protection.tls_cert.empty() != metrics_protection.tls_key.empty()) {
        problems.push_back("metrics.tls_cert and metrics.tls_key: both or neither");
    }
    // Adds its problems to the same list, so they come out in the same message.
    read_users(*file, problems);
    // A client certificate alone is accepted; a key needs a certificate.
    if (!server.tls.client_key.empty() && server.tls.client_cert.empty()) {
        problems.push_back("server.client_key: needs server.client_cert");
    }
    // The prefix is part of SCAN patterns: no pattern characters, no spaces. No colon either:
    // clearing "site:*" would take the keys of an instance whose prefix is "site:b".
    if (redis_prefix.empty() || redis_prefix.find_first_of("*?[]\\: \t\r\n") != std::string::npos) {
        // "site" passes, while "site:b", "site*" and an empty prefix are refused.
        problems.push_back("redis.prefix: empty, or holding a space or one of *?[]\\:");
    }
    // Port 0: any free port, which the service logs.
    if (!metrics_address.empty() && !host_and_port(metrics_address, 0)) {
        // Port 0 is accepted here, unlike for the sentinels.
        problems.push_back("metrics.listen: not a \"host:port\"");
    }
    if (!redis.sentinels.empty() && redis.master_name.empty()) {
        problems.push_back("redis.master_name: needed with redis.sentinels");
    }

    // A set, so duplicate types collapse into one; entries that are not strings are reported by
    // their position.
    std::set<std::string, std::less<>> read_types;
    std::size_t index = 0;
    for (const auto& type_name : types) {
        const auto name = type_name.as_string();
        if (name) {
            read_types.insert(*name);
        } else {
            problems.push_back("zone_types: not a zone type: " + std::to_string(index));
        }
        ++index;
    }
    // Every problem goes into one exception, one per line, after "Config file is invalid: ".
    if (!problems.empty()) {
        std::string all;
        for (const auto& problem : problems) {
            all += (all.empty() ? "" : "\n") + problem;
        }
        throw libs::core::exception(invalid(all), CORE_SOURCE_LOCATION);
    }
    // Set only once every check has passed.
    zone_types = std::move(read_types);
}

} // namespace nkp
