#pragma once

#include "context/context.hpp"
#include "core/events_loop.hpp"
#include "core/logger.hpp"
#include "delivery_step.hpp"
#include "kept_delivery.hpp"
#include "messenger.hpp"
#include "record_transitions.hpp"
#include "sequence_numbers.hpp"
#include "writable_zone_event.hpp"

#include <boost/container/small_vector.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace nkp {

// Counts the objects in each zone and, while a zone holds more than its max_occupancy,
// alarms the device of every object inside; clears the alarms when the zone is within its
// limit or an object leaves. Every message is repeated until acknowledged, five sends at most
// that the REST server took. An event costs a logarithmic lookup plus the records whose state
// really changes.
class dispatcher : public context::context::zone_events::observer,
                   public context::context::zones::observer {
public:
    // A message not acknowledged is sent again each period.
    static constexpr std::chrono::milliseconds REPEAT_PERIOD{2500};
    // A zone's records are moved and sent this many at a time, one turn of the loop each: a
    // crowd's first POSTs leave while the rest of it is still being evaluated.
    static constexpr std::size_t SLICE = 32;

    dispatcher(libs::core::events_loop& _events_loop, context::writable_context& _context,
               libs::core::logger& _logger, messenger& _messenger,
               const std::set<std::string, std::less<>>& _zone_types);
    ~dispatcher() override;

    // Brings in the zone events that existed before the dispatcher subscribed.
    void initialize();

    // zone events
    void after_creating(const context::zone_event& _event, libs::core::timestamp _ts) override;
    void after_updating(const context::zone_event& _event, libs::core::timestamp _ts) override;
    void before_deleting(const context::zone_event& _event, libs::core::timestamp _ts) override;
    // zones
    void after_creating(const libs::context_utils::objects::zone& _zone,
                        libs::core::timestamp _ts) override;
    void after_updating(const libs::context_utils::objects::zone& _zone,
                        libs::core::timestamp _ts) override;
    void before_deleting(const libs::context_utils::objects::zone& _zone,
                         libs::core::timestamp _ts) override;

    // After initialize(): every earlier record that showed an alarm (ALARM_SENT, ALARM_ACKED)
    // or had a clear pending (CLEAR, CLEAR_SENT) and is not in alarm now gets a clear event,
    // delivered as usual; the object may be gone. Records in alarm now keep alarming.
    void restore(const std::vector<kept_delivery>& _earlier, libs::core::timestamp _ts);

    // Told of every change of a record's status or sequence number, and of its end (erased).
    void set_on_record_change(
        std::function<void(const writable_zone_event& _record, bool _erased)> _callback) {
        m_on_record_change = std::move(_callback);
    }

    // Told of each number a device's new message takes, before the message is handed to the
    // messenger: what a successor must go on from is written no later than the POST, with
    // this holding's epoch when _margin_taken (see sequence_numbers::take).
    void set_on_number_taken(
        std::function<void(const std::string& _device, unsigned char _number, bool _margin_taken)>
            _callback) {
        m_on_number_taken = std::move(_callback);
    }

    // Told of every step of every delivery, once the step is taken.
    void set_on_delivery(std::function<void(const delivery_step&)> _callback) {
        m_on_delivery = std::move(_callback);
    }

    // Goes on from the sequence numbers a previous run or another holder ended with, each
    // moved on by the margin owed for it first (see sequence_numbers::go_on_from).
    void go_on_from(const sequence_numbers::last_numbers& _last,
                    const sequence_numbers::margins_owed& _margins = {},
                    unsigned char _unknown_margin = 0) {
        m_sequence_numbers.go_on_from(_last, _margins, _unknown_margin);
    }
    // The number of each device's last new message.
    const sequence_numbers::last_numbers& get_sequence_numbers() const {
        return m_sequence_numbers.get();
    }
    const sequence_numbers& get_numbers() const { return m_sequence_numbers; }

    // The records of a zone, by zone event uid; for inspection.
    using records = std::map<std::string, writable_zone_event, std::less<>>;
    // Records whose device is told to alarm (sent or about to be).
    std::size_t alarms_out() const;
    struct zone_summary {
        unsigned int occupancy = 0;
        // Records whose device is told to alarm.
        std::size_t alarms = 0;
    };
    zone_summary summary_of(std::string_view _zone_uid) const;
    const std::map<std::string, records, std::less<>>& get_records() const { return m_w_events; }
    // Each record with a message shown or pending (every status but NORM), in no particular
    // order: what is kept of the deliveries, without walking the others.
    template <class Visit>
    void for_each_kept(const Visit& _visit) const {
        for (const auto& [zone, indexed] : m_zone_indexes) {
            for (const auto* group : {&indexed.alarmed, &indexed.clearing}) {
                for (const auto* record : *group) {
                    _visit(*record);
                }
            }
        }
    }

private:
    using status = writable_zone_event::sending_status_t;

    struct by_uid {
        bool operator()(const writable_zone_event* _a, const writable_zone_event* _b) const {
            return _a->get_uid() < _b->get_uid();
        }
    };
    // In uid order: the order in which sends take their sequence numbers.
    using record_set = std::set<writable_zone_event*, by_uid>;
    // Records whose status changes together, in no particular order: no send follows at once.
    using record_group = std::unordered_set<writable_zone_event*>;
    // An object is mostly in one zone at a time: its records inline, in uid order.
    using object_records = boost::container::small_vector<writable_zone_event*, 1>;

    // What a zone's evaluation needs without walking its records.
    struct zone_index {
        unsigned int occupancy = 0; // records whose object is inside
        record_group alarmed;       // ALARM, ALARM_SENT, ALARM_ACKED
        record_group alarmable;     // inside, and NORM, CLEAR or CLEAR_SENT
        record_group clearing;      // CLEAR, CLEAR_SENT
        record_set due;             // ALARM or CLEAR: the first send is due
    };

    // The first SLICE records of a group, as a list: the caller's moves take them out of it.
    template <typename Group>
    static std::vector<writable_zone_event*> first_slice(const Group& _group) {
        std::vector<writable_zone_event*> slice;
        slice.reserve(std::min(_group.size(), SLICE));
        for (auto it = _group.begin(); it != _group.end() && slice.size() < SLICE; ++it) {
            slice.push_back(*it);
        }
        return slice;
    }

    std::optional<unsigned int> get_max_occupancy(std::string_view _zone_uid) const;
    // Without a limit (_has_limit false, or none usable) the zone's alarms are cleared.
    void recalculate_zone(std::string_view _zone_uid, bool _has_limit = true);
    void send_events_for_zone(std::string_view _zone_uid);
    // The zone evaluated and its due records sent at a later turn of the loop, once however
    // often it is asked before then.
    void evaluate_later(std::string_view _zone_uid);
    // A zone created, updated or deleted (without a limit then): evaluated at once.
    void evaluate_changed_zone(const std::string& _zone_uid, bool _has_limit);
    // Moves the record by the transition table; false when the record is gone.
    bool apply(writable_zone_event& _record, record_trigger _trigger);
    // A new message takes the device's next sequence number, a repeat keeps the record's.
    void send(writable_zone_event& _record, bool _new_message);
    // The record of a new zone event, or the old one back in; the zone is not evaluated.
    void add_record(const context::zone_event& _event);
    void tell(const writable_zone_event& _record, delivery_step::kind _kind,
              delivery_step::what _step, libs::core::timestamp _ts) const;
    void index(writable_zone_event& _record, bool _add);
    void erase(writable_zone_event& _record);
    void create_timer(writable_zone_event& _record);
    void on_tick(writable_zone_event& _record);
    void on_ack(const std::string& _uid, unsigned int _seq_no, libs::core::timestamp _ts);
    void on_reboot(const std::string& _uid);
    void on_heartbeat(const std::string& _uid);
    void on_leaving(const std::string& _uid, unsigned int _seq_no);
    void on_sent(const std::string& _uid, unsigned int _seq_no, bool _accepted);
    // The records of an object, in uid order; a copy, so that the caller may erase them.
    std::vector<writable_zone_event*> records_of(const std::string& _obj_uid) const;

    libs::core::events_loop& m_events_loop;
    context::context::zone_events::subscription_handle m_zone_events_subscription_handle;
    context::context::zones::subscription_handle m_zones_subscription_handle;
    context::writable_context& m_context;
    libs::core::logger& m_logger;
    std::map<std::string, records, std::less<>> m_w_events;
    std::map<std::string, zone_index, std::less<>> m_zone_indexes;
    // The keys of these maps are the uids of the records.
    std::map<std::string, object_records, std::less<>> m_by_object;
    messenger& m_messenger;
    sequence_numbers m_sequence_numbers;
    std::function<void(const delivery_step&)> m_on_delivery;
    std::function<void(const std::string&, unsigned char, bool)> m_on_number_taken;
    std::function<void(const writable_zone_event&, bool)> m_on_record_change;
    const std::set<std::string, std::less<>>& m_config_zone_types;
    // Zones whose invalid limit was logged since their last change.
    mutable std::set<std::string, std::less<>> m_invalid_limits;
    // Zones with records left for a later turn of the loop.
    std::set<std::string, std::less<>> m_evaluating_later;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

} // namespace nkp
