#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace nkp::test_support {

// The location system's REST server for tests: HTTP, or HTTPS, on a free loopback port, in a
// thread of its own, with answers programmed per path and a record of every request.
class fake_rest_server {
public:
    struct answer {
        answer(int _status = 200, std::string _body = {}, std::chrono::milliseconds _delay = {})
            : status(_status)
            , body(std::move(_body))
            , delay(_delay) {}
        // The same answer, after _failures answers with _status and _body.
        answer&& after_failures(int _failures, int _status, std::string _body) && {
            failures = _failures;
            failure_status = _status;
            failure_body = std::move(_body);
            return std::move(*this);
        }

        int status = 200;
        std::string body;
        // Before answering, as a slow server would.
        std::chrono::milliseconds delay{0};
        // Answers with failure_status and failure_body this many times first.
        int failures = 0;
        int failure_status = 503;
        std::string failure_body;
        // Sent as the Location header when not empty, for a redirect.
        std::string location;
        // The connection is closed after the answer, which does not say so: as a server does
        // whose idle timeout passed, or that restarted.
        bool hang_up = false;
    };

    // PEM files of the server's certificate chain and key; with client_ca, a client
    // certificate signed by that CA is required.
    struct tls {
        std::string certificate_chain;
        std::string private_key;
        std::string client_ca;
    };

    // A delay that outlasts any test: the server hangs until it is destroyed.
    static constexpr std::chrono::milliseconds HANG = std::chrono::hours(24);

    struct request {
        std::string method;
        std::string path;
        std::map<std::string, std::string> headers; // names in lower case
        std::string body;
        std::chrono::steady_clock::time_point time;
        // When the whole answer was written; the clock's zero until then.
        std::chrono::steady_clock::time_point answered{};
    };

    fake_rest_server();
    // On that address (a free loopback port by default); throws boost::system::system_error
    // when it cannot listen there.
    explicit fake_rest_server(const tls& _tls, const std::string& _host = "127.0.0.1",
                              unsigned short _port = 0);
    // Closes every connection and waits for the server's threads.
    ~fake_rest_server();
    fake_rest_server(const fake_rest_server&) = delete;
    fake_rest_server& operator=(const fake_rest_server&) = delete;

    // "http://<host>:<port>" ("https" with TLS), without a trailing slash.
    std::string address() const;
    // Paths without an answer get 404 and "not found".
    void set_answer(const std::string& _path, answer _answer);
    // Called on the server's thread as each request arrives, before it is recorded or answered
    // (to act at the very moment a client's request is out).
    void set_on_request(std::function<void(const request&)> _on_request);
    std::vector<request> requests() const;
    std::size_t request_count() const;
    // The requests from that index on.
    std::vector<request> requests_from(std::size_t _first) const;
    // True once that many requests arrived before the timeout.
    bool wait_for_requests(std::size_t _count, std::chrono::milliseconds _timeout) const;

private:
    struct state;
    template <typename Stream>
    static void serve(state& _state, Stream& _stream);
    std::shared_ptr<state> m_state;
    std::thread m_acceptor_thread;
};

} // namespace nkp::test_support
