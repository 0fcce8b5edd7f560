/*
 * Runs redis-server and redis-sentinel as child processes on free loopback ports for tests, each
 * with its files in its own temporary directory. Each start waits until the process answers PING,
 * and every query opens a fresh hiredis connection, optionally authenticates and selects a
 * database, runs one command, and closes. A server can be stopped gracefully, killed, paused with
 * SIGSTOP and resumed; a paused one still ends on stop because SIGCONT follows SIGTERM. Replies
 * are flattened to text so tests compare strings.
 */
#include "test_support/redis_server.hpp"

#include <hiredis/hiredis.h>

#include "test_support/free_port.hpp"

#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <thread>

namespace nkp::test_support {

namespace {

using namespace std::chrono_literals;

// Turns a reply into text: nil as "(nil)", integers in decimal, arrays as their elements joined by
// single spaces (nested arrays flattened the same way), and strings, statuses and errors as their
// bytes; an array of "a" and 3 gives "a 3".
std::string text_of(const redisReply* _reply) {
    if (_reply == nullptr) {
        return "(no reply)";
    }
    switch (_reply->type) {
    case REDIS_REPLY_NIL:
        return "(nil)";
    case REDIS_REPLY_INTEGER:
        return std::to_string(_reply->integer);
    case REDIS_REPLY_ARRAY: {
        std::string joined;
        for (std::size_t i = 0; i < _reply->elements; ++i) {
            joined += (i == 0 ? "" : " ") + text_of(_reply->element[i]);
        }
        return joined;
    }
    default:
        return std::string(_reply->str, _reply->len);
    }
}

// A command on a fresh connection to a loopback port.
std::string query_port(int _port, const std::string& _password,
                       const std::vector<std::string>& _command, int _db) {
    // The connection attempt is given up after one second.
    const timeval timeout{1, 0};
    redisContext* connection = redisConnectWithTimeout("127.0.0.1", _port, timeout);
    // A failed connection may still return a context with err set, which is freed here; the caller
    // gets a marker text instead of an exception.
    if (connection == nullptr || connection->err != 0) {
        if (connection != nullptr) {
            redisFree(connection);
        }
        return "(no connection)";
    }
    // Arguments go with explicit lengths, so words may hold spaces or binary bytes; the reply is
    // turned into text and freed before returning.
    const auto run = [&](const std::vector<std::string>& _words) {
        std::vector<const char*> argv;
        std::vector<std::size_t> lengths;
        for (const auto& word : _words) {
            argv.push_back(word.data());
            lengths.push_back(word.size());
        }
        auto* reply = static_cast<redisReply*>(redisCommandArgv(
            connection, static_cast<int>(argv.size()), argv.data(), lengths.data()));
        auto text = text_of(reply);
        freeReplyObject(reply);
        return text;
    };
    // The AUTH and SELECT answers are discarded; a failed AUTH shows in the command's own reply,
    // for example as a NOAUTH error.
    if (!_password.empty()) {
        run({"AUTH", _password});
    }
    if (_db != 0) {
        run({"SELECT", std::to_string(_db)});
    }
    auto answer = run(_command);
    redisFree(connection);
    return answer;
}

// Waits until the process answers PING (NOAUTH counts: the server is up).
void wait_until_answering(child_process& _process, const std::function<std::string()>& _ping,
                          const std::string& _what) {
    // Polls every 10 ms for up to 10 s; a result from wait(0ms) counts as the process having
    // ended, which fails at once with its output in the message.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (_process.wait(0ms)) {
            throw std::runtime_error(_what + " ended at start: " + _process.standard_output());
        }
        const auto answer = _ping();
        if (answer == "PONG" || answer.starts_with("NOAUTH")) {
            return;
        }
        std::this_thread::sleep_for(10ms);
    }
    throw std::runtime_error(_what + " did not answer");
}

