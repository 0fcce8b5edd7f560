#include "monitoring/listener.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <crypt.h>
#include <sys/resource.h>
#include <unistd.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <list>
#include <optional>
#include <deque>
#include <stdexcept>
#include <thread>

#include <sys/resource.h>
#include <unistd.h>

namespace nkp::monitoring {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace ssl = boost::asio::ssl;
using boost::asio::ip::tcp;

namespace {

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

bool rate_budget::take(clock::time_point _now) {
    if (m_last) {
        const auto elapsed = std::chrono::duration<double>(_now - *m_last).count();
        m_tokens = std::min(m_burst, m_tokens + std::max(0.0, elapsed) * m_per_second);
    }
    m_last = _now;
    if (m_tokens < 1) {
        return false;
    }
    m_tokens -= 1;
    return true;
}

failure_brake::clock::duration failure_brake::delay(const std::string& _source,
                                                    clock::time_point _now) const {
    const auto found = m_sources.find(_source);
    if (found == m_sources.end() || found->second.failures < FREE_FAILURES ||
        _now - found->second.last > MEMORY) {
        return clock::duration::zero();
    }
    const auto doublings = std::min(found->second.failures - FREE_FAILURES, 16u);
    return std::min<clock::duration>(FIRST_DELAY * (1u << doublings), LAST_DELAY);
}

bool handshake_admission::admit(const std::string& _source, clock::time_point _now) {
    auto found = m_sources.find(_source);
    if (found == m_sources.end()) {
        if (m_sources.size() >= listener::MAX_SOURCES) {
            m_sources.erase(m_sources.begin());
        }
        found = m_sources
                    .emplace(_source, rate_budget(listener::HANDSHAKES_PER_SOURCE,
                                                  listener::HANDSHAKES_PER_SOURCE))
                    .first;
    }
    if (!found->second.take(_now)) {
        return false;
    }
    const auto trusted = m_trusted.find(_source);
    if (trusted != m_trusted.end() && _now - trusted->second <= failure_brake::MEMORY) {
        return true;
    }
    return m_all.take(_now);
}

void handshake_admission::trust(const std::string& _source, clock::time_point _now) {
    if (m_trusted.size() >= listener::MAX_SOURCES && !m_trusted.contains(_source)) {
        m_trusted.erase(std::min_element(
            m_trusted.begin(), m_trusted.end(),
            [](const auto& _a, const auto& _b) { return _a.second < _b.second; }));
    }
    m_trusted[_source] = _now;
}

void failure_brake::failed(const std::string& _source, clock::time_point _now) {
    auto found = m_sources.find(_source);
    if (found == m_sources.end()) {
        if (m_sources.size() >= MAX_SOURCES) {
            m_sources.erase(std::min_element(
                m_sources.begin(), m_sources.end(),
                [](const auto& _a, const auto& _b) { return _a.second.last < _b.second.last; }));
        }
        found = m_sources.emplace(_source, record{}).first;
    }
    if (_now - found->second.last > MEMORY) {
        found->second.failures = 0;
    }
    ++found->second.failures;
    found->second.last = _now;
}

// The listener's threads give way to the alarm loop whenever the machine's cores are all busy:
// they may be slowed, the alarms may not. Niced, not idle-scheduled: a thread that only runs
// on idle time could wait for ever on a busy machine, and hold a lock the loop needs meanwhile.
void yield_to_the_alarms() {
    constexpr int NICER = 10;
    setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), NICER);
}

// Checks basic credentials against crypt hashes on a thread of its own, one at a time: a
// bcrypt hash takes tens of milliseconds. A name that is not a user's costs a hash all the
// same (against a user's hash), so that the time of an answer never tells which names exist.
// A password once found good is remembered as its SHA-256, so that each scrape does not pay
// for it again. Used on the listener's thread.
class authenticator {
public:
    enum class outcome { good, wrong, absent, late };
    using verdict = std::function<void(outcome)>;

    authenticator(boost::asio::io_context& _io_context,
                  std::map<std::string, std::string, std::less<>> _users)
        : m_io_context(_io_context)
        , m_users(std::move(_users)) {
        boost::asio::post(m_pool, &yield_to_the_alarms);
    }
    ~authenticator() {
        m_pool.stop();
        m_pool.join();
    }

