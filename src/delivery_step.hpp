#pragma once

#include "core/timestamp.hpp"

#include <string_view>

namespace nkp {

class writable_zone_event;

// A step in the delivery of a set or clear event to a device, as the dispatcher takes it: for
// the audit trail and the metrics.
struct delivery_step {
    enum class kind { set, clear };
    // failed: the REST server did not take a send, which does not count as an attempt.
    enum class what { sent, repeated, acknowledged, exhausted, failed };

    kind message;
    what step;
    // The record after the step: its sequence number and attempt are those of the message.
    const writable_zone_event& record;
    libs::core::timestamp time;

    static std::string_view name(kind _kind) { return _kind == kind::set ? "set" : "clear"; }
    static std::string_view name(what _what) {
        switch (_what) {
        case what::sent:
            return "sent";
        case what::repeated:
            return "repeated";
        case what::acknowledged:
            return "acknowledged";
        case what::exhausted:
            return "exhausted";
        case what::failed:
            return "failed";
        }
        return "";
    }
};

} // namespace nkp
