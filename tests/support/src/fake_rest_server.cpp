/*
 * An HTTP or HTTPS server on a real socket that answers each path with a programmed answer and
 * records every request. One thread accepts connections and starts a thread for each. That thread
 * reads requests in turn, calls the on_request hook, picks the answer, records the request and
 * writes the response. The threads share the state object through a shared_ptr under its one
 * mutex. Its condition variable wakes those waiting for requests and cuts delays short when the
 * server stops. The destructor stops accepting, shuts the connections down and joins every thread.
 */
#include "test_support/fake_rest_server.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <list>

namespace nkp::test_support {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;

struct fake_rest_server::state {
    boost::asio::io_context io_context;
    tcp::acceptor acceptor{io_context};
    std::optional<ssl::context> tls_context;
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::map<std::string, answer> answers;
    std::vector<request> requests;
    std::function<void(const request&)> on_request;
    // A connection's thread, its socket, and whether it has ended.
    struct connection {
        std::thread thread;
        std::shared_ptr<tcp::socket> socket;
        std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
    };
    // Ended ones are reaped at each accept, so that a long run of short connections keeps no
    // thread behind.
    std::list<connection> connections;
    // Set by the destructor; checked after each accept and by delayed answers.
    bool stopping = false;
};

namespace {

std::string lower(std::string _text) {
    std::transform(_text.begin(), _text.end(), _text.begin(),
                   [](unsigned char _c) { return static_cast<char>(std::tolower(_c)); });
    return _text;
}

} // namespace

fake_rest_server::fake_rest_server()
    : fake_rest_server(tls{}) {}

fake_rest_server::fake_rest_server(const tls& _tls, const std::string& _host,
                                   unsigned short _port)
    : m_state(std::make_shared<state>()) {
    // An empty certificate chain means plain HTTP.
    if (!_tls.certificate_chain.empty()) {
        auto& context = m_state->tls_context.emplace(ssl::context::tls_server);
        context.use_certificate_chain_file(_tls.certificate_chain);
        context.use_private_key_file(_tls.private_key, ssl::context::pem);
        if (!_tls.client_ca.empty()) {
            context.load_verify_file(_tls.client_ca);
            // With a client CA, a client that offers no certificate signed by it fails the
            // handshake.
            context.set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert);
        }
    }
    auto& acceptor = m_state->acceptor;
    const tcp::endpoint endpoint(boost::asio::ip::make_address(_host), _port);
    acceptor.open(endpoint.protocol());
    // Lets a fixed port be bound again soon after an earlier server on it closed.
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen();
    m_acceptor_thread = std::thread([state = m_state] {
        for (;;) {
            auto socket = std::make_shared<tcp::socket>(state->io_context);
            boost::system::error_code error;
            state->acceptor.accept(*socket, error);
            // The lock is taken only after accept returns, so a blocked accept never holds it.
            const std::lock_guard lock(state->mutex);
            // The destructor's wake-up connection arrives here with stopping set, which ends the
            // loop.
            if (error || state->stopping) {
                return;
            }
            for (auto it = state->connections.begin(); it != state->connections.end();) {
                if (*it->ended) {
                    // The flag is set as the thread's last act, so this join waits at most for the
                    // thread to return.
                    it->thread.join();
                    it = state->connections.erase(it);
                } else {
                    ++it;
                }
            }
            auto& added = state->connections.emplace_back();
            added.socket = socket;
            // The thread works on its own shared_ptr copies of the state, socket and flag, so
            // erasing the list entry later does not touch them.
            added.thread = std::thread([state, socket, ended = added.ended] {
                // Marked however the connection ends.
                struct end_mark {
                    std::shared_ptr<std::atomic<bool>> flag;
                    ~end_mark() { *flag = true; }
                } const mark{ended};
                if (!state->tls_context) {
                    serve(*state, *socket);
                    return;
                }
                // A client that refuses the certificate, or has none to give, ends here.
                ssl::stream<tcp::socket&> stream(*socket, *state->tls_context);
                boost::system::error_code handshake_error;
                stream.handshake(ssl::stream_base::server, handshake_error);
                if (!handshake_error) {
                    serve(*state, stream);
                }
            });
        }
    });
}

