#pragma once

#include <charconv>
#include <optional>
#include <string_view>
#include <system_error>

namespace nkp {

// A hexadecimal number that is the whole text, digits only (no sign, no space, no "0x") and
// within T; empty otherwise.
template <class T>
std::optional<T> convert_from_hex(std::string_view _text) {
    if (_text.empty() || _text.front() == '-' || _text.front() == '+') {
        return std::nullopt;
    }
    T value{};
    const auto end = _text.data() + _text.size();
    const auto [last, error] = std::from_chars(_text.data(), end, value, 16);
    if (error != std::errc() || last != end) {
        return std::nullopt;
    }
    return value;
}

} // namespace nkp
