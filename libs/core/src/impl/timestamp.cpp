#include "core/timestamp.hpp"

#include "core/exception.hpp"

#include <cmath>
#include <cstdio>

namespace nkp::libs::core {

timestamp::timestamp(const std::string_view& _text) {
    auto parsed = try_parse(_text);
    if (!parsed) {
        throw exception("timestamp: \"" + std::string(_text) + "\" is invalid!",
                        CORE_SOURCE_LOCATION);
    }
    *this = *parsed;
}

std::optional<timestamp> timestamp::try_parse(const std::string_view& _json_string) {
    // Every field is digits only and within its range, so that no text can wrap into another
    // time: a sign, an exponent, "nan" or a field too long is refused.
    std::size_t at = 0;
    const auto field = [&](std::size_t _max_digits, int _min, int _max) -> std::optional<int> {
        const auto begin = at;
        int value = 0;
        while (at < _json_string.size() && at - begin < _max_digits && _json_string[at] >= '0' &&
               _json_string[at] <= '9') {
            value = value * 10 + (_json_string[at] - '0');
            ++at;
        }
        if (at == begin || value < _min || value > _max) {
            return std::nullopt;
        }
        return value;
    };
    const auto skip = [&](std::optional<char> _expected) {
        if (at >= _json_string.size() || (_expected && _json_string[at] != *_expected)) {
            return false;
        }
        ++at;
        return true;
    };
    const auto year = field(4, 0, 9999);
    const auto month = skip('-') ? field(2, 1, 12) : std::nullopt;
    const auto day = skip('-') ? field(2, 1, 31) : std::nullopt;
    // Any one character between the date and the time.
    const auto hour = skip(std::nullopt) ? field(2, 0, 23) : std::nullopt;
    const auto minute = skip(':') ? field(2, 0, 59) : std::nullopt;
    const auto second = skip(':') ? field(2, 0, 60) : std::nullopt;
    if (!year || !month || !day || !hour || !minute || !second) {
        return std::nullopt;
    }
    const std::chrono::year_month_day date{std::chrono::year(*year),
                                           std::chrono::month(static_cast<unsigned>(*month)),
                                           std::chrono::day(static_cast<unsigned>(*day))};
    if (!date.ok()) {
        return std::nullopt;
    }
    // Milliseconds from the fraction, rounded at the fourth digit; further digits ignored.
    std::int64_t milliseconds = 0;
    if (at < _json_string.size() && _json_string[at] == '.') {
        ++at;
        int digits = 0;
        for (; at < _json_string.size() && _json_string[at] >= '0' && _json_string[at] <= '9';
             ++at, ++digits) {
            const int digit = _json_string[at] - '0';
            if (digits < 3) {
                milliseconds = milliseconds * 10 + digit;
            } else if (digits == 3 && digit >= 5) {
                ++milliseconds;
            }
        }
        for (; digits < 3; ++digits) {
            milliseconds *= 10;
        }
    }
    // What follows may be a zone ("Z", "+03:00") or a space, never more of a number.
    if (at < _json_string.size() &&
        std::string_view("Zz+- ").find(_json_string[at]) == std::string_view::npos) {
        return std::nullopt;
    }
    const auto days = std::chrono::sys_days(date).time_since_epoch().count();
    const std::int64_t seconds =
        static_cast<std::int64_t>(days) * 86'400 + *hour * 3'600 + *minute * 60 + *second;
    // A leap second or a rounded fraction at the very end would name the year 10000.
    if (seconds * 1'000 + milliseconds > (LAST_SECOND + 1) * 1'000 - 1) {
        return std::nullopt;
    }
    return timestamp(std::chrono::milliseconds(seconds * 1'000 + milliseconds));
}

timestamp timestamp::current_time() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return timestamp(now.tv_sec, static_cast<unsigned int>(now.tv_nsec / 1000000));
}

std::string timestamp::to_iso_8601(bool _with_milleseconds, char _delimiter, bool _with_Z) const {
    // Four-digit years, also before 1000, so that every time written reads back the same.
    // Written digit by digit: the mirror and every log line write one, and printf's parsing
    // of its format costs more than the rest of a line.
    const auto seconds = std::chrono::floor<std::chrono::seconds>(m_time_point);
    const auto days = std::chrono::floor<std::chrono::days>(seconds);
    const std::chrono::year_month_day date(days);
    const std::chrono::hh_mm_ss time(seconds - days);
    std::string result("0000-00-00T00:00:00.000");
    const auto put = [&](std::size_t _at, std::size_t _width, unsigned _value) {
        for (auto at = _at + _width; at-- > _at; _value /= 10) {
            result[at] = static_cast<char>('0' + _value % 10);
        }
    };
    // A year outside 0 to 9999 has no four-digit form; only its last four digits are written.
    const auto year = static_cast<int>(date.year());
    put(0, 4, static_cast<unsigned>(year < 0 ? -year : year));
    put(5, 2, static_cast<unsigned>(date.month()));
    put(8, 2, static_cast<unsigned>(date.day()));
    result[10] = _delimiter;
    put(11, 2, static_cast<unsigned>(time.hours().count()));
    put(14, 2, static_cast<unsigned>(time.minutes().count()));
    put(17, 2, static_cast<unsigned>(time.seconds().count()));
    put(20, 3, get_ms());
    result.resize(_with_milleseconds ? 23 : 19);
    if (_with_Z) {
        result += 'Z';
    }
    return result;
}

std::time_t timestamp::get_ts() const {
    return static_cast<std::time_t>(
        std::chrono::floor<std::chrono::seconds>(m_time_point).time_since_epoch().count());
}

unsigned int timestamp::get_ms() const {
    const auto since_epoch = m_time_point.time_since_epoch();
    return static_cast<unsigned int>(
        (since_epoch - std::chrono::floor<std::chrono::seconds>(since_epoch)).count());
}

} // namespace nkp::libs::core