    bool enabled() const { return !m_users.empty(); }
    // The verdict comes on the listener's thread, maybe at once; not at all once _wanted says
    // the asker is gone.
    void check(std::string_view _header, std::function<bool()> _wanted, verdict _done) {
        const auto credentials = basic_credentials(_header);
        if (!credentials) {
            _done(outcome::absent);
            return;
        }
        const auto user = m_users.find(credentials->first);
        auto digest = sha256_of(credentials->second);
        if (user != m_users.end()) {
            if (const auto known = m_verified.find(user->first);
                known != m_verified.end() && same(known->second, digest)) {
                _done(outcome::good);
                return;
            }
        }
        m_waiting.push_back({user == m_users.end() ? std::string() : user->first,
                             // Any user's hash: the same work as for a known name.
                             user == m_users.end() ? m_users.begin()->second : user->second,
                             credentials->second, std::move(digest), std::move(_wanted),
                             std::move(_done), std::chrono::steady_clock::now()});
        next();
    }

private:
    struct waiting_check {
        std::string name; // empty: not a user
        std::string hash;
        std::string password;
        std::string digest;
        std::function<bool()> wanted;
        verdict done;
        std::chrono::steady_clock::time_point since;
    };

    void next() {
        while (!m_checking && !m_waiting.empty()) {
            auto check = std::move(m_waiting.front());
            m_waiting.pop_front();
            if (!check.wanted()) {
                continue;
            }
            if (std::chrono::steady_clock::now() - check.since > listener::CHECK_DEADLINE) {
                check.done(outcome::late);
                continue;
            }
            m_checking = true;
            boost::asio::post(m_pool, [this, alive = std::weak_ptr<bool>(m_alive),
                                       check = std::move(check)]() mutable {
                crypt_data data{};
                const char* computed = crypt_r(check.password.c_str(), check.hash.c_str(), &data);
                const bool good =
                    computed != nullptr && same(computed, check.hash) && !check.name.empty();
                boost::asio::post(m_io_context, [this, alive, good,
                                                 check = std::move(check)]() mutable {
                    if (alive.expired()) {
                        return;
                    }
                    m_checking = false;
                    if (good) {
                        m_verified[check.name] = check.digest;
                    }
                    if (check.wanted()) {
                        check.done(good ? outcome::good : outcome::wrong);
                    }
                    next();
                });
            });
        }
    }

    boost::asio::io_context& m_io_context;
    const std::map<std::string, std::string, std::less<>> m_users;
    std::map<std::string, std::string, std::less<>> m_verified;
    std::deque<waiting_check> m_waiting;
    bool m_checking = false;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
    boost::asio::thread_pool m_pool{1};
};

namespace {

class session_base {
public:
    virtual ~session_base() = default;
    virtual void close() = 0;
    // Whether it is not yet being answered: in its handshake, its request, its check, or idle.
    virtual bool is_waiting() const = 0;
};

constexpr std::array<std::string_view, static_cast<std::size_t>(listener::refusal::COUNT)>
    REFUSAL_NAMES{"unauthorized", "handshakes", "connections", "deadline", "checks"};

// What the loop made of a request, written back on the listener's thread.
struct made_answer {
    unsigned int status = 200;
    std::string content_type;
    std::string body;
};

// Given an answer once it is made, on the loop.
using delivery = std::function<void(const std::shared_ptr<const made_answer>&)>;

} // namespace

std::string_view listener::name_of(refusal _reason) {
    return REFUSAL_NAMES[static_cast<std::size_t>(_reason)];
}

// The listener's side, on its own thread, and the handler, on the loop. The listener is
// its only lasting owner; sessions and the loop's work hold it weakly.
struct listener::shared {
    shared(boost::asio::io_context& _loop, handler _handler, const protection& _protection,
           std::size_t _max_connections)
        : loop(_loop)
        , on_request(std::move(_handler))
        , auth(io, _protection.users)
        , max_connections(_max_connections) {}

    void count(refusal _reason) { ++refusals[static_cast<std::size_t>(_reason)]; }

