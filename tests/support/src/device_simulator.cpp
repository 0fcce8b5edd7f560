/*
 * Plays the devices behind a fake REST server. It takes the POSTs made to the user message path
 * since its last look and answers each one by publishing an acknowledgement through m_proxy.
 * acknowledge_new answers at once. poll drops a share of them, delays the rest by a random time,
 * and publishes those due at the given instant. Both return each such POST as "uid hex", answered
 * or not, and answer none for devices in m_silent, for hex shorter than ten characters, or while
 * m_acknowledging is false.
 */
#include "test_support/device_simulator.hpp"

#include <jsoncpp/json/reader.h>

#include <memory>

namespace nkp::test_support {

std::vector<std::pair<std::string, std::string>> device_simulator::take_posted() {
    const auto requests = m_server.requests_from(m_seen);
    // m_seen counts every request taken, matching or not, so no request is examined twice.
    m_seen += requests.size();
    std::vector<std::pair<std::string, std::string>> posted;
    for (const auto& request : requests) {
        if (request.method != "POST" || request.path != "/api/v2/private/user_msg/") {
            continue;
        }
        Json::Value body;
        Json::CharReaderBuilder builder;
        const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        // A body that does not parse is skipped; fields missing from a parsed one read as empty
        // strings.
        if (reader->parse(request.body.data(), request.body.data() + request.body.size(), &body,
                          nullptr)) {
            posted.emplace_back(body["uid"].asString(), body["data"]["hex"].asString());
        }
    }
    return posted;
}

// Example: hex "0a0b0c0d0e0f" gives "0e" in the reply. Callers require ten characters or more, so
// substr always has both digits.
std::string device_simulator::acknowledgement(const std::string& _uid, const std::string& _hex) {
    // The acknowledgement repeats the sequence number, the fifth byte.
    return R"(#user_msg {"hex": "05000002)" + _hex.substr(8, 2) + R"(00", "dev_id": ")" + _uid +
           R"(", "mac": "00:11", "ts": 1700000000, "ms": 0})";
}

std::vector<std::string> device_simulator::acknowledge_new() {
    std::vector<std::string> posted;
    for (const auto& [uid, hex] : take_posted()) {
        posted.push_back(uid + " " + hex);
        if (m_acknowledging && !m_silent.contains(uid) && hex.size() >= 10) {
            m_proxy.publish(acknowledgement(uid, hex));
            ++m_acknowledged;
        }
    }
    return posted;
}

void device_simulator::set_behaviour(double _loss_share, std::chrono::milliseconds _max_delay,
                                     unsigned _seed) {
    m_loss_share = _loss_share;
    m_max_delay = _max_delay;
    m_random.seed(_seed);
}

std::vector<std::string> device_simulator::poll(std::chrono::steady_clock::time_point _now) {
    std::vector<std::string> posted;
    std::uniform_real_distribution<double> chance(0.0, 1.0);
    for (const auto& [uid, hex] : take_posted()) {
        posted.push_back(uid + " " + hex);
        // The first draw decides loss. The draw lies in [0, 1), so a share of 0 loses none and a
        // share of 1 loses all.
        if (!m_acknowledging || m_silent.contains(uid) || hex.size() < 10 ||
            chance(m_random) < m_loss_share) {
            continue;
        }
        // The second draw scales the delay: 0.25 with a 400 ms maximum gives 100 ms. Both draws
        // come from the seeded engine in this order, so one seed repeats the same losses and
        // delays.
        const auto delay = std::chrono::milliseconds(
            static_cast<long>(chance(m_random) * static_cast<double>(m_max_delay.count())));
        m_pending.push_back({_now + delay, acknowledgement(uid, hex)});
    }
    // Acknowledgements whose time has come are published and removed; later ones wait for a later
    // poll.
    std::erase_if(m_pending, [&](const pending_ack& _ack) {
        if (_ack.due > _now) {
            return false;
        }
        m_proxy.publish(_ack.message);
        ++m_acknowledged;
        return true;
    });
    return posted;
}

} // namespace nkp::test_support