void end(std::optional<child_process>& _process) {
    if (!_process) {
        return;
    }
    _process->send_signal(SIGTERM);
    // A paused process takes the signal once it goes on.
    _process->send_signal(SIGCONT);
    // Up to 10 s for a clean exit, then SIGKILL and another 10 s wait; the optional is emptied
    // either way.
    if (!_process->wait(10s)) {
        _process->send_signal(SIGKILL);
        _process->wait(10s);
    }
    _process.reset();
}

} // namespace

// The port is picked once here and start reuses it, so the address stays the same across a stop
// and a later start.
redis_server::redis_server(std::string _password, std::vector<std::string> _extra)
    : m_password(std::move(_password))
    , m_extra(std::move(_extra))
    , m_port(free_port()) {
    start();
}

std::string redis_server::socket_path() const {
    return (m_directory.path() / "redis.sock").string();
}

redis_server::~redis_server() {
    stop();
}

void redis_server::start() {
    // Snapshots are off (--save with an empty value) and so is the append-only file, so data stays
    // in memory; --dir keeps any files the server writes in the temporary directory.
    std::vector<std::string> arguments{"--port",       std::to_string(m_port),
                                       "--bind",       "127.0.0.1",
                                       "--unixsocket", socket_path(),
                                       "--save",       "",
                                       "--appendonly", "no",
                                       "--dir",        m_directory.path().string(),
                                       "--daemonize",  "no"};
    if (!m_password.empty()) {
        arguments.insert(arguments.end(), {"--requirepass", m_password});
    }
    arguments.insert(arguments.end(), m_extra.begin(), m_extra.end());
    m_process.emplace("/usr/bin/redis-server", arguments);
    wait_until_answering(
        *m_process, [this] { return query({"PING"}); },
        "redis-server on port " + std::to_string(m_port));
}

void redis_server::stop() {
    end(m_process);
}

// Unlike stop, no SIGTERM is sent first, so the server gets no chance to shut down in order.
void redis_server::kill() {
    if (m_process) {
        m_process->send_signal(SIGKILL);
        m_process->wait(10s);
        m_process.reset();
    }
}

// Needs a running process: m_process is dereferenced without a check, here and in resume.
void redis_server::pause() {
    m_process->send_signal(SIGSTOP);
}

void redis_server::resume() {
    m_process->send_signal(SIGCONT);
}

std::string redis_server::query(const std::vector<std::string>& _command, int _db) const {
    return query_port(m_port, m_password, _command, _db);
}

redis_sentinel::redis_sentinel(int _master_port, const std::string& _password)
    : m_port(free_port()) {
    // The sentinel monitors the master on loopback with a quorum of one, counts it down after 1000
    // ms without answers and allows 5000 ms for a failover, authenticating with the given
    // password; the file is its only argument.
    const auto file = m_directory.path() / "sentinel.conf";
    std::ofstream(file) << "port " << m_port << "\nbind 127.0.0.1\n"
                        << "dir " << m_directory.path().string() << "\n"
                        << "sentinel monitor " << MASTER_NAME << " 127.0.0.1 " << _master_port
                        << " 1\n"
                        << "sentinel auth-pass " << MASTER_NAME << " " << _password << "\n"
                        << "sentinel down-after-milliseconds " << MASTER_NAME << " 1000\n"
                        << "sentinel failover-timeout " << MASTER_NAME << " 5000\n";
    m_process.emplace("/usr/bin/redis-sentinel", std::vector<std::string>{file.string()});
    wait_until_answering(
        *m_process, [this] { return query({"PING"}); },
        "redis-sentinel on port " + std::to_string(m_port));
}

redis_sentinel::~redis_sentinel() {
    end(m_process);
}

// Sentinel queries never authenticate and always use database 0.
std::string redis_sentinel::query(const std::vector<std::string>& _command) const {
    return query_port(m_port, {}, _command, 0);
}

} // namespace nkp::test_support
