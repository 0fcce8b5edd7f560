// Times and hexadecimal fields as they come in messages and REST answers: a text is read
// exactly or refused, never wrapped into another value.
#include "utils.hpp"

#include "parsers/iso8601_time.hpp"

#include "core/json.hpp"
#include "core/timestamp.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string_view>

namespace {

using nkp::libs::core::timestamp;

// What a hexadecimal field must read: digits only, within T.
template <class T>
std::optional<T> expected_hex(std::string_view _text) {
    if (_text.empty()) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (const char c : _text) {
        int digit = 0;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else {
            return std::nullopt;
        }
        value = value * 16 + static_cast<std::uint64_t>(digit);
        if (value > std::numeric_limits<T>::max()) {
            return std::nullopt;
        }
    }
    return static_cast<T>(value);
}

void check(bool _holds) {
    if (!_holds) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* _data, std::size_t _size) {
    const std::string_view text(reinterpret_cast<const char*>(_data), _size);

    check(nkp::convert_from_hex<unsigned int>(text) == expected_hex<unsigned int>(text));
    check(nkp::convert_from_hex<unsigned char>(text) == expected_hex<unsigned char>(text));

    // A time read is the time written back: nothing wrapped on the way.
    if (const auto parsed = timestamp::try_parse(text)) {
        const auto again = timestamp::try_parse(parsed->to_iso_8601(true, 'T', true));
        check(again == parsed);
    }
    if (const auto parsed = nkp::libs::context_utils::parsers::iso8601_time::parse_time(text)) {
        const auto whole = timestamp::try_parse(text);
        check(whole && whole->get_ts() == static_cast<std::time_t>(parsed->ts) &&
              whole->get_ms() == parsed->ms);
    }

    // "ts" and "ms" of a message.
    const auto json = nkp::libs::core::json::try_parse(text);
    if (json.ok) {
        if (const auto time = nkp::libs::core::json::message_time(json.result)) {
            check(time->get_ms() < 1000 && time->get_ts() >= 0);
        }
    }
    return 0;
}
