#pragma once

#include "core/http/result.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <curl/curl.h>

#include <deque>
#include <functional>
#include <map>
#include <set>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace nkp::libs::core::http {

// The result of a finished transfer: libcurl's reason with the detail of its error buffer when
// it failed, the status and body otherwise; a redirect that was not followed says where to.
result result_of(CURL* _easy, CURLcode _code, const char* _error, std::string _received);

// libcurl's multi interface driven by an events loop: many transfers at once on at most
// max_connections keep-alive connections, none of them blocking the loop. Used on the
// loop's thread only; destroying it abandons every transfer at once, without a callback.
class transfers {
public:
    using done_callback = std::function<void(result)>;

    transfers(boost::asio::io_context& _io_context, long _max_connections);
    ~transfers();
    transfers(const transfers&) = delete;
    transfers& operator=(const transfers&) = delete;

    // Sets a handle's options for one request (its address, headers, timeouts, ...).
    using preparation = std::function<void(CURL*)>;

    // Starts a request; _done is called from the loop when the transfer ends, never from
    // inside this call. A request beyond max_connections waits here, in order, for a free
    // connection (libcurl's own waiting list costs a walk of it at every transfer's end), and
    // holds no handle meanwhile: a handle with its buffers weighs kilobytes, and a crowd's
    // alarms may wait by the ten thousand. _prepare is called on the handle when the
    // request's turn comes; its timeouts count from then. _still_wanted is asked right before
    // the request is sent; false abandons it unsent, without a callback.
    void start(preparation _prepare, std::unique_ptr<std::string> _received, std::string _body,
               std::function<bool()> _still_wanted, done_callback _done);
    std::size_t size() const { return m_transfers.size() + m_waiting.size(); }

private:
    struct transfer;
    struct watched_socket;

    static int on_socket(CURL* _easy, curl_socket_t _socket, int _what, void* _self, void*);
    static curl_socket_t open_connection(void* _self, curlsocktype _purpose,
                                         curl_sockaddr* _address);
    static int close_connection(void* _self, curl_socket_t _socket);
    static int before_request(void* _transfer, char*, char*, int, int);
    static int on_timer(CURLM* _multi, long _timeout_ms, void* _self);
    void watch(curl_socket_t _socket, int _what);
    void arm(const std::shared_ptr<watched_socket>& _watched, int _direction);
    void act(curl_socket_t _socket, int _flags);
    void collect_finished();
    // A handle without options: a finished transfer's handle is reset and used again, which
    // costs less than making one for every request.
    CURL* handle();
    void add(std::unique_ptr<transfer> _transfer);
    void start_waiting();

    boost::asio::io_context& m_io_context;
    CURLM* m_multi;
    boost::asio::steady_timer m_timer;
    bool m_timer_armed = false;
    // Raised at every change of libcurl's timeout: a posted "at once" left from an earlier
    // one does nothing.
    std::uint64_t m_timeout_number = 0;
    const std::size_t m_max_connections;
    std::map<CURL*, std::unique_ptr<transfer>> m_transfers;
    std::deque<std::unique_ptr<transfer>> m_waiting;
    std::map<curl_socket_t, std::shared_ptr<watched_socket>> m_sockets;
    // The connections' sockets, opened and closed through this class: their watches stay
    // while a connection waits in libcurl's cache for the next transfer, which spares the
    // watch's making and unmaking (five system calls) at every request.
    std::set<curl_socket_t> m_connections;
    // At most max_connections of them: as many as can be in flight at once.
    std::vector<CURL*> m_spare_handles;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

} // namespace nkp::libs::core::http
