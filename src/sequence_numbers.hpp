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
    // Goes on from the numbers a previous run ended with.
    void go_on_from(last_numbers _last) { m_last = std::move(_last); }

private:
    last_numbers m_last;
};

} // namespace nkp