    // Full: the oldest connection not yet being answered goes, so that idle or slow clients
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

    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{
        io.get_executor()};
    boost::asio::io_context& loop;
    // Used on the loop only; emptied when the listener goes.
    handler on_request;
    tcp::acceptor acceptor{io};
    boost::asio::steady_timer retry{io};
    std::optional<ssl::context> tls;
    authenticator auth;
    failure_brake brake;
    handshake_admission admission;
    // The answers the loop is to make, in the order asked, each for every request that asked
    // for its target before it was begun; and when the loop may take the next step of them.
    // Used on the loop only.
    struct making {
        std::string target;
        std::vector<delivery> waiting;
        std::shared_ptr<made_answer> made;
        std::function<bool(std::string&)> rest;
    };
    std::deque<making> makings;
    boost::asio::steady_timer pause{loop};
    bool stepping = false;
    std::chrono::steady_clock::time_point next_step{};
    // In the order accepted.
    std::list<std::weak_ptr<session_base>> sessions;
    const std::size_t max_connections;
    std::array<std::atomic<std::uint64_t>, static_cast<std::size_t>(refusal::COUNT)> refusals{};
    std::thread thread;
};

namespace {

// The listener's work on the loop, a step at a time: an answer begun, or one part of it made.
// After each step the loop is left to its other work for LOOP_PAUSE times as long, so that
// however many clients ask, the listener takes a small share of the loop, and an alarm waits
// at most for one short step. Scrapers asking for the same target share one making.
void take_step(const std::weak_ptr<listener::shared>& _owner);

void wait_for_step(listener::shared& _owner, const std::weak_ptr<listener::shared>& _weak) {
    _owner.stepping = true;
    _owner.pause.expires_at(_owner.next_step);
    _owner.pause.async_wait([_weak](const boost::system::error_code& _error) {
        if (!_error) {
            take_step(_weak);
        }
    });
}

void take_step(const std::weak_ptr<listener::shared>& _owner) {
    const auto held = _owner.lock();
    if (!held || !held->on_request || held->makings.empty()) {
        if (held) {
            held->stepping = false;
        }
        return;
    }
    const auto began = std::chrono::steady_clock::now();
    auto& making = held->makings.front();
    bool done = false;
    if (!making.made) {
        auto answer = held->on_request(making.target);
        making.made = std::make_shared<made_answer>(
            made_answer{answer.status, std::move(answer.content_type), std::move(answer.body)});
        making.rest = std::move(answer.rest);
        done = !making.rest;
    } else {
        done = making.rest(making.made->body);
    }
    if (done) {
        const auto finished = std::move(held->makings.front());
        held->makings.pop_front();
        for (const auto& deliver : finished.waiting) {
            deliver(finished.made);
        }
    }
    const auto ended = std::chrono::steady_clock::now();
    held->next_step = ended + (ended - began) * listener::LOOP_PAUSE;
    if (held->makings.empty()) {
        held->stepping = false;
        return;
    }
    wait_for_step(*held, _owner);
}

// On the loop: the request joins the making of its target if it is not begun yet.
void ask_loop(const std::shared_ptr<listener::shared>& _owner, const std::string& _target,
              delivery _deliver) {
    auto& makings = _owner->makings;
    const auto joined = std::find_if(makings.begin(), makings.end(), [&](const auto& _making) {
        return !_making.made && _making.target == _target;
    });
    if (joined != makings.end()) {
        joined->waiting.push_back(std::move(_deliver));
    } else {
        makings.push_back({_target, {std::move(_deliver)}, nullptr, nullptr});
    }
    if (!_owner->stepping) {
        wait_for_step(*_owner, _owner);
    }
}

} // namespace

namespace {

template <class Stream>
class session final : public session_base, public std::enable_shared_from_this<session<Stream>> {
public:
    static constexpr bool SECURE = !std::is_same_v<Stream, beast::tcp_stream>;

    session(Stream _stream, std::weak_ptr<listener::shared> _shared, std::string _source)
        : m_stream(std::move(_stream))
        , m_shared(std::move(_shared))
        , m_source(std::move(_source))
        , m_brake_timer(m_stream.get_executor()) {}

