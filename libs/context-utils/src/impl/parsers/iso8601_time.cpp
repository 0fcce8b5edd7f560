/*
 * Turns ISO 8601 text into whole seconds since the epoch plus milliseconds, using core::timestamp,
 * and gives nullopt for text it cannot use.
 */
#include "iso8601_time.hpp"

#include "core/timestamp.hpp"

#include <limits>

namespace nkp::libs::context_utils::parsers {

std::optional<iso8601_time::time> iso8601_time::parse_time(std::string_view _text) {
    if (_text.size() < 24) {
        return std::nullopt;
    }
    const auto parsed = core::timestamp::try_parse(_text);
    if (!parsed) {
        return std::nullopt;
    }
    // Seconds that do not fit are unreadable, never wrapped into another time.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                             parsed->get_time_since_epoch())
                             .count();
    // A time before the epoch gives a negative count and is refused, just like a count above
    // 4294967295.
    if (seconds < 0 || seconds > std::numeric_limits<unsigned int>::max()) {
        return std::nullopt;
    }
    return time{static_cast<unsigned int>(seconds), parsed->get_ms()};
}

} // namespace nkp::libs::context_utils::parsers
