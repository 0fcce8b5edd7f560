#pragma once

#include "core/async_operation_handle.hpp"
#include "core/events_loop.hpp"
#include "core/logger.hpp"
#include "core/redis/reply.hpp"
#include "core/redis/settings.hpp"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct redisAsyncContext;

namespace nkp::libs::core::redis {

// The connection driven by the events loop: hiredis's event hooks wait for readiness of a
// duplicate of its descriptor. Connecting includes the handshake (AUTH, SELECT, and ROLE when
// only a master will do), each reply checked. Every command, the connection itself included,
// has a deadline. Used on the loop's thread only.
class async_context {
public:
    using ptr = std::shared_ptr<async_context>;
    // Once connected, commands given within this time go out in one write: at thousands of
    // commands a second, a write for each would cost more than the commands themselves.
    static constexpr std::chrono::microseconds WRITE_DELAY{500};
    using callback = std::function<void(reply)>;
    // An empty reason: connected and ready.
    using status_callback = std::function<void(const std::string&)>;

    struct handshake {
        std::string user;
        std::string password;
        // Nothing: no SELECT (a sentinel has no databases).
        std::optional<int> db;
        bool master_only = false;
    };

    // Each start makes one connection object and one attempt; the result is the connected
    // context, or null. An immediate connection error is thrown.
    static async_operation_handle<ptr>::ptr
    create(events_loop& _events_loop, const component_logger& _logger, const settings& _settings);

    // Throws "Cannot open connection to the redis server: <reason>".
    async_context(events_loop& _events_loop, const component_logger& _logger,
                  const endpoint& _endpoint, handshake _handshake,
                  std::chrono::milliseconds _timeout);
    ~async_context();
    async_context(const async_context&) = delete;
    async_context& operator=(const async_context&) = delete;

    // Called once, from a handler of its own: ready, or why connecting failed.
    void set_connect_callback(status_callback _callback) {
        m_connect_callback = std::move(_callback);
    }
    // Called once, from a handler of its own, when a ready connection fails: lost, or a reply
    // later than its deadline.
    void set_failure_callback(status_callback _callback) {
        m_failure_callback = std::move(_callback);
    }
    // The callback gets the reply on the loop thread, error replies included; a lost
    // connection gives it a NIL reply. Without a callback an error reply fails the connection.
    // Throws "Command: <name>, error" when the connection is gone.
    void run_command(std::vector<const char*>& _argv, std::vector<std::size_t>& _argv_len,
                     callback _callback);
    // The same, for arguments held as strings, or viewed. A command sent ahead is written at
    // once, before any waiting for the window (for the few that must not wait behind a bulk).
    // Commands waiting for the window are dropped without a call when the connection fails.
    void run_command(const std::vector<std::string>& _args, callback _callback);
    void run_command(std::span<const std::string_view> _args, callback _callback,
                     bool _ahead = false);
    // The connection serves only the channel's messages afterwards (a sentinel's events):
    // each goes to the message callback, which may be replaced at any time.
    void subscribe(const std::string& _channel);
    void set_message_callback(std::function<void(const reply_element&)> _callback) {
        m_message_callback = std::move(_callback);
    }
    void message_arrived(const reply_element& _message) {
        if (m_message_callback) {
            m_message_callback(_message);
        }
    }
    // Commands written or waiting whose replies have not arrived.
    // Commands written and not answered yet, at most. Beyond them a command waits, unwritten
    // and without a deadline, until replies make room: a burst or a rewrite of a large mirror
    // never has its later commands fail on a deadline that ran while earlier ones were served.
    void set_window(std::size_t _window) { m_window = std::max<std::size_t>(_window, 1); }
    // A command that waits for the window longer than this fails the connection.
    void set_backlog_deadline(std::chrono::milliseconds _deadline) {
        m_backlog_deadline = _deadline;
    }
    std::size_t pending() const { return m_deadlines.size() + m_waiting.size(); }
    // When the oldest command still waiting for the window was sent; none when none waits.
    std::optional<std::chrono::steady_clock::time_point> waiting_since() const {
        if (m_waiting.empty()) {
            return std::nullopt;
        }
        return m_waiting.front().sent_at;
    }
    bool has_failed() const { return m_failed; }
    // What was given to hiredis goes to the socket now, as far as the socket takes it without
    // waiting; the rest at the next write as usual.
    void flush();
    const endpoint& get_endpoint() const { return m_endpoint; }
    // Ends the connection's use: the failure (or connect) callback is told the reason.
    void fail(const std::string& _reason);

    // hiredis's event hooks; adding twice starts one wait.
    void add_read();
    void del_read();
    void add_write();
    void del_write();
    void cleanup() {}
    void connect_callback(int _status);
    // hiredis released the connection: it is never used again.
    void forget_connection(const std::string& _reason);
    // A reply (or its absence) arrived for the oldest command.
    void reply_arrived();

private:
    struct waiting_command {
        std::string text;
        std::string name;
        callback on_reply;
        std::chrono::steady_clock::time_point sent_at;
    };
    // Sends a command already in the protocol's form; _name names it in a failure.
    void send(std::string _command, std::string_view _name, callback _callback,
              bool _ahead = false);
    void write(const std::string& _command, std::string_view _name, callback _callback);
    // Writes waiting commands while the window has room.
    void write_waiting();
    void send_handshake();
    void expect_deadline();
    // The sooner of the oldest written command's deadline and the oldest waiting one's.
    std::chrono::steady_clock::time_point next_deadline() const;
    void arm_deadline();
    void check_deadlines();
    void operate();
    void wait_writable();
    void write_now();
    void handle_read(const boost::system::error_code& _error);
    void handle_write(const boost::system::error_code& _error);

    events_loop& m_events_loop;
    const component_logger& m_logger;
    endpoint m_endpoint;
    handshake m_handshake;
    std::chrono::milliseconds m_timeout;
    redisAsyncContext* m_context;
    boost::asio::posix::stream_descriptor m_socket;
    boost::asio::steady_timer m_deadline_timer;
    boost::asio::steady_timer m_write_timer;
    bool m_deadline_armed = false;
    std::chrono::steady_clock::time_point m_armed_for;
    // One per command awaiting its reply, in the order sent; the first is the connection's.
    std::deque<std::chrono::steady_clock::time_point> m_deadlines;
    std::deque<waiting_command> m_waiting;
    std::size_t m_window = settings::DEFAULT_WINDOW;
    std::chrono::milliseconds m_backlog_deadline = settings::DEFAULT_BACKLOG_DEADLINE;
    bool m_read_requested = false;
    bool m_write_requested = false;
    bool m_read_in_progress = false;
    bool m_write_in_progress = false;
    bool m_ready = false;
    bool m_failed = false;
    status_callback m_connect_callback;
    status_callback m_failure_callback;
    std::function<void(const reply_element&)> m_message_callback;
    std::shared_ptr<bool> m_context_is_alive;
};

} // namespace nkp::libs::core::redis
