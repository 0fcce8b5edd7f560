/*
 * Runs many libcurl transfers at once on a boost::asio io_context through libcurl's multi socket
 * interface. libcurl reports sockets through on_socket and deadlines through on_timer. watch and
 * arm turn these reports into asio waits on duplicated descriptors and on a steady timer, and
 * every wake-up goes to act. act calls curl_multi_socket_action and then collect_finished, which
 * delivers the results. At most m_max_connections transfers sit in the multi handle at a time:
 * start queues the rest in m_waiting, and each finished transfer frees a slot and may return its
 * easy handle for reuse. Queued handlers hold a weak reference to m_alive, so none of them runs
 * against a destroyed object.
 */
#include "transfers.hpp"

#include "core/exception.hpp"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <utility>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace nkp::libs::core::http {

// Maps a finished transfer to a result. A libcurl error gives its text, with the error buffer's
// detail in parentheses when the buffer holds one; a 3xx with a redirect URL gives a message plus
// the status; anything else gives the body and the status. Example: a 302 pointing to a new URL
// gives "redirected to <url>, not followed" with 302.
result result_of(CURL* _easy, CURLcode _code, const char* _error, std::string _received) {
    if (_code != CURLE_OK) {
        std::string text = curl_easy_strerror(_code);
        if (_error[0] != '\0') {
            text += std::string(" (") + _error + ")";
        }
        return result(std::move(text));
    }
    long status = 0;
    curl_easy_getinfo(_easy, CURLINFO_RESPONSE_CODE, &status);
    const char* location = nullptr;
    if (status >= 300 && status < 400 &&
        curl_easy_getinfo(_easy, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location) {
        return result(std::string("redirected to ") + location + ", not followed",
                      static_cast<int>(status));
    }
    return result(std::move(_received), static_cast<int>(status));
}

// One request, always held through a unique_ptr: libcurl keeps the address of error and of the
// struct itself (as PREREQDATA), so it must never move, and copying is deleted.
struct transfers::transfer {
    transfer(preparation _prepare, std::unique_ptr<std::string> _received, std::string _body,
             std::function<bool()> _still_wanted, done_callback _done)
        : prepare(std::move(_prepare))
        , received(std::move(_received))
        , body(std::move(_body))
        , still_wanted(std::move(_still_wanted))
        , done(std::move(_done)) {}
    transfer(const transfer&) = delete;
    transfer& operator=(const transfer&) = delete;

    // Called with the newly assigned easy handle to set the request's options.
    preparation prepare;
    // Null while the request waits for a connection, and once given back for another.
    CURL* easy = nullptr;
    std::unique_ptr<std::string> received;
    std::string body;
    // May be empty; an empty one counts as still wanted.
    std::function<bool()> still_wanted;
    done_callback done;
    char error[CURL_ERROR_SIZE] = {};

    ~transfer() {
        if (easy != nullptr) {
            curl_easy_cleanup(easy);
        }
    }
};

// A duplicate of libcurl's descriptor, so that closing ours never closes libcurl's.
struct transfers::watched_socket {
    // descriptor owns the duplicate and closes it when destroyed, which leaves libcurl's own
    // socket open.
    watched_socket(boost::asio::io_context& _io_context, curl_socket_t _socket)
        : socket(_socket)
        , descriptor(_io_context, ::dup(_socket)) {}

    curl_socket_t socket;
    boost::asio::posix::stream_descriptor descriptor;
    // The last CURL_POLL_* mask reported by libcurl; reading and writing mark a pending wait in
    // each direction, so a second wait is never started.
    int wanted = 0;
    bool reading = false;
    bool writing = false;
};

transfers::transfers(boost::asio::io_context& _io_context, long _max_connections)
    : m_io_context(_io_context)
    , m_multi(curl_multi_init())
    , m_timer(_io_context)
    , m_max_connections(static_cast<std::size_t>(std::max(1L, _max_connections))) {
    CORE_CHECK(m_multi != nullptr);
    curl_multi_setopt(m_multi, CURLMOPT_SOCKETFUNCTION, &transfers::on_socket);
    curl_multi_setopt(m_multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(m_multi, CURLMOPT_TIMERFUNCTION, &transfers::on_timer);
    curl_multi_setopt(m_multi, CURLMOPT_TIMERDATA, this);
    curl_multi_setopt(m_multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, _max_connections);
    curl_multi_setopt(m_multi, CURLMOPT_MAX_HOST_CONNECTIONS, _max_connections);
    curl_multi_setopt(m_multi, CURLMOPT_MAXCONNECTS, _max_connections);
}

transfers::~transfers() {
    *m_alive = false;
    for (auto& [easy, transfer] : m_transfers) {
        // Each handle leaves the multi handle before its transfer, and the easy handle with it, is
        // destroyed.
        curl_multi_remove_handle(m_multi, easy);
    }
    m_transfers.clear();
    m_waiting.clear();
    for (CURL* easy : m_spare_handles) {
        curl_easy_cleanup(easy);
    }
    curl_multi_cleanup(m_multi);
    // Cleared only after the multi handle, because that cleanup still erases entries through
    // close_connection.
    m_sockets.clear();
    // A pending wait ends with an error, and its handler ignores it.
    m_timer.cancel();
}

// Reuses a handle returned by collect_finished when one is available; otherwise creates a new one.
CURL* transfers::handle() {
    if (m_spare_handles.empty()) {
        CURL* easy = curl_easy_init();
        CORE_CHECK(easy != nullptr);
        return easy;
    }
    CURL* easy = m_spare_handles.back();
    m_spare_handles.pop_back();
    // Every option back to its default; the connections and the resolver's cache stay.
    curl_easy_reset(easy);
    return easy;
}

void transfers::start(preparation _prepare, std::unique_ptr<std::string> _received,
                      std::string _body, std::function<bool()> _still_wanted,
                      done_callback _done) {
    auto owned = std::make_unique<transfer>(std::move(_prepare), std::move(_received),
                                            std::move(_body), std::move(_still_wanted),
                                            std::move(_done));
    // Example with a limit of 8: with eight transfers running, a ninth goes to m_waiting until one
    // of them finishes.
    if (m_transfers.size() < m_max_connections) {
        add(std::move(owned));
    } else {
        m_waiting.push_back(std::move(owned));
    }
}

void transfers::add(std::unique_ptr<transfer> _transfer) {
    CURL* easy = handle();
    _transfer->easy = easy;
    _transfer->prepare(easy);
    if (!_transfer->body.empty()) {
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(_transfer->body.size()));
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, _transfer->body.data());
    }
    // The error buffer and PREREQDATA point into the transfer, whose address stays fixed because
    // the map below holds it through its unique_ptr.
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, _transfer->error);
    // Checked again just before the request goes out, so a request whose handle was dropped while
    // it was connecting is aborted.
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &transfers::before_request);
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, _transfer.get());
    // Opening and closing sockets through this object records which sockets are connections, which
    // watch relies on.
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &transfers::open_connection);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, this);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &transfers::close_connection);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
    auto& stored = m_transfers[easy];
    stored = std::move(_transfer);
    // On failure the transfer leaves the map, and its easy handle is cleaned up with it; done is
    // posted rather than called, so start never calls back into its own caller.
    if (const auto code = curl_multi_add_handle(m_multi, easy); code != CURLM_OK) {
        auto failed = std::move(stored);
        m_transfers.erase(easy);
        boost::asio::post(m_io_context, [done = std::move(failed->done), code] {
            done(result(std::string("curl_multi_add_handle failed: ") + curl_multi_strerror(code)));
        });
    }
}

