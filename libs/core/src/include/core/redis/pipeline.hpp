#pragma once

#include "core/redis/reply.hpp"
#include "core/redis/settings.hpp"

#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nkp::libs::core::redis {

// One connection, driven by the events loop, whose commands are sent without waiting for
// earlier replies; replies come back in the order sent. A bounded window of commands is
// written at a time: the others wait, in order, until replies make room, and each command's
// deadline counts from its writing; a command that waits longer than the settings' backlog
// deadline fails the pipeline, so that a backlog of history is never written long after.
// Used on the loop's thread only.
// An error reply, a reply later than the deadline or a lost connection makes the pipeline
// fail: the failure callback is called once, from a handler of its own, and the owner
// destroys the pipeline (never from inside a reply callback).
class pipeline {
public:
    using ptr = std::unique_ptr<pipeline>;
    using args = std::vector<std::string>;
    // The arguments are written out before send returns: views of temporaries are fine.
    using arguments = std::span<const std::string_view>;
    using reply_callback = std::function<void(const reply&)>;
    using failure_callback = std::function<void(const std::string&)>;

    virtual ~pipeline() = default;

    virtual void set_failure_callback(failure_callback _callback) = 0;
    // The callback, if any, gets every reply that is not an error.
    virtual void send(arguments _args, reply_callback _callback = {}) = 0;
    void send(std::initializer_list<std::string_view> _args, reply_callback _callback = {}) {
        send(arguments(_args.begin(), _args.size()), std::move(_callback));
    }
    void send(const args& _args, reply_callback _callback = {}) {
        const std::vector<std::string_view> views(_args.begin(), _args.end());
        send(arguments(views), std::move(_callback));
    }
    // Written at once, before the commands waiting for the window: for the few that must not
    // wait behind a bulk of writes (a lease's renewal).
    virtual void send_ahead(arguments _args, reply_callback _callback = {}) = 0;
    void send_ahead(std::initializer_list<std::string_view> _args,
                    reply_callback _callback = {}) {
        send_ahead(arguments(_args.begin(), _args.size()), std::move(_callback));
    }
    void send_ahead(const args& _args, reply_callback _callback = {}) {
        const std::vector<std::string_view> views(_args.begin(), _args.end());
        send_ahead(arguments(views), std::move(_callback));
    }
    // What was sent (but not what waits for the window) goes to the socket now, as far as it
    // takes it without waiting, rather than at the end of the short batching delay: before an
    // effect that the writes must not trail, even if the process dies the next instant.
    virtual void flush() = 0;
    // Commands sent whose replies have not arrived, written or waiting.
    virtual std::size_t pending() const = 0;
    // When the oldest command still waiting for the window was sent; none when none waits.
    virtual std::optional<std::chrono::steady_clock::time_point> waiting_since() const = 0;
    // The server this pipeline talks to.
    virtual const endpoint& get_endpoint() const = 0;
};

// Connecting to Redis in the background: through the sentinels when there are any, then
// AUTH, SELECT (and, behind sentinels, a check that the server is the master), each reply
// checked. Destroying it abandons the attempt; the callback then never runs.
class connection_attempt {
public:
    using ptr = std::unique_ptr<connection_attempt>;
    // The pipeline, or null and the reason ("Redis at HOST:PORT: <what failed>").
    using callback = std::function<void(pipeline::ptr, const std::string&)>;

    virtual ~connection_attempt() = default;
};

} // namespace nkp::libs::core::redis
