// Messages off the wire into the running service: "zone_event", "notify" and "user_msg", one
// message a line, topic first, each through the stream's subscribers and their catch.
#include "service_intake.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* _data, std::size_t _size) {
    std::string_view rest(reinterpret_cast<const char*>(_data), _size);
    nkp::fuzz::service_intake intake(nkp::fuzz::SEED_ZONES);
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        intake.deliver(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    return 0;
}
