#pragma once

#include <string>
#include <unordered_map>

namespace nkp {

// Each device's own sequence numbers: its first message carries 1, each new message the next
// number, 255 followed by 0. A repeat of a message carries its number again, so that an
// acknowledgement of any of its sends counts; a late one of an earlier message never matches
// a newer message of the same device (unless 256 messages came between).
class sequence_numbers {
public:
    // Device uid to the number of its last new message.
    using last_numbers = std::unordered_map<std::string, unsigned char>;

    // The device's number for a new message.
    unsigned char take(const std::string& _device) {
        return ++m_last.try_emplace(_device, static_cast<unsigned char>(0)).first->second;
    }
    const last_numbers& get() const { return m_last; }
    // Goes on from the numbers a previous run or another holder ended with: each device from
    // the later of its own and the given one, so that kept numbers that are behind (their
    // writes lost while Redis was away) never take a device's numbers back. Later means ahead
    // by less than half the circle.
    void go_on_from(const last_numbers& _last) {
        for (const auto& [device, number] : _last) {
            auto [position, added] = m_last.try_emplace(device, number);
            const auto ahead = static_cast<unsigned char>(number - position->second);
            if (!added && ahead != 0 && ahead < HALF) {
                position->second = number;
            }
        }
    }

private:
    static constexpr unsigned char HALF = 128;
    last_numbers m_last;
};

} // namespace nkp
