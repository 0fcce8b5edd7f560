/*
 * Formats log lines and hands them to syslog, optionally to standard error, and a copy of each to
 * a ZeroMQ push socket for a debug collector. A component_logger makes one formatter per line. The
 * formatter gathers the arguments and, when destroyed at the end of the statement, builds the line
 * and passes it to the root logger's write. Component loggers made from one root share its syslog
 * connection and socket, and the socket is used under a mutex.
 */
#include "core/logger.hpp"

#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace nkp::libs::core {

namespace {

// At exit the last lines get this long to reach a collector: with none listening, a stop
// would otherwise wait for it.
constexpr int DEBUG_SOCKET_LINGER_MS = 200;
// How long debug lines are not made after the socket refused one: a collector that comes
// misses at most this much of them.
constexpr std::chrono::milliseconds REFUSED_PAUSE{100};

std::int64_t steady_nanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Marks nesting depth: depth 2 gives eight spaces and then "| ", and a depth of 0 or less gives
// nothing.
std::string indentation(int _depth) {
    if (_depth <= 0) {
        return {};
    }
    return std::string(static_cast<std::size_t>(_depth) * 4, ' ') + "| ";
}

} // namespace

// A debug line that no output would take leaves m_format empty, so the destructor returns at once
// and the line is never formatted.
component_logger::formatter::formatter(int _level, const std::string_view& _format,
                                       const component_logger& _component)
    : m_log_level(_level)
    , m_logger(_component) {
    if (_level == LOG_DEBUG && !_component.m_logger.takes_debug_lines()) {
        return;
    }
    m_format.emplace(_format.data());
    // A mismatched format must never take the caller down with it.
    m_format->exceptions(boost::io::no_error_bits);
}

component_logger::formatter::~formatter() {
    if (!m_format) {
        return;
    }
    // The line is built here, at the end of the statement that made the formatter, so every
    // argument and option given to it is included. With a location and a function set, the body
    // reads "file.cpp:42 name: text", after the date and the indentation.
    try {
        const auto time = m_timestamp ? *m_timestamp : timestamp::current_time();
        const auto date = time.to_iso_8601(true, ' ', false) + ' ';
        std::string body;
        if (m_source_location) {
            body.append(m_source_location->short_file());
            body += ':';
            body += std::to_string(m_source_location->line());
            body += ' ';
        }
        if (!m_function.empty()) {
            body.append(m_function);
            body += ": ";
        }
        body += m_format->str();
        m_logger.m_logger.write(m_log_level, date, indentation(m_logger.m_indent), body,
                                m_logger.m_zmq_prefix);
    } catch (...) {
        // A destructor that logs has nowhere to report its own failure.
    }
}

component_logger::formatter&
component_logger::formatter::location(const source_location& _location) {
    m_source_location = _location;
    return *this;
}

component_logger::formatter&
component_logger::formatter::function(const source_location& _location) {
    m_function = _location.function();
    return *this;
}

component_logger::formatter&
component_logger::formatter::short_function(const source_location& _location) {
    m_function = _location.short_function();
    return *this;
}

component_logger::formatter& component_logger::formatter::date_time(const timestamp& _timestamp) {
    m_timestamp = _timestamp;
    return *this;
}

component_logger::component_logger(const logger& _root, const std::string& _module_name,
                                   const std::string& _component_name)
    : m_logger(_root)
    , m_module_name(_module_name)
    , m_zmq_prefix("&" + _module_name + ":" + _component_name + " ") {}

component_logger::formatter component_logger::debug(const std::string_view& _format) const {
    return formatter(LOG_DEBUG, _format, *this);
}

component_logger::formatter component_logger::info(const std::string_view& _format) const {
    return formatter(LOG_INFO, _format, *this);
}

component_logger::formatter component_logger::warning(const std::string_view& _format) const {
    return formatter(LOG_WARNING, _format, *this);
}

component_logger::formatter component_logger::error(const std::string_view& _format) const {
    return formatter(LOG_ERR, _format, *this);
}

component_logger::ptr component_logger::component(const std::string& _name) const {
    return std::make_unique<component_logger>(m_logger, m_module_name, _name);
}

// Each line of this component is indented one step further until the returned guard is destroyed;
// the guard refers to this logger and must not outlive it.
component_logger::indent_guard component_logger::indent() const {
    ++m_indent;
    return execute_on_scope_exit([this] { --m_indent; });
}

// Logs the entry at debug level and then indents, so the lines logged until the guard ends appear
// nested under it.
component_logger::indent_guard
component_logger::enter_function(const source_location& _location) const {
    debug("%1%") % _location.function();
    return indent();
}

component_logger::indent_guard
component_logger::enter_function_short(const source_location& _location,
                                       const std::string_view& _text) const {
    debug("%1%: %2%") % _location.short_function() % _text;
    return indent();
}

component_logger::indent_guard
component_logger::enter_scope(const source_location& _location) const {
    debug("%1%:%2%") % _location.short_file() % _location.line();
    return indent();
}

component_logger::indent_guard component_logger::enter_scope(const std::string_view& _text) const {
    debug("%1%") % _text;
    return indent();
}

component_logger::indent_guard component_logger::enter_scope(const source_location& _location,
                                                             const std::string_view& _text) const {
    debug("%1%:%2% (%3%)") % _location.short_file() % _location.line() % _text;
    return indent();
}

