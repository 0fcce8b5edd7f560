#pragma once

#include "writable_zone_event.hpp"

#include <array>

namespace nkp {

// What can happen to a delivery record.
enum class record_trigger {
    entered_again, // its zone event is created while the record still exists
    left,          // its zone event is deleted
    over_limit,    // its zone is re-evaluated over its limit
    within_limit,  // its zone is re-evaluated within its limit
    sending_pass,  // a sending pass over its zone
    tick,          // its delivery timer ticks with sends left
    acknowledged,  // its device acknowledged its last message
    reboot         // its device rebooted
};

// What the dispatcher does on a transition.
enum class record_action {
    none,
    reset_attempts, // attempts 0
    erase,          // the record goes
    send_first,     // the message of the new status as a first attempt, with a new timer
    send_again,     // the message of the new status as one more attempt
    acknowledge     // timer stopped, the attempts kept to tell after how many sends; a record
                    // whose object left goes
};

struct record_transition {
    writable_zone_event::sending_status_t from;
    record_trigger trigger;
    writable_zone_event::sending_status_t to;
    record_action action;
};

// The record state machine. Any pair not listed leaves the record as it is. A record whose
// object left is never alarmed again: it is not over its limit, whatever the zone. An object
// back while its clear event is pending keeps getting that clear until it is acknowledged,
// unless its zone goes over its limit again. A record reaching NORM or ALARM_ACKED has no
// message to deliver: its timer stops.
inline constexpr auto RECORD_TRANSITIONS = [] {
    using s = writable_zone_event::sending_status_t;
    using t = record_trigger;
    using a = record_action;
    return std::to_array<record_transition>({
        {s::NORM, t::entered_again, s::NORM, a::reset_attempts},
        {s::ALARM, t::entered_again, s::NORM, a::reset_attempts},
        {s::ALARM_SENT, t::entered_again, s::NORM, a::reset_attempts},
        {s::ALARM_ACKED, t::entered_again, s::NORM, a::reset_attempts},
        {s::CLEAR, t::entered_again, s::CLEAR, a::none},
        {s::CLEAR_SENT, t::entered_again, s::CLEAR_SENT, a::none},

        {s::NORM, t::left, s::NORM, a::erase},
        {s::ALARM, t::left, s::ALARM, a::erase},
        {s::ALARM_SENT, t::left, s::CLEAR, a::reset_attempts},
        {s::ALARM_ACKED, t::left, s::CLEAR, a::reset_attempts},
        {s::CLEAR, t::left, s::CLEAR, a::none},
        {s::CLEAR_SENT, t::left, s::CLEAR_SENT, a::none},

        {s::NORM, t::over_limit, s::ALARM, a::reset_attempts},
        {s::CLEAR, t::over_limit, s::ALARM, a::reset_attempts},
        {s::CLEAR_SENT, t::over_limit, s::ALARM, a::reset_attempts},

        {s::ALARM, t::within_limit, s::NORM, a::reset_attempts},
        {s::ALARM_SENT, t::within_limit, s::CLEAR, a::reset_attempts},
        {s::ALARM_ACKED, t::within_limit, s::CLEAR, a::reset_attempts},

        {s::ALARM, t::sending_pass, s::ALARM_SENT, a::send_first},
        {s::CLEAR, t::sending_pass, s::CLEAR_SENT, a::send_first},

        {s::ALARM, t::tick, s::ALARM_SENT, a::send_again},
        {s::ALARM_SENT, t::tick, s::ALARM_SENT, a::send_again},
        {s::CLEAR, t::tick, s::CLEAR_SENT, a::send_again},
        {s::CLEAR_SENT, t::tick, s::CLEAR_SENT, a::send_again},

        {s::ALARM_SENT, t::acknowledged, s::ALARM_ACKED, a::acknowledge},
        {s::CLEAR_SENT, t::acknowledged, s::NORM, a::acknowledge},

        {s::ALARM, t::reboot, s::ALARM_SENT, a::send_first},
        {s::ALARM_SENT, t::reboot, s::ALARM_SENT, a::send_first},
        {s::ALARM_ACKED, t::reboot, s::ALARM_SENT, a::send_first},
        {s::CLEAR, t::reboot, s::CLEAR_SENT, a::send_first},
        {s::CLEAR_SENT, t::reboot, s::CLEAR_SENT, a::send_first},
    });
}();

// The row for that status and trigger, or null.
constexpr const record_transition* find_transition(writable_zone_event::sending_status_t _from,
                                                   record_trigger _trigger) {
    for (const auto& row : RECORD_TRANSITIONS) {
        if (row.from == _from && row.trigger == _trigger) {
            return &row;
        }
    }
    return nullptr;
}

} // namespace nkp
