#include "monitoring/status.hpp"

#include <exception>
#include <map>

namespace nkp::monitoring {

namespace {

std::optional<unsigned int> limit_of(const libs::context_utils::objects::zone& _zone) {
    // A limit that cannot be read is no limit here: the status never fails for one zone.
    try {
        const auto params = _zone.get_user_params();
        if (params) {
            if (const auto max = params->get_max_occupancy()) {
                return *max;
            }
        }
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

} // namespace

std::vector<metrics::zone_figures> zone_figures(const context::context& _context,
                                                const dispatcher* _dispatcher) {
    std::vector<metrics::zone_figures> zones;
    if (!_context.has_zones()) {
        return zones;
    }
    // A standby has no dispatcher: the zone events tell the occupancy.
    std::map<std::string, unsigned int, std::less<>> occupancy;
    if (!_dispatcher) {
        _context.get_zone_events().for_each([&](const context::zone_event& _event) {
            ++occupancy[std::string(_event.get_zone_uid())];
            return true;
        });
    }
    _context.get_zones().for_each([&](const libs::context_utils::objects::zone& _zone) {
        auto& figures = zones.emplace_back();
        figures.uid = _zone.get_uid();
        figures.type = _zone.get_zone_type_name();
        figures.id = _zone.get_zone_id().value_or(0);
        figures.limit = limit_of(_zone);
        if (_dispatcher) {
            const auto summary = _dispatcher->summary_of(figures.uid);
            figures.occupancy = summary.occupancy;
            figures.alarms = summary.alarms;
        } else if (const auto found = occupancy.find(figures.uid); found != occupancy.end()) {
            figures.occupancy = found->second;
        }
        return true;
    });
    return zones;
}

Json::Value status_document(bool _ready, std::string_view _stage, std::string_view _role,
                            const std::vector<metrics::zone_figures>& _zones,
                            const dispatcher* _dispatcher) {
    Json::Value document;
    document["ready"] = _ready;
    document["stage"] = std::string(_stage);
    document["role"] = std::string(_role);
    auto& zones = document["zones"] = Json::arrayValue;
    for (const auto& figures : _zones) {
        Json::Value zone;
        zone["uid"] = figures.uid;
        zone["type"] = figures.type;
        zone["id"] = figures.id;
        zone["max_occupancy"] = figures.limit ? Json::Value(*figures.limit) : Json::Value();
        zone["occupancy"] = figures.occupancy;
        zone["over_limit"] = figures.limit && figures.occupancy > *figures.limit;
        zone["alarms"] = static_cast<Json::UInt64>(figures.alarms);
        zones.append(std::move(zone));
    }
    auto& deliveries = document["deliveries"] = Json::arrayValue;
    if (!_dispatcher) {
        return document;
    }
    for (const auto& [zone_uid, records] : _dispatcher->get_records()) {
        for (const auto& [uid, record] : records) {
            Json::Value delivery;
            delivery["object"] = record.get_obj_uid();
            delivery["zone"] = record.get_zone_uid();
            delivery["zone_id"] = record.get_zone_id();
            delivery["inside"] = !record.get_deleted();
            delivery["status"] = std::string(writable_zone_event::name_of(record.get_status()));
            delivery["attempts"] = record.get_attempt_counter();
            delivery["sequence_number"] = record.get_seq_no();
            delivery["last_send"] =
                record.get_sending_time() == libs::core::timestamp()
                    ? Json::Value()
                    : Json::Value(record.get_sending_time().to_iso_8601(true, 'T', true));
            deliveries.append(std::move(delivery));
        }
    }
    return document;
}

} // namespace nkp::monitoring
