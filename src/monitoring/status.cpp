#include "monitoring/status.hpp"

#include <charconv>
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

Json::Value status_document(const status_summary& _summary,
                            const std::vector<metrics::zone_figures>& _zones) {
    Json::Value document;
    document["ready"] = _summary.ready;
    document["stage"] = std::string(_summary.stage);
    document["role"] = std::string(_summary.role);
    document["leader"] = _summary.leader.empty() ? Json::Value() : Json::Value(_summary.leader);
    document["objects"] = static_cast<Json::UInt64>(_summary.objects);
    document["deliveries"] = static_cast<Json::UInt64>(_summary.deliveries);
    document["alarms_out"] = static_cast<Json::UInt64>(_summary.alarms_out);
    document["peers"]["redis"] = _summary.redis_connected ? "connected" : "unreachable";
    document["peers"]["mirror_stale"] = _summary.mirror_stale;
    document["peers"]["proxy"] = _summary.proxy_connected ? "connected" : "unreachable";
    document["peers"]["rest_server"] =
        !_summary.rest_server_answers ? Json::Value()
                                      : Json::Value(*_summary.rest_server_answers ? "answers"
                                                                                  : "no answer");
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
    return document;
}

namespace {

// The cursor of a page: where the next one starts, opaque to the client (the zone's and the
// record's uids in hexadecimal, safe in a query).
std::string cursor_of(std::string_view _zone, std::string_view _uid) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string cursor;
    const auto add = [&](std::string_view _text) {
        for (const unsigned char c : _text) {
            cursor += DIGITS[c >> 4];
            cursor += DIGITS[c & 0xF];
        }
    };
    add(_zone);
    cursor += "-";
    add(_uid);
    return cursor;
}

std::optional<std::pair<std::string, std::string>> read_cursor(std::string_view _cursor) {
    const auto dash = _cursor.find('-');
    if (dash == std::string_view::npos) {
        return std::nullopt;
    }
    const auto decode = [](std::string_view _hex) -> std::optional<std::string> {
        if (_hex.size() % 2 != 0) {
            return std::nullopt;
        }
        std::string text;
        for (std::size_t i = 0; i < _hex.size(); i += 2) {
            unsigned int byte = 0;
            const auto [end, error] = std::from_chars(_hex.data() + i, _hex.data() + i + 2, byte, 16);
            if (error != std::errc() || end != _hex.data() + i + 2) {
                return std::nullopt;
            }
            text += static_cast<char>(byte);
        }
        return text;
    };
    auto zone = decode(_cursor.substr(0, dash));
    auto uid = decode(_cursor.substr(dash + 1));
    if (!zone || !uid) {
        return std::nullopt;
    }
    return std::pair{std::move(*zone), std::move(*uid)};
}

} // namespace

std::optional<Json::Value> deliveries_page(const dispatcher* _dispatcher, std::string_view _after,
                                           std::size_t _limit) {
    Json::Value page;
    auto& deliveries = page["deliveries"] = Json::arrayValue;
    page["next"] = Json::Value();
    if (!_dispatcher) {
        return page;
    }
    const auto& all = _dispatcher->get_records();
    auto zone = all.begin();
    std::optional<std::pair<std::string, std::string>> after;
    if (!_after.empty()) {
        after = read_cursor(_after);
        if (!after) {
            return std::nullopt;
        }
        zone = all.lower_bound(after->first);
    }
    for (; zone != all.end(); ++zone) {
        auto record = zone->second.begin();
        if (after && zone->first == after->first) {
            record = zone->second.upper_bound(after->second);
        }
        for (; record != zone->second.end(); ++record) {
            if (deliveries.size() == _limit) {
                // The last one given: the next page starts after it.
                const auto& last = deliveries[deliveries.size() - 1];
                page["next"] = cursor_of(last["zone"].asString(), last["uid"].asString());
                return page;
            }
            const auto& kept = record->second;
            Json::Value delivery;
            delivery["uid"] = kept.get_uid();
            delivery["object"] = kept.get_obj_uid();
            delivery["zone"] = kept.get_zone_uid();
            delivery["zone_id"] = kept.get_zone_id();
            delivery["inside"] = !kept.get_deleted();
            delivery["status"] = std::string(writable_zone_event::name_of(kept.get_status()));
            delivery["attempts"] = kept.get_attempt_counter();
            delivery["sequence_number"] = kept.get_seq_no();
            delivery["last_send"] =
                kept.get_sending_time() == libs::core::timestamp()
                    ? Json::Value()
                    : Json::Value(kept.get_sending_time().to_iso_8601(true, 'T', true));
            deliveries.append(std::move(delivery));
        }
    }
    return page;
}

} // namespace nkp::monitoring
