/*
 * Drives a hiredis asynchronous connection from a boost::asio events loop. hiredis's event hooks
 * reach the async_context stored in ev.data through C wrappers, and it waits on a duplicated
 * descriptor and calls redisAsyncHandleRead or redisAsyncHandleWrite when the socket is ready.
 * Commands are encoded here in the protocol's text. They are written while fewer than the window
 * are unanswered and otherwise queued. Each written command pushes a deadline that reply_arrived
 * pops in order, and one timer watches the earliest deadline. Failure is reported once, from a
 * posted handler, which a shared alive flag silences after destruction.
 */
#include "async_context.hpp"

#include "core/async_operation_handle_impl.hpp"
#include "core/exception.hpp"

#include <hiredis/async.h>
#include <hiredis/hiredis.h>

#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <cstring>

namespace nkp::libs::core::redis {

namespace {

// ev.data is this from the constructor on, and null once detached (by the destructor or
// forget_connection), so every wrapper checks for null.
async_context* owner_of(void* _data) {
    return static_cast<async_context*>(_data);
}

// hiredis leaves errstr empty when it lost the connection without a recorded error.
std::string error_text(const redisContext& _context) {
    return _context.errstr[0] != '\0' ? std::string(_context.errstr) : "connection lost";
}

// A reply with no text of its own, such as a nil or an array, is shown as "no reply".
std::string text_of(const reply& _reply) {
    const auto text = _reply.try_string_view();
    return text ? std::string(*text) : "no reply";
}

// A command in the protocol's own form, written here: hiredis's formatting of each argument
// costs more than the rest of sending it.
class command_text {
public:
    // Room for the arguments' text, so that the text is made in one allocation.
    command_text(std::size_t _count, std::size_t _text_size) {
        // 16 bytes per element, plus one for the "*" header, covers a "$", the length's digits and
        // the CRLFs. For "GET k" it reserves 4 + 3 * 16 = 52 bytes for the 20-byte
        // "*2\r\n$3\r\nGET\r\n$1\r\nk\r\n".
        constexpr std::size_t FRAMING = 16;
        m_text.reserve(_text_size + (_count + 1) * FRAMING);
        add_length('*', _count);
    }
    void add(std::string_view _argument) {
        // Each argument goes as "$<length>\r\n<bytes>\r\n". Because the length is given, an
        // argument may hold any bytes, CRLF and zeros included.
        add_length('$', _argument.size());
        m_text.append(_argument).append("\r\n");
    }
    // Moves the text out, so it is meant to be taken once, after the last add.
    std::string take() { return std::move(m_text); }

private:
    void add_length(char _kind, std::size_t _length) {
        // 24 characters hold any 64-bit size_t (at most 20 digits). to_chars writes no terminator,
        // so its returned end bounds the append.
        char digits[24];
        const auto end = std::to_chars(digits, digits + sizeof(digits), _length).ptr;
        m_text.append(1, _kind).append(digits, end).append("\r\n");
    }

