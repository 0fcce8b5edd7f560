#include "dispatcher.hpp"

#include "core/exception.hpp"

#include <algorithm>

namespace nkp {

namespace {

constexpr unsigned int MAX_ATTEMPT_COUNTER = 5;

// The message a status delivers, or was delivering.
delivery_step::kind kind_of(writable_zone_event::sending_status_t _status) {
    using status = writable_zone_event::sending_status_t;
    return _status == status::ALARM || _status == status::ALARM_SENT ||
                   _status == status::ALARM_ACKED
               ? delivery_step::kind::set
               : delivery_step::kind::clear;
}

// The entry of the key, made empty when missing; the key is copied only then.
template <class Map>
typename Map::iterator entry(Map& _map, std::string_view _key) {
    const auto found = _map.lower_bound(_key);
    if (found != _map.end() && found->first == _key) {
        return found;
    }
    return _map.emplace_hint(found, std::string(_key), typename Map::mapped_type());
}

} // namespace

dispatcher::dispatcher(libs::core::events_loop& _events_loop, context::writable_context& _context,
                       libs::core::logger& _logger, messenger& _messenger,
                       const std::set<std::string, std::less<>>& _zone_types)
    : m_events_loop(_events_loop)
    , m_zone_events_subscription_handle(_context.get_zone_events().subscribe(*this))
    , m_zones_subscription_handle(_context.get_zones().subscribe(*this))
    , m_context(_context)
    , m_logger(_logger)
    , m_messenger(_messenger)
    , m_config_zone_types(_zone_types) {
    m_messenger.set_on_reboot([this](const std::string& _uid) { on_reboot(_uid); });
    m_messenger.set_on_heartbeat([this](const std::string& _uid) { on_heartbeat(_uid); });
    m_messenger.set_on_ack([this](const std::string& _uid, unsigned int _seq_no,
                                  libs::core::timestamp _ts) { on_ack(_uid, _seq_no, _ts); });
    m_messenger.set_on_sent([this](const std::string& _uid, unsigned int _seq_no, bool _accepted) {
        on_sent(_uid, _seq_no, _accepted);
    });
    m_messenger.set_on_leaving(
        [this](const std::string& _uid, unsigned int _seq_no) { on_leaving(_uid, _seq_no); });
}

dispatcher::~dispatcher() {
    // The messenger outlives the dispatcher: its callbacks must not reach a destroyed one.
    m_messenger.set_on_reboot(nullptr);
    m_messenger.set_on_heartbeat(nullptr);
    m_messenger.set_on_ack(nullptr);
    m_messenger.set_on_sent(nullptr);
    m_messenger.set_on_leaving(nullptr);
    m_zone_indexes.clear();
    m_by_object.clear();
    m_w_events.clear();
}

std::size_t dispatcher::alarms_out() const {
    std::size_t count = 0;
    for (const auto& [zone, indexed] : m_zone_indexes) {
        count += indexed.alarmed.size();
    }
    return count;
}

void dispatcher::restore(const std::vector<kept_delivery>& _earlier, libs::core::timestamp _ts) {
    std::set<std::string, std::less<>> zones;
    for (const auto& earlier : _earlier) {
        if (earlier.status == status::NORM || earlier.status == status::ALARM) {
            continue;
        }
        m_logger.execute(CORE_SOURCE_LOCATION, [&] {
            const auto uid = context::zone_event::make_uid(earlier.object, earlier.zone);
            auto group = m_w_events.find(earlier.zone);
            auto found = group == m_w_events.end() ? nullptr : &group->second;
            auto position = found ? found->find(uid) : records::iterator();
            if (!found || position == found->end()) {
                // Gone while the service was down: a record only to deliver the clear.
                add_record(
                    context::zone_event(_ts, earlier.object, earlier.zone, {}, earlier.zone_id));
                auto& record = m_w_events.find(earlier.zone)->second.find(uid)->second;
                index(record, false);
                record.set_deleted(true).set_status(status::CLEAR);
                index(record, true);
            } else {
                auto& record = position->second;
                if (record.get_status() != status::NORM) {
                    return; // in alarm now, or already clearing
                }
                index(record, false);
                record.set_status(status::CLEAR).set_attempt_counter(0);
                index(record, true);
            }
            zones.insert(earlier.zone);
        });
    }
    for (const auto& zone : zones) {
        m_logger.execute(CORE_SOURCE_LOCATION, [&] { send_events_for_zone(zone); });
    }
}

dispatcher::zone_summary dispatcher::summary_of(std::string_view _zone_uid) const {
    const auto zone = m_zone_indexes.find(_zone_uid);
    if (zone == m_zone_indexes.end()) {
        return {};
    }
    return {zone->second.occupancy, zone->second.alarmed.size()};
}

void dispatcher::initialize() {
    // Every record first, then each zone evaluated once: at start-up a zone holds many objects.
    m_context.get_zone_events().for_each([&](const context::zone_event& _event) {
        m_logger.execute(CORE_SOURCE_LOCATION, [&] { add_record(_event); });
        return true;
    });
    std::vector<std::string> zones;
    zones.reserve(m_w_events.size());
    for (const auto& group : m_w_events) {
        zones.push_back(group.first);
    }
    for (const auto& zone : zones) {
        m_logger.execute(CORE_SOURCE_LOCATION, [&] {
            recalculate_zone(zone);
            send_events_for_zone(zone);
        });
    }
}

std::optional<unsigned int> dispatcher::get_max_occupancy(std::string_view _zone_uid) const {
    const auto zone = m_context.get_zones().try_get(_zone_uid);
    if (!zone) {
        m_logger.debug("Zone not found %1%")
                .short_function(CORE_SOURCE_LOCATION)
                .location(CORE_SOURCE_LOCATION) %
            _zone_uid;
        return std::nullopt;
    }
    // A zone whose type is no longer watched has no limit here.
    if (!m_config_zone_types.contains(zone->get_zone_type_name())) {
        return std::nullopt;
    }
    const auto params = zone->get_user_params();
    if (!params) {
        m_logger.debug("The zone %1% does not have a \"user_params\" field")
                .short_function(CORE_SOURCE_LOCATION)
                .location(CORE_SOURCE_LOCATION) %
            _zone_uid;
        return std::nullopt;
    }
    boost::optional<unsigned int> max;
    try {
        max = params->get_max_occupancy();
    } catch (const std::exception& _error) {
        // Said once per change of the zone; meanwhile the zone has no limit.
        if (m_invalid_limits.emplace(_zone_uid).second) {
            m_logger.warning("The zone %1% has an invalid \"max_occupancy\", taken as no "
                             "limit: %2%") %
                _zone_uid % _error.what();
        }
        return std::nullopt;
    }
    if (!max) {
        m_logger.debug("The zone %1% does not have a \"max_occupancy\" field")
                .short_function(CORE_SOURCE_LOCATION)
                .location(CORE_SOURCE_LOCATION) %
            _zone_uid;
        return std::nullopt;
    }
    return *max;
}

void dispatcher::index(writable_zone_event& _record, bool _add) {
    auto& zone = entry(m_zone_indexes, _record.get_zone_uid())->second;
    const auto current = _record.get_status();
    const bool inside = !_record.get_deleted();
    const bool alarmed =
        current == status::ALARM || current == status::ALARM_SENT || current == status::ALARM_ACKED;
    const bool due = current == status::ALARM || current == status::CLEAR;
    const bool clearing = current == status::CLEAR || current == status::CLEAR_SENT;
    const auto update = [&](auto& _set, bool _member) {
        if (!_member) {
            return;
        }
        if (_add) {
            _set.insert(&_record);
        } else {
            _set.erase(&_record);
        }
    };
    update(zone.alarmed, alarmed);
    update(zone.alarmable, inside && !alarmed);
    update(zone.due, due);
    update(zone.clearing, clearing);
    if (inside) {
        zone.occupancy += _add ? 1 : -1;
    }
}

void dispatcher::recalculate_zone(std::string_view _zone_uid, bool _has_limit) {
    const auto limit = _has_limit ? get_max_occupancy(_zone_uid) : std::nullopt;
    const auto found = m_zone_indexes.find(_zone_uid);
    if (found == m_zone_indexes.end()) {
        return;
    }
    auto& zone = found->second;
    // Without a usable limit a zone is not over it: the alarms already out are cleared.
    const bool over = limit && zone.occupancy > *limit;
    // Only the records that change are visited, a slice at a time; each leaves the group it is
    // taken from, so the zone's evaluation at a later turn goes on with the rest.
    const auto& group = over ? zone.alarmable : zone.alarmed;
    const auto changing = first_slice(group);
    const bool more = group.size() > changing.size();
    for (auto* record : changing) {
        apply(*record, over ? record_trigger::over_limit : record_trigger::within_limit);
    }
    if (more) {
        evaluate_later(_zone_uid);
    }
}

void dispatcher::send_events_for_zone(std::string_view _zone_uid) {
    const auto zone = m_zone_indexes.find(_zone_uid);
    if (zone == m_zone_indexes.end()) {
        return;
    }
    // In uid order, which is the order the sequence numbers are taken in. A sending pass
    // takes a record out of the due ones.
    for (auto* record : first_slice(zone->second.due)) {
        apply(*record, record_trigger::sending_pass);
    }
    const auto still = m_zone_indexes.find(_zone_uid);
    if (still != m_zone_indexes.end() && !still->second.due.empty()) {
        evaluate_later(_zone_uid);
    }
}

void dispatcher::evaluate_later(std::string_view _zone_uid) {
    if (!m_evaluating_later.emplace(_zone_uid).second) {
        return;
    }
    m_events_loop.post([this, alive = std::weak_ptr<bool>(m_alive),
                        zone_uid = std::string(_zone_uid)] {
        if (alive.expired()) {
            return;
        }
        m_evaluating_later.erase(zone_uid);
        m_logger.execute(CORE_SOURCE_LOCATION, [&] {
            recalculate_zone(zone_uid);
            send_events_for_zone(zone_uid);
        });
    });
}

bool dispatcher::apply(writable_zone_event& _record, record_trigger _trigger) {
    const auto* row = find_transition(_record.get_status(), _trigger);
    if (!row || (_trigger == record_trigger::over_limit && _record.get_deleted())) {
        return true;
    }
    // A step is about the message of the status left, or of the status reached.
    const auto from = _record.get_status();
    // Nothing of the message was sent yet: it takes the device's next number. Repeats, and
    // the same message again after a reboot, carry the number of its first send.
    const bool new_message = from == status::ALARM || from == status::CLEAR;
    index(_record, false);
    if (_trigger == record_trigger::left) {
        _record.set_deleted(true);
    } else if (_trigger == record_trigger::entered_again) {
        _record.set_deleted(false);
    }
    _record.set_status(row->to);
    // Nothing more to repeat: the timer goes (the next first send makes one), so that a
    // crowd acknowledged holds no timer per object.
    if (row->to == status::NORM || row->to == status::ALARM_ACKED) {
        _record.set_timer(nullptr);
    }
    switch (row->action) {
    case record_action::none:
        break;
    case record_action::reset_attempts:
        _record.set_attempt_counter(0);
        break;
    case record_action::erase:
        erase(_record);
        return false;
    // Counted before the message is handed over: its leaving, told then or later, says
    // whether it is a first send or a repeat.
    case record_action::send_first:
        _record.set_attempt_counter(1);
        send(_record, new_message);
        create_timer(_record);
        break;
    case record_action::send_again:
        _record.increase_attempt_counter();
        send(_record, new_message);
        break;
    case record_action::acknowledge:
        tell(_record, kind_of(from), delivery_step::what::acknowledged,
             libs::core::timestamp::current_time());
        if (_record.get_deleted()) {
            erase(_record);
            return false;
        }
        _record.stop_timer();
        break;
    }
    index(_record, true);
    if (m_on_record_change) {
        m_on_record_change(_record, false);
    }
    return true;
}

// The time of a send is when it goes out, not when what triggered it happened: an object
// found inside by a reconciliation may have entered hours before.
void dispatcher::send(writable_zone_event& _record, bool _new_message) {
    const auto& device = _record.get_obj_uid();
    bool margin_taken = false;
    const auto seq_no = _new_message ? m_sequence_numbers.take(device, &margin_taken)
                                     : static_cast<unsigned char>(_record.get_seq_no());
    // A repeat, or a resend after a reboot, takes no number: only a new one is kept, so that
    // the number kept is always the device's last.
    if (_new_message && m_on_number_taken) {
        m_on_number_taken(device, seq_no, margin_taken);
    }
    // In flight before it is handed over: its leaving may be told from inside the call.
    _record.set_sending_time(libs::core::timestamp::current_time())
        .set_seq_no(seq_no)
        .set_in_flight(true);
    const bool queued = _record.get_status() == status::ALARM_SENT
                            ? m_messenger.send_set_event(device, _record.get_zone_id(), seq_no)
                            : m_messenger.send_clear_event(device, _record.get_zone_id(), seq_no);
    _record.set_in_flight(queued);
}

void dispatcher::tell(const writable_zone_event& _record, delivery_step::kind _kind,
                      delivery_step::what _step, libs::core::timestamp _ts) const {
    if (m_on_delivery) {
        m_on_delivery(delivery_step{_kind, _step, _record, _ts});
    }
}

void dispatcher::erase(writable_zone_event& _record) {
    if (m_on_record_change) {
        m_on_record_change(_record, true);
    }
    // The record's uids are keys of the entries erased here: copied first.
    const std::string zone_uid = _record.get_zone_uid();
    const auto object = m_by_object.find(_record.get_obj_uid());
    if (object != m_by_object.end()) {
        auto& records = object->second;
        records.erase(std::remove(records.begin(), records.end(), &_record), records.end());
        if (object->second.empty()) {
            m_by_object.erase(object);
        }
    }
    const auto group = m_w_events.find(zone_uid);
    group->second.erase(group->second.find(_record.get_uid()));
    if (group->second.empty()) {
        m_w_events.erase(group);
        m_zone_indexes.erase(zone_uid);
    }
}

void dispatcher::create_timer(writable_zone_event& _record) {
    _record.set_timer(m_events_loop.create_periodic_timer(
        REPEAT_PERIOD, "delivery timer",
        [this, &_record](libs::core::timer::time_point) { on_tick(_record); }, {}));
}

void dispatcher::on_tick(writable_zone_event& _record) {
    // Its last message is still on its way: this tick neither sends nor counts.
    if (_record.get_in_flight()) {
        return;
    }
    const auto attempts = _record.get_attempt_counter();
    if (attempts >= MAX_ATTEMPT_COUNTER) {
        _record.stop_timer();
        const auto kind = kind_of(_record.get_status());
        // A device that never answers is for an operator to look at, not only a debug line.
        m_logger.warning("No acknowledgement from %1% of its %2% event for zone %3% after %4% "
                         "sends") %
            _record.get_obj_uid() % delivery_step::name(kind) % _record.get_zone_uid() % attempts;
        tell(_record, kind, delivery_step::what::exhausted, libs::core::timestamp::current_time());
        return;
    }
    m_logger.debug("Timer %1%") % attempts;
    apply(_record, record_trigger::tick);
}

void dispatcher::after_creating(const context::zone_event& _event, libs::core::timestamp) {
    add_record(_event);
    recalculate_zone(_event.get_zone_uid());
    send_events_for_zone(_event.get_zone_uid());
}

void dispatcher::add_record(const context::zone_event& _event) {
    const auto group = entry(m_w_events, _event.get_zone_uid());
    auto position = group->second.find(_event.get_uid());
    if (position == group->second.end()) {
        const auto object = entry(m_by_object, _event.get_obj_uid());
        position = group->second
                       .try_emplace(_event.get_uid(), _event.get_uid(), object->first, group->first,
                                    _event.get_zone_id())
                       .first;
        auto& record = position->second;
        record.set_uid(position->first);
        auto& records = object->second;
        records.insert(std::upper_bound(records.begin(), records.end(), &record, by_uid()),
                       &record);
        index(record, true);
    } else {
        auto& record = position->second;
        // Back in before its clear event was acknowledged.
        apply(record, record_trigger::entered_again);
    }
}

void dispatcher::after_updating(const context::zone_event&, libs::core::timestamp) {}

void dispatcher::before_deleting(const context::zone_event& _event, libs::core::timestamp) {
    const auto group = m_w_events.find(_event.get_zone_uid());
    if (group == m_w_events.end()) {
        return;
    }
    const auto position = group->second.find(_event.get_uid());
    if (position == group->second.end()) {
        return;
    }
    if (!apply(position->second, record_trigger::left)) {
        return;
    }
    recalculate_zone(_event.get_zone_uid());
    send_events_for_zone(_event.get_zone_uid());
}

// A zone created, or created again while objects are still reported inside it, is evaluated
// at once, as an updated one is.
void dispatcher::after_creating(const libs::context_utils::objects::zone& _zone,
                                libs::core::timestamp) {
    evaluate_changed_zone(_zone.get_uid(), true);
}

void dispatcher::after_updating(const libs::context_utils::objects::zone& _zone,
                                libs::core::timestamp) {
    evaluate_changed_zone(_zone.get_uid(), true);
}

void dispatcher::before_deleting(const libs::context_utils::objects::zone& _zone,
                                 libs::core::timestamp) {
    evaluate_changed_zone(_zone.get_uid(), false);
}

// Whatever a zone's values hold, nothing throws out of an observer: the other zones of a
// reload still get theirs.
void dispatcher::evaluate_changed_zone(const std::string& _zone_uid, bool _has_limit) {
    m_logger.execute(CORE_SOURCE_LOCATION, [&] {
        m_invalid_limits.erase(_zone_uid);
        recalculate_zone(_zone_uid, _has_limit);
        send_events_for_zone(_zone_uid);
    });
}

std::vector<writable_zone_event*> dispatcher::records_of(const std::string& _obj_uid) const {
    const auto found = m_by_object.find(_obj_uid);
    if (found == m_by_object.end()) {
        return {};
    }
    return {found->second.begin(), found->second.end()};
}

void dispatcher::on_ack(const std::string& _uid, unsigned int _seq_no, libs::core::timestamp) {
    for (auto* record : records_of(_uid)) {
        if (record->get_seq_no() == _seq_no) {
            apply(*record, record_trigger::acknowledged);
        }
    }
}

void dispatcher::on_reboot(const std::string& _uid) {
    for (auto* record : records_of(_uid)) {
        apply(*record, record_trigger::reboot);
    }
}

void dispatcher::on_heartbeat(const std::string& _uid) {
    for (auto* record : records_of(_uid)) {
        // Only a message still waiting for its acknowledgement is sent again; an acknowledged
        // one keeps its count of sends.
        const auto status = record->get_status();
        if ((status == status::ALARM_SENT || status == status::CLEAR_SENT) &&
            record->get_attempt_counter() >= MAX_ATTEMPT_COUNTER) {
            record->set_attempt_counter(0).restart_timer();
        }
    }
}

// The sends counted (and written to the audit trail) are the POSTs that went out.
void dispatcher::on_leaving(const std::string& _uid, unsigned int _seq_no) {
    // Once a POST, and nothing is erased here: the object's records are read in place.
    const auto found = m_by_object.find(_uid);
    if (found == m_by_object.end()) {
        return;
    }
    for (auto* record : found->second) {
        if (record->get_in_flight() && record->get_seq_no() == _seq_no) {
            const auto now = libs::core::timestamp::current_time();
            record->set_sending_time(now);
            tell(*record, kind_of(record->get_status()),
                 record->get_attempt_counter() > 1 ? delivery_step::what::repeated
                                                   : delivery_step::what::sent,
                 now);
        }
    }
}

// A message the REST server did not take is not one of the sends: the next tick sends it
// again without counting.
void dispatcher::on_sent(const std::string& _uid, unsigned int _seq_no, bool _accepted) {
    for (auto* record : records_of(_uid)) {
        if (!record->get_in_flight() || record->get_seq_no() != _seq_no) {
            continue;
        }
        record->set_in_flight(false);
        if (_accepted) {
            continue;
        }
        const auto attempts = record->get_attempt_counter();
        if (attempts >= MAX_ATTEMPT_COUNTER) {
            // Its timer stopped after the last send, which did not count after all.
            record->restart_timer();
        }
        record->set_attempt_counter(attempts > 0 ? attempts - 1 : 0);
        tell(*record, kind_of(record->get_status()), delivery_step::what::failed,
             libs::core::timestamp::current_time());
    }
}

} // namespace nkp
