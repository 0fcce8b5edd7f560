#pragma once

#include "core/http/tls_files.hpp"
#include "core/redis/settings.hpp"

#include <chrono>
#include <istream>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace nkp::libs::config {
class config;
} // namespace nkp::libs::config

namespace nkp {

// The service configuration, read once at start-up and then only read; components keep
// references into it, so it never moves.
struct config {
    // Reads and validates the whole file; throws with every problem in one message.
    explicit config(std::istream& _stream);

    // Enough for the alarms of a crowded zone and another zone's at once, even when every
    // POST takes hundreds of milliseconds.
    static constexpr int DEFAULT_CONNECTIONS = 32;
    static constexpr int DEFAULT_METRICS_CONNECTIONS = 64;
    // Entries the audit trail keeps, about; 0 keeps none.
    static constexpr int DEFAULT_ALARM_LOG_LENGTH = 100'000;
    // How often the zones are reloaded in full: a zone event message lost while the proxy
    // was away, or dropped by it, is repaired by the next reload at the latest.
    static constexpr std::chrono::seconds DEFAULT_RELOAD_INTERVAL{600};
    // The lease of the active instance among those sharing the Redis prefix: a standby takes
    // over at most this long after the active one died or hung.
    static constexpr std::chrono::milliseconds DEFAULT_LEASE{3000};
    config(const config&) = delete;
    config& operator=(const config&) = delete;

    struct {
        std::string pidfile;
        std::string debug_port;
        bool local_debug = false;
    } system;
    struct {
        std::string output_port;
    } proxy;
    struct {
        std::string url;
        // Seconds a request may take, a positive number.
        double timeout = 0;
        // Device messages in flight at once, at most.
        int connections = DEFAULT_CONNECTIONS;
        // A private CA, and a client certificate for servers that ask for one; each file is
        // readable when the configuration is.
        libs::core::http::tls_files tls;
        std::chrono::milliseconds reload_interval = DEFAULT_RELOAD_INTERVAL;
    } server;
    // The host may name a unix socket ("unix:/run/redis/redis.sock"); the port is then not
    // used. With sentinels, neither is: the master is asked from them.
    libs::core::redis::settings redis;
    int alarm_log_length = DEFAULT_ALARM_LOG_LENGTH;
    // Every Redis key begins with it and a colon: one prefix for each instance on one Redis.
    std::string redis_prefix;
    // "host:port" where /metrics and /status are served; empty: not served.
    std::string metrics_address;
    // Connections to it served at once.
    int metrics_connections = DEFAULT_METRICS_CONNECTIONS;
    // TLS and basic authentication of that listener; each file readable, each hash one the
    // system's crypt knows.
    struct {
        std::string tls_cert;
        std::string tls_key;
        std::map<std::string, std::string, std::less<>> users;
    } metrics_protection;
    std::chrono::milliseconds ha_lease = DEFAULT_LEASE;
    bool modify_server_state = true;
    std::set<std::string, std::less<>> zone_types;

private:
    void read_users(const libs::config::config& _file, std::vector<std::string>& _problems);
};

} // namespace nkp
