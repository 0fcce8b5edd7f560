/*
 * Checks how zone_impl reads a zone from JSON, given either as a plain object through json_object
 * or as a change notification through json_notify. Each test parses a literal with
 * core::json::parse and reads fields through the getters. Construction succeeds even with
 * malformed fields; a bad field throws a core::exception with a fixed message on every read, while
 * the other fields stay readable. Lists skip elements of the wrong type, and whole numbers are
 * truncated. max_occupancy in user_params is checked against a table of parameterised cases.
 */
#include "objects/zone_impl.hpp"

#include "core/json.hpp"

#include <gtest/gtest.h>

#include <boost/optional/optional_io.hpp>

namespace nkp::libs::context_utils::objects {
namespace {

// Passes this line's source location, so a parse failure in any test points here.
Json::Value parse(const std::string& _text) {
    return core::json::parse(_text, CORE_SOURCE_LOCATION);
}

// One element with every field set, plus traps: a bare 3 among the positions, a bare 7 among the
// trackables, a number among the exceptions, fractional and negative coordinates, and a radius of
// 5.5.
const char* const FULL_ZONE = R"({
    "uid": "z-1", "project_uid": "p-1", "zone_id": 12, "name": "Hall", "sublocation_uid": "s-1",
    "active": true, "shape": "polygon", "zone_type_name": "restricted", "zone_alarm_level": 2,
    "sublocation_id": 4, "zone_type_id": 7, "default_allowed": false, "priority": -3,
    "updated_at": "2024-03-05T14:07:09.042Z", "trackable_object_uid": "t-9",
    "zone_geometry": {"radius": 5.5, "positions": [{"x": 1, "y": 2}, 3, {"x": 4.9, "y": -5}]},
    "trackables_in_zone": [
        {"uid": "a", "entered": {"x": 1, "y": 2, "z": 3, "time": "2024-03-05T14:00:00.000Z"}},
        7,
        {"uid": "b"}
    ],
    "zone_exceptions": ["z2", "z1", 7], "zone_exceptions_groups": [],
    "user_params": {"max_occupancy": 3}
})";

TEST(zone, reads_every_field_of_a_rest_element) {
    const zone_impl zone{json_object(parse(FULL_ZONE))};
    EXPECT_EQ(zone.get_uid(), "z-1");
    EXPECT_EQ(zone.get_project_uid(), "p-1");
    EXPECT_EQ(zone.get_zone_id(), 12u);
    EXPECT_EQ(zone.get_name(), "Hall");
    EXPECT_EQ(*zone.get_sublocation_uid(), "s-1");
    EXPECT_TRUE(zone.get_active());
    EXPECT_EQ(zone.get_shape(), "polygon");
    EXPECT_EQ(zone.get_zone_type_name(), "restricted");
    EXPECT_EQ(zone.get_zone_alarm_level(), 2u);
    EXPECT_EQ(zone.get_sublocation_id(), 4u);
    EXPECT_EQ(zone.get_zone_type_id(), 7u);
    EXPECT_FALSE(zone.get_default_allowed());
    EXPECT_EQ(zone.get_priority(), -3);
    EXPECT_EQ(zone.get_updated_at(), *core::timestamp::try_parse("2024-03-05T14:07:09.042Z"));
    EXPECT_EQ(*zone.get_trackable_object_uid(), "t-9");
    // 5.5 is expected to read as 5, so the radius comes back as a whole number.
    EXPECT_EQ(zone.get_zone_geometry().get_radius(), 5);
    std::vector<std::pair<int, int>> points;
    EXPECT_TRUE(zone.get_zone_geometry().for_each_point([&](const zone::point& _point) {
        points.emplace_back(_point.get_x(), _point.get_y());
        return true;
    }));
    // The bare 3 is skipped and 4.9 becomes 4 while -5 stays -5, so coordinates are truncated
    // toward zero.
    EXPECT_EQ(points, (std::vector<std::pair<int, int>>{{1, 2}, {4, -5}}));
    // The unsorted z2, z1 come back sorted, and the number 7 is dropped.
    EXPECT_EQ(zone.get_zone_exceptions(), (std::vector<std::string>{"z1", "z2"}));
    EXPECT_TRUE(zone.get_zone_exceptions_groups().empty());
    // ASSERT rather than EXPECT, because the next line dereferences the optional.
    ASSERT_TRUE(zone.get_user_params());
    EXPECT_EQ(zone.get_user_params()->get_max_occupancy(), 3u);
}

TEST(zone, walks_the_trackables_inside_and_names_entered_fields) {
    const zone_impl zone{json_object(parse(FULL_ZONE))};
    std::vector<std::string> uids;
    // The bare 7 in the list is skipped, so only a and b reach the callback.
    EXPECT_TRUE(zone.for_each_trackable_in_zone([&](const zone::trackable_in_zone& _inside) {
        uids.push_back(_inside.get_uid());
        if (_inside.get_uid() == "a") {
            EXPECT_EQ(_inside.get_x(), 1);
            EXPECT_EQ(_inside.get_z(), 3);
            // A time written with .000 equals the same time written without a fraction.
            EXPECT_EQ(_inside.get_time(), *core::timestamp::try_parse("2024-03-05T14:00:00Z"));
        } else {
            // Element b has no entered object, so reading x throws, and the message names the
            // nested key as entered.x.
            try {
                _inside.get_x();
                ADD_FAILURE() << "no exception";
            } catch (const core::exception& e) {
                EXPECT_EQ(e.get_string_error(), "\"entered.x\" is not a number!");
            }
        }
        return true;
    }));
    EXPECT_EQ(uids, (std::vector<std::string>{"a", "b"}));
    int calls = 0;
    // A callback returning false stops the walk after its first call, and
    // for_each_trackable_in_zone then returns false.
    EXPECT_FALSE(zone.for_each_trackable_in_zone([&](const auto&) { return ++calls == 0; }));
    EXPECT_EQ(calls, 1);

    const zone_impl empty{json_object(parse("{}"))};
    // With no trackables_in_zone key the callback never runs (it would throw), and the walk
    // reports true.
    EXPECT_TRUE(empty.for_each_trackable_in_zone([](const auto&) -> bool { throw 1; }));
}