    void start() {
        m_parser.body_limit(MAX_REQUEST_BYTES);
        m_parser.header_limit(MAX_REQUEST_BYTES);
        if constexpr (SECURE) {
            expire_after(listener::HANDSHAKE_DEADLINE);
            m_stream.async_handshake(ssl::stream_base::server,
                                     [self = this->shared_from_this()](beast::error_code _error) {
                                         if (!self->failed(_error)) {
                                             self->read();
                                         }
                                     });
        } else {
            read();
        }
    }
    bool is_waiting() const override { return !m_answering; }
    void close() override {
        m_closed = true;
        m_brake_timer.cancel();
        beast::error_code ignored;
        auto& lowest = beast::get_lowest_layer(m_stream);
        lowest.socket().shutdown(tcp::socket::shutdown_both, ignored);
        lowest.close();
        // Every caller holds the session too.
        m_waiting_for_loop.reset();
    }

private:
    void expire_after(std::chrono::seconds _deadline) {
        beast::get_lowest_layer(m_stream).expires_after(_deadline);
        m_deadline = std::chrono::steady_clock::now() + _deadline;
    }
    // Whether the exchange is over; one cut by its deadline is counted (under TLS the error
    // does not always say so).
    bool failed(beast::error_code _error) {
        if (_error && std::chrono::steady_clock::now() >= m_deadline) {
            if (const auto owner = m_shared.lock()) {
                owner->count(listener::refusal::deadline);
            }
        }
        return _error.failed();
    }
    void read() {
        expire_after(listener::REQUEST_DEADLINE);
        http::async_read(m_stream, m_buffer, m_parser,
                         [self = this->shared_from_this()](beast::error_code _error, std::size_t) {
                             self->on_read(_error);
                         });
    }
    void on_read(beast::error_code _error) {
        const auto owner = m_shared.lock();
        if (failed(_error) || !owner) {
            return;
        }
        if (!owner->auth.enabled()) {
            respond(*owner);
            return;
        }
        // A source that keeps failing waits before its check; meanwhile it can be evicted.
        const auto delay = owner->brake.delay(m_source, std::chrono::steady_clock::now());
        if (delay > std::chrono::steady_clock::duration::zero()) {
            m_brake_timer.expires_after(delay);
            m_brake_timer.async_wait([self = this->shared_from_this()](beast::error_code _error) {
                if (!_error && !self->m_closed) {
                    self->check();
                }
            });
            return;
        }
        check();
    }
    // Every path, a wrong one too, wants the credentials first.
    void check() {
        const auto owner = m_shared.lock();
        if (!owner) {
            return;
        }
        owner->auth.check(
            m_parser.get()[http::field::authorization],
            [weak = this->weak_from_this()] {
                const auto self = weak.lock();
                return self && !self->m_closed;
            },
            [self = this->shared_from_this()](authenticator::outcome _outcome) {
                const auto still = self->m_shared.lock();
                if (!still) {
                    return;
                }
                switch (_outcome) {
                case authenticator::outcome::good:
                    still->brake.succeeded(self->m_source);
                    still->admission.trust(self->m_source, std::chrono::steady_clock::now());
                    self->respond(*still);
                    return;
                case authenticator::outcome::wrong:
                    still->brake.failed(self->m_source, std::chrono::steady_clock::now());
                    still->count(listener::refusal::unauthorized);
                    break;
                case authenticator::outcome::late:
                    still->count(listener::refusal::checks);
                    break;
                case authenticator::outcome::absent:
                    // A browser asks without credentials first: told to give them, uncounted.
                    break;
                }
                self->refuse();
            });
    }
    void prepare() {
        m_response.version(m_parser.get().version());
        m_response.keep_alive(false);
        m_response.set(http::field::server, "brimwatch");
    }
    void respond(listener::shared& _owner) {
        m_answering = true;
        const auto& request = m_parser.get();
        if (request.method() != http::verb::get) {
            write({405, "text/plain", "GET only\n"});
            return;
        }
        // The loop makes the answer when it has nothing more urgent; the connection waits
        // for it without a deadline, as the loop's work is bounded.
        beast::get_lowest_layer(m_stream).expires_never();
        m_waiting_for_loop = this->shared_from_this();
        boost::asio::post(_owner.loop, [owner = m_shared, self = this->weak_from_this(),
                                        target = std::string(request.target())] {
            if (const auto held = owner.lock(); held && held->on_request) {
                // From the loop to the listener's thread; the session is only touched there.
                ask_loop(held, target, [owner, self](const auto& _made) {
                    if (const auto still = owner.lock()) {
                        boost::asio::post(still->io, [self, made = _made] {
                            if (const auto waiting = self.lock(); waiting && !waiting->m_closed) {
                                waiting->m_waiting_for_loop.reset();
                                waiting->write(*made);
                            }
                        });
                    }
                });
            }
        });
    }
    void refuse() {
        m_response.set(http::field::www_authenticate, R"(Basic realm="brimwatch", charset="UTF-8")");
        write({401, "text/plain", "Unauthorized\n"});
    }
    void write(made_answer _answer) {
        prepare();
        m_response.result(_answer.status);
        if (_answer.status == 405) {
            m_response.set(http::field::allow, "GET");
        }
        m_response.set(http::field::content_type, _answer.content_type);
        m_response.body() = std::move(_answer.body);
        m_response.prepare_payload();
        expire_after(listener::REQUEST_DEADLINE);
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
    const std::string m_source;
    boost::asio::steady_timer m_brake_timer;
    std::chrono::steady_clock::time_point m_deadline =
        std::chrono::steady_clock::time_point::max();
    bool m_answering = false;
    bool m_closed = false;
    // While the loop makes the answer: the loop's work holds the session weakly.
    std::shared_ptr<session> m_waiting_for_loop;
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
        tcp::resolver resolver(m_shared->io);
        const auto resolved =
            resolver.resolve(_host, std::to_string(_port),
                             tcp::resolver::passive | tcp::resolver::numeric_service);
        const tcp::endpoint endpoint = resolved.begin()->endpoint();
        auto& acceptor = m_shared->acceptor;
        acceptor.open(endpoint.protocol());
        acceptor.set_option(tcp::acceptor::reuse_address(true));
        acceptor.bind(endpoint);
        acceptor.listen();
        m_port = acceptor.local_endpoint().port();
    } catch (const std::exception& _error) {
        throw std::runtime_error("Cannot listen at " + where + ": " + _error.what());
    }
    accept(m_shared);
    m_shared->thread = std::thread([shared = m_shared.get()] {
        yield_to_the_alarms();
        shared->io.run();
    });
}

listener::~listener() {
    m_shared->on_request = nullptr;
    m_shared->io.stop();
    m_shared->thread.join();
    // The listener's thread is gone: what it used is closed from here.
    beast::error_code ignored;
    m_shared->acceptor.close(ignored);
    m_shared->retry.cancel();
    for (const auto& weak : m_shared->sessions) {
        if (const auto open = weak.lock()) {
            open->close();
        }
    }
}

std::uint64_t listener::refused(refusal _reason) const {
    return m_shared->refusals[static_cast<std::size_t>(_reason)];
}

void listener::accept(const std::shared_ptr<shared>& _shared) {
    _shared->acceptor.async_accept(
        [weak = std::weak_ptr<shared>(_shared)](beast::error_code _error, tcp::socket _socket) {
            const auto owner = weak.lock();
            if (!owner || _error == boost::asio::error::operation_aborted) {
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
            accept(owner);
            beast::error_code ignored;
            owner->sessions.remove_if([](const auto& _session) { return _session.expired(); });
            const auto peer = _socket.remote_endpoint(ignored);
            auto source = ignored ? std::string() : peer.address().to_string();
            if (owner->tls &&
                !owner->admission.admit(source, std::chrono::steady_clock::now())) {
                owner->count(refusal::handshakes);
                _socket.close(ignored);
                return;
            }
            if (owner->sessions.size() >= owner->max_connections && !owner->make_room()) {
                owner->count(refusal::connections);
                _socket.close(ignored);
                return;
            }
            if (owner->tls) {
                auto opened = std::make_shared<session<beast::ssl_stream<beast::tcp_stream>>>(
                    beast::ssl_stream<beast::tcp_stream>(std::move(_socket), *owner->tls), weak,
                    std::move(source));
                owner->sessions.push_back(opened);
                opened->start();
            } else {
                auto opened = std::make_shared<session<beast::tcp_stream>>(
                    beast::tcp_stream(std::move(_socket)), weak, std::move(source));
                owner->sessions.push_back(opened);
                opened->start();
            }
        });
}

} // namespace nkp::monitoring
