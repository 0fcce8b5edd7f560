#include "service_peers.hpp"

#include "service_config.hpp"

namespace nkp::tests {

Json::Value service_peers::peers_config() const {
    auto config = valid_config_json();
    config["system"]["pidfile"] = (m_directory.path() / "brimwatch.pid").string();
    config["system"]["debug_port"] = m_collector.endpoint();
    config["proxy"]["output_port"] = m_proxy.endpoint();
    config["server"]["url"] = m_server.address();
    config["redis"]["port"] = m_redis.port();
    config["redis"]["password"] = m_redis.password();
    config["zone_types"] = Json::arrayValue;
    config["zone_types"].append("room");
    return config;
}

} // namespace nkp::tests