void transfers::start_waiting() {
    // Fills the free slots in queue order, stopping at the limit or when the queue is empty.
    while (m_transfers.size() < m_max_connections && !m_waiting.empty()) {
        auto next = std::move(m_waiting.front());
        m_waiting.pop_front();
        // One that nobody waits for any more is dropped unsent.
        if (!next->still_wanted || next->still_wanted()) {
            add(std::move(next));
        }
    }
}

// Returning ABORT ends the transfer with CURLE_ABORTED_BY_CALLBACK, which collect_finished drops
// without calling done.
int transfers::before_request(void* _transfer, char*, char*, int, int) {
    const auto& wanted = static_cast<transfer*>(_transfer)->still_wanted;
    return !wanted || wanted() ? CURL_PREREQFUNC_OK : CURL_PREREQFUNC_ABORT;
}

int transfers::on_socket(CURL*, curl_socket_t _socket, int _what, void* _self, void*) {
    static_cast<transfers*>(_self)->watch(_socket, _what);
    return 0;
}

curl_socket_t transfers::open_connection(void* _self, curlsocktype _purpose,
                                         curl_sockaddr* _address) {
    // SOCK_CLOEXEC keeps the socket out of child processes.
    const curl_socket_t opened =
        ::socket(_address->family, _address->socktype | SOCK_CLOEXEC, _address->protocol);
    // Only connection sockets (CURLSOCKTYPE_IPCXN) are recorded, and watch keeps their watch alive
    // between transfers.
    if (opened != CURL_SOCKET_BAD && _purpose == CURLSOCKTYPE_IPCXN) {
        static_cast<transfers*>(_self)->m_connections.insert(opened);
    }
    return opened;
}

