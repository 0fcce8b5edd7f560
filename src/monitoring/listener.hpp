#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace nkp::monitoring {

// A small HTTP server on the events loop for the operators' GET requests: one request a
// connection, each answered at once by the handler. Destroying it closes the listening socket
// and every open connection; no handler runs afterwards.
class listener {
public:
    struct answer {
        unsigned int status = 200;
        std::string content_type;
        std::string body;
        // When set, the rest of the body: called once a turn of the loop, it appends the next
        // part and returns true after the last, so that a large answer never holds the loop.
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
    unsigned short get_port() const;

    struct shared;

private:
    // The handler holds the shared state weakly: it ends with the listener.
    static void accept(const std::shared_ptr<shared>& _shared);

    std::shared_ptr<shared> m_shared;
};

} // namespace nkp::monitoring
