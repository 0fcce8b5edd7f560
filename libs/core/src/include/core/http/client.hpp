#pragma once

#include "core/async_operation_handle.hpp"
#include "core/http/method.hpp"
#include "core/http/result.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace nkp::libs::core::http {

// Requests to one server; every URL is the server address and the path joined by exactly one
// slash, however many either side had.
// A disabled method is never sent and is answered locally with status 200 and an empty body.
class client {
public:
    using ptr = std::unique_ptr<client>;
    using callback = async_operation_handle<result>::callback;

    virtual ~client() = default;

    // The URL a path is requested at; for an empty path, the address without a trailing slash.
    virtual std::string url(std::string_view _path) const = 0;
    // On the calling thread; a body is sent with "content-type: application/json".
    virtual result perform_request(method _method, std::string_view _address) = 0;
    virtual result perform_request(method _method, std::string_view _address,
                                   std::string_view _body) = 0;
    // Called on the thread of the events loop that made the client, which runs the transfer
    // without blocking and delivers the result; several run at once on keep-alive
    // connections. A request whose handle is dropped before it is sent is never sent; one
    // dropped later is abandoned.
    virtual async_operation_handle<result>::ptr
    perform_async_request(method _method, std::string _address, callback _callback) = 0;
    virtual async_operation_handle<result>::ptr perform_async_request(method _method,
                                                                      std::string _address,
                                                                      std::string _body,
                                                                      callback _callback) = 0;
    virtual async_operation_handle<result>::ptr
    perform_async_request(method _method, std::string _address, std::string _body) = 0;
};

} // namespace nkp::libs::core::http
