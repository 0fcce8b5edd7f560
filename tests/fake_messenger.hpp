/*
 * A test double for the messenger that records each outgoing message as text and reports on it
 * through three channels in a fixed order. `record` first calls `on_message` and the leaving
 * callback at once, then posts the sent callback to the loop, so that callback fires only when the
 * loop runs its posted tasks. The test simulates devices by calling the public `reboot`,
 * `heartbeat` and `ack` callbacks directly. A shared flag's weak pointer keeps a posted
 * notification from touching a destroyed messenger.
 */
#pragma once

#include "messenger.hpp"

#include "core/events_loop.hpp"

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace nkp::tests {

// Records what would go to the devices ("set a 31 #1"), tells each message to `on_message` when
// given, and hands the device events back in. The REST server takes every message, as the loop
// says after the send, unless told to refuse them; the messenger may go before the loop runs.
class fake_messenger final : public messenger {
public:
    using message_callback = std::function<void(const std::string& _kind, const std::string& _uid,
                                                unsigned int _zone_id, unsigned int _seq_no)>;

    explicit fake_messenger(libs::core::events_loop& _loop, message_callback _on_message = {})
        : m_loop(_loop)
        , m_on_message(std::move(_on_message)) {}
    ~fake_messenger() override { *m_alive = false; }
    fake_messenger(const fake_messenger&) = delete;
    fake_messenger& operator=(const fake_messenger&) = delete;

    void set_on_reboot(on_reboot_callback _callback) override { reboot = std::move(_callback); }
    void set_on_heartbeat(on_heartbeat_callback _callback) override {
        heartbeat = std::move(_callback);
    }
    void set_on_ack(on_ack_callback _callback) override { ack = std::move(_callback); }
    void set_on_sent(on_sent_callback _callback) override { m_sent = std::move(_callback); }
    void set_on_leaving(on_leaving_callback _callback) override {
        m_leaving = std::move(_callback);
    }
    bool send_set_event(const std::string& _uid, unsigned int _zone_id,
                        unsigned char _seq_no) override {
        // Always reports success; e.g. uid "o1", zone 31 and number 1 are recorded as "set o1 31
        // #1".
        return record("set", _uid, _zone_id, _seq_no);
    }
    bool send_clear_event(const std::string& _uid, unsigned int _zone_id,
                          unsigned char _seq_no) override {
        return record("clear", _uid, _zone_id, _seq_no);
    }

    // The test can set `accepting` to false to make each later send be reported as refused.
    bool server_answers() const override { return accepting; }

    // Returns the texts recorded so far and empties the list, so each call sees only new sends.
    std::vector<std::string> take_sent() { return std::exchange(sent, {}); }

    std::vector<std::string> sent;
    on_reboot_callback reboot;
    on_heartbeat_callback heartbeat;
    on_ack_callback ack;
    bool accepting = true;

private:
    bool record(const std::string& _kind, const std::string& _uid, unsigned int _zone_id,
                unsigned int _seq_no) {
        // The number is widened to unsigned int, so it prints as digits and not as a character.
        sent.push_back(_kind + " " + _uid + " " + std::to_string(_zone_id) + " #" +
                       std::to_string(_seq_no));
        if (m_on_message) {
            m_on_message(_kind, _uid, _zone_id, _seq_no);
        }
        // Every message leaves at once.
        if (m_leaving) {
            m_leaving(_uid, _seq_no);
        }
        // `accepted` is copied at send time, so changing `accepting` afterwards does not change an
        // already posted outcome.
        m_loop.post(
            [this, alive = std::weak_ptr<bool>(m_alive), _uid, _seq_no, accepted = accepting] {
                // The weak pointer expires when the messenger and its `m_alive` are destroyed, so
                // a task run afterwards does nothing.
                if (!alive.expired() && m_sent) {
                    m_sent(_uid, _seq_no, accepted);
                }
            },
            {});
        return true;
    }
    libs::core::events_loop& m_loop;
    message_callback m_on_message;
    on_sent_callback m_sent;
    on_leaving_callback m_leaving;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

} // namespace nkp::tests