// One row of the max_occupancy table: user_params is the JSON placed under that key, empty for no
// key at all; invalid means every read must throw std::invalid_argument.
struct max_occupancy_case {
    std::string user_params;
    std::optional<unsigned int> expected; // nothing: no user parameters at all
    bool has_user_params;
    bool invalid = false;
};

class zone_max_occupancy : public testing::TestWithParam<max_occupancy_case> {};

TEST_P(zone_max_occupancy, is_a_whole_number_within_32_bits_or_refused) {
    // An empty user_params leaves the key out; any other text, including null, becomes its value.
    const auto text = GetParam().user_params.empty()
                          ? std::string("{}")
                          : R"({"user_params": )" + GetParam().user_params + "}";
    const zone_impl zone{json_object(parse(text))};
    const auto params = zone.get_user_params();
    ASSERT_EQ(params.has_value(), GetParam().has_user_params);
    if (params && GetParam().invalid) {
        EXPECT_THROW(params->get_max_occupancy(), std::invalid_argument);
        // The second read shows that a refused value is refused again rather than remembered.
        EXPECT_THROW(params->get_max_occupancy(), std::invalid_argument) << "every read";
    } else if (params) {
        const auto max = params->get_max_occupancy();
        EXPECT_EQ(max.has_value(), GetParam().expected.has_value());
        if (max) {
            EXPECT_EQ(*max, *GetParam().expected);
        }
    }
}

// Accepted: whole numbers from 0 to 4294967295, also when written as 3.0, and null, which gives no
// value. Refused: a string, 2.7, -1, and 4294967296, one past 32 bits. An object without the key
// gives params but no value; null or no user_params gives no params.
INSTANTIATE_TEST_SUITE_P(
    values, zone_max_occupancy,
    testing::Values(max_occupancy_case{R"({"max_occupancy": 3})", 3u, true},
                    max_occupancy_case{R"({"max_occupancy": 3.0})", 3u, true},
                    max_occupancy_case{R"({"max_occupancy": 0})", 0u, true},
                    max_occupancy_case{R"({"max_occupancy": 4294967295})", 4294967295u, true},
                    max_occupancy_case{R"({"max_occupancy": null})", {}, true},
                    max_occupancy_case{R"({"max_occupancy": "3"})", {}, true, true},
                    max_occupancy_case{R"({"max_occupancy": 2.7})", {}, true, true},
                    max_occupancy_case{R"({"max_occupancy": -1})", {}, true, true},
                    max_occupancy_case{R"({"max_occupancy": 4294967296})", {}, true, true},
                    max_occupancy_case{R"({})", {}, true}, max_occupancy_case{"null", {}, false},
                    max_occupancy_case{"", {}, false}));

TEST(zone, a_zone_from_a_message_takes_its_time_from_the_message) {
    const zone_impl zone{json_notify(parse(R"({"object": "ZONE", "action": "updated",
        "ts": 1709647629, "ms": 5,
        "plist": {"uid": "z-1", "updated_at": "2001-01-01T00:00:00.000Z"}})"))};
    EXPECT_EQ(zone.get_uid(), "z-1");
    // The plist's own updated_at in 2001 is ignored; the time is built from the message's ts
    // seconds and ms milliseconds.
    EXPECT_EQ(zone.get_updated_at(), core::timestamp(1709647629, 5));

    // Without a plist, a required field throws while an optional one reads as empty.
    const zone_impl without_plist{json_notify(parse(R"({"ts": 1, "ms": 2})"))};
    EXPECT_THROW(without_plist.get_uid(), core::exception);
    EXPECT_FALSE(without_plist.get_sublocation_uid());
}

TEST(zone, a_malformed_field_throws_on_each_read_and_leaves_the_others_readable) {
    const zone_impl zone{json_object(parse(R"({"uid": "z", "zone_type_name": 5,
        "zone_alarm_level": -3, "updated_at": "soon", "zone_geometry": [1]})"))};
    // Read twice, because the failure must repeat on each read rather than happen only once.
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            zone.get_zone_type_name();
            FAIL() << "no exception";
        } catch (const core::exception& e) {
            EXPECT_EQ(e.get_string_error(), "\"zone_type_name\" is not a string!");
        }
    }
    EXPECT_EQ(zone.get_uid(), "z");
    const auto message_of = [](const std::function<void()>& _read) {
        try {
            _read();
        } catch (const core::exception& e) {
            return e.get_string_error();
        }
        return std::string();
    };
    EXPECT_EQ(message_of([&] { zone.get_zone_alarm_level(); }),
              "\"zone_alarm_level\" is not an unsigned int!");
    EXPECT_EQ(message_of([&] { zone.get_updated_at(); }),
              "failed to parse timestamp: \"updated_at\"");
    EXPECT_EQ(message_of([&] { zone.get_zone_geometry(); }), "\"zone_geometry\" is not an object!");
    EXPECT_EQ(message_of([&] { zone.get_zone_exceptions(); }),
              "\"zone_exceptions\" is not an array!");
    // active is absent here, and absence gives the same "is not a bool" message as a wrong type.
    EXPECT_EQ(message_of([&] { zone.get_active(); }), "\"active\" is not a bool!");
}

} // namespace
} // namespace nkp::libs::context_utils::objects