// Must be called inside a catch handler, because exception_to_string rethrows the exception in
// flight, and a rethrow with none ends the program.
void component_logger::log_exception() const {
    error("%1%") % exception_to_string();
}

void component_logger::log_exception(const source_location& _location) const {
    // The location line goes through the root logger, so it carries the root's socket prefix, not
    // this component's.
    m_logger.error("Caught exeption").location(_location);
    log_exception();
}

void component_logger::log_exception(const located_exception& _exception) const {
    error("%1%") % exception_to_string(_exception);
}

void component_logger::log_error(const boost::system::error_code& _error,
                                 const source_location& _location) const {
    error("%1%:%2%: %3%") % _location.short_file() % _location.line() % _error.message();
}

namespace {

// Whether standard error is the journal's stream: systemd says so in JOURNAL_STREAM
// ("<device>:<inode>").
bool standard_error_is_journal() {
    const char* stream = std::getenv("JOURNAL_STREAM");
    struct stat status {};
    if (stream == nullptr || fstat(STDERR_FILENO, &status) != 0) {
        return false;
    }
    // With JOURNAL_STREAM set to "8:123", standard error is the journal only if its device is 8
    // and its inode is 123.
    return std::string(stream) == std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
}

} // namespace

logger::logger(const std::string& _module_name, const std::string& _component_name)
    : component_logger(*this, _module_name, _component_name)
    , m_module_name(_module_name)
    , m_echo_warnings(!standard_error_is_journal())
    , m_debug_socket(m_zmq_context, ::zmq::socket_type::push) {
    m_debug_socket.set(::zmq::sockopt::linger, DEBUG_SOCKET_LINGER_MS);
    openlog(m_module_name.c_str(), 0, LOG_USER);
    set_debug(false);
    info("Starting %1%") % m_module_name;
}

logger::~logger() {
    closelog();
}

// syslog is reopened because the echo to standard error (LOG_PERROR) can be chosen only at
// openlog; the mask drops debug lines unless _debug is set.
void logger::set_debug(bool _debug) {
    closelog();
    openlog(m_module_name.c_str(), _debug ? LOG_PERROR : 0, LOG_USER);
    setlogmask(_debug ? LOG_UPTO(LOG_DEBUG) : LOG_UPTO(LOG_INFO));
    m_debug = _debug;
}

void logger::connect(const std::string& _address) {
    {
        // write sends on the same socket under this mutex, so the connect is not done in the
        // middle of a send.
        const std::lock_guard lock(m_socket_mutex);
        m_debug_socket.connect(_address);
        m_connected = true;
    }
    // Logged after the lock is released, since write takes the same mutex.
    debug("Connected to socket");
}

// Debug lines are made in debug mode, or else for the socket while it is connected and outside a
// refusal pause. A refusal at time t moves the pause end to t plus 100 ms, and lines asked for
// before then are skipped; the next send that is taken sets the end back to zero.
bool logger::takes_debug_lines() const {
    if (m_debug) {
        return true;
    }
    if (!m_writing_to_socket || !m_connected) {
        return false;
    }
    const auto until = m_refusing_until.load(std::memory_order_relaxed);
    return until == 0 || steady_nanoseconds() >= until;
}

void logger::write(int _level, const std::string& _date, const std::string& _indent,
                   const std::string& _body, const std::string& _zmq_prefix) const {
    if (m_debug) {
        // syslog echoes every line on standard error itself.
        syslog(_level, "%s", (_date + _indent + _body).c_str());
    } else {
        // Outside debug mode syslog gets only the body and adds its own time. Warnings and more
        // severe levels, which have lower numbers, are echoed with the module name.
        syslog(_level, "%s", _body.c_str());
        if (m_echo_warnings && _level <= LOG_WARNING) {
            std::fprintf(stderr, "%s: %s\n", m_module_name.c_str(), _body.c_str());
        }
    }
    if (!m_writing_to_socket) {
        return;
    }
    const auto text = _zmq_prefix + _date + _indent + _body;
    const std::lock_guard lock(m_socket_mutex);
    if (!m_connected) {
        return;
    }
    bool taken = false;
    try {
        // Without a collector, or with a full queue, the copy is dropped.
        taken = m_debug_socket.send(::zmq::buffer(text), ::zmq::send_flags::dontwait).has_value();
    } catch (const ::zmq::error_t&) {
    }
    const auto pause = std::chrono::nanoseconds(REFUSED_PAUSE).count();
    // A line that is taken ends any pause, and a refused one starts a new pause counted from now.
    m_refusing_until.store(taken ? 0 : steady_nanoseconds() + pause, std::memory_order_relaxed);
}

// Rethrows the exception being handled to tell its kind; a located exception describes itself
// together with its location.
std::string exception_to_string() {
    try {
        throw;
    } catch (const located_exception& e) {
        return exception_to_string(e);
    } catch (const std::exception& e) {
        return std::string("std::exception::what(): ") + e.what();
    } catch (...) {
        return "Unknown exception";
    }
}

std::string exception_to_string(const located_exception& _exception) {
    std::ostringstream os;
    _exception.describe(os);
    return os.str();
}

} // namespace nkp::libs::core
