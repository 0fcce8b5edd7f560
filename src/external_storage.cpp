#include "external_storage.hpp"

#include "core/exception.hpp"
#include "core/json.hpp"
#include "ha/lease.hpp"

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <charconv>

namespace nkp {

namespace {

const std::string VERSION = BRIMWATCH_VERSION;

std::string iso_time(const libs::core::timestamp& _ts) {
    return _ts.to_iso_8601(true, 'T', true);
}

// A whole number as written, and nothing else; none when it is not one.
template <typename Number>
std::optional<Number> whole_number_from(std::string_view _text) {
    Number number = 0;
    const auto [end, error] = std::from_chars(_text.data(), _text.data() + _text.size(), number);
    if (error != std::errc() || end != _text.data() + _text.size()) {
        return std::nullopt;
    }
    return number;
}

// A kept sequence number as written: none when it is not one.
std::optional<unsigned char> number_from(std::string_view _text) {
    const auto number = whole_number_from<unsigned int>(_text);
    if (!number || *number > 255) {
        return std::nullopt;
    }
    return static_cast<unsigned char>(*number);
}

// A handover's fields: "n:" and a device, "r:" and a record uid.
constexpr std::string_view HANDOVER_NUMBER = "n:";
constexpr std::string_view HANDOVER_RECORD = "r:";
// Fields written by one HSET of a rewrite or a handover.
constexpr std::size_t FIELDS_PER_COMMAND = 1000;

// From INFO replication: the master's offset, and the largest offset an online replica
// told it it has (none without one).
std::pair<long long, std::optional<long long>> replication_offsets(std::string_view _info) {
    long long master = 0;
    std::optional<long long> replica;
    const auto number_after = [](std::string_view _text, std::string_view _label) {
        long long value = -1;
        if (const auto at = _text.find(_label); at != std::string_view::npos) {
            const auto digits = _text.substr(at + _label.size());
            std::from_chars(digits.data(), digits.data() + digits.size(), value);
        }
        return value;
    };
    while (!_info.empty()) {
        const auto end = _info.find('\n');
        const auto line = _info.substr(0, end);
        _info = end == std::string_view::npos ? std::string_view() : _info.substr(end + 1);
        if (line.starts_with("master_repl_offset:")) {
            master = number_after(line, ":");
        } else if (line.starts_with("slave") && line.find("state=online") != line.npos) {
            const auto offset = number_after(line, "offset=");
            replica = std::max(replica.value_or(offset), offset);
        }
    }
    return {master, replica};
}

} // namespace

std::string external_storage::keys::zone_events_uid_fields(const std::string& _uid) const {
    // One allocation: every zone event change writes one.
    static const std::string FIELDS = ":fields";
    const auto prefix = zone_events();
    std::string key;
    key.reserve(prefix.size() + 1 + _uid.size() + FIELDS.size());
    return key.append(prefix).append(1, ':').append(_uid).append(FIELDS);
}

external_storage::external_storage(context::context& _context,
                                   libs::core::events_loop& _events_loop,
                                   libs::core::redis::settings _settings,
                                   libs::core::logger& _logger, std::function<void()> _on_written,
                                   keys _keys)
    : m_events_loop(_events_loop)
    , m_settings(std::move(_settings))
    , m_context(_context)
    , m_logger(_logger)
    , m_on_written(std::move(_on_written))
    , m_keys(std::move(_keys))
    , m_constants_table(m_keys.constants())
    , m_zone_events_set(m_keys.zone_events_set())
    , m_epoch_key(m_keys.epoch())
    , m_replicas(!m_settings.sentinels.empty())
    , m_handover_timer(_events_loop.create_periodic_timer(
          HANDOVER_PERIOD, "handover",
          [this](libs::core::timer::time_point) {
              m_logger.execute(CORE_SOURCE_LOCATION, [this] {
                  take_handover();
                  remember_kept();
              });
          },
          {}))
    , m_zone_events_subscription_handle(_context.get_zone_events().subscribe(*this)) {
    connect();
}

external_storage::backlog_figures external_storage::backlog() const {
    if (!m_pipeline) {
        return {};
    }
    const auto since = m_pipeline->waiting_since();
    return {m_pipeline->pending(),
            since ? std::chrono::steady_clock::now() - *since
                  : std::chrono::steady_clock::duration::zero()};
}

void external_storage::after_creating(const context::zone_event& _event,
                                      libs::core::timestamp _ts) {
    write(action::CREATE, _event, _ts);
}

void external_storage::after_updating(const context::zone_event& _event,
                                      libs::core::timestamp _ts) {
    write(action::UPDATE, _event, _ts);
}

void external_storage::before_deleting(const context::zone_event& _event,
                                       libs::core::timestamp _ts) {
    write(action::DELETE, _event, _ts);
}

void external_storage::connect() {
    m_state = state::connecting;
    m_attempt = m_events_loop.connect_redis(
        m_settings, [this](libs::core::redis::pipeline::ptr _pipeline, const std::string& _reason) {
            m_logger.execute(CORE_SOURCE_LOCATION,
                             [&] { on_connected(std::move(_pipeline), _reason); });
        });
}

void external_storage::on_connected(libs::core::redis::pipeline::ptr _pipeline,
                                    const std::string& _reason) {
    m_attempt.reset();
    if (!_pipeline) {
        on_failure(_reason);
        return;
    }
    m_pipeline = std::move(_pipeline);
    if (std::exchange(m_failing, false)) {
        m_logger.info("Zone event mirror: Redis answers again");
    }
    m_reconnects += m_was_connected ? 1 : 0;
    m_was_connected = true;
    m_pipeline->set_failure_callback([this](const std::string& _failure) {
        m_logger.execute(CORE_SOURCE_LOCATION, [&] { on_failure(_failure); });
    });
    m_state = state::connected;
    m_taking = false;
    // Replies to the previous connection never come.
    m_remembering = false;
    m_pipeline->send({"SCRIPT", "LOAD", ha::fence::script()});
    send_handovers();
    if (m_on_connection) {
        m_on_connection(m_pipeline.get());
    }
}

void external_storage::activate(std::uint64_t _epoch, bool _taken, bool _owes_margin) {
    m_active = true;
    m_standby = false;
    m_epoch = std::to_string(_epoch);
    // Written already on this connection, unless the lease was taken anew (after a lapse),
    // whether the rewrite is over or not: what was kept is read again.
    if (m_state == state::connecting || (m_state != state::connected && !_taken)) {
        return;
    }
    m_state = state::rewriting;
    // What the predecessor (or this instance's earlier holding) left is read before the
    // rewrite replaces it; reads cut by a lost connection are made again on the next one,
    // whose renewal no longer says the lease was just taken.
    m_read_pending = m_read_pending || _taken;
    m_owes_margin = m_read_pending && (m_owes_margin || _owes_margin);
    if (m_read_pending) {
        read_persisted();
    } else {
        tell_kept_read();
    }
    // The zone events are the REST server's to tell: whatever an earlier run or connection
    // left of them goes. Nothing else of the prefix does, whatever is missing.
    clear(m_keys.zone_events() + ":*", "0");
}

void external_storage::deactivate() {
    m_active = false;
    m_standby = true;
    // They come from the dispatcher, which goes with the role; a new one gives its own.
    m_deliveries_walk = nullptr;
    m_numbers = nullptr;
    m_waiting_entries.clear();
    m_kept.clear();
    m_rewrite.reset();
    // Answers to reads asked for while active are no longer this holding's.
    ++m_holding;
    m_read_pending = false;
    // A margin owed stays owed until a holding reads what was kept: a taking whose reads were
    // never answered wrote nothing of what it took, and its raising of the margin may have
    // been lost with a failover.
    forget_confirmations();
    m_unkept.clear();
    m_when_numbers_kept = nullptr;
    if (m_state == state::rewriting || m_state == state::live) {
        m_state = state::connected;
    }
}

void external_storage::send_fenced(libs::core::redis::pipeline::arguments _command,
                                   bool _ahead) {
    // EVALSHA, the script, one key (the epoch), the epoch, then the command.
    static constexpr std::size_t HEAD = 5;
    std::vector<std::string_view> fenced;
    fenced.reserve(HEAD + _command.size());
    fenced.insert(fenced.end(), {"EVALSHA", ha::fence::script_sha(), "1", m_epoch_key, m_epoch});
    fenced.insert(fenced.end(), _command.begin(), _command.end());
    const libs::core::redis::pipeline::arguments arguments(fenced);
    if (_ahead) {
        m_pipeline->send_ahead(arguments);
    } else {
        m_pipeline->send(arguments);
    }
}

void external_storage::send_fenced(std::initializer_list<std::string_view> _command,
                                   bool _ahead) {
    send_fenced(libs::core::redis::pipeline::arguments(_command.begin(), _command.size()),
                _ahead);
}

void external_storage::send_fenced(const libs::core::redis::pipeline::args& _command,
                                   bool _ahead) {
    const std::vector<std::string_view> views(_command.begin(), _command.end());
    send_fenced(libs::core::redis::pipeline::arguments(views), _ahead);
}

void external_storage::on_failure(const std::string& _reason) {
    ++m_errors;
    // An outage's story on every role: failed, still failing (only when the reason changes),
    // then back.
    if (m_state == state::live) {
        m_logger.error("Zone event mirror failed, it is rewritten once Redis answers: %1%") %
            _reason;
    } else if (!m_failing) {
        m_logger.error("Zone event mirror failed: %1%") % _reason;
    } else if (_reason != m_last_failure) {
        m_logger.error("Zone event mirror still failing: %1%") % _reason;
    }
    m_failing = true;
    m_last_failure = _reason;
    m_state = state::connecting;
    m_rewrite.reset();
    forget_confirmations();
    if (m_on_connection) {
        m_on_connection(nullptr);
    }
    m_pipeline.reset();
    retry_later();
    // Nothing more of what waited can be written: a stop goes on.
    drained();
}

void external_storage::retry_later() {
    const auto pause = m_pause;
    m_pause = std::min(m_pause * 2, LAST_PAUSE);
    m_retry = m_events_loop.create_timer(
        std::chrono::steady_clock::now() + pause, "zone event mirror reconnection",
        [this](libs::core::timer::time_point) { connect(); }, CORE_SOURCE_LOCATION);
}

void external_storage::clear(const std::string& _pattern, const std::string& _cursor) {
    m_pipeline->send({"SCAN", _cursor, "MATCH", _pattern, "COUNT",
                      std::to_string(libs::core::redis::context::SCAN_COUNT)},
                     [this, _pattern](const libs::core::redis::reply& _page) {
                         const auto parts = _page.as_array();
                         const auto keys = parts[1].as_array();
                         if (keys.size() != 0) {
                             libs::core::redis::pipeline::args remove{"DEL"};
                             keys.for_each_element(
                                 [&](const libs::core::redis::reply_element& _key) {
                                     remove.push_back(_key.to_string());
                                     return true;
                                 });
                             send_fenced(remove);
                         }
                         const auto cursor = parts[0].to_string();
                         if (cursor != "0") {
                             clear(_pattern, cursor);
                         } else {
                             rewrite();
                         }
                     });
}

void external_storage::read_persisted() {
    m_persisted = {};
    const auto holding = m_holding;
    const auto stale = [this, holding] { return holding != m_holding; };
    // Taken from a holder that did not give it back: what it wrote may be lost too.
    const bool unclean = m_owes_margin;
    const auto epoch = std::stoull(m_epoch);
    if (m_owes_margin) {
        // Unfenced: a deposed holder raising it makes its successor's margin larger, never
        // smaller. Raised twice when the reads are made again: larger again.
        m_pipeline->send({"INCRBY", m_keys.sequence_numbers_margin(),
                          std::to_string(sequence_numbers::TAKEOVER_MARGIN)},
                         [this, stale](const libs::core::redis::reply& _owed) {
                             if (stale()) {
                                 return;
                             }
                             raise_margin(_owed.to_long_long());
                         });
    }
    // Unknown (Redis lost it, or never had it): every holding from the first.
    auto base = std::make_shared<std::uint64_t>(1);
    m_pipeline->send({"GET", m_keys.sequence_numbers_epoch()},
                     [this, stale, base, epoch, unclean](const libs::core::redis::reply& _base) {
                         if (stale()) {
                             return;
                         }
                         if (_base.get_type() == libs::core::redis::reply_type::STRING) {
                             *base = whole_number_from<std::uint64_t>(_base.as_string_view())
                                         .value_or(1);
                         }
                         raise_margin(sequence_numbers::margin_for(*base, epoch, !unclean));
                     });
    m_pipeline->send({"HGETALL", m_keys.deliveries()}, [this, stale, unclean](
                                                           const libs::core::redis::reply& _all) {
        if (stale()) {
            return;
        }
        const auto fields = _all.as_array();
        for (std::size_t i = 0; i + 1 < fields.size(); i += 2) {
            // A value that cannot be read is skipped: the others still get their clears.
            if (auto kept = delivery_from(fields[i + 1].as_string_view())) {
                m_persisted.deliveries.push_back(std::move(*kept));
            } else {
                m_logger.warning("A kept delivery record cannot be read, skipped: field %1% of "
                                 "%2%") %
                    fields[i].to_string() % m_keys.deliveries();
            }
        }
        if (unclean) {
            add_remembered();
        }
        m_remembered.clear();
    });
    auto written = std::make_shared<std::unordered_map<std::string, std::uint64_t>>();
    m_pipeline->send({"HGETALL", m_keys.sequence_numbers_epochs()},
                     [stale, written](const libs::core::redis::reply& _all) {
                         if (stale()) {
                             return;
                         }
                         const auto fields = _all.as_array();
                         for (std::size_t i = 0; i + 1 < fields.size(); i += 2) {
                             // One that cannot be read counts from the base, as a missing one.
                             if (const auto epoch = whole_number_from<std::uint64_t>(
                                     fields[i + 1].as_string_view())) {
                                 written->emplace(fields[i].to_string(), *epoch);
                             }
                         }
                     });
    m_pipeline->send({"HGETALL", m_keys.sequence_numbers()},
                     [this, stale, base, written, epoch,
                      unclean](const libs::core::redis::reply& _all) {
                         if (stale()) {
                             return;
                         }
                         const auto fields = _all.as_array();
                         for (std::size_t i = 0; i + 1 < fields.size(); i += 2) {
                             const auto number = number_from(fields[i + 1].as_string_view());
                             auto device = fields[i].to_string();
                             if (!number) {
                                 m_logger.warning("A kept sequence number cannot be read, "
                                                  "skipped: field %1% of %2%") %
                                     device % m_keys.sequence_numbers();
                                 continue;
                             }
                             const auto by = written->find(device);
                             const auto wrote = by == written->end() ? *base : by->second;
                             m_persisted.margins.emplace(
                                 device, sequence_numbers::margin_owed{
                                             sequence_numbers::margin_for(wrote, epoch, !unclean),
                                             wrote});
                             m_persisted.sequence_numbers.emplace(std::move(device), *number);
                         }
                         m_read_pending = false;
                         m_owes_margin = false;
                         tell_kept_read();
                     });
}

void external_storage::raise_margin(long long _owed) {
    const auto owed = static_cast<unsigned char>(std::clamp<long long>(
        _owed, 0, static_cast<long long>(sequence_numbers::LARGEST_MARGIN)));
    m_persisted.margin = std::max(m_persisted.margin, owed);
}

void external_storage::tell_kept_read() {
    // Later, outside the reply's callback: the alarms may start.
    m_events_loop.post([alive = std::weak_ptr<bool>(m_alive), this] {
        if (alive.lock() && m_on_written) {
            m_logger.execute(CORE_SOURCE_LOCATION, [this] { m_on_written(); });
        }
    });
}

std::string external_storage::text_of(const writable_zone_event& _record) {
    // Written at every step of every alarm: made on the stack and serialized at once, in the
    // order of its keys' names as readers have always seen it.
    unsigned char memory[512];
    boost::json::monotonic_resource arena(memory, sizeof(memory));
    const boost::json::object value(
        {{"object", _record.get_obj_uid()},
         {"sequence_number", _record.get_seq_no()},
         {"status", writable_zone_event::name_of(_record.get_status())},
         {"zone", _record.get_zone_uid()},
         {"zone_id", _record.get_zone_id()}},
        &arena);
    return boost::json::serialize(value);
}

std::optional<kept_delivery> external_storage::delivery_from(std::string_view _text) {
    const auto value = libs::core::json::try_parse(_text);
    if (!value.ok || !value.result.isObject()) {
        return std::nullopt;
    }
    const auto& record = value.result;
    for (const auto* text : {"status", "object", "zone"}) {
        if (!record[text].isString()) {
            return std::nullopt;
        }
    }
    const auto status = writable_zone_event::status_named(record["status"].asString());
    if (!status || !record["zone_id"].isUInt() || !record["sequence_number"].isUInt()) {
        return std::nullopt;
    }
    return kept_delivery{record["object"].asString(), record["zone"].asString(),
                         record["zone_id"].asUInt(), *status,
                         record["sequence_number"].asUInt()};
}

void external_storage::keep_deliveries(records_walk _walk, numbers_source _numbers) {
    m_deliveries_walk = std::move(_walk);
    m_numbers = std::move(_numbers);
    if (m_state == state::live) {
        rewrite_deliveries();
        rewrite_sequence_numbers();
    }
}

void external_storage::rewrite_deliveries() {
    if (!m_deliveries_walk) {
        return;
    }
    send_fenced({"DEL", m_keys.deliveries()}, true);
    m_kept.clear();
    m_deliveries_walk([this](const writable_zone_event& _record) { write_delivery(_record); });
}

// Numbers only go on, so they are written over, never deleted: a rewrite before the service
// runs writes back what the previous run left. Each with the epoch that wrote it: this
// holding's, or the one it was read with while the margin owed on it is not taken.
void external_storage::rewrite_sequence_numbers() {
    libs::core::redis::pipeline::args numbers;
    libs::core::redis::pipeline::args epochs;
    const auto add = [&](const std::string& _device, unsigned char _number,
                         std::uint64_t _written) {
        if (numbers.empty()) {
            numbers = {"HSET", m_keys.sequence_numbers()};
            epochs = {"HSET", m_keys.sequence_numbers_epochs()};
        }
        numbers.push_back(_device);
        numbers.push_back(std::to_string(_number));
        epochs.push_back(_device);
        epochs.push_back(_written == 0 ? m_epoch : std::to_string(_written));
        if (numbers.size() == 2 + 2 * FIELDS_PER_COMMAND) {
            send_fenced(std::exchange(numbers, {}), true);
            send_fenced(std::exchange(epochs, {}), true);
        }
    };
    if (m_numbers) {
        m_numbers().for_each_to_keep(add);
    } else {
        for (const auto& [device, number] : m_persisted.sequence_numbers) {
            const auto read = m_persisted.margins.find(device);
            add(device, number, read == m_persisted.margins.end() ? 0 : read->second.written);
        }
    }
    if (!numbers.empty()) {
        send_fenced(numbers, true);
        send_fenced(epochs, true);
    }
    if (!m_numbers) {
        return;
    }
    // Devices with no number kept are owed nothing by this holding: neither by the next.
    if (m_numbers().unknown_margin() == 0) {
        send_fenced({"DEL", m_keys.sequence_numbers_margin()}, true);
        send_fenced({"SET", m_keys.sequence_numbers_epoch(), m_epoch}, true);
    }
    // Every number given so far is written: the next confirmation covers them.
    for (auto& [device, unkept] : m_unkept) {
        unkept.confirmation = m_confirmations + 1;
    }
    confirm();
}

void external_storage::confirm() {
    if (m_confirming || m_confirm_later) {
        m_confirmation_wanted = true;
        return;
    }
    m_confirming = true;
    m_confirmation_wanted = false;
    const auto number = ++m_confirmations;
    // Replies come in order: an answer comes after every write sent before.
    m_pipeline->send_ahead(m_replicas ? std::initializer_list<std::string_view>{"INFO",
                                                                                "replication"}
                                      : std::initializer_list<std::string_view>{"PING"},
                           [this, number](const libs::core::redis::reply& _answer) {
                               m_logger.execute(CORE_SOURCE_LOCATION, [&] {
                                   on_confirmation(number, _answer);
                               });
                           });
}

void external_storage::on_confirmation(std::uint64_t _number,
                                       const libs::core::redis::reply& _answer) {
    m_confirming = false;
    auto confirmed = _number;
    if (m_replicas) {
        const auto [master, replica] = replication_offsets(_answer.as_string_view());
        m_awaiting_replica.emplace_back(_number, master);
        confirmed = 0;
        const auto now = std::chrono::steady_clock::now();
        if (replica) {
            while (!m_awaiting_replica.empty() && m_awaiting_replica.front().second <= *replica) {
                confirmed = m_awaiting_replica.front().first;
                m_awaiting_replica.pop_front();
            }
            m_no_replica_since.reset();
            if (std::exchange(m_replica_gone, false)) {
                m_logger.info("A replica has Redis's writes again: numbers count as kept once "
                              "it has them");
            }
        } else if (now - m_no_replica_since.value_or(now) >= REPLICA_PATIENCE) {
            confirmed = _number;
            m_awaiting_replica.clear();
            if (!std::exchange(m_replica_gone, true)) {
                m_logger.warning("No replica has had Redis's writes for %1% s: numbers count as "
                                 "kept once the master has them, and a failover may now lose "
                                 "some") %
                    REPLICA_PATIENCE.count();
            }
        } else {
            m_no_replica_since = m_no_replica_since.value_or(now);
        }
    }
    if (confirmed > 0) {
        std::erase_if(m_unkept, [&](const auto& _entry) {
            return _entry.second.confirmation <= confirmed;
        });
    }
    if (!m_awaiting_replica.empty()) {
        // A replica tells what it has in its own time: asked again a little later.
        m_confirmation_wanted = true;
        m_confirm_later = m_events_loop.create_timer(
            std::chrono::steady_clock::now() + REPLICA_POLL, "replica confirmation",
            [this](libs::core::timer::time_point) {
                m_confirm_later.reset();
                if (is_keeping() && m_pipeline && std::exchange(m_confirmation_wanted, false)) {
                    confirm();
                }
            },
            CORE_SOURCE_LOCATION);
    } else if (std::exchange(m_confirmation_wanted, false)) {
        confirm();
    }
    if (confirmed > 0) {
        if (auto waiting = std::exchange(m_when_numbers_kept, nullptr)) {
            waiting();
        }
    }
}

void external_storage::forget_confirmations() {
    m_confirming = false;
    m_confirmation_wanted = false;
    m_confirm_later.reset();
    m_awaiting_replica.clear();
    for (auto& [device, unkept] : m_unkept) {
        unkept.confirmation = NOT_WRITTEN;
    }
}

bool external_storage::may_send(const std::string& _device, unsigned char _seq_no,
                                std::function<void()> _when_allowed) {
    auto& unkept = m_unkept[_device];
    if (unkept.count > 0 && unkept.last == _seq_no) {
        return true; // a repeat: written with the message it repeats
    }
    if (unkept.count >= UNKEPT_BOUND) {
        if (!m_when_numbers_kept) {
            m_logger.warning("%1% was sent %2% new messages whose numbers Redis has not "
                             "confirmed: its next new message waits until Redis keeps them") %
                _device % +UNKEPT_BOUND;
        }
        m_when_numbers_kept = std::move(_when_allowed);
        return false;
    }
    ++unkept.count;
    unkept.last = _seq_no;
    flush_before_posts();
    // Written when it was taken, ahead of this POST: the next confirmation covers it.
    if (is_keeping() && m_numbers) {
        unkept.confirmation = m_confirmations + 1;
        confirm();
    } else {
        unkept.confirmation = NOT_WRITTEN;
    }
    return true;
}

void external_storage::flush_before_posts() {
    if (!m_pipeline || std::exchange(m_flush_asked, true)) {
        return;
    }
    // Posted now, so it runs before the POST's transfer starts (libcurl is asked to start it
    // after this, and starts it from a handler posted in turn).
    m_events_loop.post([alive = std::weak_ptr<bool>(m_alive), this] {
        if (alive.lock()) {
            m_flush_asked = false;
            if (m_pipeline) {
                m_pipeline->flush();
            }
        }
    });
}

void external_storage::write_delivery(const writable_zone_event& _record) {
    if (_record.get_status() == writable_zone_event::sending_status_t::NORM) {
        erase_delivery(_record.get_uid());
        return;
    }
    if (!is_keeping()) {
        return;
    }
    m_kept.insert(_record.get_uid());
    send_fenced({"HSET", m_keys.deliveries(), _record.get_uid(), text_of(_record)}, true);
}

void external_storage::erase_delivery(const std::string& _uid) {
    if (is_keeping() && m_kept.erase(_uid) > 0) {
        send_fenced({"HDEL", m_keys.deliveries(), _uid}, true);
    }
}

bool external_storage::write_before_stop() {
    if (!m_active || !m_read_pending) {
        return true;
    }
    if (!m_deliveries_walk || !is_connected()) {
        return false;
    }
    m_read_pending = false;
    rewrite_deliveries();
    rewrite_sequence_numbers();
    return true;
}

void external_storage::write_sequence_number(const std::string& _device,
                                             unsigned int _sequence_number, bool _new_epoch) {
    if (is_keeping()) {
        send_fenced({"HSET", m_keys.sequence_numbers(), _device, std::to_string(_sequence_number)},
                    true);
        if (_new_epoch) {
            send_fenced({"HSET", m_keys.sequence_numbers_epochs(), _device, m_epoch}, true);
        }
    }
}

void external_storage::hand_over(const std::string& _from, const records_walk& _records,
                                 const sequence_numbers::last_numbers& _numbers) {
    // A key of its own each time: the active instance never reads one half written.
    handover_commands handover{++m_handovers_made, {}};
    const auto key = m_keys.handover(_from + ":" + std::to_string(handover.number));
    libs::core::redis::pipeline::args command;
    const auto add = [&](std::string_view _kind, const std::string& _field, std::string _value) {
        if (command.empty()) {
            command = {"HSET", key};
        }
        command.push_back(std::string(_kind) + _field);
        command.push_back(std::move(_value));
        if (command.size() == 2 + 2 * FIELDS_PER_COMMAND) {
            handover.commands.push_back(std::exchange(command, {}));
        }
    };
    for (const auto& [device, number] : _numbers) {
        add(HANDOVER_NUMBER, device, std::to_string(number));
    }
    std::size_t records = 0;
    _records([&](const writable_zone_event& _record) {
        add(HANDOVER_RECORD, _record.get_uid(), text_of(_record));
        ++records;
    });
    if (!command.empty()) {
        handover.commands.push_back(std::move(command));
    }
    handover.commands.push_back({"SADD", m_keys.handovers(), key});
    m_logger.warning("Handing over to the active instance what this one did: %1% records, %2% "
                     "numbers in %3%") %
        records % _numbers.size() % key;
    m_handovers.push_back(std::move(handover));
    if (m_state != state::connecting) {
        send_handovers();
    }
}

void external_storage::send_handovers() {
    for (const auto& handover : m_handovers) {
        for (std::size_t i = 0; i + 1 < handover.commands.size(); ++i) {
            m_pipeline->send_ahead(handover.commands[i]);
        }
        m_pipeline->send_ahead(handover.commands.back(),
                               [this, number = handover.number](
                                   const libs::core::redis::reply& _listed) {
                                   if (_listed.get_type() == libs::core::redis::reply_type::NIL) {
                                       return; // the connection went: sent again on the next
                                   }
                                   std::erase_if(m_handovers, [number](const auto& _handover) {
                                       return _handover.number == number;
                                   });
                               });
    }
}

void external_storage::remember_kept() {
    const auto now = std::chrono::steady_clock::now();
    const auto periods = 1 + m_remembered.size() / REMEMBERED_PER_PERIOD;
    if (!m_standby || m_state == state::connecting || m_remembering ||
        now - m_remembered_at < REMEMBER_PERIOD * periods - REMEMBER_PERIOD / 2) {
        return;
    }
    m_remembering = true;
    remember_page("0", now);
}

// A page at a time: a large site's records never make one reply that outlasts the deadline.
void external_storage::remember_page(const std::string& _cursor,
                                     std::chrono::steady_clock::time_point _began) {
    m_pipeline->send(
        {"HSCAN", m_keys.deliveries(), _cursor, "COUNT",
         std::to_string(libs::core::redis::context::SCAN_COUNT)},
        [this, holding = m_holding, _began](const libs::core::redis::reply& _page) {
            // This instance acts now: what is kept is read as it is.
            if (holding != m_holding || !m_standby) {
                m_remembering = false;
                return;
            }
            const auto parts = _page.as_array();
            const auto fields = parts[1].as_array();
            for (std::size_t i = 0; i + 1 < fields.size(); i += 2) {
                auto& remembered = m_remembered[fields[i].to_string()];
                remembered.text = fields[i + 1].to_string();
                remembered.seen = _began;
            }
            const auto cursor = parts[0].to_string();
            if (cursor != "0") {
                remember_page(cursor, _began);
                return;
            }
            m_remembering = false;
            m_remembered_at = _began;
            std::erase_if(m_remembered, [&](const auto& _entry) {
                return _began - _entry.second.seen > REMEMBERED_FOR;
            });
        });
}

void external_storage::add_remembered() {
    std::unordered_set<std::string> read;
    for (const auto& kept : m_persisted.deliveries) {
        read.insert(context::zone_event::make_uid(kept.object, kept.zone));
    }
    std::size_t added = 0;
    for (const auto& [uid, remembered] : m_remembered) {
        if (read.contains(uid)) {
            continue;
        }
        if (auto kept = delivery_from(remembered.text)) {
            m_persisted.deliveries.push_back(std::move(*kept));
            ++added;
        }
    }
    if (added > 0) {
        m_logger.warning("%1% delivery records this instance saw kept as a standby are missing "
                         "from Redis (lost with a failover): their devices are cleared where "
                         "their alarms no longer hold") %
            added;
    }
}

void external_storage::take_handover() {
    if (!is_keeping() || !m_on_handover || !m_numbers || m_taking) {
        return;
    }
    m_taking = true;
    m_pipeline->send_ahead({"SRANDMEMBER", m_keys.handovers()},
                           [this](const libs::core::redis::reply& _key) {
                               if (_key.get_type() != libs::core::redis::reply_type::STRING) {
                                   m_taking = false;
                                   return;
                               }
                               const auto key = _key.to_string();
                               m_pipeline->send_ahead(
                                   {"HGETALL", key},
                                   [this, key](const libs::core::redis::reply& _fields) {
                                       m_taking = false;
                                       if (_fields.get_type() !=
                                           libs::core::redis::reply_type::ARRAY) {
                                           return; // the connection went
                                       }
                                       m_logger.execute(CORE_SOURCE_LOCATION, [&] {
                                           merge_handover(key, _fields);
                                       });
                                   });
                           });
}

void external_storage::merge_handover(const std::string& _key,
                                      const libs::core::redis::reply& _fields) {
    if (!is_keeping() || !m_numbers) {
        return; // the role went meanwhile: the handover waits for the next holder
    }
    persisted_state handover;
    const auto fields = _fields.as_array();
    for (std::size_t i = 0; i + 1 < fields.size(); i += 2) {
        const auto field = fields[i].as_string_view();
        const auto value = fields[i + 1].as_string_view();
        if (field.starts_with(HANDOVER_NUMBER)) {
            if (const auto number = number_from(value)) {
                handover.sequence_numbers.emplace(field.substr(HANDOVER_NUMBER.size()), *number);
                continue;
            }
        } else if (field.starts_with(HANDOVER_RECORD)) {
            if (auto record = delivery_from(value)) {
                handover.deliveries.push_back(std::move(*record));
                continue;
            }
        }
        m_logger.warning("A handed over field cannot be read, skipped: field %1% of %2%") %
            std::string(field) % _key;
    }
    m_logger.warning("Merging what a deposed instance handed over: %1% records, %2% numbers "
                     "from %3%") %
        handover.deliveries.size() % handover.sequence_numbers.size() % _key;
    // The records it changes are written as it changes them, its numbers below; the handover
    // goes after them on the same connection, and only while the epoch is this instance's.
    m_on_handover(handover);
    const auto& numbers = m_numbers().get();
    for (const auto& [device, number] : handover.sequence_numbers) {
        if (const auto now = numbers.find(device); now != numbers.end()) {
            write_sequence_number(device, now->second, true);
        }
    }
    send_fenced({"DEL", _key}, true);
    send_fenced({"SREM", m_keys.handovers(), _key}, true);
}

void external_storage::drain(std::function<void()> _done) {
    if (m_state == state::connecting || !m_pipeline) {
        _done();
        return;
    }
    // Replies come in the order written: this one's comes after every command before it.
    m_on_drained = std::move(_done);
    m_pipeline->send({"PING"}, [this](const libs::core::redis::reply&) { drained(); });
}

void external_storage::drained() {
    if (auto done = std::exchange(m_on_drained, nullptr)) {
        done();
    }
}

void external_storage::rewrite() {
    send_fenced({"HSET", m_constants_table, "version", VERSION});
    m_state = state::live;
    rewrite_deliveries();
    rewrite_sequence_numbers();
    for (const auto& entry : std::exchange(m_waiting_entries, {})) {
        send_fenced(entry);
    }
    if (m_dropped_entries > 0) {
        m_logger.warning("%1% stream entries made while Redis was away were dropped") %
            m_dropped_entries;
        m_dropped_entries = 0;
    }
    m_pause = FIRST_PAUSE;
    m_last_failure.clear();
    // The zone events in slices, two on their way at a time: each slice is written when the
    // one before the last is answered, so that the loop serves alarms between slices and the
    // connection carries a bounded part of a large site at a time. Changes meanwhile go out
    // as they come: whatever a slice reaches later is written as it is then.
    m_rewrite = rewrite_progress{++m_rewrites, 0, {}};
    rewrite_slice();
    rewrite_slice();
}

void external_storage::rewrite_slice() {
    if (!m_rewrite || m_state != state::live) {
        return;
    }
    auto& progress = *m_rewrite;
    std::size_t count = 0;
    const auto write_one = [&](const context::zone_event& _event) {
        write(action::CREATE, _event, _event.get_ts());
        progress.last_uid = _event.get_uid();
        return ++count < REWRITE_SLICE;
    };
    const bool finished = progress.last_uid.empty()
                              ? m_context.get_zone_events().for_each(write_one)
                              : m_context.get_zone_events().for_each_after(progress.last_uid,
                                                                           write_one);
    progress.written += count;
    if (finished) {
        if (m_was_live) {
            m_logger.info("Zone event mirror rewritten from %1% zone events") % progress.written;
        }
        m_was_live = true;
        m_rewrite.reset();
        return;
    }
    m_pipeline->send({"PING"}, [this, rewrite = progress.number](const auto&) {
        if (m_rewrite && m_rewrite->number == rewrite) {
            rewrite_slice();
        }
    });
}

void external_storage::write(action _action, const context::zone_event& _event,
                             const libs::core::timestamp& _ts) {
    if (m_state != state::live) {
        return;
    }
    const auto fields_table = m_keys.zone_events_uid_fields(_event.get_uid());
    if (_action == action::DELETE) {
        send_fenced({"DEL", fields_table});
        send_fenced({"SREM", m_zone_events_set, _event.get_uid()});
        return;
    }
    send_fenced({"HSET", fields_table, "uid", _event.get_uid(), "obj_uid",
                      _event.get_obj_uid(), "zone_uid", _event.get_zone_uid(), "zone_type",
                      _event.get_zone_type(),
                      _action == action::CREATE ? "create_time" : "update_time", iso_time(_ts)});
    send_fenced({"SADD", m_zone_events_set, _event.get_uid()});
}

void external_storage::append_to_stream(const std::string& _key, std::size_t _max_length,
                                        const std::vector<std::string>& _fields) {
    const auto max_length = std::to_string(_max_length);
    if (m_state == state::live) {
        // Two entries for every alarm: written from the fields as they are, without copies.
        std::vector<std::string_view> command{"XADD", _key, "MAXLEN", "~", max_length, "*"};
        command.insert(command.end(), _fields.begin(), _fields.end());
        send_fenced(libs::core::redis::pipeline::arguments(command));
        return;
    }
    if (!m_active) {
        return;
    }
    libs::core::redis::pipeline::args command{"XADD", _key, "MAXLEN", "~", max_length, "*"};
    command.insert(command.end(), _fields.begin(), _fields.end());
    if (m_waiting_entries.size() == MAX_WAITING_ENTRIES) {
        m_waiting_entries.pop_front();
        ++m_dropped_entries;
    }
    m_waiting_entries.push_back(std::move(command));
}

} // namespace nkp
