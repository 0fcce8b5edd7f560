/*
 * Runs Redis commands over a blocking hiredis connection. The constructor connects at once:
 * connect opens a TCP or unix socket connection within the timeout, then handshake sets the reply
 * timeout, keepalive, AUTH and SELECT. run_command reconnects first when an earlier failure
 * dropped the connection. send turns a missing reply into a dropped connection plus an exception,
 * and an error reply into an exception alone.
 */
#include "sync_context.hpp"

#include "core/exception.hpp"

#include <hiredis/hiredis.h>

namespace nkp::libs::core::redis {

namespace {

timeval to_timeval(std::chrono::milliseconds _duration) {
    // For example, 1500 ms gives 1 s and 500000 µs.
    return timeval{static_cast<time_t>(_duration.count() / 1000),
                   static_cast<suseconds_t>(_duration.count() % 1000 * 1000)};
}

} // namespace

void sync_context::release::operator()(redisContext* _context) const {
    redisFree(_context);
}

sync_context::sync_context(events_loop& _events_loop, const component_logger& _logger,
                           const settings& _settings)
    : m_events_loop(_events_loop)
    , m_logger(_logger)
    , m_settings(_settings) {
    connect();
}

void sync_context::connect() {
    const auto& server = m_settings.server;
    const auto timeout = to_timeval(m_settings.timeout);
    m_context_ptr.reset(server.is_unix_socket()
                            ? redisConnectUnixWithTimeout(server.socket_path().c_str(), timeout)
                            : redisConnectWithTimeout(server.host.c_str(), server.port, timeout));
    // A null context, or one with err set, means no connection; errstr is read before the context
    // is freed.
    if (!m_context_ptr || m_context_ptr->err != 0) {
        const std::string reason =
            m_context_ptr ? m_context_ptr->errstr : "can't allocate redis context";
        m_context_ptr.reset();
        throw exception("Connection error: " + reason, CORE_SOURCE_LOCATION);
    }
    try {
        handshake();
    } catch (...) {
        // Not usable without its AUTH and SELECT: the next command connects again.
        m_context_ptr.reset();
        throw;
    }
}

void sync_context::handshake() {
    const auto& server = m_settings.server;
    // From here each reply waits at most the timeout.
    redisSetTimeout(m_context_ptr.get(), to_timeval(m_settings.timeout));
    if (!server.is_unix_socket()) {
        redisEnableKeepAlive(m_context_ptr.get());
    }
    if (!m_settings.password.empty()) {
        std::vector<const char*> argv{"AUTH"};
        std::vector<std::size_t> argv_len{4};
        // With a user, AUTH takes both user and password; with no password, no AUTH is sent even
        // if a user is set.
        if (!m_settings.user.empty()) {
            argv.push_back(m_settings.user.data());
            argv_len.push_back(m_settings.user.size());
        }
        argv.push_back(m_settings.password.data());
        argv_len.push_back(m_settings.password.size());
        send(argv, argv_len);
    }
    // SELECT is sent for every database number, 0 included.
    const auto db = std::to_string(m_settings.db);
    std::vector<const char*> argv{"SELECT", db.data()};
    std::vector<std::size_t> argv_len{6, db.size()};
    send(argv, argv_len);
}

reply sync_context::run_command(std::vector<const char*>& _argv,
                                std::vector<std::size_t>& _argv_len) {
    // Null only after a failure dropped the connection, so a reconnect here can throw the
    // connection error.
    if (!m_context_ptr) {
        connect();
    }
    return send(_argv, _argv_len);
}

reply sync_context::send(std::vector<const char*>& _argv, std::vector<std::size_t>& _argv_len) {
    const std::string name = _argv.empty() ? std::string() : std::string(_argv[0], _argv_len[0]);
    auto* raw = static_cast<redisReply*>(redisCommandArgv(
        m_context_ptr.get(), static_cast<int>(_argv.size()), _argv.data(), _argv_len.data()));
    if (raw == nullptr) {
        // The connection is unusable now; the next command connects again.
        const std::string reason = m_context_ptr->errstr;
        m_context_ptr.reset();
        throw exception("Command: " + name + ", error: " + reason, CORE_SOURCE_LOCATION);
    }
    reply answer(raw);
    // The server did answer, so the connection is kept for the next command.
    if (answer.get_type() == reply_type::ERROR) {
        throw exception("Command: " + name + ", error: " + answer.to_string(),
                        CORE_SOURCE_LOCATION);
    }
    return answer;
}

} // namespace nkp::libs::core::redis
