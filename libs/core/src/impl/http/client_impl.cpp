/*
 * Sends HTTP requests through libcurl to one fixed server address. A blocking request uses a fresh
 * easy handle for each call and attaches the client's shared libcurl data. An asynchronous request
 * is wrapped in an async operation handle; once that handle starts on the main events loop, it
 * hands the work to transfers, which drives libcurl's multi interface on the loop's io_context.
 * prepare sets the same options on both paths, and result_of turns libcurl's outcome into a
 * result. A disabled method is answered with an empty 200 result and no network traffic.
 */
#include "client_impl.hpp"

#include "core/async_operation_handle_impl.hpp"
#include "core/constants.hpp"
#include "core/exception.hpp"
#include "core/scope_guard.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>

namespace nkp::libs::core::http {

namespace {

// The upper bound for connecting; a shorter overall timeout lowers it further.
constexpr long CONNECT_TIMEOUT_MS = 10'000;

// Write callback: appends each received chunk to the std::string given as WRITEDATA and returns
// the byte count, because libcurl treats any other count as a failed write.
std::size_t append_to_string(char* _data, std::size_t _size, std::size_t _count, void* _text) {
    static_cast<std::string*>(_text)->append(_data, _size * _count);
    return _size * _count;
}

} // namespace

const char* to_string(method _method) {
    switch (_method) {
    case method::get:
        return "GET";
    case method::post:
        return "POST";
    case method::put:
        return "PUT";
    case method::del:
        return "DELETE";
    // _count is not a method; it and any out-of-range value fall through to the throw.
    case method::_count:
        break;
    }
    throw exception("Unknown enumeration value", CORE_SOURCE_LOCATION);
}

client_impl::client_impl(events_loop& _main_events_loop, const std::string& _address,
                         std::chrono::milliseconds _timeout,
                         const std::vector<method>& _disabled_methods, int _max_connections,
                         tls_files _tls)
    : m_main_events_loop(_main_events_loop)
    , m_address(_address.substr(0, _address.find_last_not_of('/') + 1))
    , m_timeout(_timeout)
    , m_tls(std::move(_tls))
    , m_disabled_methods(_disabled_methods.begin(), _disabled_methods.end())
    , m_json_headers(curl_slist_append(nullptr, "content-type: application/json"),
                     &curl_slist_free_all)
    , m_transfers(_main_events_loop.get_io_context(), std::max(1, _max_connections)) {}

client_impl::~client_impl() = default;

std::string client_impl::url(std::string_view _path) const {
    const auto path = _path.substr(std::min(_path.find_first_not_of('/'), _path.size()));
    // No path: the address itself, as an operator wrote it, names the server.
    return path.empty() ? m_address : m_address + "/" + std::string(path);
}

result client_impl::perform_request(method _method, std::string_view _address) {
    return perform_request(_method, _address, {});
}

result client_impl::perform_request(method _method, std::string_view _address,
                                    std::string_view _body) {
    if (m_disabled_methods.contains(_method)) {
        // A disabled method is answered as an empty 200 without contacting the server.
        return result(std::string(), 200);
    }
    std::string received;
    // Zeroed so that result_of can tell whether libcurl wrote a message into it.
    char error[CURL_ERROR_SIZE] = {};
    CURL* curl_handle = curl_easy_init();
    CORE_CHECK(curl_handle != NULL);
    // The handle is cleaned up on every way out, including a throw from prepare or from result_of.
    const auto cleanup = execute_on_scope_exit([&] { curl_easy_cleanup(curl_handle); });
    prepare(curl_handle, _method, _address, !_body.empty(), &received);
    curl_easy_setopt(curl_handle, CURLOPT_ERRORBUFFER, error);
    if (!_body.empty()) {
        curl_easy_setopt(curl_handle, CURLOPT_POSTFIELDSIZE, static_cast<long>(_body.size()));
        curl_easy_setopt(curl_handle, CURLOPT_POSTFIELDS, _body.data());
    }
    // Attaches the client's shared libcurl data, so every blocking request of this client uses the
    // same shared object.
    curl_easy_setopt(curl_handle, CURLOPT_SHARE, m_shared_curl_data.get_ptr());
    const CURLcode code = curl_easy_perform(curl_handle);
    auto outcome = result_of(curl_handle, code, error, std::move(received));
    // A result without a status code is a failure, and its text gets this prefix.
    if (!outcome.status_code()) {
        return result("curl_easy_perform failed:" + outcome.error().value_or(""));
    }
    return outcome;
}

async_operation_handle<result>::ptr
client_impl::perform_async_request(method _method, std::string _address, callback _callback) {
    return perform_async_request(_method, std::move(_address), std::string(), std::move(_callback));
}

async_operation_handle<result>::ptr client_impl::perform_async_request(method _method,
                                                                       std::string _address,
                                                                       std::string _body,
                                                                       callback _callback) {
    auto handle = perform_async_request(_method, std::move(_address), std::move(_body));
    handle->set_callback(std::move(_callback));
    return handle;
}

async_operation_handle<result>::ptr
client_impl::perform_async_request(method _method, std::string _address, std::string _body) {
    using handle_type = async_operation_handle_impl<result>;
    auto handle = handle_type::create(
        m_main_events_loop,
        [this, alive = std::weak_ptr<bool>(m_alive), _method, address = std::move(_address),
         body = std::move(_body)](const handle_type::ptr& _handle,
                                  const std::weak_ptr<handle_type>& _weak) {
            if (alive.expired()) {
                return;
            }
            if (m_disabled_methods.contains(_method)) {
                _handle->return_result(result(std::string(), 200));
                return;
            }
            // The buffer moves into the transfer, so into stays valid for as long as that transfer
            // exists, which is what WRITEDATA needs.
            auto received = std::make_unique<std::string>();
            auto* const into = received.get();
            // prepare runs only when the transfer gets an easy handle, which can be after it has
            // waited for a free connection.
            m_transfers.start(
                [this, _method, address, with_body = !body.empty(), into](CURL* _easy) {
                    prepare(_easy, _method, address, with_body, into);
                },
                std::move(received), body,
                // A request whose handle was dropped before it was sent never goes out.
                [_weak] { return !_weak.expired(); },
                [_weak](result _result) {
                    // The result is delivered only while the handle still exists; otherwise it is
                    // dropped.
                    if (const auto target = _weak.lock()) {
                        target->return_result(std::move(_result));
                    }
                });
        });
    handle->start();
    return handle;
}

void client_impl::prepare(CURL* _easy, method _method, std::string_view _address,
                          bool _with_body, std::string* _received) const {
    const std::string address = url(_address);
    curl_easy_setopt(_easy, CURLOPT_USERAGENT, constants::project_name.c_str());
    if (_with_body) {
        curl_easy_setopt(_easy, CURLOPT_HTTPHEADER, m_json_headers.get());
    }
    curl_easy_setopt(_easy, CURLOPT_CUSTOMREQUEST, to_string(_method));
    curl_easy_setopt(_easy, CURLOPT_WRITEFUNCTION, &append_to_string);
    curl_easy_setopt(_easy, CURLOPT_WRITEDATA, _received);
    curl_easy_setopt(_easy, CURLOPT_TIMEOUT_MS, static_cast<long>(m_timeout.count()));
    // Example: a 3000 ms timeout also allows 3000 ms to connect, while a 60000 ms timeout allows
    // 10000 ms.
    curl_easy_setopt(_easy, CURLOPT_CONNECTTIMEOUT_MS,
                     std::min(CONNECT_TIMEOUT_MS, static_cast<long>(m_timeout.count())));
    // A redirected request with a body would go out again without it (libcurl turns such a
    // POST into a GET): only a GET follows one.
    curl_easy_setopt(_easy, CURLOPT_FOLLOWLOCATION, _method == method::get ? 1L : 0L);
    curl_easy_setopt(_easy, CURLOPT_URL, address.c_str());
    // A TLS option is set only for a file that was given; an empty path leaves libcurl's default.
    for (const auto& [option, file] :
         {std::pair{CURLOPT_CAINFO, &m_tls.ca_file}, std::pair{CURLOPT_SSLCERT, &m_tls.client_cert},
          std::pair{CURLOPT_SSLKEY, &m_tls.client_key}}) {
        if (!file->empty()) {
            curl_easy_setopt(_easy, option, file->c_str());
        }
    }
    // libcurl's timeout signals must not reach other threads of the process.
    curl_easy_setopt(_easy, CURLOPT_NOSIGNAL, 1L);
}

} // namespace nkp::libs::core::http
