#include "test_support/fake_rest_server.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <list>

namespace nkp::test_support {

namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

struct fake_rest_server::state {
    boost::asio::io_context io_context;
    tcp::acceptor acceptor{io_context};
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::map<std::string, answer> answers;
    std::vector<request> requests;
    // A connection's thread, its socket, and whether it has ended.
    struct connection {
        std::thread thread;
        std::shared_ptr<tcp::socket> socket;
        std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
    };
    // Ended ones are reaped at each accept, so that a long run of short connections keeps no
    // thread behind.
    std::list<connection> connections;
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
    : m_state(std::make_shared<state>()) {
    auto& acceptor = m_state->acceptor;
    const tcp::endpoint endpoint(boost::asio::ip::make_address("127.0.0.1"), 0);
    acceptor.open(endpoint.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen();
    m_acceptor_thread = std::thread([state = m_state] {
        for (;;) {
            auto socket = std::make_shared<tcp::socket>(state->io_context);
            boost::system::error_code error;
            state->acceptor.accept(*socket, error);
            const std::lock_guard lock(state->mutex);
            if (error || state->stopping) {
                return;
            }
            for (auto it = state->connections.begin(); it != state->connections.end();) {
                if (*it->ended) {
                    it->thread.join();
                    it = state->connections.erase(it);
                } else {
                    ++it;
                }
            }
            auto& added = state->connections.emplace_back();
            added.socket = socket;
            added.thread = std::thread([state, socket, ended = added.ended] {
                // Marked however the connection ends.
                struct end_mark {
                    std::shared_ptr<std::atomic<bool>> flag;
                    ~end_mark() { *flag = true; }
                } const mark{ended};
                beast::flat_buffer buffer;
                for (;;) {
                    http::request<http::string_body> incoming;
                    boost::system::error_code read_error;
                    http::read(*socket, buffer, incoming, read_error);
                    if (read_error) {
                        return;
                    }
                    request recorded{std::string(incoming.method_string()),
                                     std::string(incoming.target()),
                                     {},
                                     incoming.body(),
                                     std::chrono::steady_clock::now()};
                    for (const auto& field : incoming) {
                        recorded.headers[lower(std::string(field.name_string()))] =
                            std::string(field.value());
                    }
                    int status = 404;
                    std::string body = "not found";
                    std::chrono::milliseconds delay{0};
                    std::size_t index = 0;
                    {
                        const std::lock_guard lock(state->mutex);
                        const auto found = state->answers.find(recorded.path);
                        if (found != state->answers.end()) {
                            auto& programmed = found->second;
                            delay = programmed.delay;
                            if (programmed.failures > 0) {
                                --programmed.failures;
                                status = programmed.failure_status;
                                body = programmed.failure_body;
                            } else {
                                status = programmed.status;
                                body = programmed.body;
                            }
                        }
                        state->requests.push_back(std::move(recorded));
                        index = state->requests.size() - 1;
                    }
                    state->changed.notify_all();
                    if (delay.count() > 0) {
                        std::unique_lock lock(state->mutex);
                        if (state->changed.wait_for(lock, delay, [&] { return state->stopping; })) {
                            return;
                        }
                    }
                    http::response<http::string_body> outgoing{static_cast<http::status>(status),
                                                               incoming.version()};
                    outgoing.set(http::field::content_type, "application/json");
                    outgoing.keep_alive(incoming.keep_alive());
                    outgoing.body() = body;
                    outgoing.prepare_payload();
                    boost::system::error_code write_error;
                    http::write(*socket, outgoing, write_error);
                    {
                        const std::lock_guard lock(state->mutex);
                        state->requests[index].answered = std::chrono::steady_clock::now();
                    }
                    if (write_error || !incoming.keep_alive()) {
                        return;
                    }
                }
            });
        }
    });
}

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
        boost::asio::io_context context;
        tcp::socket waker(context);
        boost::system::error_code ignored;
        waker.connect(m_state->acceptor.local_endpoint(), ignored);
    }
    m_acceptor_thread.join();
    std::list<state::connection> connections;
    {
        const std::lock_guard lock(m_state->mutex);
        connections.swap(m_state->connections);
    }
    for (auto& connection : connections) {
        connection.thread.join();
    }
}

std::string fake_rest_server::address() const {
    return "http://127.0.0.1:" + std::to_string(m_state->acceptor.local_endpoint().port());
}

void fake_rest_server::set_answer(const std::string& _path, answer _answer) {
    const std::lock_guard lock(m_state->mutex);
    m_state->answers[_path] = std::move(_answer);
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
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(_first, all.size())), all.end()};
}

bool fake_rest_server::wait_for_requests(std::size_t _count,
                                         std::chrono::milliseconds _timeout) const {
    std::unique_lock lock(m_state->mutex);
    return m_state->changed.wait_for(lock, _timeout,
                                     [&] { return m_state->requests.size() >= _count; });
}

} // namespace nkp::test_support