template <typename Stream>
void fake_rest_server::serve(state& _state, Stream& _stream) {
    beast::flat_buffer buffer;
    for (;;) {
        http::request<http::string_body> incoming;
        boost::system::error_code read_error;
        http::read(_stream, buffer, incoming, read_error);
        if (read_error) {
            return;
        }
        request recorded{std::string(incoming.method_string()),
                         std::string(incoming.target()),
                         {},
                         incoming.body(),
                         std::chrono::steady_clock::now()};
        for (const auto& field : incoming) {
            // Header names are stored lower-cased, so a test looks up "content-type" whatever case
            // the client sent.
            recorded.headers[lower(std::string(field.name_string()))] = std::string(field.value());
        }
        std::function<void(const request&)> on_request;
        {
            const std::lock_guard lock(_state.mutex);
            // The hook is copied under the lock and called outside it. It may therefore call the
            // server's locking methods, and set_on_request may replace it meanwhile.
            on_request = _state.on_request;
        }
        if (on_request) {
            on_request(recorded);
        }
        answer chosen(404, "not found");
        std::size_t index = 0;
        {
            const std::lock_guard lock(_state.mutex);
            // Lookup is by the exact request target, query string included; an unknown target gets
            // 404 with "not found".
            const auto found = _state.answers.find(recorded.path);
            if (found != _state.answers.end()) {
                auto& programmed = found->second;
                chosen = programmed;
                // Example: failures 2 gives two answers with failure_status and failure_body, then
                // the programmed answer from the third request on.
                if (programmed.failures > 0) {
                    --programmed.failures;
                    chosen.status = programmed.failure_status;
                    chosen.body = programmed.failure_body;
                }
            }
            _state.requests.push_back(std::move(recorded));
            // The index stays valid because requests are only ever appended.
            index = _state.requests.size() - 1;
        }
        // Wakes wait_for_requests once the request is recorded.
        _state.changed.notify_all();
        if (chosen.delay.count() > 0) {
            std::unique_lock lock(_state.mutex);
            // The wait ends early only when the server stops, and then this request goes
            // unanswered.
            if (_state.changed.wait_for(lock, chosen.delay, [&] { return _state.stopping; })) {
                return;
            }
        }
        http::response<http::string_body> outgoing{static_cast<http::status>(chosen.status),
                                                   incoming.version()};
        outgoing.set(http::field::content_type, "application/json");
        if (!chosen.location.empty()) {
            outgoing.set(http::field::location, chosen.location);
        }
        // The connection stays open only if the client asked for keep-alive.
        outgoing.keep_alive(incoming.keep_alive());
        outgoing.body() = chosen.body;
        outgoing.prepare_payload();
        boost::system::error_code write_error;
        http::write(_stream, outgoing, write_error);
        {
            const std::lock_guard lock(_state.mutex);
            // answered is stamped even when the write failed.
            _state.requests[index].answered = std::chrono::steady_clock::now();
        }
        // hang_up closes the connection right after this response, whatever keep-alive says.
        if (chosen.hang_up) {
            boost::system::error_code ignored;
            beast::get_lowest_layer(_stream).shutdown(tcp::socket::shutdown_both, ignored);
            beast::get_lowest_layer(_stream).close(ignored);
            return;
        }
        if (write_error || !incoming.keep_alive()) {
            return;
        }
    }
}

// Shutting the sockets down makes each blocked read fail, so the connection threads end;
// notify_all cuts their delays short.
fake_rest_server::~fake_rest_server() {
    {
        const std::lock_guard lock(m_state->mutex);
        m_state->stopping = true;
        for (auto& connection : m_state->connections) {
            boost::system::error_code ignored;
            connection.socket->shutdown(tcp::socket::shutdown_both, ignored);
        }
    }
    m_state->changed.notify_all();
    // Wakes the blocking accept.
    {
        // A connection of its own to the listening endpoint makes the blocked accept return, so
        // the acceptor thread sees stopping.
        boost::asio::io_context context;
        tcp::socket waker(context);
        boost::system::error_code ignored;
        waker.connect(m_state->acceptor.local_endpoint(), ignored);
    }
    // The acceptor is joined first, so no connection can be added after the list is taken.
    m_acceptor_thread.join();
    std::list<state::connection> connections;
    {
        const std::lock_guard lock(m_state->mutex);
        // The threads are joined outside the lock, since a thread still finishing may need the
        // mutex.
        connections.swap(m_state->connections);
    }
    for (auto& connection : connections) {
        connection.thread.join();
    }
}

std::string fake_rest_server::address() const {
    const auto endpoint = m_state->acceptor.local_endpoint();
    return (m_state->tls_context ? "https" : "http") + std::string("://") +
           endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
}

void fake_rest_server::set_answer(const std::string& _path, answer _answer) {
    const std::lock_guard lock(m_state->mutex);
    m_state->answers[_path] = std::move(_answer);
}

void fake_rest_server::set_on_request(std::function<void(const request&)> _on_request) {
    const std::lock_guard lock(m_state->mutex);
    m_state->on_request = std::move(_on_request);
}

std::vector<fake_rest_server::request> fake_rest_server::requests() const {
    const std::lock_guard lock(m_state->mutex);
    return m_state->requests;
}

std::size_t fake_rest_server::request_count() const {
    const std::lock_guard lock(m_state->mutex);
    return m_state->requests.size();
}

std::vector<fake_rest_server::request> fake_rest_server::requests_from(std::size_t _first) const {
    const std::lock_guard lock(m_state->mutex);
    const auto& all = m_state->requests;
    // A start past the end gives an empty vector: with three requests recorded, 5 yields none.
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(_first, all.size())), all.end()};
}

bool fake_rest_server::wait_for_requests(std::size_t _count,
                                         std::chrono::milliseconds _timeout) const {
    std::unique_lock lock(m_state->mutex);
    // True as soon as the count is reached, false if the timeout passes first.
    return m_state->changed.wait_for(lock, _timeout,
                                     [&] { return m_state->requests.size() >= _count; });
}

} // namespace nkp::test_support
