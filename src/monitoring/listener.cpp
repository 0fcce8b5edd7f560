#include "monitoring/listener.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <list>
#include <optional>
#include <stdexcept>

namespace nkp::monitoring {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace ssl = boost::asio::ssl;
using boost::asio::ip::tcp;

namespace {

// A client that neither sends its request nor reads the answer in this time is dropped.
constexpr std::chrono::seconds EXCHANGE_TIMEOUT{10};
constexpr std::size_t MAX_REQUEST_BYTES = 8 * 1024;
// After a failed accept (out of descriptors): the pause before the next one, instead of a
// loop that spins.
constexpr std::chrono::milliseconds ACCEPT_RETRY_PAUSE{100};

// The user and password of an "Authorization: Basic ..." header.
std::optional<std::pair<std::string, std::string>> basic_credentials(std::string_view _header) {
    constexpr std::string_view SCHEME = "Basic ";
    if (!_header.starts_with(SCHEME)) {
        return std::nullopt;
    }
    const auto encoded = _header.substr(SCHEME.size());
    if (encoded.empty() || encoded.size() % 4 != 0 || encoded.size() > MAX_REQUEST_BYTES) {
        return std::nullopt;
    }
    std::string decoded(encoded.size() / 4 * 3, '\0');
    const int size =
        EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                        reinterpret_cast<const unsigned char*>(encoded.data()),
                        static_cast<int>(encoded.size()));
    if (size < 0) {
        return std::nullopt;
    }
    // The block's padding decodes to zeros that are not part of the text.
    const auto padding = static_cast<std::size_t>(std::count(encoded.end() - 2, encoded.end(), '='));
    decoded.resize(static_cast<std::size_t>(size) - padding);
    const auto colon = decoded.find(':');
    if (colon == std::string::npos) {
        return std::nullopt;
    }
    return std::pair{decoded.substr(0, colon), decoded.substr(colon + 1)};
}

std::string sha256_of(const std::string& _text) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int size = 0;
    EVP_Digest(_text.data(), _text.size(), digest.data(), &size, EVP_sha256(), nullptr);
    return std::string(reinterpret_cast<const char*>(digest.data()), size);
}

bool same(const std::string& _a, const std::string& _b) {
    return _a.size() == _b.size() && CRYPTO_memcmp(_a.data(), _b.data(), _a.size()) == 0;
}

} // namespace

// Checks basic credentials against crypt hashes on a thread of its own: a bcrypt hash takes
// tens of milliseconds, which the loop must not spend. A password once found good is
// remembered as its SHA-256, so that each scrape does not pay for it again.
class authenticator {
public:
    authenticator(boost::asio::io_context& _io_context,
                  std::map<std::string, std::string, std::less<>> _users)
        : m_io_context(_io_context)
        , m_users(std::move(_users)) {}
    ~authenticator() {
        m_pool.stop();
        m_pool.join();
    }

    bool enabled() const { return !m_users.empty(); }
    // The verdict goes to _done on the loop, maybe at once.
    void check(std::string_view _header, std::function<void(bool)> _done) {
        const auto credentials = basic_credentials(_header);
        const auto user = credentials ? m_users.find(credentials->first) : m_users.end();
        if (user == m_users.end()) {
            _done(false);
            return;
        }
        auto digest = sha256_of(credentials->second);
        if (const auto known = m_verified.find(user->first);
            known != m_verified.end() && same(known->second, digest)) {
            _done(true);
            return;
        }
        boost::asio::post(m_pool, [this, alive = std::weak_ptr<bool>(m_alive), name = user->first,
                                   hash = user->second, password = credentials->second,
                                   digest = std::move(digest), done = std::move(_done)] {
            crypt_data data{};
            const char* computed = crypt_r(password.c_str(), hash.c_str(), &data);
            const bool good = computed != nullptr && same(computed, hash);
            boost::asio::post(m_io_context, [this, alive, good, name, digest, done] {
                if (alive.expired()) {
                    return;
                }
                if (good) {
                    m_verified[name] = digest;
                }
                done(good);
            });
        });
    }

private:
    boost::asio::io_context& m_io_context;
    const std::map<std::string, std::string, std::less<>> m_users;
    std::map<std::string, std::string, std::less<>> m_verified;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
    boost::asio::thread_pool m_pool{1};
};

