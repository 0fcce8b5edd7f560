#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <string_view>

namespace nkp::monitoring {

// A small HTTP server for the operators' GET requests, one request a connection. Accepting,
// TLS, reading, authentication and writing run on a thread of the listener's own, whatever
// clients make it do; only the handler runs on the events loop, given a request that passed
// every check, and it never waits for the listener. What one client can cost is bounded: a
// deadline for the handshake and for the request, a budget of handshakes a second, the
// checks of passwords one at a time with a deadline, the same cost for an unknown user as for
// a known one, and sources that keep failing slowed. Destroying it closes the listening
// socket and every open connection; no handler runs afterwards.
class listener {
public:
    struct answer {
        unsigned int status = 200;
        std::string content_type;
        std::string body;
        // When set, the rest of the body: called a step at a time (see LOOP_PAUSE), it appends
        // the next part and returns true after the last, so that a large answer never holds
        // the loop.
        // Not called once the listener is gone.
        std::function<bool(std::string& _body)> rest = {};
    };
    static constexpr std::size_t DEFAULT_MAX_CONNECTIONS = 64;
    // Gets the request's target ("/metrics"); runs on the loop.
    using handler = std::function<answer(std::string_view _target)>;

    // Who may read, and over what: as exporters do it.
    struct protection {
        // PEM files; both empty: plain HTTP.
        std::string tls_cert;
        std::string tls_key;
        // Name to crypt hash (bcrypt "$2b$..." or another the system's crypt knows); empty:
        // no authentication. Otherwise every path wants basic authentication.
        std::map<std::string, std::string, std::less<>> users;
    };

    // The host is an address or a name, resolved once here (its first address is listened at).
    // Throws std::runtime_error naming the address when it cannot listen there, or the file
    // when the certificate or its key cannot be used.
    // At most _max_connections are served at once; beyond them a new one is closed at once,
    // so that scrapers and idle clients never take the descriptors the POSTs and Redis need.
    listener(boost::asio::io_context& _io_context, const std::string& _host, unsigned short _port,
             handler _handler, const protection& _protection = {},
             std::size_t _max_connections = DEFAULT_MAX_CONNECTIONS);
    ~listener();
    listener(const listener&) = delete;
    listener& operator=(const listener&) = delete;

    // The port listened on: the one chosen by the system when 0 was asked.
    unsigned short get_port() const { return m_port; }

    // Why a connection was refused or dropped before it was answered.
    enum class refusal { unauthorized, handshakes, connections, deadline, checks, COUNT };
    static std::string_view name_of(refusal _reason);
    // How many since the start; read from any thread.
    std::uint64_t refused(refusal _reason) const;

    // The handshakes a second it takes, beyond a burst of as many, in all and from one source
    // address: a TLS handshake costs a millisecond or more of the listener's thread, and a
    // client that floods them only spends its own address's share.
    static constexpr double HANDSHAKES_PER_SECOND = 100;
    static constexpr double HANDSHAKES_PER_SOURCE = 10;
    // Sources whose budgets are kept at most; beyond, one is forgotten.
    static constexpr std::size_t MAX_SOURCES = 4096;
    static constexpr std::chrono::seconds HANDSHAKE_DEADLINE{3};
    static constexpr std::chrono::seconds REQUEST_DEADLINE{10};
    // A password check that waited this long for its turn is refused unchecked.
    static constexpr std::chrono::seconds CHECK_DEADLINE{2};
    // After each step of its work on the loop (an answer begun, or a part of it made), the
    // listener leaves the loop to its other work this many times as long: however many
    // clients ask, it takes at most a twentieth of the loop.
    static constexpr int LOOP_PAUSE = 19;

    struct shared;

private:
    static void accept(const std::shared_ptr<shared>& _shared);

    std::shared_ptr<shared> m_shared;
    unsigned short m_port = 0;
};

// A budget of events a second with a burst: what is not taken within it is refused.
class rate_budget {
public:
    using clock = std::chrono::steady_clock;
    rate_budget(double _per_second, double _burst)
        : m_per_second(_per_second)
        , m_burst(_burst)
        , m_tokens(_burst) {}
    bool take(clock::time_point _now);

private:
    const double m_per_second;
    const double m_burst;
    double m_tokens;
    std::optional<clock::time_point> m_last;
};

// Sources (client addresses) that keep failing to authenticate are slowed: after a few
// failures each next check from the source waits, twice as long each time up to a limit,
// until the source succeeds or has not failed for a while.
class failure_brake {
public:
    using clock = std::chrono::steady_clock;
    static constexpr unsigned int FREE_FAILURES = 3;
    static constexpr std::chrono::milliseconds FIRST_DELAY{250};
    static constexpr std::chrono::seconds LAST_DELAY{8};
    static constexpr std::chrono::minutes MEMORY{10};
    // Sources remembered at most; beyond, the one that failed longest ago is forgotten.
    static constexpr std::size_t MAX_SOURCES = 4096;

    clock::duration delay(const std::string& _source, clock::time_point _now) const;
    void failed(const std::string& _source, clock::time_point _now);
    void succeeded(const std::string& _source) { m_sources.erase(_source); }

private:
    struct record {
        unsigned int failures = 0;
        clock::time_point last;
    };
    std::map<std::string, record, std::less<>> m_sources;
};

// Which new TLS sessions the listener takes: within their source address's budget and the
// budget of all. An address that gave a right password within the brake's memory is held back
// by its own budget only: a flood from many addresses does not keep the scrapers out.
class handshake_admission {
public:
    using clock = std::chrono::steady_clock;
    bool admit(const std::string& _source, clock::time_point _now);
    void trust(const std::string& _source, clock::time_point _now);

private:
    rate_budget m_all{listener::HANDSHAKES_PER_SECOND, listener::HANDSHAKES_PER_SECOND};
    std::map<std::string, rate_budget, std::less<>> m_sources;
    std::map<std::string, clock::time_point, std::less<>> m_trusted;
};

} // namespace nkp::monitoring
