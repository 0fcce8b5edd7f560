#pragma once

#include "core/events_loop.hpp"
#include "core/http/client.hpp"
#include "core/http/tls_files.hpp"
#include "shared_curl_data.hpp"
#include "transfers.hpp"

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace nkp::libs::core::http {

class client_impl final : public client {
public:
    // A trailing slash of the address is dropped: each path begins with its own.
    client_impl(events_loop& _main_events_loop, const std::string& _address,
                std::chrono::milliseconds _timeout, const std::vector<method>& _disabled_methods,
                int _max_connections, tls_files _tls);
    // Transfers in flight are abandoned at once; their results are never delivered.
    ~client_impl() override;

    // client
    std::string url(std::string_view _path) const override;
    result perform_request(method _method, std::string_view _address) override;
    result perform_request(method _method, std::string_view _address,
                           std::string_view _body) override;
    async_operation_handle<result>::ptr perform_async_request(method _method, std::string _address,
                                                              callback _callback) override;
    async_operation_handle<result>::ptr perform_async_request(method _method, std::string _address,
                                                              std::string _body,
                                                              callback _callback) override;
    async_operation_handle<result>::ptr perform_async_request(method _method, std::string _address,
                                                              std::string _body) override;

private:
    // Sets every option of the request but its body on a handle without options.
    void prepare(CURL* _easy, method _method, std::string_view _address, bool _with_body,
                 std::string* _received) const;

    events_loop& m_main_events_loop;
    const std::string m_address;
    const std::chrono::milliseconds m_timeout;
    const tls_files m_tls;
    const std::set<method> m_disabled_methods;
    shared_curl_data m_shared_curl_data;
    // The one header a request with a body adds; read by every transfer, changed by none.
    const std::unique_ptr<curl_slist, void (*)(curl_slist*)> m_json_headers;
    transfers m_transfers;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

} // namespace nkp::libs::core::http
