/*
 * Builds the JSON bodies of the status and deliveries endpoints from the context, the dispatcher
 * and the occupancy counter. A status body is assembled in order: status_head opens it,
 * append_zones adds each slice of figures that zone_figures collects, and end_status closes it.
 * zone_figures hands back the uid to pass as _after for the next slice. deliveries_page walks the
 * dispatcher's records by zone, then uid, and turns where it stopped into a hexadecimal cursor
 * that read_cursor decodes on the next request.
 */
#include "monitoring/status.hpp"

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <charconv>
#include <exception>
#include <map>

namespace nkp::monitoring {

namespace {

// Any throw while reading the user params counts the same as having no params or no maximum: the
// zone has no limit.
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

std::string zone_figures(const context::context& _context, const dispatcher* _dispatcher,
                         const occupancy_counter& _occupancy, std::string_view _after,
                         std::size_t _count, std::vector<metrics::zone_figures>& _into) {
    if (!_context.has_zones()) {
        return {};
    }
    std::string last;
    std::size_t given = 0;
    // False once _count zones are added. With _count 100, the 100th zone makes given 100 and the
    // result false. With _count 0, one zone is still added before false comes back.
    const auto add = [&](const libs::context_utils::objects::zone& _zone) {
        auto& figures = _into.emplace_back();
        figures.uid = _zone.get_uid();
        figures.type = _zone.get_zone_type_name();
        figures.id = _zone.get_zone_id().value_or(0);
        figures.limit = limit_of(_zone);
        // A dispatcher's summary gives both occupancy and alarms. Without one, only the counter's
        // occupancy is set, and alarms stays as emplace_back made it.
        if (_dispatcher) {
            const auto summary = _dispatcher->summary_of(figures.uid);
            figures.occupancy = summary.occupancy;
            figures.alarms = summary.alarms;
        } else {
            figures.occupancy = _occupancy.of(figures.uid);
        }
        last = figures.uid;
        return ++given < _count;
    };
    const auto& zones = _context.get_zones();
    // An empty _after starts from the first zone; otherwise the walk goes on after that uid, the
    // one returned by the previous slice.
    const bool walked = _after.empty() ? zones.for_each(add) : zones.for_each_after(_after, add);
    // Walked to the end: no zone is left after the last one given.
    return walked ? std::string() : last;
}

std::string status_head(const status_summary& _summary) {
    boost::json::object document;
    // Room for every key first: an insertion may move the values taken by reference.
    document.reserve(8);
    document["ready"] = _summary.ready;
    document["stage"] = _summary.stage;
    document["role"] = _summary.role;
    // An unknown leader is written as JSON null rather than an empty string.
    if (_summary.leader.empty()) {
        document["leader"] = nullptr;
    } else {
        document["leader"] = _summary.leader;
    }
    document["objects"] = _summary.objects;
    document["deliveries"] = _summary.deliveries;
    document["alarms_out"] = _summary.alarms_out;
    auto& peers = document["peers"].emplace_object();
    peers["redis"] = _summary.redis_connected ? "connected" : "unreachable";
    peers["mirror_stale"] = _summary.mirror_stale;
    peers["proxy"] = _summary.proxy_connected ? "connected" : "unreachable";
    if (_summary.rest_server_answers) {
        peers["rest_server"] = *_summary.rest_server_answers ? "answers" : "no answer";
    } else {
        peers["rest_server"] = nullptr;
    }
    auto head = boost::json::serialize(document);
    // The zones follow as the last member, written slice by slice.
    head.pop_back();
    // Reopens the serialized object, so {"ready":true,...} becomes {"ready":true,...,"zones":[.
    // The body then ends in '[' until a zone is appended.
    return head.append(R"(,"zones":[)");
}

void append_zones(std::string& _body, const std::vector<metrics::zone_figures>& _zones) {
    // Made in one arena and written by Boost.JSON's serializer: a fraction of what a tree of
    // separately allocated values would cost.
    boost::json::monotonic_resource memory;
    for (const auto& figures : _zones) {
        // Each zone object lives in the arena, which frees nothing until this call returns, so its
        // memory grows with the slice given.
        boost::json::object zone(&memory);
        zone.reserve(7);
        zone["uid"] = figures.uid;
        zone["type"] = figures.type;
        zone["id"] = figures.id;
        if (figures.limit) {
            zone["max_occupancy"] = *figures.limit;
        } else {
            zone["max_occupancy"] = nullptr;
        }
        zone["occupancy"] = figures.occupancy;
        // Needs a limit and an occupancy strictly above it: with limit 10, occupancy 10 is false
        // and 11 is true.
        zone["over_limit"] = figures.limit && figures.occupancy > *figures.limit;
        zone["alarms"] = figures.alarms;
        // A comma goes before every zone except one following the "[" that status_head left. So
        // _body must already hold that head, and must not be empty.
        if (_body.back() != '[') {
            _body += ',';
        }
        _body += boost::json::serialize(zone);
    }
}

void end_status(std::string& _body) {
    // Closes the zones array and the object opened by status_head.
    _body += "]}\n";
}

namespace {

// The cursor of a page: where the next one starts, opaque to the client (the zone's and the
// record's uids in hexadecimal, safe in a query).
std::string cursor_of(std::string_view _zone, std::string_view _uid) {
    // Each byte becomes two lowercase hex digits, high half first: zone "z1" and uid "a" give
    // "7a31-61". The dash cannot appear among hex digits, so the first one splits the cursor.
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
    // Each side must be an even count of hex digits. An empty side decodes to an empty string, so
    // "-" reads as two empty uids.
    const auto decode = [](std::string_view _hex) -> std::optional<std::string> {
        if (_hex.size() % 2 != 0) {
            return std::nullopt;
        }
        std::string text;
        for (std::size_t i = 0; i < _hex.size(); i += 2) {
            unsigned int byte = 0;
            // Exactly two characters per byte; a sign or any non-hex character fails the whole
            // cursor.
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

std::optional<std::string> deliveries_page(const dispatcher* _dispatcher, std::string_view _after,
                                           std::size_t _limit) {
    boost::json::monotonic_resource memory;
    boost::json::object page(&memory);
    // Room for both keys first: an insertion may move the values taken by reference.
    page.reserve(2);
    auto& deliveries = page["deliveries"].emplace_array();
    page["next"] = nullptr;
    // Without a dispatcher the page is empty, with next null.
    if (!_dispatcher) {
        return boost::json::serialize(page);
    }
    const auto& all = _dispatcher->get_records();
    auto zone = all.begin();
    std::optional<std::pair<std::string, std::string>> after;
    if (!_after.empty()) {
        after = read_cursor(_after);
        if (!after) {
            // An unreadable cursor yields nullopt, which the caller can tell apart from an empty
            // page.
            return std::nullopt;
        }
        // Starts at the cursor's zone, or at the next zone if that one is gone. Within the
        // cursor's own zone, the records resume after its uid.
        zone = all.lower_bound(after->first);
    }
    // Capped so that a huge _limit does not reserve that many entries up front.
    deliveries.reserve(std::min<std::size_t>(_limit, 1'000));
    // Views into the map keys, which stay put while this call reads the records.
    std::string_view last_zone;
    std::string_view last_uid;
    for (; zone != all.end(); ++zone) {
        auto record = zone->second.begin();
        if (after && zone->first == after->first) {
            record = zone->second.upper_bound(after->second);
        }
        for (; record != zone->second.end(); ++record) {
            const auto& kept = record->second;
            // Checked only when one more record exists. A page that ends exactly at the last
            // record therefore has next null rather than a cursor to an empty page.
            if (deliveries.size() == _limit) {
                // The last one given: the next page starts after it.
                page["next"] = cursor_of(last_zone, last_uid);
                return boost::json::serialize(page);
            }
            last_zone = zone->first;
            last_uid = record->first;
            auto& delivery = deliveries.emplace_back(boost::json::object_kind).get_object();
            delivery["uid"] = kept.get_uid();
            delivery["object"] = kept.get_obj_uid();
            delivery["zone"] = kept.get_zone_uid();
            delivery["zone_id"] = kept.get_zone_id();
            // A record kept only to deliver a clear after its object left shows false.
            delivery["inside"] = !kept.get_deleted();
            delivery["status"] = writable_zone_event::name_of(kept.get_status());
            delivery["attempts"] = kept.get_attempt_counter();
            delivery["sequence_number"] = kept.get_seq_no();
            // A default timestamp means the record was never sent; it is written as null.
            if (kept.get_sending_time() == libs::core::timestamp()) {
                delivery["last_send"] = nullptr;
            } else {
                delivery["last_send"] = kept.get_sending_time().to_iso_8601(true, 'T', true);
            }
        }
    }
    return boost::json::serialize(page);
}

} // namespace nkp::monitoring
