/*
 * Checks timestamp parsing and ISO 8601 writing, the json helpers, and lookup on maps. Parsing
 * runs through a table of texts, each with the millisecond count it must give, or none where it
 * must fail. The other tests call each function directly and compare its exact output.
 */
#include "core/exception.hpp"
#include "core/json.hpp"
#include "core/stl.hpp"
#include "core/timestamp.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace nkp::libs::core {
namespace {

using std::chrono::milliseconds;

// An empty expected_ms means try_parse must fail on text.
struct parse_case {
    std::string text;
    std::optional<std::int64_t> expected_ms;
};

// gtest calls this to name a failing case by its quoted text instead of its bytes.
void PrintTo(const parse_case& _case, std::ostream* _os) {
    *_os << '"' << _case.text << '"';
}

class timestamp_parsing : public testing::TestWithParam<parse_case> {};

TEST_P(timestamp_parsing, reads_utc_and_ignores_what_follows_the_seconds) {
    const auto parsed = timestamp::try_parse(GetParam().text);
    // This is asserted first, so the count is read only when both sides have one.
    ASSERT_EQ(parsed.has_value(), GetParam().expected_ms.has_value());
    if (parsed) {
        EXPECT_EQ(parsed->get_time_since_epoch().count(), *GetParam().expected_ms);
    }
}

// A zone suffix is ignored, so Z and +03:00 give the same count. A fraction is rounded to
// milliseconds: .0425 gives 43 and .123456 gives 123. Second 60 rolls into the next minute, 60000
// ms past second zero. A text without seconds fails, as do negative, exponent or nan seconds and
// out-of-range years, days and hours.
INSTANTIATE_TEST_SUITE_P(texts, timestamp_parsing,
                         testing::Values(parse_case{"2024-03-05T14:07:09.042Z", 1709647629042},
                                         parse_case{"2024-03-05 14:07:09", 1709647629000},
                                         parse_case{"2024-03-05T14:07:09.042+03:00", 1709647629042},
                                         parse_case{"2024-03-05T14:07:09.123456", 1709647629123},
                                         parse_case{"2024-03-05T14:07:60", 1709647680000},
                                         parse_case{"2024-03-05T14:07", std::nullopt},
                                         parse_case{"", std::nullopt},
                                         parse_case{"abc", std::nullopt},
                                         // After 2038 as before it.
                                         parse_case{"2040-01-01T00:00:00.5Z", 2208988800500},
                                         parse_case{"2024-03-05T14:07:09.0425Z", 1709647629043},
                                         // Texts that once wrapped into other times.
                                         parse_case{"2024-03-05T14:07:-9.042Z", std::nullopt},
                                         parse_case{"2024-03-05T14:07:1e10Z", std::nullopt},
                                         parse_case{"2024-03-05T14:07:nan", std::nullopt},
                                         parse_case{"300000000-01-01T00:00:00Z", std::nullopt},
                                         parse_case{"-2147483648-01-01T00:00:00Z", std::nullopt},
                                         parse_case{"2024--2147483648T14:07:09.042Z", std::nullopt},
                                         parse_case{"2024-02-30T14:07:09Z", std::nullopt},
                                         parse_case{"2024-03-05T24:00:00Z", std::nullopt},
                                         // The last time a text can name; one that rounds or
                                         // leaps past it would be written back as year 10000.
                                         parse_case{"9999-12-31T23:59:59.999Z", 253402300799999},
                                         parse_case{"9999-12-31T23:59:59.9995Z", std::nullopt},
                                         parse_case{"9999-12-31T23:59:60Z", std::nullopt}));

TEST(timestamp, parsing_does_not_read_past_the_view) {
    const std::string text = "2024-03-05T14:07:09.042Z";
    // A view that ends before the seconds: the rest of the buffer must not be read.
    EXPECT_FALSE(timestamp::try_parse(std::string_view(text).substr(0, 16)));
}

TEST(timestamp, constructor_rejects_bad_text_with_its_quote) {
    try {
        timestamp{std::string_view("abc")};
        FAIL() << "no exception";
    } catch (const exception& e) {
        // The message quotes the rejected text.
        EXPECT_EQ(e.get_string_error(), "timestamp: \"abc\" is invalid!");
    }
    // get_ts gives whole seconds, dropping the milliseconds.
    EXPECT_EQ(timestamp(std::string_view("2024-03-05 14:07:09")).get_ts(), 1709647629);
}

TEST(timestamp, writes_iso_8601_in_every_form) {
    const timestamp time(milliseconds(1709647629042));
    EXPECT_EQ(time.get_ts(), 1709647629);
    EXPECT_EQ(time.get_ms(), 42u);
    // The three arguments choose whether milliseconds are written, the separator between date and
    // time, and a trailing Z.
    EXPECT_EQ(time.to_iso_8601(false, 'T', false), "2024-03-05T14:07:09");
    EXPECT_EQ(time.to_iso_8601(true, ' ', false), "2024-03-05 14:07:09.042");
    EXPECT_EQ(time.to_iso_8601(true, 'T', true), "2024-03-05T14:07:09.042Z");
    EXPECT_EQ(timestamp(1709647629, 42), time);
    EXPECT_EQ(timestamp().get_time_since_epoch().count(), 0);
    // A year before 1000 keeps four digits, so the text reads back as the same time.
    const auto early = timestamp::try_parse("0224-03-05T14:07:09.5Z");
    ASSERT_TRUE(early);
    EXPECT_EQ(early->to_iso_8601(true, 'T', true), "0224-03-05T14:07:09.500Z");
    // Minus one millisecond writes the last millisecond before the epoch, so negative times are
    // floored rather than truncated toward zero.
    EXPECT_EQ(timestamp(milliseconds(-1)).to_iso_8601(true, 'T', true), "1969-12-31T23:59:59.999Z");
}

TEST(timestamp, current_time_is_now) {
    const auto before = std::chrono::system_clock::now();
    const auto now = timestamp::current_time();
    const auto after = std::chrono::system_clock::now();
    // The clock may run finer than milliseconds, so the bounds are floored and ceiled to keep any
    // correct current_time between them.
    EXPECT_GE(now.get_time_since_epoch(),
              std::chrono::floor<milliseconds>(before.time_since_epoch()));
    EXPECT_LE(now.get_time_since_epoch(),
              std::chrono::ceil<milliseconds>(after.time_since_epoch()));
}

TEST(json, try_parse_reports_errors_without_throwing) {
    const auto bad = json::try_parse("{");
    // try_parse reports through ok, error and result, and leaves result null on failure.
    EXPECT_FALSE(bad.ok);
    EXPECT_FALSE(bad.error.empty());
    EXPECT_TRUE(bad.result.isNull());

    // A comment after the value is accepted.
    const auto good = json::try_parse(R"({"a": [1, "x"]} // trailing comment)");
    EXPECT_TRUE(good.ok);
    EXPECT_TRUE(good.error.empty());
    EXPECT_EQ(good.result["a"][1].asString(), "x");

    // Deeper than the reader's stack limit: an error like any other, and the reader of the
    // thread still reads the next text.
    const auto deep = json::try_parse(std::string(5000, '['));
    EXPECT_FALSE(deep.ok);
    EXPECT_FALSE(deep.error.empty());
    EXPECT_TRUE(json::try_parse("[[1]]").ok);
}

// Elements of the list that the filter drops are never made (null in their place); everything
// else reads as parse reads it.
TEST(json, parse_with_a_list_filter_keeps_only_the_chosen_elements) {
    // The filter names the list, the field and the values to keep. Only an object whose string
    // type is outside the set becomes null, as b with "hall" does. c without type, d with a number
    // and the bare string are kept. The trailing comma and the block comment are accepted, and
    // "other", outside the list, is untouched.
    const json::list_filter filter{"zones", "type", {"room", "lab"}};
    const auto parsed = json::parse(R"({"zones": [
        {"uid": "a", "type": "room", "n": [1, -2, 3.5, 18446744073709551615, true, null]},
        {"uid": "b", "type": "hall"},
        {"uid": "c"},
        {"uid": "d", "type": 7},
        "text",
        {"uid": "e", "type": "lab"},
    ], "other": {"type": "hall"}, /* a comment */ "count": 6})",
                                    filter, CORE_SOURCE_LOCATION);
    const auto& zones = parsed["zones"];
    ASSERT_EQ(zones.size(), 6u);
    // to_string writes keys in sorted order and keeps the largest unsigned value exact.
    EXPECT_EQ(json::to_string(zones[0]),
              R"({"n":[1,-2,3.5,18446744073709551615,true,null],"type":"room","uid":"a"})");
    EXPECT_TRUE(zones[1].isNull());
    EXPECT_EQ(zones[2]["uid"].asString(), "c");
    EXPECT_EQ(zones[3]["uid"].asString(), "d");
    EXPECT_EQ(zones[4].asString(), "text");
    EXPECT_EQ(zones[5]["uid"].asString(), "e");
    EXPECT_EQ(parsed["other"]["type"].asString(), "hall");
    EXPECT_EQ(parsed["count"].asInt(), 6);

    // Bad or too deep text throws the core exception here too, and a root without the zones list
    // parses as usual.
    EXPECT_THROW(json::parse("{", filter, CORE_SOURCE_LOCATION), exception);
    EXPECT_THROW(json::parse(std::string(5000, '['), filter, CORE_SOURCE_LOCATION), exception);
    EXPECT_EQ(json::parse("[1]", filter, CORE_SOURCE_LOCATION)[0].asInt(), 1);
}

