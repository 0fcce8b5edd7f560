#pragma once

#include "core/timestamp.hpp"

#include <functional>
#include <memory>
#include <string>

namespace nkp {

enum class message_types : std::int32_t { ACK = 0, SET_EVENT = 1, CLEAR_EVENT = 2 };

// Messages to and from the devices: set and clear events out, acknowledgements, reboots and
// heartbeats in. Used on the events loop thread.
class messenger {
public:
    using ptr = std::unique_ptr<messenger>;
    using on_reboot_callback = std::function<void(const std::string& _dev_id)>;
    using on_heartbeat_callback = std::function<void(const std::string& _dev_id)>;
    using on_ack_callback = std::function<void(const std::string& _dev_id, unsigned int _seq_no,
                                               libs::core::timestamp)>;
    // Whether the REST server took the message with that sequence number for the device.
    using on_sent_callback =
        std::function<void(const std::string& _dev_id, unsigned int _seq_no, bool _accepted)>;
    // The message with that sequence number for the device leaves for the REST server now. A
    // message replaced or dropped while it waited (behind another, or for a permission) never
    // leaves: what is counted as sent is what went out.
    using on_leaving_callback =
        std::function<void(const std::string& _dev_id, unsigned int _seq_no)>;

    virtual ~messenger() = default;

    virtual void set_on_reboot(on_reboot_callback _callback) = 0;
    virtual void set_on_heartbeat(on_heartbeat_callback _callback) = 0;
    virtual void set_on_ack(on_ack_callback _callback) = 0;
    virtual void set_on_sent(on_sent_callback _callback) = 0;
    virtual void set_on_leaving(on_leaving_callback _callback) = 0;
    // Each queues the message with that sequence number for the REST server without waiting;
    // true when it was queued. Its leaving may be told from inside the call; whether the
    // server took it comes later through the sent callback, never from inside the call. The
    // messages of one device go out in order.
    virtual bool send_set_event(const std::string& _uid, unsigned int _zone_id,
                                unsigned char _seq_no) = 0;
    virtual bool send_clear_event(const std::string& _uid, unsigned int _zone_id,
                                  unsigned char _seq_no) = 0;
    // Whether the REST server answered the last message (true before any).
    virtual bool server_answers() const = 0;
};

} // namespace nkp
