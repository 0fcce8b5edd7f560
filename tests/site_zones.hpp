#pragma once

// Zones made in the test, as the REST server would describe them, in a repository the test
// changes at will.
#include "context/context.hpp"
#include "core/json.hpp"
#include "objects/zone_impl.hpp"

#include "context_utils/objects_repository_manager.hpp"

#include <memory>
#include <string>

namespace nkp::tests {

class fake_zones final
    : public libs::context_utils::objects_repository_manager<libs::context_utils::objects::zone> {
public:
    const objects& get_objects() const override { return m_objects; }
    void disable_timer() override {}
    void set_update_period(std::chrono::nanoseconds) override {}
    void reload() override {}
    void set_reload_callbacks(std::function<void()>, std::function<void()>) override {}
    objects m_objects;
};

// A zone as the REST server describes it.
inline Json::Value zone_value(const std::string& _uid, const std::string& _user_params,
                              const std::string& _type = "room", unsigned int _zone_id = 31) {
    return libs::core::json::parse(R"({"uid": ")" + _uid + R"(", "zone_id": )" +
                                       std::to_string(_zone_id) + R"(, "zone_type_name": ")" +
                                       _type + R"(", "user_params": )" + _user_params + "}",
                                   CORE_SOURCE_LOCATION);
}

inline std::unique_ptr<libs::context_utils::objects::zone>
make_zone(const std::string& _uid, const std::string& _user_params,
          const std::string& _type = "room", unsigned int _zone_id = 31) {
    return std::make_unique<libs::context_utils::objects::zone_impl>(
        libs::context_utils::json_object(zone_value(_uid, _user_params, _type, _zone_id)));
}

// An empty repository of zones, given to the context; the test adds the zones it wants.
inline fake_zones& give_zones(context::writable_context& _context) {
    auto zones = std::make_unique<fake_zones>();
    auto& given = *zones;
    _context.set_zones(std::move(zones));
    return given;
}

} // namespace nkp::tests
