#pragma once

#include "test_support/device_simulator.hpp"
#include "test_support/fake_rest_server.hpp"
#include "test_support/log_collector.hpp"
#include "test_support/proxy.hpp"
#include "test_support/redis_server.hpp"
#include "test_support/temp_directory.hpp"

#include <jsoncpp/json/value.h>

#include <chrono>
#include <string>
#include <vector>

namespace nkp::tests {

// The peers of a real service under test: a directory of its own, the log collector, the
// proxy, the REST server, a real Redis and the devices.
struct service_peers {
    // A valid configuration that points at these peers and watches the zone type "room".
    Json::Value peers_config() const;
    // Whether a line with the text is logged before the timeout.
    bool logged(const std::string& _text,
                std::chrono::milliseconds _timeout = std::chrono::seconds(10));
    // Device messages posted until the count is reached, acknowledging each as it comes, as
    // "<uid> <hex>"; sorted, since messages to different devices may arrive in any order.
    std::vector<std::string> posted(std::size_t _count,
                                    std::chrono::milliseconds _timeout = std::chrono::seconds(10));
    // Whether Redis answers the command with the answer before the timeout.
    bool redis_answers(const std::vector<std::string>& _command, const std::string& _answer,
                       std::chrono::milliseconds _timeout = std::chrono::seconds(10)) const;

    test_support::temp_directory m_directory;
    test_support::log_collector m_collector;
    test_support::proxy m_proxy;
    test_support::fake_rest_server m_server;
    test_support::redis_server m_redis{"pw"};
    test_support::device_simulator m_devices{m_server, m_proxy};
};

} // namespace nkp::tests
