#include "external_storage.hpp"

#include "core/exception.hpp"
#include "core/json.hpp"

#include <charconv>

namespace nkp {

namespace {

const std::string VERSION = BRIMWATCH_VERSION;

std::string iso_time(const libs::core::timestamp& _ts) {
    return _ts.to_iso_8601(true, 'T', true);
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
    , m_zone_events_subscription_handle(_context.get_zone_events().subscribe(*this)) {
    connect();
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
    m_reconnects += m_was_connected ? 1 : 0;
    m_was_connected = true;
    m_pipeline->set_failure_callback([this](const std::string& _failure) {
        m_logger.execute(CORE_SOURCE_LOCATION, [&] { on_failure(_failure); });
    });
    m_state = state::rewriting;
    if (!m_persisted_read) {
        read_persisted();
    }
    // The zone events are the REST server's to tell: whatever an earlier run or connection
    // left of them goes. Nothing else of the prefix does, whatever is missing.
    clear(m_keys.zone_events() + ":*", "0");
}

void external_storage::on_failure(const std::string& _reason) {
    ++m_errors;
    if (m_state == state::live) {
        m_logger.error("Zone event mirror failed, it is rewritten once Redis answers: %1%") %
            _reason;
    } else if (_reason != m_last_failure) {
        m_logger.error("Zone event mirror still failing: %1%") % _reason;
    }
    m_last_failure = _reason;
    m_pipeline.reset();
    m_state = state::connecting;
    retry_later();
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
                             m_pipeline->send(remove);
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
    m_pipeline->send({"HGETALL", m_keys.deliveries()}, [this](
                                                           const libs::core::redis::reply& _all) {
        const auto fields = _all.as_array();
        for (std::size_t i = 0; i + 1 < fields.size(); i += 2) {
            // A value that cannot be read is skipped: the others still get their clears.
            const auto value = libs::core::json::try_parse(fields[i + 1].as_string_view());
            const auto status =
                value.ok && value.result.isObject()
                    ? writable_zone_event::status_named(value.result["status"].asString())
                    : std::nullopt;
            if (!status || !value.result["object"].isString() || !value.result["zone"].isString() ||
                !value.result["zone_id"].isUInt() || !value.result["sequence_number"].isUInt()) {
                m_logger.warning("A kept delivery record cannot be read, skipped: %1%") %
                    fields[i].to_string();
                continue;
            }
            m_persisted.deliveries.push_back({value.result["object"].asString(),
                                              value.result["zone"].asString(),
                                              value.result["zone_id"].asUInt(), *status,
                                              value.result["sequence_number"].asUInt()});
        }
    });
    m_pipeline->send({"HGETALL", m_keys.sequence_numbers()},
                     [this](const libs::core::redis::reply& _all) {
                         const auto fields = _all.as_array();
                         for (std::size_t i = 0; i + 1 < fields.size(); i += 2) {
                             const auto text = fields[i + 1].as_string_view();
                             unsigned int number = 0;
                             const auto [end, error] = std::from_chars(
                                 text.data(), text.data() + text.size(), number);
                             if (error != std::errc() || end != text.data() + text.size() ||
                                 number > 255) {
                                 m_logger.warning("A kept sequence number cannot be read, "
                                                  "skipped: %1%") %
                                     fields[i].to_string();
                                 continue;
                             }
                             m_persisted.sequence_numbers.emplace(
                                 fields[i].to_string(), static_cast<unsigned char>(number));
                         }
                         m_persisted_read = true;
                     });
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
    m_pipeline->send({"DEL", m_keys.deliveries()});
    m_kept.clear();
    m_deliveries_walk([this](const writable_zone_event& _record) { write_delivery(_record); });
}

// Numbers only go on, so they are written over, never deleted: a rewrite before the service
// runs writes back what the previous run left.
void external_storage::rewrite_sequence_numbers() {
    constexpr std::size_t FIELDS_PER_COMMAND = 1000;
    const auto& numbers = m_numbers ? m_numbers() : m_persisted.sequence_numbers;
    libs::core::redis::pipeline::args command;
    for (const auto& [device, number] : numbers) {
        if (command.empty()) {
            command = {"HSET", m_keys.sequence_numbers()};
        }
        command.push_back(device);
        command.push_back(std::to_string(number));
        if (command.size() == 2 + 2 * FIELDS_PER_COMMAND) {
            m_pipeline->send(std::exchange(command, {}));
        }
    }
    if (!command.empty()) {
        m_pipeline->send(std::move(command));
    }
}

void external_storage::write_delivery(const writable_zone_event& _record) {
    if (_record.get_status() == writable_zone_event::sending_status_t::NORM) {
        erase_delivery(_record.get_uid());
        return;
    }
    if (m_state != state::live) {
        return;
    }
    Json::Value value;
    value["object"] = _record.get_obj_uid();
    value["zone"] = _record.get_zone_uid();
    value["zone_id"] = _record.get_zone_id();
    value["status"] = std::string(writable_zone_event::name_of(_record.get_status()));
    value["sequence_number"] = _record.get_seq_no();
    m_kept.insert(_record.get_uid());
    m_pipeline->send(
        {"HSET", m_keys.deliveries(), _record.get_uid(), libs::core::json::to_string(value)});
}

void external_storage::erase_delivery(const std::string& _uid) {
    if (m_state == state::live && m_kept.erase(_uid) > 0) {
        m_pipeline->send({"HDEL", m_keys.deliveries(), _uid});
    }
}

void external_storage::write_sequence_number(const std::string& _device,
                                             unsigned int _sequence_number) {
    if (m_state == state::live) {
        m_pipeline->send(
            {"HSET", m_keys.sequence_numbers(), _device, std::to_string(_sequence_number)});
    }
}

void external_storage::rewrite() {
    m_pipeline->send({"HSET", m_constants_table, "version", VERSION});
    m_state = state::live;
    rewrite_deliveries();
    rewrite_sequence_numbers();
    std::size_t written = 0;
    m_context.get_zone_events().for_each([&](const context::zone_event& _event) {
        write(action::CREATE, _event, _event.get_ts());
        ++written;
        return true;
    });
    for (auto& entry : std::exchange(m_waiting_entries, {})) {
        m_pipeline->send(std::move(entry));
    }
    if (m_dropped_entries > 0) {
        m_logger.warning("%1% stream entries made while Redis was away were dropped") %
            m_dropped_entries;
        m_dropped_entries = 0;
    }
    m_pause = FIRST_PAUSE;
    m_last_failure.clear();
    if (m_was_live) {
        m_logger.info("Zone event mirror rewritten from %1% zone events") % written;
    }
    m_was_live = true;
    // Later, outside the reply's callback.
    m_events_loop.post([alive = std::weak_ptr<bool>(m_alive), this] {
        if (alive.lock() && m_on_written) {
            m_logger.execute(CORE_SOURCE_LOCATION, [this] { m_on_written(); });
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
        m_pipeline->send({"DEL", fields_table});
        m_pipeline->send({"SREM", m_zone_events_set, _event.get_uid()});
        return;
    }
    m_pipeline->send({"HSET", fields_table, "uid", _event.get_uid(), "obj_uid",
                      _event.get_obj_uid(), "zone_uid", _event.get_zone_uid(), "zone_type",
                      _event.get_zone_type(),
                      _action == action::CREATE ? "create_time" : "update_time", iso_time(_ts)});
    m_pipeline->send({"SADD", m_zone_events_set, _event.get_uid()});
}

void external_storage::append_to_stream(const std::string& _key, std::size_t _max_length,
                                        const std::vector<std::string>& _fields) {
    libs::core::redis::pipeline::args command{
        "XADD", _key, "MAXLEN", "~", std::to_string(_max_length), "*"};
    command.insert(command.end(), _fields.begin(), _fields.end());
    if (m_state == state::live) {
        m_pipeline->send(std::move(command));
        return;
    }
    if (m_waiting_entries.size() == MAX_WAITING_ENTRIES) {
        m_waiting_entries.pop_front();
        ++m_dropped_entries;
    }
    m_waiting_entries.push_back(std::move(command));
}

} // namespace nkp