namespace {

class session_base {
public:
    virtual ~session_base() = default;
    virtual void close() = 0;
    // Whether no whole request has come yet: an idle client, or one too slow to matter.
    virtual bool is_waiting() const = 0;
};

} // namespace

struct listener::shared {
    shared(boost::asio::io_context& _io_context, handler _handler, const protection& _protection,
           std::size_t _max_connections)
        : acceptor(_io_context)
        , retry(_io_context)
        , on_request(std::move(_handler))
        , auth(_io_context, _protection.users)
        , max_connections(_max_connections) {}

    tcp::acceptor acceptor;
    boost::asio::steady_timer retry;
    // Emptied when the listener goes: sessions then answer nothing.
    handler on_request;
    std::optional<ssl::context> tls;
    authenticator auth;
    // Full: the oldest connection still waiting for its request goes, so that idle clients
    // never keep a scrape out. False when every connection is being answered.
    bool make_room() {
        for (auto position = sessions.begin(); position != sessions.end(); ++position) {
            if (const auto held = position->lock(); held && held->is_waiting()) {
                held->close();
                sessions.erase(position);
                return true;
            }
        }
        return false;
    }

    // In the order accepted.
    std::list<std::weak_ptr<session_base>> sessions;
    const std::size_t max_connections;
};

namespace {

template <class Stream>
class session final : public session_base, public std::enable_shared_from_this<session<Stream>> {
public:
    static constexpr bool SECURE = !std::is_same_v<Stream, beast::tcp_stream>;

    session(Stream _stream, std::weak_ptr<listener::shared> _shared)
        : m_stream(std::move(_stream))
        , m_shared(std::move(_shared)) {}

    void start() {
        m_parser.body_limit(MAX_REQUEST_BYTES);
        m_parser.header_limit(MAX_REQUEST_BYTES);
        beast::get_lowest_layer(m_stream).expires_after(EXCHANGE_TIMEOUT);
        if constexpr (SECURE) {
            m_stream.async_handshake(ssl::stream_base::server,
                                     [self = this->shared_from_this()](beast::error_code _error) {
                                         if (!_error) {
                                             self->read();
                                         }
                                     });
        } else {
            read();
        }
    }
    bool is_waiting() const override { return !m_requested; }
    void close() override {
        beast::error_code ignored;
        auto& lowest = beast::get_lowest_layer(m_stream);
        lowest.socket().shutdown(tcp::socket::shutdown_both, ignored);
        lowest.close();
    }

private:
    void read() {
        http::async_read(m_stream, m_buffer, m_parser,
                         [self = this->shared_from_this()](beast::error_code _error, std::size_t) {
                             self->on_read(_error);
                         });
    }
    void on_read(beast::error_code _error) {
        const auto owner = m_shared.lock();
        if (_error || !owner || !owner->on_request) {
            return;
        }
        m_requested = true;
        if (!owner->auth.enabled()) {
            respond(*owner);
            return;
        }
        // Every path, a wrong one too, wants the credentials first.
        owner->auth.check(m_parser.get()[http::field::authorization],
                          [self = this->shared_from_this()](bool _good) {
                              const auto still = self->m_shared.lock();
                              if (!still || !still->on_request) {
                                  return;
                              }
                              if (_good) {
                                  self->respond(*still);
                              } else {
                                  self->refuse();
                              }
                          });
    }
    void prepare() {
        m_response.version(m_parser.get().version());
        m_response.keep_alive(false);
        m_response.set(http::field::server, "brimwatch");
    }
    void respond(listener::shared& _owner) {
        prepare();
        const auto& request = m_parser.get();
        if (request.method() != http::verb::get) {
            m_response.result(http::status::method_not_allowed);
            m_response.set(http::field::allow, "GET");
            m_response.set(http::field::content_type, "text/plain");
            m_response.body() = "GET only\n";
        } else {
            auto answer = _owner.on_request(std::string_view(request.target()));
            m_response.result(answer.status);
            m_response.set(http::field::content_type, answer.content_type);
            m_response.body() = std::move(answer.body);
            if (answer.rest) {
                m_rest = std::move(answer.rest);
                produce();
                return;
            }
        }
        write();
    }
    // One part of the rest a turn; other work of the loop goes on between them.
    void produce() {
        const auto owner = m_shared.lock();
        if (!owner || !owner->on_request) {
            return;
        }
        if (m_rest(m_response.body())) {
            m_rest = nullptr;
            write();
            return;
        }
        boost::asio::post(m_stream.get_executor(),
                          [self = this->shared_from_this()] { self->produce(); });
    }
    void refuse() {
        prepare();
        m_response.result(http::status::unauthorized);
        m_response.set(http::field::www_authenticate, R"(Basic realm="brimwatch", charset="UTF-8")");
        m_response.set(http::field::content_type, "text/plain");
        m_response.body() = "Unauthorized\n";
        write();
    }
    void write() {
        m_response.prepare_payload();
        http::async_write(m_stream, m_response,
                          [self = this->shared_from_this()](beast::error_code, std::size_t) {
                              self->close();
                          });
    }

