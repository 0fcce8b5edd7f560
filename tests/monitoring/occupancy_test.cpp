#include "monitoring/occupancy.hpp"

#include <gtest/gtest.h>

namespace nkp::tests {
namespace {

using libs::core::timestamp;

context::zone_event event(const std::string& _object, const std::string& _zone) {
    return context::zone_event(timestamp(), _object, _zone, "room", 7);
}

// Counted from what is there at the start, then as zone events come and go; an update moves
// nothing, and a zone emptied is forgotten.
TEST(occupancy_counter, counts_each_zone_as_its_events_come_and_go) {
    context::writable_context context;
    auto& events = context.take_zone_events();
    events.add(event("a", "z1"), timestamp());
    events.add(event("b", "z1"), timestamp());
    monitoring::occupancy_counter counter(context);
    EXPECT_EQ(counter.of("z1"), 2u);
    events.add(event("a", "z2"), timestamp());
    events.update_or_add(event("a", "z2"), timestamp());
    events.remove("b:z1", timestamp());
    EXPECT_EQ(counter.of("z1"), 1u);
    EXPECT_EQ(counter.of("z2"), 1u);
    events.remove("a:z1", timestamp());
    EXPECT_EQ(counter.of("z1"), 0u);
    EXPECT_EQ(counter.of("none"), 0u);
}

} // namespace
} // namespace nkp::tests
