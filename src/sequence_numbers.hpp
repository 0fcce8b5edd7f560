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
    //
    // A holder's number reaches Redis on the same ordered connection just before its message
    // is posted, and a stop drains that connection before the lease is given back. What can
    // still be missing after a holder died (writes in its socket, a failover losing what was
    // not replicated, an outage of Redis while it went on alarming) is its last few numbers:
    // a successor that did not get the lease by a release goes on this far beyond what is
    // kept, so that no device takes a new message for a repeat of one it was shown. Margins
    // add up while the holders that owed them died before writing their numbers (see
    // external_storage::keys::sequence_numbers_margin).
    static constexpr unsigned char TAKEOVER_MARGIN = 32;
    using last_numbers = std::unordered_map<std::string, unsigned char>;

    // The device's number for a new message.
    unsigned char take(const std::string& _device) {
        return ++m_last.try_emplace(_device, m_unknown_last).first->second;
    }
    const last_numbers& get() const { return m_last; }
    // Goes on from the numbers a previous run or another holder ended with: each device from
    // the later of its own and the given one moved on by the margin, so that kept numbers
    // that are behind (their writes lost while Redis was away, or with a holder that died)
    // never take a device's numbers back. Later means ahead by less than half the circle. With
    // a margin, a device with no number known goes on as if its last had been the margin:
    // after a holder that died, whose messages to it may all be lost with their numbers.
    void go_on_from(const last_numbers& _last, unsigned char _margin = 0) {
        if (_margin != 0) {
            m_unknown_last = _margin;
        }
        for (const auto& [device, kept] : _last) {
            const auto number = static_cast<unsigned char>(kept + _margin);
            auto [position, added] = m_last.try_emplace(device, number);
            if (added && _margin == 0 && m_unknown_last != 0) {
                // Numbers an instance remembers may be behind the margin owed for another
                // holder: a device first named here goes on from the later of the two.
                position->second = m_unknown_last;
            }
            const auto ahead = static_cast<unsigned char>(number - position->second);
            if (ahead != 0 && ahead < HALF) {
                position->second = number;
            }
        }
    }

private:
    static constexpr unsigned char HALF = 128;
    last_numbers m_last;
    unsigned char m_unknown_last = 0;
};

} // namespace nkp
