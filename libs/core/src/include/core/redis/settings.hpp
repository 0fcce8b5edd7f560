#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace nkp::libs::core::redis {

// Where a Redis server listens: a host and port, or a unix socket written "unix:<path>".
struct endpoint {
    static constexpr std::string_view UNIX_PREFIX = "unix:";

    std::string host;
    int port = 0;

    bool is_unix_socket() const { return host.starts_with(UNIX_PREFIX); }
    std::string socket_path() const { return host.substr(UNIX_PREFIX.size()); }
    // "HOST:PORT" or "unix:<path>", as operators wrote it.
    std::string to_string() const {
        return is_unix_socket() ? host : host + ":" + std::to_string(port);
    }
};

// How to reach one Redis database. With sentinels, the master's endpoint is asked from them
// at every connection and `server` is not used.
struct settings {
    static constexpr std::chrono::milliseconds DEFAULT_TIMEOUT{2000};
    // Commands written and not answered yet on a pipeline, at most (see pipeline).
    static constexpr std::size_t DEFAULT_WINDOW = 4096;
    // The longest a command may wait for the window: past it the pipeline fails, as for a
    // late reply (see pipeline).
    static constexpr std::chrono::milliseconds DEFAULT_BACKLOG_DEADLINE{10'000};

    endpoint server;
    // An ACL user; empty for the default user.
    std::string user;
    std::string password;
    int db = 0;
    // For connecting, and for each command's reply.
    std::chrono::milliseconds timeout = DEFAULT_TIMEOUT;
    std::size_t window = DEFAULT_WINDOW;
    std::chrono::milliseconds backlog_deadline = DEFAULT_BACKLOG_DEADLINE;
    std::vector<endpoint> sentinels;
    std::string master_name;
};

} // namespace nkp::libs::core::redis
