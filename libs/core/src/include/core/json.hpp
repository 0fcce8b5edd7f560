#pragma once

#include "core/source_location.hpp"
#include "core/timestamp.hpp"

#include <jsoncpp/json/value.h>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace nkp::libs::core::json {

struct parse_result {
    Json::Value result;
    bool ok = false;
    std::string error;
};

// Never throws for bad input.
parse_result try_parse(std::string_view _text);
// Throws exception "parse error: ..." located at _location.
Json::Value parse(std::string_view _text, source_location _location);

// Which elements of the list in the root object's member `list` to keep: those whose string
// member `member` is one of `values`. An element that is not an object, or has no such string
// member, is kept for its reader to judge.
struct list_filter {
    std::string list;
    std::string member;
    std::set<std::string, std::less<>> values;
};
// Parses like parse, but builds no value for the elements of the list that the filter drops
// (each becomes null, so that the others keep their index): building values is most of the
// cost of a large answer, and the text is read by a faster parser first.
Json::Value parse(std::string_view _text, const list_filter& _filter, source_location _location);
// Compact, one-line text.
std::string to_string(const Json::Value& _value);
// The string content of a string value, empty for anything else; lives as long as the value.
std::string_view as_string_view(const Json::Value& _value);
// The time of a message: "ts", whole seconds since 1970 (64-bit, up to the year 9999), and
// "ms", 0 to 999; empty when either is missing, not an integer or out of range, or when the
// message is not an object.
std::optional<timestamp> message_time(const Json::Value& _message);

} // namespace nkp::libs::core::json
