#pragma once

#include "test_support/device_simulator.hpp"
#include "test_support/fake_rest_server.hpp"
#include "test_support/log_collector.hpp"
#include "test_support/proxy.hpp"
#include "test_support/redis_server.hpp"
#include "test_support/temp_directory.hpp"

#include <jsoncpp/json/value.h>

namespace nkp::tests {

// The peers of a real service under test: a directory of its own, the log collector, the
// proxy, the REST server, a real Redis and the devices.
struct service_peers {
    // A valid configuration that points at these peers and watches the zone type "room".
    Json::Value peers_config() const;

    test_support::temp_directory m_directory;
    test_support::log_collector m_collector;
    test_support::proxy m_proxy;
    test_support::fake_rest_server m_server;
    test_support::redis_server m_redis{"pw"};
    test_support::device_simulator m_devices{m_server, m_proxy};
};

} // namespace nkp::tests