TEST(json, parse_throws_at_the_callers_location) {
    const auto location = CORE_SOURCE_LOCATION;
    try {
        json::parse("[1,", location);
        FAIL() << "no exception";
    } catch (const exception& e) {
        EXPECT_TRUE(e.get_string_error().starts_with("parse error: "));
        // The thrown exception carries the location passed in, not one inside the parser.
        EXPECT_EQ(e.get_source_location().line(), location.line());
    }
    EXPECT_EQ(json::parse("{}", location), Json::Value(Json::objectValue));
}

TEST(json, to_string_is_compact_and_round_trips) {
    const auto value =
        json::parse(R"({ "b" : [ 1, 2 ], "a" : { "c" : "d" } })", CORE_SOURCE_LOCATION);
    // The output has no spaces and sorted keys, and parsing it back gives an equal value.
    EXPECT_EQ(json::to_string(value), R"({"a":{"c":"d"},"b":[1,2]})");
    EXPECT_EQ(json::parse(json::to_string(value), CORE_SOURCE_LOCATION), value);
}

TEST(json, as_string_view_only_views_strings) {
    // The explicit length 8 keeps the embedded NUL, and the view must keep it as well. Numbers and
    // null give an empty view.
    const Json::Value text(std::string("with\0nul", 8));
    EXPECT_EQ(json::as_string_view(text), std::string_view("with\0nul", 8));
    EXPECT_TRUE(json::as_string_view(Json::Value(5)).empty());
    EXPECT_TRUE(json::as_string_view(Json::Value()).empty());
}

TEST(lookup, finds_without_inserting_and_by_view_with_a_transparent_map) {
    std::map<std::string, int, std::less<>> values{{"a", 1}};
    // std::less<> lets the string_view key be compared without building a string. The result
    // refers into the map, so writing through it changes the stored value.
    auto found = lookup(values, std::string_view("a"));
    ASSERT_TRUE(found);
    *found = 2;
    EXPECT_EQ(values.at("a"), 2);
    // A missing key gives an empty result and inserts nothing, so the size stays 1.
    EXPECT_FALSE(lookup(values, std::string_view("b")));
    EXPECT_EQ(values.size(), 1u);

    const auto& constant = values;
    const auto const_found = lookup(constant, std::string("a"));
    // On a const map the result refers to const, so it cannot be written through.
    static_assert(std::is_same_v<decltype(const_found), const boost::optional<const int&>>);
    EXPECT_EQ(*const_found, 2);
}

} // namespace
} // namespace nkp::libs::core
