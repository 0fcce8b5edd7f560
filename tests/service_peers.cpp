/*
 * Drives a service under test through its peers: builds its configuration, then polls the log
 * collector, the simulated devices and Redis until an expected result appears or a deadline
 * passes.
 */
#include "service_peers.hpp"

#include "service_config.hpp"

#include <algorithm>
#include <thread>

namespace nkp::tests {

Json::Value service_peers::peers_config() const {
    auto config = valid_config_json();
    config["system"]["pidfile"] = (m_directory.path() / "brimwatch.pid").string();
    config["system"]["debug_port"] = m_collector.endpoint();
    config["proxy"]["output_port"] = m_proxy.endpoint();
    config["server"]["url"] = m_server.address();
    config["redis"]["port"] = m_redis.port();
    config["redis"]["password"] = m_redis.password();
    // Replaces whatever zone types the valid configuration had with the single type room.
    config["zone_types"] = Json::arrayValue;
    config["zone_types"].append("room");
    return config;
}

bool service_peers::logged(const std::string& _text, std::chrono::milliseconds _timeout) {
    const auto lines = m_collector.receive_until(_text, _timeout);
    // receive_until may stop at the timeout without a match, so only a last line that holds the
    // text counts.
    return !lines.empty() && lines.back().find(_text) != std::string::npos;
}

std::vector<std::string> service_peers::posted(std::size_t _count,
                                               std::chrono::milliseconds _timeout) {
    std::vector<std::string> all;
    const auto deadline = std::chrono::steady_clock::now() + _timeout;
    while (all.size() < _count && std::chrono::steady_clock::now() < deadline) {
        const auto fresh = m_devices.acknowledge_new();
        all.insert(all.end(), fresh.begin(), fresh.end());
        // Nothing new yet: waits up to 100 ms for one more request to the server instead of
        // spinning. A batch taken in one pass can bring the total above the count.
        if (fresh.empty()) {
            m_server.wait_for_requests(m_server.requests().size() + 1,
                                       std::chrono::milliseconds(100));
        }
    }
    std::sort(all.begin(), all.end());
    return all;
}

bool service_peers::redis_answers(const std::vector<std::string>& _command,
                                  const std::string& _answer,
                                  std::chrono::milliseconds _timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + _timeout;
    // The query runs before the deadline is checked, so one matching answer counts even with a
    // zero timeout; otherwise it polls every 20 ms.
    while (m_redis.query(_command) != _answer) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

} // namespace nkp::tests