    std::string m_text;
};

} // namespace

extern "C" {

// These hooks are given to hiredis as plain C function pointers. Each does nothing once the owner
// has detached.
static void add_read_wrapper(void* _data) {
    if (auto* owner = owner_of(_data)) {
        owner->add_read();
    }
}
static void del_read_wrapper(void* _data) {
    if (auto* owner = owner_of(_data)) {
        owner->del_read();
    }
}
static void add_write_wrapper(void* _data) {
    if (auto* owner = owner_of(_data)) {
        owner->add_write();
    }
}
static void del_write_wrapper(void* _data) {
    if (auto* owner = owner_of(_data)) {
        owner->del_write();
    }
}
static void cleanup_wrapper(void* _data) {
    if (auto* owner = owner_of(_data)) {
        owner->cleanup();
    }
}

static void connect_callback_wrapper(const redisAsyncContext* _context, int _status) {
    auto* owner = owner_of(_context->ev.data);
    if (owner == nullptr) {
        return;
    }
    // hiredis releases a connection that failed.
    if (_status != REDIS_OK) {
        // forget_connection, not fail alone, so that nothing touches the context hiredis frees
        // after this callback returns.
        owner->forget_connection("cannot connect: " + error_text(_context->c));
        return;
    }
    // Only a successful connect reaches the handshake.
    owner->connect_callback(_status);
}

// A REDIS_OK status is a close hiredis was asked for. Either way hiredis frees the context, so the
// owner forgets it.
static void disconnect_callback_wrapper(const redisAsyncContext* _context, int _status) {
    if (auto* owner = owner_of(_context->ev.data)) {
        owner->forget_connection(_status == REDIS_OK ? "connection closed"
                                                     : error_text(_context->c));
    }
}

// The reply node is taken over: hiredis frees what is left of its own node afterwards. Once
// the owner is gone (it detaches itself first), callbacks are dropped without a call.
static void reply_wrapper(redisAsyncContext* _context, void* _reply, void* _callback) {
    // Takes ownership of the callback that write allocated, so it is deleted on every path,
    // including the one with no owner. It is null for a command written without a callback.
    std::unique_ptr<async_context::callback> callback(
        static_cast<async_context::callback*>(_callback));
    auto* owner = owner_of(_context->ev.data);
    if (owner == nullptr) {
        return;
    }
    // Replies come in the order commands were written, so this pops the deadline of the command
    // this reply answers, and may write queued commands.
    owner->reply_arrived();
    auto* source = static_cast<redisReply*>(_reply);
    // A command sent without a callback only matters when it fails: an error or a missing reply
    // fails the connection, and anything else is discarded.
    if (!callback) {
        if (source == nullptr) {
            owner->fail(error_text(_context->c));
        } else if (source->type == REDIS_REPLY_ERROR) {
            owner->fail("error reply: " + std::string(source->str, source->len));
        }
        return;
    }
    if (source == nullptr) {
        // No reply: the connection is going.
        owner->fail(error_text(_context->c));
        (*callback)(reply::nil());
        return;
    }
    // Copies the top node into a fresh calloc'd node and clears the source's string and element
    // pointers. hiredis then frees only the emptied source, and the string and children belong to
    // the node handed to reply.
    auto* node = static_cast<redisReply*>(std::calloc(1, sizeof(redisReply)));
    // If the allocation fails, the callback gets a nil and the whole reply stays hiredis's to
    // free.
    if (node == nullptr) {
        (*callback)(reply::nil());
        return;
    }
    *node = *source;
    source->str = nullptr;
    source->len = 0;
    source->element = nullptr;
    source->elements = 0;
    (*callback)(reply(node));
}

// hiredis keeps calling it, for every message of the channel; the reply stays hiredis's.
static void message_wrapper(redisAsyncContext* _context, void* _reply, void*) {
    auto* owner = owner_of(_context->ev.data);
    if (owner != nullptr && _reply != nullptr) {
        // The reply is only viewed through reply_element for the duration of the call, since
        // hiredis frees it afterwards.
        owner->message_arrived(reply_element(*static_cast<redisReply*>(_reply)));
    }
}

} // extern "C"

async_operation_handle<async_context::ptr>::ptr
async_context::create(events_loop& _events_loop, const component_logger& _logger,
                      const settings& _settings) {
    using handle_type = async_operation_handle_impl<ptr>;
    // The handle owns the connection of its latest attempt; the connection's own callback
    // holds it only weakly, so dropping the handle ends the attempt.
    auto latest = std::make_shared<ptr>();
    // The lambda runs once per start of the handle. Each run makes a fresh connection and stores
    // it in latest, which drops the previous attempt.
    auto handle = handle_type::create(_events_loop, [&_events_loop, &_logger, _settings, latest](
                                                        const handle_type::ptr&,
                                                        const std::weak_ptr<handle_type>& _weak) {
        auto connection = std::make_shared<async_context>(
            _events_loop, _logger, _settings.server,
            handshake{_settings.user, _settings.password, _settings.db, false}, _settings.timeout);
        connection->set_connect_callback(
            [weak_connection = std::weak_ptr<async_context>(connection),
             _weak](const std::string& _reason) {
                if (const auto target = _weak.lock()) {
                    // On success the connection is found through its weak reference while latest
                    // still holds it. Any reason gives the handle a null result.
                    target->return_result(_reason.empty() ? weak_connection.lock() : ptr());
                }
            });
        // An earlier connection goes here, on the loop, outside hiredis's callbacks.
        *latest = std::move(connection);
    });
    // Starts the first attempt. Retrying is up to the handle.
    handle->start();
    return handle;
}

// The redisAsyncConnect calls start a non-blocking connect. Readiness is then handled through the
// hooks installed below.
async_context::async_context(events_loop& _events_loop, const component_logger& _logger,
                             const endpoint& _endpoint, handshake _handshake,
                             std::chrono::milliseconds _timeout)
    : m_events_loop(_events_loop)
    , m_logger(_logger)
    , m_endpoint(_endpoint)
    , m_handshake(std::move(_handshake))
    , m_timeout(_timeout)
    , m_context(_endpoint.is_unix_socket()
                    ? redisAsyncConnectUnix(_endpoint.socket_path().c_str())
                    : redisAsyncConnect(_endpoint.host.c_str(), _endpoint.port))
    , m_socket(_events_loop.get_io_context())
    , m_deadline_timer(_events_loop.get_io_context())
    , m_write_timer(_events_loop.get_io_context())
    , m_context_is_alive(std::make_shared<bool>(false)) {
    // A constructor that throws runs no destructor, so the context is freed here before throwing.
    if (m_context == nullptr || m_context->err != 0) {
        const std::string reason = m_context != nullptr ? m_context->errstr : "";
        if (m_context != nullptr) {
            redisAsyncFree(m_context);
        }
        throw exception("Cannot open connection to the redis server: " + reason,
                        CORE_SOURCE_LOCATION);
    }
    // The stream_descriptor closes the descriptor it holds, so it gets a duplicate of hiredis's
    // descriptor. Both refer to one socket, so waits on the duplicate report hiredis's readiness.
    const int descriptor = dup(m_context->c.fd);
    boost::system::error_code error;
    m_socket.assign(descriptor, error);
    if (error) {
        // dup returns -1 on failure, and only a real descriptor is closed.
        if (descriptor >= 0) {
            close(descriptor);
        }
        redisAsyncFree(m_context);
        throw exception("Cannot open connection to the redis server: " + error.message(),
                        CORE_SOURCE_LOCATION);
    }
    if (!_endpoint.is_unix_socket()) {
        // A peer gone without a word (a partition, a paused machine) is noticed while idle.
        redisEnableKeepAlive(&m_context->c);
    }
    m_context->ev.addRead = add_read_wrapper;
    m_context->ev.delRead = del_read_wrapper;
    m_context->ev.addWrite = add_write_wrapper;
    m_context->ev.delWrite = del_write_wrapper;
    m_context->ev.cleanup = cleanup_wrapper;
    // owner_of reads this pointer back in every wrapper.
    m_context->ev.data = this;
    redisAsyncSetConnectCallback(m_context, connect_callback_wrapper);
    redisAsyncSetDisconnectCallback(m_context, disconnect_callback_wrapper);
    *m_context_is_alive = true;
    // The connection's own deadline, until its connect callback.
    expect_deadline();
}

async_context::~async_context() {
    *m_context_is_alive = false;
    if (m_context != nullptr) {
        // Detached first: hiredis may finish freeing later, and must not call back into us.
        m_context->ev = {};
        // m_context is null before the free, and with ev cleared, any reply callback hiredis runs
        // while freeing finds no owner and only deletes its callback.
        auto* context = std::exchange(m_context, nullptr);
        redisAsyncFree(context);
    }
}

// hiredis is freeing the context. Clearing ev.data stops further hooks, and cancel ends pending
// waits, whose handlers then return because m_context is null.
void async_context::forget_connection(const std::string& _reason) {
    if (m_context != nullptr) {
        m_context->ev.data = nullptr;
    }
    m_context = nullptr;
    m_read_requested = false;
    m_write_requested = false;
    boost::system::error_code ignored;
    m_socket.cancel(ignored);
    fail(_reason);
}

// Runs once per object. Queued commands are dropped without their callbacks, and the deadline
// timer stops. The callback is posted so it never runs inside hiredis or the caller. Before the
// handshake's PING has succeeded it is the connect callback, after that the failure callback. For
// example, a refused AUTH reports "AUTH failed: ..." to create, whose handle then returns null.
void async_context::fail(const std::string& _reason) {
    if (m_failed) {
        return;
    }
    m_failed = true;
    m_waiting.clear();
    m_deadline_timer.cancel();
    m_events_loop.post([alive = m_context_is_alive, this, _reason] {
        if (!*alive) {
            return;
        }
        // Moved out first: the callback may destroy this connection.
        auto callback = std::move(m_ready ? m_failure_callback : m_connect_callback);
        if (callback) {
            callback(_reason);
        }
    });
}

void async_context::connect_callback(int) {
    // Pops the connection's own deadline, pushed in the constructor, and lets queued commands go
    // out.
    reply_arrived();
    send_handshake();
}

void async_context::send_handshake() {
    const auto step = [this](std::vector<std::string> _args,
                             std::function<std::string(reply)> _check) {
        run_command(_args, [this, _check](reply _reply) {
            if (const auto reason = _check(std::move(_reply)); !reason.empty()) {
                fail(reason);
            }
        });
    };
    const auto refused = [](const std::string& _what) {
        return [_what](reply _reply) {
            // A lost connection gives a NIL reply, so NIL counts as a refusal too.
            return _reply.get_type() == reply_type::ERROR || _reply.get_type() == reply_type::NIL
                       ? _what + " failed: " + text_of(_reply)
                       : std::string();
        };
    };
    // hiredis keeps commands in order: each runs after the one before, and later commands
    // after all of them.
    if (!m_handshake.password.empty()) {
        // With a user this is "AUTH user password", without one "AUTH password".
        std::vector<std::string> auth{"AUTH"};
        if (!m_handshake.user.empty()) {
            auth.push_back(m_handshake.user);
        }
        auth.push_back(m_handshake.password);
        step(auth, refused(m_handshake.user.empty() ? "AUTH" : "AUTH as " + m_handshake.user));
    }
    if (m_handshake.db) {
        const auto db = std::to_string(*m_handshake.db);
        step({"SELECT", db}, refused("SELECT " + db));
    }
    if (m_handshake.master_only) {
        step({"ROLE"}, [](reply _reply) {
            if (_reply.get_type() != reply_type::ARRAY) {
                return "ROLE failed: " + text_of(_reply);
            }
            // A master answers ROLE with an array starting "master". A replica's "slave" yields
            // "not the master (its role: slave)".
            const auto parts = _reply.as_array();
            const auto role = parts.size() > 0 ? parts[0].try_string_view() : std::nullopt;
            return role && *role == "master"
                       ? std::string()
                       : "not the master (its role: " + std::string(role.value_or("none")) + ")";
        });
    }
    // PING goes last: since replies arrive in order, its reply means every earlier step has been
    // answered. m_failed then tells whether any of them failed.
    step({"PING"}, [this](reply _reply) {
        if (_reply.get_type() == reply_type::ERROR || _reply.get_type() == reply_type::NIL) {
            return "PING failed: " + text_of(_reply);
        }
        if (!m_failed) {
            m_ready = true;
            m_events_loop.post([alive = m_context_is_alive, this] {
                if (*alive && !m_failed && m_connect_callback) {
                    // Moved out first: the callback may destroy this connection.
                    auto callback = std::move(m_connect_callback);
                    callback(std::string());
                }
            });
        }
        return std::string();
    });
}

void async_context::run_command(std::vector<const char*>& _argv,
                                std::vector<std::size_t>& _argv_len, callback _callback) {
    // Sums the argument lengths so command_text can reserve its text in one allocation. argv[0]
    // names the command in error messages.
    std::size_t text_size = 0;
    for (const auto length : _argv_len) {
        text_size += length;
    }
    command_text command(_argv.size(), text_size);
    for (std::size_t i = 0; i < _argv.size(); ++i) {
        command.add(std::string_view(_argv[i], _argv_len[i]));
    }
    send(command.take(),
         _argv.empty() ? std::string_view() : std::string_view(_argv[0], _argv_len[0]),
         std::move(_callback));
}

void async_context::run_command(const std::vector<std::string>& _args, callback _callback) {
    // The views live only for this call, which is enough because command_text copies their bytes.
    const std::vector<std::string_view> views(_args.begin(), _args.end());
    run_command(std::span<const std::string_view>(views), std::move(_callback));
}

void async_context::run_command(std::span<const std::string_view> _args, callback _callback,
                                bool _ahead) {
    std::size_t text_size = 0;
    for (const auto& argument : _args) {
        text_size += argument.size();
    }
    command_text command(_args.size(), text_size);
    for (const auto& argument : _args) {
        command.add(argument);
    }
    // This overload alone passes _ahead on. The other two overloads always queue behind the
    // window.
    send(command.take(), _args.empty() ? std::string_view() : std::string_view(_args[0]),
         std::move(_callback), _ahead);
}

void async_context::send(std::string _command, std::string_view _name, callback _callback,
                         bool _ahead) {
    // After forget_connection there is nothing to write to, so the command throws instead of
    // queueing.
    if (m_context == nullptr) {
        throw exception("Command: " + std::string(_name) + ", error", CORE_SOURCE_LOCATION);
    }
    // A command also waits whenever others already wait, so it never overtakes them. For example,
    // with a window of 2 and two unanswered, a third waits, stamped now, until a reply arrives.
    if (!_ahead && (!m_waiting.empty() || m_deadlines.size() >= m_window)) {
        m_waiting.push_back({std::move(_command), std::string(_name), std::move(_callback),
                             std::chrono::steady_clock::now()});
        // The first to wait may be due before the written ones.
        if (m_waiting.size() == 1 && !m_failed &&
            (!m_deadline_armed || next_deadline() < m_armed_for)) {
            // Only the first to wait can bring the next deadline forward, since later ones are
            // stamped later.
            arm_deadline();
        }
        return;
    }
    write(_command, _name, std::move(_callback));
}

void async_context::write(const std::string& _command, std::string_view _name,
                          callback _callback) {
    // The heap callback travels as hiredis's privdata until reply_wrapper takes it over.
    auto* held = _callback ? new callback(std::move(_callback)) : nullptr;
    if (redisAsyncFormattedCommand(m_context, reply_wrapper, held, _command.data(),
                                   _command.size()) != REDIS_OK) {
        delete held;
        throw exception("Command: " + std::string(_name) + ", error", CORE_SOURCE_LOCATION);
    }
    // Every written command, with or without a callback, gets a deadline, matching the
    // reply_arrived call its reply makes.
    expect_deadline();
}

void async_context::subscribe(const std::string& _channel) {
    std::vector<const char*> argv{"SUBSCRIBE", _channel.data()};
    // 9 is the length of "SUBSCRIBE". Its replies go to message_wrapper, and no deadline is
    // pushed, so m_deadlines is untouched.
    std::vector<std::size_t> argv_len{9, _channel.size()};
    if (m_context == nullptr || redisAsyncCommandArgv(m_context, message_wrapper, nullptr, 2,
                                                      argv.data(), argv_len.data()) != REDIS_OK) {
        throw exception("Command: SUBSCRIBE, error", CORE_SOURCE_LOCATION);
    }
}

void async_context::reply_arrived() {
    // The guard covers a call with nothing outstanding.
    if (!m_deadlines.empty()) {
        m_deadlines.pop_front();
    }
    write_waiting();
}

void async_context::write_waiting() {
    while (!m_waiting.empty() && m_deadlines.size() < m_window && !m_failed &&
           m_context != nullptr) {
        auto next = std::move(m_waiting.front());
        m_waiting.pop_front();
        try {
            // write throws when hiredis refuses the command, for instance while the connection is
            // going.
            write(next.text, next.name, std::move(next.on_reply));
        } catch (const std::exception& _error) {
            // hiredis is letting the connection go; its failure comes through its callbacks.
            m_waiting.clear();
            fail(_error.what());
        }
    }
}

void async_context::expect_deadline() {
    // Deadlines are pushed in write order. A timer already armed re-arms itself for the next one
    // in check_deadlines.
    m_deadlines.push_back(std::chrono::steady_clock::now() + m_timeout);
    if (!m_deadline_armed && !m_failed) {
        arm_deadline();
    }
}

std::chrono::steady_clock::time_point async_context::next_deadline() const {
    // For example, with a timeout of 1000 ms, a command written at t gives t+1000. A command
    // waiting since t+200 with a 5000 ms backlog gives t+5200, so t+1000 is the next deadline.
    // With neither, the result is time_point::max.
    auto next = m_deadlines.empty() ? std::chrono::steady_clock::time_point::max()
                                    : m_deadlines.front();
    if (!m_waiting.empty()) {
        next = std::min(next, m_waiting.front().sent_at + m_backlog_deadline);
    }
    return next;
}

void async_context::arm_deadline() {
    // Armed again while armed, the earlier wait ends as aborted and does nothing.
    m_deadline_armed = true;
    // Recorded so send can tell whether a newly waiting command is due sooner than the current
    // wait.
    m_armed_for = next_deadline();
    m_deadline_timer.expires_at(m_armed_for);
    m_deadline_timer.async_wait(
        [alive = m_context_is_alive, this](const boost::system::error_code& _error) {
            if (*alive && !_error) {
                check_deadlines();
            }
        });
}

void async_context::check_deadlines() {
    // The timer is no longer armed whatever follows, so later pushes may arm it again.
    m_deadline_armed = false;
    if (m_failed || (m_deadlines.empty() && m_waiting.empty())) {
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    if (!m_deadlines.empty() && m_deadlines.front() <= now) {
        // For a 1500 ms timeout this reads "no reply within 1.500000 s" (std::to_string prints six
        // decimals).
        fail("no reply within " + std::to_string(std::chrono::duration<double>(m_timeout).count()) +
             " s");
        return;
    }
    if (!m_waiting.empty() && m_waiting.front().sent_at + m_backlog_deadline <= now) {
        fail(std::to_string(m_waiting.size()) + " writes waited more than " +
             std::to_string(m_backlog_deadline.count()) + " ms");
        return;
    }
    // Re-armed for the oldest command still waiting.
    arm_deadline();
}

// Hooks only set flags. operate starts at most one wait in each direction, and del leaves a
// pending wait to finish without being restarted.
void async_context::add_read() {
    m_read_requested = true;
    operate();
}

void async_context::del_read() {
    m_read_requested = false;
}

void async_context::add_write() {
    m_write_requested = true;
    operate();
}

void async_context::del_write() {
    m_write_requested = false;
}

// Until the handshake's PING has succeeded, writes wait directly for writability, which is also
// how a connect completes. Once ready, commands given within WRITE_DELAY go out in one
// redisAsyncHandleWrite: 300 commands within 500 µs make one write.
void async_context::operate() {
    if (m_read_requested && !m_read_in_progress) {
        m_read_in_progress = true;
        m_socket.async_wait(
            boost::asio::posix::stream_descriptor::wait_read,
            [alive = m_context_is_alive, this](const boost::system::error_code& _error) {
                if (*alive) {
                    handle_read(_error);
                }
            });
    }
    if (m_write_requested && !m_write_in_progress) {
        m_write_in_progress = true;
        if (!m_ready) {
            wait_writable();
            return;
        }
        m_write_timer.expires_after(WRITE_DELAY);
        m_write_timer.async_wait(
            [alive = m_context_is_alive, this](const boost::system::error_code& _error) {
                if (*alive && !_error) {
                    write_now();
                }
            });
    }
}

// A connected socket can nearly always take the batch: it is written at once, and only what
// the socket cannot take waits for it to be writable (a wait costs two system calls more).
void async_context::write_now() {
    // redisAsyncHandleWrite can run hiredis callbacks, so the flag's copy is checked afterwards
    // before members are used.
    const auto alive = m_context_is_alive;
    if (m_context == nullptr) {
        m_write_in_progress = false;
        return;
    }
    redisAsyncHandleWrite(m_context);
    if (!*alive) {
        return;
    }
    // hiredis still asking to write means the socket took only part of the batch. The rest waits
    // for writability, with the write still marked in progress.
    if (m_context != nullptr && m_write_requested) {
        wait_writable();
        return;
    }
    m_write_in_progress = false;
}

void async_context::flush() {
    // Writes at once, without waiting for the WRITE_DELAY timer.
    if (m_context != nullptr && m_ready && m_write_requested) {
        // A failed write ends the connection from a handler of its own (see fail).
        redisAsyncHandleWrite(m_context);
    }
}

void async_context::wait_writable() {
    // The write half of operate's waits: handle_write runs when the socket can take more.
    m_socket.async_wait(
        boost::asio::posix::stream_descriptor::wait_write,
        [alive = m_context_is_alive, this](const boost::system::error_code& _error) {
            if (*alive) {
                handle_write(_error);
            }
        });
}

void async_context::handle_read(const boost::system::error_code& _error) {
    // Cleared first so operate can start the next wait.
    m_read_in_progress = false;
    if (m_context == nullptr) {
        // m_context is null after forget_connection, whose cancel also lands here.
        return;
    }
    if (!_error) {
        redisAsyncHandleRead(m_context);
    }
    // Only success or would_block waits again. Any other error, cancellation included, leaves
    // reading stopped.
    if (!_error || _error == boost::asio::error::would_block) {
        operate();
    }
}

void async_context::handle_write(const boost::system::error_code& _error) {
    // Mirrors handle_read for writes: the next wait starts only after success or would_block.
    m_write_in_progress = false;
    if (m_context == nullptr) {
        return;
    }
    if (!_error) {
        redisAsyncHandleWrite(m_context);
    }
    if (!_error || _error == boost::asio::error::would_block) {
        operate();
    }
}

} // namespace nkp::libs::core::redis