    Stream m_stream;
    beast::flat_buffer m_buffer;
    http::request_parser<http::string_body> m_parser;
    http::response<http::string_body> m_response;
    std::weak_ptr<listener::shared> m_shared;
    std::function<bool(std::string&)> m_rest;
    bool m_requested = false;
};

} // namespace

listener::listener(boost::asio::io_context& _io_context, const std::string& _host,
                   unsigned short _port, handler _handler, const protection& _protection,
                   std::size_t _max_connections)
    : m_shared(std::make_shared<shared>(_io_context, std::move(_handler), _protection,
                                        _max_connections)) {
    if (!_protection.tls_cert.empty() || !_protection.tls_key.empty()) {
        try {
            auto& tls = m_shared->tls.emplace(ssl::context::tls_server);
            tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                            ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                            ssl::context::no_tlsv1_1);
            tls.use_certificate_chain_file(_protection.tls_cert);
            tls.use_private_key_file(_protection.tls_key, ssl::context::pem);
        } catch (const std::exception& _error) {
            throw std::runtime_error("Cannot use the certificate " + _protection.tls_cert +
                                     " and its key " + _protection.tls_key + ": " +
                                     _error.what());
        }
    }
    const auto where = _host + ":" + std::to_string(_port);
    try {
        // A host name is resolved once, here, at start: its first address is listened at.
        tcp::resolver resolver(_io_context);
        const auto resolved =
            resolver.resolve(_host, std::to_string(_port),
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
    m_shared->on_request = nullptr;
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
            if (owner->sessions.size() >= owner->max_connections && !owner->make_room()) {
                beast::error_code ignored;
                _socket.close(ignored);
            } else if (owner->tls) {
                auto opened = std::make_shared<session<beast::ssl_stream<beast::tcp_stream>>>(
                    beast::ssl_stream<beast::tcp_stream>(std::move(_socket), *owner->tls), weak);
                owner->sessions.push_back(opened);
                opened->start();
            } else {
                auto opened = std::make_shared<session<beast::tcp_stream>>(
                    beast::tcp_stream(std::move(_socket)), weak);
                owner->sessions.push_back(opened);
                opened->start();
            }
            accept(owner);
        });
}

} // namespace nkp::monitoring
