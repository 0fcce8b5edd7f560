/*
 * Reads JSON text into jsoncpp values, either whole or with one top-level list filtered, and
 * writes values back as compact text. try_parse and parse use a jsoncpp reader made once per
 * thread. The filtering parse reads with Boost.JSON instead, so it can look at each list element
 * before converting the kept ones into jsoncpp values. message_time and as_string_view read fields
 * out of parsed messages without throwing.
 */
#include "core/json.hpp"

#include "core/exception.hpp"

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <jsoncpp/json/reader.h>
#include <jsoncpp/json/writer.h>

#include <memory>
#include <sstream>

namespace nkp::libs::core::json {

parse_result try_parse(std::string_view _text) {
    // Made once per thread: making a reader costs more than parsing a short message.
    thread_local const std::unique_ptr<Json::CharReader> reader = [] {
        Json::CharReaderBuilder builder;
        builder["collectComments"] = false;
        return std::unique_ptr<Json::CharReader>(builder.newCharReader());
    }();
    parse_result parsed;
    try {
        parsed.ok =
            reader->parse(_text.data(), _text.data() + _text.size(), &parsed.result, &parsed.error);
    } catch (const Json::Exception& e) {
        // The reader throws, rather than fails, on nesting deeper than its stack limit.
        parsed.ok = false;
        parsed.error = e.what();
    }
    // On success a leftover error text is cleared; on failure any partial value the reader built
    // is replaced by null, so callers get a whole value or none.
    if (parsed.ok) {
        parsed.error.clear();
    } else {
        parsed.result = Json::Value();
    }
    return parsed;
}

Json::Value parse(std::string_view _text, source_location _location) {
    auto parsed = try_parse(_text);
    // Unlike try_parse, a failure throws, carrying the reader's message and the caller's location.
    if (!parsed.ok) {
        throw exception("parse error: " + parsed.error, _location);
    }
    return std::move(parsed.result);
}

namespace {

// Copies a Boost.JSON value into jsoncpp, recursing through arrays and objects; integers keep
// their signedness and width, and strings are copied by length.
Json::Value to_jsoncpp(const boost::json::value& _value) {
    switch (_value.kind()) {
    case boost::json::kind::null:
        return Json::Value();
    case boost::json::kind::bool_:
        return Json::Value(_value.get_bool());
    case boost::json::kind::int64:
        return Json::Value(static_cast<Json::Int64>(_value.get_int64()));
    case boost::json::kind::uint64:
        return Json::Value(static_cast<Json::UInt64>(_value.get_uint64()));
    case boost::json::kind::double_:
        return Json::Value(_value.get_double());
    case boost::json::kind::string: {
        const auto& text = _value.get_string();
        return Json::Value(text.data(), text.data() + text.size());
    }
    case boost::json::kind::array: {
        const auto& elements = _value.get_array();
        Json::Value converted(Json::arrayValue);
        converted.resize(static_cast<Json::ArrayIndex>(elements.size()));
        Json::ArrayIndex index = 0;
        for (const auto& element : elements) {
            converted[index++] = to_jsoncpp(element);
        }
        return converted;
    }
    case boost::json::kind::object: {
        Json::Value converted(Json::objectValue);
        for (const auto& [name, member] : _value.get_object()) {
            converted[std::string(name)] = to_jsoncpp(member);
        }
        return converted;
    }
    }
    return Json::Value();
}

// An element is dropped only when it is an object whose filter member is a string missing from the
// allowed values. A non-object, a missing member or a non-string member keeps it: with member kind
// and values {a}, {"kind":"b"} is dropped but {"kind":1} stays.
bool kept(const boost::json::value& _element, const list_filter& _filter) {
    const auto* object = _element.if_object();
    const auto* member = object ? object->if_contains(_filter.member) : nullptr;
    const auto* text = member ? member->if_string() : nullptr;
    return !text || _filter.values.contains(std::string_view(*text));
}

} // namespace

// Only the root member named by the filter is filtered, and only when the root is an object and
// that member an array; anything else is converted whole.
Json::Value parse(std::string_view _text, const list_filter& _filter, source_location _location) {
    // As lenient as the reader of parse, and as deep.
    boost::json::parse_options options;
    options.allow_comments = true;
    options.allow_trailing_commas = true;
    options.max_depth = 1000;
    boost::json::error_code error;
    // The whole read text is thrown away at once, not value by value.
    boost::json::monotonic_resource memory;
    const auto parsed = boost::json::parse(_text, error, &memory, options);
    if (error) {
        throw exception("parse error: " + error.message(), _location);
    }
    const auto* root = parsed.if_object();
    if (!root) {
        return to_jsoncpp(parsed);
    }
    Json::Value converted(Json::objectValue);
    for (const auto& [name, member] : *root) {
        const auto* list = member.if_array();
        if (name != _filter.list || !list) {
            converted[std::string(name)] = to_jsoncpp(member);
            continue;
        }
        // The kept list keeps its full length, and a dropped element's slot stays null, so [x, y,
        // z] with y dropped becomes [x, null, z] and the other indices are unchanged.
        auto& kept_list = converted[std::string(name)] = Json::Value(Json::arrayValue);
        kept_list.resize(static_cast<Json::ArrayIndex>(list->size()));
        Json::ArrayIndex index = 0;
        for (const auto& element : *list) {
            if (kept(element, _filter)) {
                kept_list[index] = to_jsoncpp(element);
            }
            ++index;
        }
    }
    return converted;
}

std::string to_string(const Json::Value& _value) {
    // One writer and stream for each thread: making them cost more than writing a message.
    thread_local const std::unique_ptr<Json::StreamWriter> writer = [] {
        Json::StreamWriterBuilder builder;
        builder["commentStyle"] = "None";
        builder["indentation"] = "";
        return std::unique_ptr<Json::StreamWriter>(builder.newStreamWriter());
    }();
    thread_local std::ostringstream os;
    // The thread's stream still holds the previous call's text and state flags, so both are reset
    // before writing.
    os.str(std::string());
    os.clear();
    writer->write(_value, &os);
    return os.str();
}

// The time comes from integer members ts, in seconds, and ms, from 0 to 999; any other type or
// range gives no time. ts 12 with ms 345 gives 12345 milliseconds.
std::optional<timestamp> message_time(const Json::Value& _message) {
    if (!_message.isObject()) {
        return std::nullopt;
    }
    const auto& seconds = _message["ts"];
    const auto& milliseconds = _message["ms"];
    if (!seconds.isInt64() || !milliseconds.isInt64()) {
        return std::nullopt;
    }
    const auto ts = seconds.asInt64();
    const auto ms = milliseconds.asInt64();
    if (ts < 0 || ts > timestamp::LAST_SECOND || ms < 0 || ms > 999) {
        return std::nullopt;
    }
    return timestamp(std::chrono::milliseconds(ts * 1'000 + ms));
}

// The view points into the value's own string storage and is valid only while that value lives
// unchanged; a non-string gives an empty view.
std::string_view as_string_view(const Json::Value& _value) {
    const char* begin = nullptr;
    const char* end = nullptr;
    if (_value.isString() && _value.getString(&begin, &end)) {
        return std::string_view(begin, static_cast<std::size_t>(end - begin));
    }
    return {};
}

} // namespace nkp::libs::core::json
