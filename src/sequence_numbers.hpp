#pragma once

#include <algorithm>
#include <cstdint>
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
    // a successor goes this far beyond a kept number for each holding since the one that
    // wrote it, so that no device takes a new message for a repeat of one it was shown.
    static constexpr unsigned char TAKEOVER_MARGIN = 32;
    // Margins owed for one device add up to this at most: three holders in a row that died
    // before its number was kept again. Beyond half the circle, "later" could not be told.
    static constexpr unsigned char LARGEST_MARGIN = 3 * TAKEOVER_MARGIN;
    using last_numbers = std::unordered_map<std::string, unsigned char>;

    // What a successor owes beyond a kept number: the margin, and the epoch of the holding
    // that wrote the number.
    struct margin_owed {
        unsigned char margin = 0;
        std::uint64_t written = 0;
    };
    using margins_owed = std::unordered_map<std::string, margin_owed>;

    // The margin owed for the holdings from _written (the epoch that wrote a number) up to
    // the one before _taking; and the one of _taking's predecessor too unless it gave the
    // lease back (_given_back), its numbers all kept.
    static unsigned char margin_for(std::uint64_t _written, std::uint64_t _taking,
                                    bool _given_back) {
        const auto last = _taking - (_given_back ? 1 : 0);
        const auto holdings = last > _written ? last - _written : 0;
        return static_cast<unsigned char>(
            std::min<std::uint64_t>(holdings, LARGEST_MARGIN / TAKEOVER_MARGIN) *
            TAKEOVER_MARGIN);
    }

    // The device's number for a new message. _margin_taken tells whether it took the margin
    // owed on a kept number: the number no longer has the epoch it was read with. (A device
    // new to the holding has no epoch kept: one is written at the next rewrite; until then it
    // counts from the unknown devices' epoch, never later than the holding that wrote it.)
    unsigned char take(const std::string& _device, bool* _margin_taken = nullptr) {
        auto position = m_last.try_emplace(_device, m_unknown_last).first;
        const bool owed = !m_owed.empty() && m_owed.erase(_device) > 0;
        if (_margin_taken != nullptr) {
            *_margin_taken = owed;
        }
        return ++position->second;
    }
    const last_numbers& get() const { return m_last; }
    // The margin owed to devices with no number known.
    unsigned char unknown_margin() const { return m_unknown_last; }
    // Each number to keep with the epoch of the holding that wrote it: a number moved on by a
    // margin and not taken since is kept as it was read, with its own epoch, so that margins
    // owed for a device never add up beyond what its holders could have sent; any other is
    // this holding's own (epoch 0).
    template <typename Visit>
    void for_each_to_keep(Visit&& _visit) const {
        for (const auto& [device, number] : m_last) {
            if (const auto owed = m_owed.find(device); owed != m_owed.end()) {
                _visit(device, owed->second.number, owed->second.written);
            } else {
                _visit(device, number, std::uint64_t{0});
            }
        }
    }
    // The numbers as they are, without those moved on by a margin and not taken since: what
    // an instance that stands by remembers (the margin stays Redis's to tell, by its epoch).
    last_numbers own() const {
        last_numbers own;
        for_each_to_keep([&](const std::string& _device, unsigned char _number,
                             std::uint64_t _read_with) {
            if (_read_with == 0) {
                own.emplace(_device, _number);
            }
        });
        return own;
    }
    // Goes on from the numbers a previous run or another holder ended with: each device from
    // the later of its own and the given one moved on by the margin owed for it, so that kept
    // numbers that are behind (their writes lost while Redis was away, or with a holder that
    // died) never take a device's numbers back. Later means ahead by less than half the
    // circle. With a margin for unknown devices, a device with no number known goes on as if
    // its last had been that margin: after a holder that died, whose messages to it may all
    // be lost with their numbers.
    void go_on_from(const last_numbers& _last, const margins_owed& _margins = {},
                    unsigned char _unknown_margin = 0) {
        if (_unknown_margin != 0) {
            m_unknown_last = _unknown_margin;
        }
        for (const auto& [device, kept] : _last) {
            const auto owed = _margins.find(device);
            const auto margin = owed == _margins.end() ? 0 : owed->second.margin;
            const auto number = static_cast<unsigned char>(kept + margin);
            auto [position, added] = m_last.try_emplace(device, number);
            if (added && owed == _margins.end() && m_unknown_last != 0 &&
                later(number, m_unknown_last)) {
                // Numbers an instance remembers (not kept, so with no margin told) may be
                // behind the margin owed to unknown devices for another holder: a device first
                // named here goes on from the later of the two.
                position->second = m_unknown_last;
            } else if (!added && !later(position->second, number)) {
                continue;
            } else {
                position->second = number;
            }
            if (margin != 0) {
                m_owed[device] = {kept, owed->second.written};
            } else {
                m_owed.erase(device);
            }
        }
    }

private:
    static constexpr unsigned char HALF = 128;
    // Whether _b is ahead of _a by less than half the circle.
    static bool later(unsigned char _a, unsigned char _b) {
        const auto ahead = static_cast<unsigned char>(_b - _a);
        return ahead != 0 && ahead < HALF;
    }
    // A number read with its epoch, kept as it was while the margin owed on it is not taken.
    struct kept_number {
        unsigned char number = 0;
        std::uint64_t written = 0;
    };
    last_numbers m_last;
    std::unordered_map<std::string, kept_number> m_owed;
    unsigned char m_unknown_last = 0;
};

} // namespace nkp
