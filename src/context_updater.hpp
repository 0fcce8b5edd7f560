#pragma once

#include "context/context.hpp"
#include "context_utils/context_synchronizer.hpp"
#include "core/events_loop.hpp"
#include "core/http/client.hpp"
#include "core/logger.hpp"
#include "core/message_stream.hpp"

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace nkp {

// Keeps the context in step with the location system: the zones from the REST server and
// "notify" messages, the zone events from "zone_event" messages and, at start, from the
// objects the zones report inside them. Only zones of the configured types count; the REST
// server's zones of other types are not even kept. A message lost (while the connection to
// the proxy was down, or dropped by it) is repaired at the next reload of the zones, at each
// period and as soon as the connection is back: the zone events are reconciled with the
// objects the zones report inside them.
class context_updater {
public:
    // Messages that arrive while the zones load wait, at most this many; the oldest go first.
    static constexpr std::size_t MAX_WAITING_MESSAGES = 100'000;

    // Subscribes at once; the messages wait until the zones are loaded (see start).
    context_updater(context::writable_context& _context, libs::core::http::client& _http_client,
                    libs::core::message_stream& _message_stream,
                    libs::core::events_loop& _events_loop, libs::core::logger& _logger,
                    const std::set<std::string, std::less<>>& _zone_types,
                    std::chrono::milliseconds _reload_period,
                    std::chrono::milliseconds _retry_pause =
                        libs::context_utils::context_synchronizer::RETRY_PAUSE);
    ~context_updater();

    // Loads the zones without blocking, retrying while the server fails; once they are in,
    // adds the start-up zone events, handles the messages that waited, and calls _loaded.
    void start(std::function<void()> _loaded);
    // A zone event for every object each zone of a configured type reports inside it.
    void initialize_zone_events();
    // What the zones report inside them is the truth, but for the objects that zone event
    // messages changed since the zones were asked (_changed): an object reported but absent
    // enters, with its time of entry, and a zone event of an object not reported is removed.
    void reconcile(const std::set<std::string, std::less<>>& _changed);

private:
    void handle(const std::string& _topic, std::string_view _message);
    void handle_zone_event(std::string_view _message);
    void watch_reloads(context::context::zones_ptr::element_type& _zones);

    libs::context_utils::context_synchronizer::ptr m_synchronizer;
    libs::context_utils::context_synchronizer::loading::ptr m_loading;
    bool m_loaded = false;
    std::deque<std::pair<std::string, std::string>> m_waiting;
    std::size_t m_dropped = 0;
    libs::core::message_stream::subscription::ptr m_notify_subscription;
    libs::core::message_stream::subscription::ptr m_zone_event_subscription;
    libs::core::message_stream& m_message_stream;
    // The zone event uids that messages changed since a reload's request went out; none
    // while no reload is in flight.
    std::optional<std::set<std::string, std::less<>>> m_changed_since_request;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
    context::writable_context& m_context;
    libs::core::logger& m_logger;
    const std::set<std::string, std::less<>>& m_config_zone_types;
    // Between full reloads of the zones, each followed by a reconciliation.
    const std::chrono::milliseconds m_reload_period;
};

} // namespace nkp
