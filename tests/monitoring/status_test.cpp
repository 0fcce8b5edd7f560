/*
 * Exercises the status and metrics output of the monitoring code. A fixture fills a fake zone
 * repository with 1,203 zones, each with max_occupancy 2. The tests page through those zones with
 * zone_figures, build the JSON status document in pieces, and check the text of the zone metric
 * families. zone_figures takes the uid to resume after and returns the last uid it gave, or an
 * empty string once nothing is left, so each loop runs until that empty answer.
 */
#include "monitoring/status.hpp"

#include "site_zones.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <cstdio>

namespace nkp::tests {
namespace {

using libs::core::timestamp;

// Zero-padded to five digits so that string order matches number order: 7 gives z00007 and 1000
// gives z01000.
std::string uid_of(int _number) {
    char uid[16];
    std::snprintf(uid, sizeof(uid), "z%05d", _number);
    return uid;
}

class status_test : public testing::Test {
protected:
    status_test() {
        for (int i = 0; i < ZONES; ++i) {
            m_zones.m_objects.add(make_zone(uid_of(i), R"({"max_occupancy": 2})"), timestamp());
        }
    }

    static constexpr int ZONES = 1'203;
    context::writable_context m_context;
    // Members are built in declaration order: the context first, then the repository given to it,
    // and the counter last. The zones are added in the constructor body, after all three exist.
    fake_zones& m_zones = give_zones(m_context);
    monitoring::occupancy_counter m_occupancy{m_context};
};

// Zones removed or added between slices are no trouble: the next slice goes on after the
// last uid given, and every zone there all along is given once, in order.
TEST_F(status_test, the_zones_come_in_slices_each_once_whatever_changes_between) {
    std::vector<monitoring::metrics::zone_figures> given;
    std::string after;
    int slices = 0;
    do {
        after = monitoring::zone_figures(m_context, nullptr, m_occupancy, after,
                                         monitoring::ZONE_SLICE, given);
        ++slices;
        // Only after the first slice, so the next call must resume after a uid that no longer
        // exists.
        if (slices == 1) {
            m_zones.m_objects.remove(uid_of(0), timestamp());    // given already
            m_zones.m_objects.remove(after, timestamp());        // the last one given
            m_zones.m_objects.remove(uid_of(1'000), timestamp()); // not reached yet
        }
    } while (!after.empty());
    // Full slices, then one that finds nothing more after the last zone.
    EXPECT_EQ(slices, static_cast<int>((ZONES - 1) / monitoring::ZONE_SLICE + 1));
    // Only z01000 is missed: z00000 and the removed last uid of the first slice had been given
    // already.
    ASSERT_EQ(given.size(), static_cast<std::size_t>(ZONES - 1));
    for (std::size_t i = 1; i < given.size(); ++i) {
        EXPECT_LT(given[i - 1].uid, given[i].uid);
    }
    EXPECT_EQ(given.back().uid, uid_of(ZONES - 1));
    EXPECT_EQ(given.front().limit, 2u);
}

TEST_F(status_test, the_document_made_in_parts_is_one_json_object_with_every_zone) {
    monitoring::status_summary summary;
    summary.stage = "running";
    summary.role = "active";
    summary.objects = 3;
    auto body = monitoring::status_head(summary);
    std::string after;
    do {
        std::vector<monitoring::metrics::zone_figures> slice;
        after = monitoring::zone_figures(m_context, nullptr, m_occupancy, after,
                                         monitoring::ZONE_SLICE, slice);
        monitoring::append_zones(body, slice);
    } while (!after.empty());
    monitoring::end_status(body);
    const auto document = boost::json::parse(body).as_object();
    EXPECT_EQ(document.at("stage"), "running");
    EXPECT_EQ(document.at("objects"), 3);
    // The summary sets no leader, so the head writes null for it.
    EXPECT_TRUE(document.at("leader").is_null());
    const auto& zones = document.at("zones").as_array();
    ASSERT_EQ(zones.size(), static_cast<std::size_t>(ZONES));
    EXPECT_EQ(zones[7].at("uid").as_string(), uid_of(7));
    EXPECT_EQ(zones[7].at("max_occupancy"), 2);
    // No object is in any zone, so occupancy 0 stays under the limit of 2.
    EXPECT_EQ(zones[7].at("over_limit"), false);
}

TEST(zone_lines, write_each_family_once_with_escaped_labels) {
    monitoring::metrics::zone_lines lines;
    // From the expected text, the 2u shows as max_occupancy, the 3 as occupancy and the last 1 as
    // alarms. The second zone's nullopt leaves it out of the max_occupancy family only.
    lines.add({{"a\"b\\c\nd", "room", 1, 2u, 3, 1}});
    lines.add({{"open", "hall", 2, std::nullopt, 0, 0}});
    EXPECT_EQ(lines.text(),
              "# HELP brimwatch_zone_occupancy Objects inside each zone of a configured type\n"
              "# TYPE brimwatch_zone_occupancy gauge\n"
              "brimwatch_zone_occupancy{zone=\"a\\\"b\\\\c\\nd\",zone_type=\"room\"} 3\n"
              "brimwatch_zone_occupancy{zone=\"open\",zone_type=\"hall\"} 0\n"
              "# HELP brimwatch_zone_max_occupancy The zone's max_occupancy, for zones that have one\n"
              "# TYPE brimwatch_zone_max_occupancy gauge\n"
              "brimwatch_zone_max_occupancy{zone=\"a\\\"b\\\\c\\nd\",zone_type=\"room\"} 2\n"
              "# HELP brimwatch_zone_alarms Devices told to alarm for the zone\n"
              "# TYPE brimwatch_zone_alarms gauge\n"
              "brimwatch_zone_alarms{zone=\"a\\\"b\\\\c\\nd\",zone_type=\"room\"} 1\n"
              "brimwatch_zone_alarms{zone=\"open\",zone_type=\"hall\"} 0\n");
}

} // namespace
} // namespace nkp::tests
