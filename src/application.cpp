/*
 * Wires the service together and moves it through its stages from callbacks alone. The first Redis
 * connection starts the zone loading, and each lease answer makes this instance a standby or
 * activates the mirror. act builds the messenger and the dispatcher once the mirror is written and
 * the zones are in, whichever of the two comes last. The flags m_zones_loaded, m_lease_answered,
 * m_restore_pending and m_stopping carry what each callback needs from the others. stand_by tears
 * the active part down again, and step_down does so for good, draining to Redis before the lease
 * goes back.
 */
#include "application.hpp"

#include "core/json.hpp"
#include "messenger_impl.hpp"
#include "monitoring/page.hpp"
#include "monitoring/status.hpp"

#include <charconv>
#include <filesystem>
#include <optional>

namespace nkp {

namespace {

// How often the notifier is given serving_status() once the service is ready.
constexpr std::chrono::seconds STATUS_PERIOD{5};
// How often the loop's lateness is sampled.
constexpr std::chrono::milliseconds LOOP_LAG_PERIOD{250};

// Where Redis is looked for, as the status shows it while waiting: the server itself without
// sentinels, otherwise the master name and the sentinels, e.g. "\"main\" from the sentinels A, B"
// for two sentinels A and B.
std::string redis_of(const libs::core::redis::settings& _settings) {
    if (_settings.sentinels.empty()) {
        return _settings.server.to_string();
    }
    std::string sentinels;
    for (const auto& sentinel : _settings.sentinels) {
        // The separator goes before every sentinel but the first, since the text is empty only
        // before the first.
        sentinels += (sentinels.empty() ? "" : ", ") + sentinel.to_string();
    }
    return "\"" + _settings.master_name + "\" from the sentinels " + sentinels;
}

// Beside the pid file, in the run-time directory that outlives the service's restarts:
// "/run/brimwatch/brimwatch.pid" keeps its latest epoch seen in "/run/brimwatch/brimwatch.epoch".
std::string seen_epoch_file(const std::string& _pidfile) {
    // replace_extension swaps only the last extension, so a pid file with no extension gets
    // ".epoch" added; no pid file gives an empty name.
    return _pidfile.empty()
               ? std::string()
               : std::filesystem::path(_pidfile).replace_extension(".epoch").string();
}

// Behind a sentinel, a replica may be promoted: a taking waits a moment for one to have it.
std::chrono::milliseconds replica_wait(const libs::core::redis::settings& _settings) {
    // Without sentinels there is no replica to be promoted, so no wait.
    if (_settings.sentinels.empty()) {
        return std::chrono::milliseconds(0);
    }
    // Half the Redis timeout, capped by the lease's bid period and raised to at least 1 ms. A 3 s
    // timeout with a longer bid period gives 1500 ms, and a 1 ms timeout halves to 0 ms in integer
    // milliseconds, then becomes 1 ms.
    const auto half_timeout =
        std::chrono::duration_cast<std::chrono::milliseconds>(_settings.timeout) / 2;
    return std::max(std::chrono::milliseconds(1),
                    std::min(ha::lease::bid_period(), half_timeout));
}

// The value of a parameter of a query ("limit=10&after=ab"), as it is written.
std::optional<std::string_view> query_value(std::string_view _query, std::string_view _name) {
    // Walks the pairs one '&' at a time: the first pair whose name matches wins, and a pair
    // without '=' is skipped. For "limit=10&after=ab" and "after" the result is "ab"; the value is
    // returned undecoded.
    while (!_query.empty()) {
        const auto amp = _query.find('&');
        const auto pair = _query.substr(0, amp);
        const auto equals = pair.find('=');
        if (equals != std::string_view::npos && pair.substr(0, equals) == _name) {
            return pair.substr(equals + 1);
        }
        // With no '&' left the view empties and the loop ends.
        _query = amp == std::string_view::npos ? std::string_view() : _query.substr(amp + 1);
    }
    return std::nullopt;
}

// The stage as /status shows it; the empty string after the switch only covers values outside the
// enum.
std::string_view stage_name(application::stage _stage) {
    switch (_stage) {
    case application::stage::connecting:
        return "connecting";
    case application::stage::loading_zones:
        return "loading_zones";
    case application::stage::running:
        return "running";
    }
    return "";
}

} // namespace

// Builds everything that does not wait for Redis; the lease and the mirror connect in the
// background, and their callbacks drive the later stages.
application::application(libs::core::events_loop& _events_loop, const config& _config,
                         libs::core::logger& _logger, const systemd_notifier& _notifier)
    : m_logger(_logger)
    , m_events_loop(_events_loop)
    , m_config(_config)
    , m_notifier(_notifier)
    , m_message_stream(_events_loop.create_zmq_message_stream(_config.proxy.output_port)) {
    std::vector<libs::core::http::method> disabled;
    // POST is passed to the HTTP client as disabled when the configuration does not allow changing
    // the server's state.
    if (!_config.modify_server_state) {
        disabled.push_back(libs::core::http::method::post);
    }
    // server.timeout is in seconds: 2.5 becomes 2500 ms, and any fraction of a millisecond is
    // dropped.
    m_http_client = _events_loop.create_http_client(
        _config.server.url,
        std::chrono::milliseconds(static_cast<std::int64_t>(_config.server.timeout * 1000)),
        disabled, _config.server.connections, _config.server.tls);
    m_notifier.status("waiting for Redis at " + redis_of(_config.redis));
    // The context comes before the occupancy counter and the mirror, which are built on it.
    m_context = std::make_unique<context::writable_context>();
    m_occupancy = std::make_unique<monitoring::occupancy_counter>(*m_context);
    // One set of key names from the prefix serves the mirror and the lease alike, so instances
    // with the same prefix bid for the same leader and epoch keys.
    const external_storage::keys keys(_config.redis_prefix);
    m_external_storage = std::make_unique<external_storage>(
        *m_context, _events_loop, _config.redis, _logger, [this] { on_mirror_written(); }, keys);
    m_lease = std::make_unique<ha::lease>(
        _events_loop, _logger, keys.leader(), keys.epoch(), _config.ha_lease,
        _config.redis.timeout,
        [this](bool _held, std::uint64_t _epoch, bool _taken) { on_lease(_held, _epoch, _taken); },
        ha::lease_safeguards{seen_epoch_file(_config.system.pidfile),
                              replica_wait(_config.redis)});
    // Each connection, or its loss as a null pipeline, reaches on_redis_connection.
    m_external_storage->set_on_connection(
        [this](libs::core::redis::pipeline* _pipeline) { on_redis_connection(_pipeline); });
    // Only an active instance, one with a dispatcher, takes a handover in; a standby lets it pass.
    m_external_storage->set_on_handover([this](const external_storage::persisted_state& _done) {
        // Numbers as the later; alarms it showed that no longer hold cleared.
        if (m_dispatcher) {
            m_dispatcher->go_on_from(_done.sequence_numbers);
            m_dispatcher->restore(_done.deliveries, libs::core::timestamp::current_time());
        }
    });
    // Logs once a second until on_redis_connection stops it at the first connection.
    m_initialization_timer = _events_loop.create_periodic_timer(
        std::chrono::seconds(1), "initialization",
        [this](libs::core::timer::time_point) { m_logger.debug("initializing..."); }, {});
    // Served from the start, before Redis answers, so a stuck start-up can be watched.
    if (!_config.metrics_address.empty()) {
        serve_metrics();
    }
}

void application::serve_metrics() {
    // The configuration checked that the address is "host:port", so what follows the last colon
    // parses as a port. Port 0 lets the listener choose, and get_port reports the chosen port in
    // the log below.
    const auto colon = m_config.metrics_address.rfind(':');
    const auto port = std::stoi(m_config.metrics_address.substr(colon + 1));
    m_metrics = std::make_unique<monitoring::metrics>();
    m_loop_lag_timer = m_events_loop.create_periodic_timer(
        LOOP_LAG_PERIOD, "loop lag",
        [this](libs::core::timer::time_point _due) {
            // How late the tick ran against its due time: a tick due at t that fires at t + 30 ms
            // records 30 ms of lag.
            m_metrics->observe_loop_lag(std::chrono::steady_clock::now() - _due);
        },
        {});
    m_listener = std::make_unique<monitoring::listener>(
        m_events_loop.get_io_context(), m_config.metrics_address.substr(0, colon),
        static_cast<unsigned short>(port),
        [this](std::string_view _target) { return answer(_target); },
        monitoring::listener::protection{m_config.metrics_protection.tls_cert,
                                         m_config.metrics_protection.tls_key,
                                         m_config.metrics_protection.users},
        static_cast<std::size_t>(m_config.metrics_connections));
    m_logger.info("Metrics at %1%://%2%:%3%/metrics, status at /status, the live page at /") %
        (m_config.metrics_protection.tls_cert.empty() ? "http" : "https") %
        m_config.metrics_address.substr(0, colon) % m_listener->get_port();
}

// Routes on the exact target for /metrics, so "/metrics?x" falls through to the 404. The other
// paths are matched with their query cut off.
monitoring::listener::answer application::answer(std::string_view _target) const {
    // Read once per answer; it is null on a standby.
    const auto* dispatcher = m_dispatcher.get();
    if (_target == "/metrics") {
        monitoring::metrics::state state;
        state.ready = m_ready;
        state.active = dispatcher != nullptr;
        state.leader_changes = m_lease->get_changes();
        state.mirror_stale = m_external_storage->is_stale();
        const auto backlog = m_external_storage->backlog();
        state.mirror_backlog = backlog.commands;
        state.mirror_backlog_age = std::chrono::duration<double>(backlog.age).count();
        state.redis_errors = m_external_storage->get_errors();
        state.redis_reconnects = m_external_storage->get_reconnects();
        state.topics = m_message_stream->get_topic_counts();
        // One pair per refusal reason, for every value below COUNT.
        for (std::size_t reason = 0;
             reason < static_cast<std::size_t>(monitoring::listener::refusal::COUNT); ++reason) {
            const auto which = static_cast<monitoring::listener::refusal>(reason);
            state.listener_refused.emplace_back(monitoring::listener::name_of(which),
                                                m_listener->refused(which));
        }
        // Shared by the two callbacks, which outlive this call: each slice adds its zones, and the
        // final step writes all of their lines after the metrics text.
        auto lines = std::make_shared<monitoring::metrics::zone_lines>();
        return {200, "text/plain; version=0.0.4; charset=utf-8", m_metrics->text(state),
                zones_in_slices(
                    [lines](std::string&, const auto& _zones) { lines->add(_zones); },
                    [lines](std::string& _body) { _body += lines->text(); })};
    }
    // Without a '?', substr with npos keeps the whole target as the path and the query is empty.
    const auto question = _target.find('?');
    const auto path = _target.substr(0, question);
    const auto query = question == std::string_view::npos ? std::string_view()
                                                          : _target.substr(question + 1);
    if (path == "/") {
        return {200, "text/html; charset=utf-8", std::string(monitoring::page_html())};
    }
    if (path == "/status") {
        monitoring::status_summary summary;
        summary.ready = m_ready;
        summary.stage = stage_name(m_stage);
        summary.role = dispatcher ? "active" : "standby";
        summary.leader = m_lease->get_holder();
        summary.objects = m_context->get_zone_events().size();
        if (dispatcher) {
            // Each zone's records count as deliveries.
            for (const auto& [zone, records] : dispatcher->get_records()) {
                summary.deliveries += records.size();
            }
            summary.alarms_out = dispatcher->alarms_out();
        }
        summary.redis_connected = m_external_storage->is_connected();
        summary.mirror_stale = m_external_storage->is_stale();
        summary.proxy_connected = m_message_stream->is_connected();
        if (m_messenger) {
            summary.rest_server_answers = m_messenger->server_answers();
        }
        return {200, "application/json", monitoring::status_head(summary),
                zones_in_slices(&monitoring::append_zones, &monitoring::end_status)};
    }
    if (path == "/status/deliveries") {
        // A page's size bounds what one answer costs, whatever the number of records.
        constexpr std::size_t DEFAULT_PAGE = 1'000;
        constexpr std::size_t LARGEST_PAGE = 10'000;
        std::size_t limit = DEFAULT_PAGE;
        // The limit must be digits only. "10x", an empty value and "-1" are refused, as are 0,
        // anything over 10000 and numbers too large for size_t. Without the parameter, the page
        // holds 1000.
        if (const auto asked = query_value(query, "limit")) {
            const auto [end, error] =
                std::from_chars(asked->data(), asked->data() + asked->size(), limit);
            if (error != std::errc() || end != asked->data() + asked->size() || limit == 0 ||
                limit > LARGEST_PAGE) {
                return {400, "text/plain", "limit: a whole number from 1 to 10000\n"};
            }
        }
        // An absent "after" starts at the first record; a cursor that deliveries_page does not
        // take gives no page, hence the 400.
        const auto page =
            monitoring::deliveries_page(dispatcher, query_value(query, "after").value_or(""), limit);
        if (!page) {
            return {400, "text/plain", "after: not a cursor this service gave\n"};
        }
        return {200, "application/json", *page + "\n"};
    }
    return {404, "text/plain",
            "Not found: /, /metrics, /status and /status/deliveries are served here\n"};
}

// Both are optional: the alarm log exists only with a positive redis.alarm_log_length, and the
// metrics only with a metrics address.
void application::on_delivery(const delivery_step& _step) {
    if (m_alarm_log) {
        m_alarm_log->append(_step);
    }
    if (m_metrics) {
        m_metrics->count(_step);
    }
}

// Members go in reverse order of declaration: the listener first, and the metrics after the
// components that report to them.
application::~application() = default;

void application::on_redis_connection(libs::core::redis::pipeline* _pipeline) {
    // The lease hears of every connection and every loss before anything else happens.
    m_lease->use(_pipeline);
    // Zones are loaded only on the first connection, while still connecting, so a reconnect does
    // not start a second updater.
    if (!_pipeline || m_stage != stage::connecting) {
        return;
    }
    m_stage = stage::loading_zones;
    // The initialization log stops once the zones start loading.
    m_initialization_timer->stop();
    m_notifier.status("loading zones from " + m_config.server.url);
    m_context_updater = std::make_unique<context_updater>(
        *m_context, *m_http_client, *m_message_stream, m_events_loop, m_logger,
        m_config.zone_types, m_config.server.reload_interval);
    // on_zones_loaded runs once the zones are in, which may be after retries.
    m_context_updater->start([this] { on_zones_loaded(); });
}

void application::on_lease(bool _held, std::uint64_t _epoch, bool _taken) {
    // After step_down, lease answers are ignored, so the role given up is not taken again.
    if (m_stopping) {
        return;
    }
    // Warns only at the first answer: std::exchange sets the flag and returns its old value, so
    // later standby answers stay quiet.
    if (!_held && !std::exchange(m_lease_answered, true)) {
        m_logger.warning("Standing by: another instance (%1%) holds the lease %2%") %
            m_lease->get_holder() % m_external_storage->get_keys().leader();
    }
    m_lease_answered = true;
    // A standby hands over what its dispatcher did, if it had one, and is ready once the zones are
    // in.
    if (!_held) {
        stand_by(true);
        if (m_zones_loaded) {
            tell_ready();
        }
        return;
    }
    // A taking stays pending across later answers until act takes in what was kept.
    m_restore_pending = m_restore_pending || _taken;
    // The mirror learns the epoch and whether this was a taking. The dispatcher comes later, from
    // on_mirror_written.
    m_external_storage->activate(_epoch, _taken, _taken && !m_lease->taken_with_all_kept());
}

void application::on_mirror_written() {
    // Both conditions are needed: whichever of this and on_zones_loaded comes last does the
    // acting.
    if (m_zones_loaded && m_external_storage->is_active()) {
        act();
    }
}

void application::on_zones_loaded() {
    m_zones_loaded = true;
    // Running even as a standby: the stage follows the zones, not the role.
    m_stage = stage::running;
    if (m_external_storage->is_active()) {
        // Once what was kept is read, if it is not yet.
        if (m_external_storage->is_keeping()) {
            act();
        }
    } else if (m_lease_answered) {
        tell_ready();
    }
}

void application::stand_by(bool _hand_over) {
    // Deactivated even without a dispatcher, e.g. when the first answer finds the lease held by
    // another instance.
    m_external_storage->deactivate();
    if (!m_dispatcher) {
        return;
    }
    // If this instance acts again, each device goes on from its last number, whatever Redis
    // kept of it.
    m_last_numbers = m_dispatcher->get_numbers().own();
    if (_hand_over) {
        // What it did while it could not write (fenced out, or Redis away) reaches the active
        // instance all the same; what was written already merges as a no-op.
        m_external_storage->hand_over(
            m_lease->get_id(),
            [this](const auto& _visit) { m_dispatcher->for_each_kept(_visit); }, m_last_numbers);
    }
    // Its timers and POSTs in flight go with it: nothing more reaches a device from here.
    m_dispatcher.reset();
    // The messenger and the alarm log go only after the dispatcher, which was built on the
    // messenger and whose deliveries reach the alarm log.
    m_messenger.reset();
    m_alarm_log.reset();
    if (m_stopping) {
        m_logger.info("Stopping: no device message from this instance from now on");
    } else {
        m_logger.warning("Standing by: no device message from this instance until it holds "
                         "the lease again");
    }
}

void application::tell_ready() {
    // Once only, so the notifier hears "ready" once and a single status timer runs.
    if (m_ready) {
        return;
    }
    m_ready = true;
    m_notifier.ready(serving_status());
    m_status_timer = m_events_loop.create_periodic_timer(
        STATUS_PERIOD, "status",
        [this](libs::core::timer::time_point) { m_notifier.status(serving_status()); }, {});
}

bool application::step_down(std::function<void()> _done) {
    // Set first, so a lease answer that arrives during the drain neither acts nor stands by again.
    m_stopping = true;
    // Taken and nothing read yet, or no longer held: left to expire, so that the successor
    // keeps the margin, and what this instance did is handed over.
    const bool release = m_external_storage->write_before_stop() && m_lease->is_held();
    // Hands over only when the lease is not released; with a release, the drain carries what was
    // written instead.
    stand_by(!release);
    if (!release) {
        // A handover (this one's, or one made when it was deposed) is not lost at the stop.
        if (!m_external_storage->is_handing_over() || !m_external_storage->is_connected()) {
            return false;
        }
        m_external_storage->drain(std::move(_done));
        return true;
    }
    // What was written reaches Redis before the lease goes back: a successor that takes a
    // lease given back goes on from what is kept without a margin. Without a connection any
    // more, the lease is left to expire, and the successor keeps the margin.
    m_external_storage->drain([this, done = std::move(_done)]() mutable {
        // The lease is released only after the drain completes, and _done follows the release.
        m_lease->release(std::move(done));
    });
    return true;
}

void application::act() {
    // Called at each mirror write: with a dispatcher already up, only a pending taking is caught
    // up on.
    if (m_dispatcher) {
        if (std::exchange(m_restore_pending, false)) {
            // Taken again after a lapse: what another holder may have left is finished too.
            const auto& earlier = m_external_storage->get_persisted();
            m_dispatcher->go_on_from(earlier.sequence_numbers, earlier.margins, earlier.margin);
            m_dispatcher->restore(earlier.deliveries, libs::core::timestamp::current_time());
        }
        return;
    }
    // A new dispatcher takes in what was kept in start_application, so no separate catch-up is
    // pending.
    m_restore_pending = false;
    messenger_impl::on_posted_callback on_posted;
    // POST durations are observed only when the metrics are served.
    if (m_metrics) {
        on_posted = [this](std::chrono::steady_clock::duration _took) {
            m_metrics->observe_post(_took);
        };
    }
    // The lease and the mirror are the messenger's send permissions.
    m_messenger = std::make_unique<messenger_impl>(*m_message_stream, *m_http_client, m_logger,
                                                   std::move(on_posted),
                                                   std::vector<send_permission*>{
                                                       m_lease.get(), m_external_storage.get()});
    m_dispatcher = std::make_unique<dispatcher>(m_events_loop, *m_context, m_logger, *m_messenger,
                                                m_config.zone_types);
    // A length of 0 turns the alarm log off.
    if (m_config.alarm_log_length > 0) {
        m_alarm_log = std::make_unique<alarm_log>(
            *m_external_storage, static_cast<std::size_t>(m_config.alarm_log_length));
    }
    // The callbacks are set before start_application, so whatever the start-up steps report
    // reaches the log, the metrics and Redis.
    m_dispatcher->set_on_delivery([this](const delivery_step& _step) { on_delivery(_step); });
    m_dispatcher->set_on_number_taken(
        [this](const std::string& _device, unsigned char _number, bool _margin_taken) {
            m_external_storage->write_sequence_number(_device, _number, _margin_taken);
        });
    // An erased record is removed from Redis by its uid; any other change rewrites it.
    m_dispatcher->set_on_record_change([this](const writable_zone_event& _record, bool _erased) {
        if (_erased) {
            m_external_storage->erase_delivery(_record.get_uid());
        } else {
            m_external_storage->write_delivery(_record);
        }
    });
    start_application();
}

void application::start_application() {
    m_logger.debug("called").short_function(CORE_SOURCE_LOCATION);
    // The previous run's numbers go on, and its alarms that no longer hold are cleared.
    const auto& earlier = m_external_storage->get_persisted();
    // The numbers Redis kept are applied first, then the ones this instance kept while standing
    // by.
    m_dispatcher->go_on_from(earlier.sequence_numbers, earlier.margins, earlier.margin);
    m_dispatcher->go_on_from(m_last_numbers);
    // Initialized before restore, which then clears the earlier alarms that no longer hold.
    m_dispatcher->initialize();
    m_dispatcher->restore(earlier.deliveries, libs::core::timestamp::current_time());
    // The mirror reads the kept deliveries and the numbers through these callbacks whenever it
    // writes, rather than from a copy.
    m_external_storage->keep_deliveries(
        [this](const auto& _visit) { m_dispatcher->for_each_kept(_visit); },
        [this]() -> const sequence_numbers& { return m_dispatcher->get_numbers(); });
    // An active instance is ready only after the start-up deliveries have been made.
    tell_ready();
}

// Each call of the returned function adds at most ZONE_SLICE zones after the cursor and returns
// false while more remain. The call that reaches the end also runs _end and returns true.
std::function<bool(std::string&)> application::zones_in_slices(
    std::function<void(std::string&, const std::vector<monitoring::metrics::zone_figures>&)> _add,
    std::function<void(std::string&)> _end) const {
    // Mutable so the cursor carries over between calls; it starts empty, at the first zone.
    return [this, after = std::string(), add = std::move(_add),
            end = std::move(_end)](std::string& _body) mutable {
        std::vector<monitoring::metrics::zone_figures> slice;
        // The dispatcher of now: the role may change between slices.
        after = monitoring::zone_figures(*m_context, m_dispatcher.get(), *m_occupancy, after,
                                         monitoring::ZONE_SLICE, slice);
        add(_body, slice);
        if (!after.empty()) {
            return false;
        }
        end(_body);
        return true;
    };
}

std::string application::serving_status() const {
    // 0 zones before any are loaded.
    const auto zones = std::to_string(m_context->has_zones() ? m_context->get_zones().size() : 0);
    const auto objects = std::to_string(m_context->get_zone_events().size());
    if (!m_dispatcher) {
        // A standby reads e.g. "standby: following nobody yet, 0 zones, 0 objects" before the
        // lease has a holder.
        const auto& leader = m_lease->get_holder();
        return "standby: following " + (leader.empty() ? std::string("nobody yet") : leader) +
               ", " + zones + " zones, " + objects + " objects";
    }
    return "serving: " + zones + " zones, " + objects + " objects, " +
           std::to_string(m_dispatcher->alarms_out()) + " alarms out";
}

} // namespace nkp
