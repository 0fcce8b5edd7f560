/*
 * Turns one delivery step into alternating field names and text values, with the numbers written
 * in decimal and the time as ISO 8601 text, and appends them to the alarm log's stream along with
 * the configured length.
 */
#include "alarm_log.hpp"

#include "writable_zone_event.hpp"

#include <string>

namespace nkp {

void alarm_log::append(const delivery_step& _step) {
    const auto& record = _step.record;
    m_storage.append_to_stream(m_storage.get_keys().alarm_log(), m_length,
                               {"time", _step.time.to_iso_8601(true, 'T', true), "object",
                                record.get_obj_uid(), "zone", record.get_zone_uid(), "zone_id",
                                std::to_string(record.get_zone_id()), "kind",
                                std::string(delivery_step::name(_step.message)), "event",
                                std::string(delivery_step::name(_step.step)), "sequence_number",
                                std::to_string(record.get_seq_no()), "attempt",
                                std::to_string(record.get_attempt_counter())});
}

} // namespace nkp
