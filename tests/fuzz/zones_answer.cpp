// The REST server's zone list as the service loads it at start, then every accessor of each
// zone it kept. An accessor may refuse a field with std::exception, as its callers expect.
#include "service_intake.hpp"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>

namespace {

using nkp::libs::context_utils::objects::zone;

// Catches only std::exception, so one refused field does not stop the remaining accessors; any
// other exception still reaches the fuzzer.
void each(const std::function<void()>& _access) {
    try {
        _access();
    } catch (const std::exception&) {
    }
}

// Each accessor runs inside its own `each`, so a throw skips only that one field.
void read_all(const zone& _zone) {
    each([&] { _zone.get_uid(); });
    each([&] { _zone.get_project_uid(); });
    each([&] { _zone.get_zone_id(); });
    each([&] { _zone.get_name(); });
    each([&] { _zone.get_sublocation_uid(); });
    each([&] { _zone.get_active(); });
    each([&] { _zone.get_shape(); });
    each([&] { _zone.get_zone_type_name(); });
    each([&] { _zone.get_zone_alarm_level(); });
    each([&] { _zone.get_sublocation_id(); });
    each([&] { _zone.get_zone_type_id(); });
    each([&] { _zone.get_default_allowed(); });
    each([&] { _zone.get_priority(); });
    each([&] { _zone.get_updated_at(); });
    each([&] { _zone.get_trackable_object_uid(); });
    each([&] { _zone.get_zone_geometry().get_radius(); });
    each([&] {
        // The points and the objects inside are read one by one, and each coordinate is wrapped
        // separately, so one bad point does not hide the others.
        _zone.get_zone_geometry().for_each_point([](const zone::point& _point) {
            each([&] { _point.get_x(); });
            each([&] { _point.get_y(); });
            return true;
        });
    });
    each([&] {
        _zone.for_each_trackable_in_zone([](const zone::trackable_in_zone& _inside) {
            each([&] { _inside.get_uid(); });
            each([&] { _inside.get_x(); });
            each([&] { _inside.get_y(); });
            each([&] { _inside.get_z(); });
            each([&] { _inside.get_time(); });
            return true;
        });
    });
    each([&] { _zone.get_zone_exceptions(); });
    each([&] { _zone.get_zone_exceptions_groups(); });
    each([&] {
        // The maximum occupancy is read only when user parameters are present.
        if (const auto params = _zone.get_user_params()) {
            params->get_max_occupancy();
        }
    });
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* _data, std::size_t _size) {
    // A new intake is built for each input, with the fuzz data as the whole zones answer.
    const nkp::fuzz::service_intake intake(
        std::string(reinterpret_cast<const char*>(_data), _size));
    // A refused list leaves no zones to read.
    if (intake.is_loaded()) {
        intake.get_context().get_zones().for_each([](const zone& _zone) {
            read_all(_zone);
            return true;
        });
    }
    return 0;
}