// Also called while the multi handle is cleaned up, from the destructor: the members are
// still there.
int transfers::close_connection(void* _self, curl_socket_t _socket) {
    auto& self = *static_cast<transfers*>(_self);
    self.m_connections.erase(_socket);
    // The watch first: it holds a duplicate of the socket, which would keep it open.
    self.m_sockets.erase(_socket);
    // close's result is passed back to libcurl.
    return ::close(_socket);
}

int transfers::on_timer(CURLM*, long _timeout_ms, void* _self) {
    auto& self = *static_cast<transfers*>(_self);
    // Calls made during the destructor are ignored.
    if (!*self.m_alive) {
        return 0;
    }
    // Each call takes a new number, so an at-once post queued by an earlier call finds a different
    // number and does nothing. A negative timeout changes only the number: a pending post is
    // cancelled, but an armed timer is left to fire.
    const auto number = ++self.m_timeout_number;
    if (_timeout_ms < 0) {
        return 0;
    }
    if (_timeout_ms == 0) {
        // "At once", as libcurl asks at every new transfer: a post costs less than arming the
        // loop's earliest timer (a system call each time).
        boost::asio::post(self.m_timer.get_executor(), [&self, number,
                                                        alive = std::weak_ptr<bool>(self.m_alive)] {
            if (!alive.expired() && self.m_timeout_number == number) {
                self.act(CURL_SOCKET_TIMEOUT, 0);
            }
        });
        return 0;
    }
    // libcurl moves its timeout at nearly every transfer's start and end, mostly later. A
    // timer due sooner is left as it is: when it fires early libcurl finds nothing due and
    // asks again, which costs less than re-arming the loop's timer each time.
    const auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(_timeout_ms);
    // Example: with the timer armed for 100 ms ahead, a request for 500 ms is ignored, while a
    // request for 50 ms re-arms the timer.
    if (self.m_timer_armed && self.m_timer.expiry() <= due) {
        return 0;
    }
    self.m_timer_armed = true;
    // expires_at cancels the earlier wait, whose handler sees operation_aborted and returns.
    self.m_timer.expires_at(due);
    self.m_timer.async_wait([&self, alive = std::weak_ptr<bool>(self.m_alive)](
                                const boost::system::error_code& _error) {
        if (_error || alive.expired()) {
            return;
        }
        // Cleared before act, because act may call on_timer again, and that call must be able to
        // arm a new wait.
        self.m_timer_armed = false;
        self.act(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
}

void transfers::watch(curl_socket_t _socket, int _what) {
    // libcurl no longer needs this socket for now.
    if (_what == CURL_POLL_REMOVE) {
        const auto found = m_sockets.find(_socket);
        if (found == m_sockets.end()) {
            return;
        }
        // Not a connection, so the watch is removed, and its duplicate descriptor is closed with
        // it.
        if (!m_connections.contains(_socket)) {
            m_sockets.erase(found);
            return;
        }
        // A connection between transfers: its waits end, its watch stays for the next one.
        found->second->wanted = 0;
        found->second->descriptor.cancel();
        return;
    }
    // The first report of a socket creates its watch; later reports only update wanted.
    auto& watched = m_sockets[_socket];
    if (!watched) {
        watched = std::make_shared<watched_socket>(m_io_context, _socket);
    }
    watched->wanted = _what;
    // Each call returns at once for a direction that is not wanted or already has a wait.
    arm(watched, CURL_POLL_IN);
    arm(watched, CURL_POLL_OUT);
}

// The reactor reports edges; a readiness that came before the wait is found by a poll
// without waiting, so no edge is missed.
void transfers::arm(const std::shared_ptr<watched_socket>& _watched, int _direction) {
    const bool in = _direction == CURL_POLL_IN;
    bool& waiting = in ? _watched->reading : _watched->writing;
    if (waiting || (_watched->wanted & _direction) == 0) {
        return;
    }
    waiting = true;
    // Holds only a weak reference, so a pending wait does not keep alive a watch that
    // close_connection has erased.
    const auto handler = [this, weak = std::weak_ptr<watched_socket>(_watched),
                          in](const boost::system::error_code& _error) {
        const auto watched = weak.lock();
        if (!watched) {
            return;
        }
        (in ? watched->reading : watched->writing) = false;
        // Cancelled between transfers: libcurl has nothing to hear, but the socket may be
        // wanted again already.
        if (_error != boost::asio::error::operation_aborted) {
            // An error maps to CURL_CSELECT_ERR; otherwise the flag names the direction that
            // became ready.
            act(watched->socket,
                _error ? CURL_CSELECT_ERR : (in ? CURL_CSELECT_IN : CURL_CSELECT_OUT));
        }
        // Re-armed for the same direction; arm does nothing unless libcurl still wants that
        // direction.
        if (const auto still = weak.lock()) {
            arm(still, in ? CURL_POLL_IN : CURL_POLL_OUT);
        }
    };
    pollfd probe{_watched->socket, static_cast<short>(in ? POLLIN : POLLOUT), 0};
    // Readiness found by the probe is handled through a post rather than here, because arm can run
    // inside libcurl's socket callback, and libcurl must not be re-entered from there.
    if (::poll(&probe, 1, 0) > 0) {
        boost::asio::post(m_io_context, [handler] { handler({}); });
        return;
    }
    _watched->descriptor.async_wait(in ? boost::asio::posix::stream_descriptor::wait_read
                                       : boost::asio::posix::stream_descriptor::wait_write,
                                    handler);
}

void transfers::act(curl_socket_t _socket, int _flags) {
    int running = 0;
    // running is unused; finished transfers are found through curl_multi_info_read instead.
    curl_multi_socket_action(m_multi, _socket, _flags, &running);
    collect_finished();
}

void transfers::collect_finished() {
    int left = 0;
    while (const CURLMsg* message = curl_multi_info_read(m_multi, &left)) {
        // Only DONE messages carry a finished transfer.
        if (message->msg != CURLMSG_DONE) {
            continue;
        }
        CURL* easy = message->easy_handle;
        const CURLcode code = message->data.result;
        // Removed from the multi handle before the lookup, so even a handle that is not in the map
        // leaves it.
        curl_multi_remove_handle(m_multi, easy);
        const auto found = m_transfers.find(easy);
        if (found == m_transfers.end()) {
            continue;
        }
        auto finished = std::move(found->second);
        m_transfers.erase(found);
        // Aborted by before_request: dropped without a result, and the easy handle is cleaned up
        // together with the transfer.
        if (code == CURLE_ABORTED_BY_CALLBACK) {
            continue;
        }
        auto outcome = result_of(easy, code, finished->error, std::move(*finished->received));
        // The handle is kept for reuse only while the pool is below the limit; otherwise it is
        // cleaned up when finished goes out of scope.
        if (m_spare_handles.size() < m_max_connections) {
            m_spare_handles.push_back(std::exchange(finished->easy, nullptr));
        }
        // The transfer has already left m_transfers, so a request started from done counts against
        // the freed slot.
        finished->done(std::move(outcome));
    }
    // Queued transfers fill the slots freed in this round.
    start_waiting();
}

} // namespace nkp::libs::core::http
