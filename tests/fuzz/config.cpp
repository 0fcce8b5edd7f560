// The configuration file as the service reads it at start and with --check: valid, or
// refused with one std::exception.
#include "config.hpp"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <sstream>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* _data, std::size_t _size) {
    std::istringstream stream(std::string(reinterpret_cast<const char*>(_data), _size));
    try {
        const nkp::config configuration(stream);
    } catch (const std::exception&) {
    }
    return 0;
}
