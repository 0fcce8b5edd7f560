#include "core/json.hpp"

#include "core/exception.hpp"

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
    if (parsed.ok) {
        parsed.error.clear();
    } else {
        parsed.result = Json::Value();
    }
    return parsed;
}

Json::Value parse(std::string_view _text, source_location _location) {
    auto parsed = try_parse(_text);
    if (!parsed.ok) {
        throw exception("parse error: " + parsed.error, _location);
    }
    return std::move(parsed.result);
}

std::string to_string(const Json::Value& _value) {
    Json::StreamWriterBuilder builder;
    builder["commentStyle"] = "None";
    builder["indentation"] = "";
    const std::unique_ptr<Json::StreamWriter> writer(builder.newStreamWriter());
    std::ostringstream os;
    writer->write(_value, &os);
    return os.str();
}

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

std::string_view as_string_view(const Json::Value& _value) {
    const char* begin = nullptr;
    const char* end = nullptr;
    if (_value.isString() && _value.getString(&begin, &end)) {
        return std::string_view(begin, static_cast<std::size_t>(end - begin));
    }
    return {};
}

} // namespace nkp::libs::core::json
