#include "monitoring/listener.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <list>
#include <stdexcept>

namespace nkp::monitoring {

namespace beast = boost::beast;
namespace http = boost::beast::http;
using boost::asio::ip::tcp;

namespace {

// A client that neither sends its request nor reads the answer in this time is dropped.
constexpr std::chrono::seconds EXCHANGE_TIMEOUT{10};
constexpr std::size_t MAX_REQUEST_BYTES = 8 * 1024;
// Connections served at once; beyond them a new one is closed at once: scrapers and idle
// clients never take the descriptors the POSTs and Redis need.
constexpr std::size_t MAX_CONNECTIONS = 64;
// After a failed accept (out of descriptors): the pause before the next one, instead of a
// loop that spins.
constexpr std::chrono::milliseconds ACCEPT_RETRY_PAUSE{100};

class session : public std::enable_shared_from_this<session> {
public:
    session(tcp::socket _socket, std::weak_ptr<listener::handler> _handler)
        : m_stream(std::move(_socket))
        , m_handler(std::move(_handler)) {}

    void start() {
        m_parser.body_limit(MAX_REQUEST_BYTES);
        m_parser.header_limit(MAX_REQUEST_BYTES);
        m_stream.expires_after(EXCHANGE_TIMEOUT);
        http::async_read(m_stream, m_buffer, m_parser,
                         [self = shared_from_this()](beast::error_code _error, std::size_t) {
                             self->on_read(_error);
                         });
    }
    void close() {
        beast::error_code ignored;
        m_stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
        m_stream.close();
    }

private:
    void on_read(beast::error_code _error) {
        const auto handler = m_handler.lock();
        if (_error || !handler) {
            return;
        }
        const auto& request = m_parser.get();
        auto& response = m_response;
        response.version(request.version());
        response.keep_alive(false);
        response.set(http::field::server, "brimwatch");
        if (request.method() != http::verb::get) {
            response.result(http::status::method_not_allowed);
            response.set(http::field::allow, "GET");
            response.set(http::field::content_type, "text/plain");
            response.body() = "GET only\n";
        } else {
            auto answer = (*handler)(std::string_view(request.target()));
            response.result(answer.status);
            response.set(http::field::content_type, answer.content_type);
            response.body() = std::move(answer.body);
        }
        response.prepare_payload();
        http::async_write(
            m_stream, response,
            [self = shared_from_this()](beast::error_code, std::size_t) { self->close(); });
    }

    beast::tcp_stream m_stream;
    beast::flat_buffer m_buffer;
    http::request_parser<http::string_body> m_parser;
    http::response<http::string_body> m_response;
    std::weak_ptr<listener::handler> m_handler;
};

} // namespace

struct listener::shared {
    shared(boost::asio::io_context& _io_context, handler _handler)
        : acceptor(_io_context)
        , retry(_io_context)
        , on_request(std::make_shared<handler>(std::move(_handler))) {}

    tcp::acceptor acceptor;
    boost::asio::steady_timer retry;
    // Sessions hold it weakly: once the listener is gone they answer nothing.
    std::shared_ptr<handler> on_request;
    std::list<std::weak_ptr<session>> sessions;
};

listener::listener(boost::asio::io_context& _io_context, const std::string& _host,
                   unsigned short _port, handler _handler)
    : m_shared(std::make_shared<shared>(_io_context, std::move(_handler))) {
    const auto where = _host + ":" + std::to_string(_port);
    try {
        // A host name is resolved once, here, at start: its first address is listened at.
        tcp::resolver resolver(_io_context);
        const auto resolved = resolver.resolve(_host, std::to_string(_port),
                                               tcp::resolver::passive | tcp::resolver::numeric_service);
        const tcp::endpoint endpoint = resolved.begin()->endpoint();
        auto& acceptor = m_shared->acceptor;
        acceptor.open(endpoint.protocol());
        acceptor.set_option(tcp::acceptor::reuse_address(true));
        acceptor.bind(endpoint);
        acceptor.listen();
    } catch (const std::exception& _error) {
        throw std::runtime_error("Cannot listen at " + where + ": " + _error.what());
    }
    accept(m_shared);
}

listener::~listener() {
    beast::error_code ignored;
    m_shared->acceptor.close(ignored);
    m_shared->retry.cancel();
    for (const auto& weak : m_shared->sessions) {
        if (const auto open = weak.lock()) {
            open->close();
        }
    }
    m_shared->on_request.reset();
}

unsigned short listener::get_port() const {
    return m_shared->acceptor.local_endpoint().port();
}

void listener::accept(const std::shared_ptr<shared>& _shared) {
    _shared->acceptor.async_accept(
        [weak = std::weak_ptr<shared>(_shared)](beast::error_code _error, tcp::socket _socket) {
            const auto owner = weak.lock();
            if (!owner || !owner->on_request || _error == boost::asio::error::operation_aborted) {
                return;
            }
            if (_error) {
                // Too many open files, most likely: the next accept a moment later.
                owner->retry.expires_after(ACCEPT_RETRY_PAUSE);
                owner->retry.async_wait([weak](beast::error_code _cancelled) {
                    if (const auto again = weak.lock(); again && !_cancelled) {
                        accept(again);
                    }
                });
                return;
            }
            owner->sessions.remove_if([](const auto& _session) { return _session.expired(); });
            if (owner->sessions.size() >= MAX_CONNECTIONS) {
                beast::error_code ignored;
                _socket.close(ignored);
            } else {
                auto opened = std::make_shared<session>(std::move(_socket), owner->on_request);
                owner->sessions.push_back(opened);
                opened->start();
            }
            accept(owner);
        });
}

} // namespace nkp::monitoring
