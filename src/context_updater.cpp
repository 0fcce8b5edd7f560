/*
 * Keeps the context's zone events in step with the zones and with the "zone_event" messages.
 * Messages are queued until the synchronizer first delivers the zones. Then zone events are built
 * from what each zone of a configured type reports inside it, and the queued messages are replayed
 * on top. Every later reload of the zones ends in reconcile. Zone event uids that messages touched
 * while that reload's request was out are left as the messages set them.
 */
#include "context_updater.hpp"

#include "core/exception.hpp"
#include "core/json.hpp"

#include <unordered_set>
#include <vector>

namespace nkp {

// The subscriptions are live from here on, so handle can run before start: it queues until
// m_loaded.
context_updater::context_updater(context::writable_context& _context,
                                 libs::core::http::client& _http_client,
                                 libs::core::message_stream& _message_stream,
                                 libs::core::events_loop& _events_loop, libs::core::logger& _logger,
                                 const std::set<std::string, std::less<>>& _zone_types,
                                 std::chrono::milliseconds _reload_period,
                                 std::chrono::milliseconds _retry_pause)
    : m_synchronizer(libs::context_utils::context_synchronizer::create(_http_client, _events_loop,
                                                                       _logger, _retry_pause))
    , m_notify_subscription(_message_stream.subscribe(
          "notify", [this](std::string_view _message) { handle("notify", _message); }))
    , m_zone_event_subscription(_message_stream.subscribe(
          "zone_event", [this](std::string_view _message) { handle("zone_event", _message); }))
    , m_message_stream(_message_stream)
    , m_context(_context)
    , m_logger(_logger)
    , m_config_zone_types(_zone_types)
    , m_reload_period(_reload_period) {}

// The reconnected callback holds a reference to the zones, and the subscriptions hold this;
// clearing them stops calls into a destroyed updater. The reload callbacks are guarded by m_alive
// instead.
context_updater::~context_updater() {
    m_message_stream.set_reconnected_callback({});
    m_zone_event_subscription.reset();
    m_notify_subscription.reset();
}

// In the callback, watch_reloads must come before set_zones, which empties _zones. The start-up
// zone events must exist before the waiting messages are replayed, so the messages land on top of
// them. m_loaded is set before the replay so that handle applies those messages instead of
// queueing them again.
void context_updater::start(std::function<void()> _loaded) {
    m_loading = m_synchronizer->load_zones(
        m_reload_period,
        [this,
         loaded = std::move(_loaded)](libs::context_utils::context_synchronizer::zones_ptr _zones) {
            watch_reloads(*_zones);
            m_context.set_zones(std::move(_zones));
            initialize_zone_events();
            m_loaded = true;
            if (m_dropped > 0) {
                m_logger.warning("%1% messages that came while the zones loaded were dropped") %
                    m_dropped;
            }
            // std::exchange empties the queue. Each replayed message runs under m_logger.execute,
            // so a message that fails does not stop the rest.
            for (auto waiting = std::exchange(m_waiting, {}); const auto& message : waiting) {
                m_logger.execute(CORE_SOURCE_LOCATION,
                                 [&] { handle(message.first, message.second); });
            }
            loaded();
        },
        // Zones of other types are never read: with many zones, making them is most of the
        // start-up.
        m_config_zone_types);
}

// The first callback starts recording changed uids when a reload's request goes out. The second
// hands that record to reconcile when the reload is done. The callbacks copy the weak pointer, so
// they do nothing once the updater and its m_alive are gone.
void context_updater::watch_reloads(context::context::zones_ptr::element_type& _zones) {
    const std::weak_ptr<bool> alive = m_alive;
    _zones.set_reload_callbacks(
        [this, alive] {
            if (!alive.expired()) {
                m_changed_since_request.emplace();
            }
        },
        [this, alive] {
            if (alive.expired() || !m_changed_since_request) {
                return;
            }
            // Going back to nullopt stops the recording until the next request. A completion with
            // no recording returns early above.
            const auto changed = std::exchange(m_changed_since_request, std::nullopt);
            m_logger.execute(CORE_SOURCE_LOCATION, [&] { reconcile(*changed); });
        });
    // Messages published while the connection was down are lost: the zones tell who is where.
    m_message_stream.set_reconnected_callback([&_zones] { _zones.reload(); });
}

// Example: the events hold o1:z1 and o2:z1, z1 reports o1 and o3, and _changed is empty. Then
// o3:z1 is added, o2:z1 is removed and o1:z1 keeps its time. If z1 reports nothing, or its list
// fails partway, o2:z1 stays.
void context_updater::reconcile(const std::set<std::string, std::less<>>& _changed) {
    auto& events = m_context.take_zone_events();
    std::unordered_set<std::string> reported;
    // Zones whose list is absent or could not be read to its end: none of their objects is
    // removed.
    std::set<std::string, std::less<>> unread;
    std::size_t added = 0;
    m_context.get_zones().for_each([&](const libs::context_utils::objects::zone& _zone) {
        const auto& type_name = _zone.get_zone_type_name();
        if (!m_config_zone_types.contains(type_name)) {
            return true;
        }
        const auto& zone_uid = _zone.get_uid();
        const auto zone_id = _zone.get_zone_id().value_or(0);
        // A zone that does not tell who is inside it is not an empty zone.
        bool told = false;
        // read is false when the list could not be walked to its end; told is false when the zone
        // gives no list. Either way the zone goes into unread.
        const bool read = m_logger.execute(CORE_SOURCE_LOCATION, [&] {
            told = _zone.tells_trackables_in_zone();
            if (!told) {
                return;
            }
            _zone.for_each_trackable_in_zone(
                [&](const libs::context_utils::objects::zone::trackable_in_zone& _inside) {
                    auto uid = context::zone_event::make_uid(_inside.get_uid(), zone_uid);
                    // An event already present keeps its own time. A uid in _changed is left as
                    // the message set it.
                    if (!_changed.contains(uid) && !events.is_exists(uid)) {
                        // An entry without a readable time is skipped, as at start-up.
                        m_logger.execute(CORE_SOURCE_LOCATION, [&] {
                            const auto ts = _inside.get_time();
                            events.add(context::zone_event(ts, _inside.get_uid(), zone_uid,
                                                           type_name, zone_id),
                                       ts);
                            ++added;
                        });
                    }
                    reported.insert(std::move(uid));
                    return true;
                });
        });
        if (!read || !told) {
            unread.insert(zone_uid);
        }
        return true;
    });
    // The uids are collected first and removed afterwards, so the repository is not changed while
    // for_each walks it.
    std::vector<std::string> gone;
    events.for_each([&](const context::zone_event& _event) {
        if (!reported.contains(_event.get_uid()) && !_changed.contains(_event.get_uid()) &&
            !unread.contains(_event.get_zone_uid())) {
            gone.push_back(_event.get_uid());
        }
        return true;
    });
    // Every removal in one reconciliation carries the same time.
    const auto now = libs::core::timestamp::current_time();
    for (const auto& uid : gone) {
        m_logger.execute(CORE_SOURCE_LOCATION, [&] { events.remove(uid, now); });
    }
    m_logger.info("Presence reconciled with the zones of the REST server: %1% objects added, "
                  "%2% removed") %
        added % gone.size();
}

// Before loading ends, messages are queued. Once 100'000 wait, each new one evicts the oldest and
// m_dropped counts it, which start reports. After loading, "notify" goes to the synchronizer and
// every other topic is handled as a zone event.
void context_updater::handle(const std::string& _topic, std::string_view _message) {
    if (!m_loaded) {
        if (m_waiting.size() == MAX_WAITING_MESSAGES) {
            m_waiting.pop_front();
            ++m_dropped;
        }
        m_waiting.emplace_back(_topic, std::string(_message));
        return;
    }
    if (_topic == "notify") {
        m_synchronizer->handle_notify(std::string(_message));
    } else {
        handle_zone_event(_message);
    }
}

// Each trackable is added under its own execute, so an entry whose time cannot be read is skipped
// alone and the rest of the zone still loads.
void context_updater::initialize_zone_events() {
    m_context.get_zones().for_each([&](const libs::context_utils::objects::zone& _zone) {
        m_logger.execute(CORE_SOURCE_LOCATION, [&] {
            const auto& zone_uid = _zone.get_uid();
            const auto zone_id = _zone.get_zone_id().value_or(0);
            const auto& type_name = _zone.get_zone_type_name();
            if (!m_config_zone_types.contains(type_name)) {
                return;
            }
            _zone.for_each_trackable_in_zone(
                [&](const libs::context_utils::objects::zone::trackable_in_zone& _inside) {
                    m_logger.execute(CORE_SOURCE_LOCATION, [&] {
                        const auto ts = _inside.get_time();
                        m_context.take_zone_events().add(context::zone_event(ts, _inside.get_uid(),
                                                                             zone_uid, type_name,
                                                                             zone_id),
                                                         ts);
                    });
                    return true;
                });
        });
        return true;
    });
}

// Unparsable JSON throws through CORE_CHECK. A message missing a field, of a type that is not
// configured, or without a string action is ignored silently.
void context_updater::handle_zone_event(std::string_view _message) {
    const auto parse_result = libs::core::json::try_parse(_message);
    CORE_CHECK(parse_result.ok);
    const auto& message = parse_result.result;
    const auto time = libs::core::json::message_time(message);
    const auto& obj_uid = message["obj_uid"];
    const auto& zone_uid = message["zone_uid"];
    const auto& zone_type_name = message["zone_type_name"];
    if (!time || !obj_uid.isString() || !zone_uid.isString() || !zone_type_name.isString()) {
        return;
    }
    const auto type = zone_type_name.asString();
    if (!m_config_zone_types.contains(type)) {
        return;
    }
    const auto& action = message["action"];
    if (!action.isString()) {
        return;
    }
    const auto object = libs::core::json::as_string_view(obj_uid);
    const auto zone = libs::core::json::as_string_view(zone_uid);
    const auto uid = context::zone_event::make_uid(object, zone);
    // The uid is recorded before the change is applied, even for a leave or an unknown zone, so a
    // reload in flight does not undo this message.
    if (m_changed_since_request) {
        m_changed_since_request->insert(uid);
    }
    auto& events = m_context.take_zone_events();
    if (action.asString() == "leave") {
        events.remove(uid, *time);
        return;
    }
    // Entering needs the zone's id. A zone not in the context is logged at debug level, and no
    // event is made.
    const auto found = m_context.get_zones().try_get(zone);
    if (!found) {
        m_logger.debug("Zone not found %1%")
                .short_function(CORE_SOURCE_LOCATION)
                .location(CORE_SOURCE_LOCATION) %
            zone;
        return;
    }
    const auto zone_id = found->get_zone_id().value_or(0);
    // An existing event is updated in place: its time, type and id change, while its uid stays.
    auto writable = events.try_get(uid, *time);
    if (!writable) {
        events.add(context::zone_event(*time, object, zone, type, zone_id), *time);
        return;
    }
    writable->set_ts(*time);
    writable->set_zone_type(type);
    writable->set_zone_id(zone_id);
}

} // namespace nkp
