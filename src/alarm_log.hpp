#pragma once

#include "delivery_step.hpp"
#include "external_storage.hpp"

#include <cstddef>

namespace nkp {

// The audit trail: each step of each delivery appended to the Redis stream of the alarm log
// through the mirror's connection, so that other systems follow it with XREAD. Fields:
// time, object, zone, zone_id, kind ("set" or "clear"), event ("sent", "repeated",
// "acknowledged", "exhausted"), sequence_number, attempt.
class alarm_log {
public:
    // The stream is capped near _length entries.
    alarm_log(external_storage& _storage, std::size_t _length)
        : m_storage(_storage)
        , m_length(_length) {}

    void append(const delivery_step& _step);

private:
    external_storage& m_storage;
    const std::size_t m_length;
};

} // namespace nkp
