#pragma once

#include "core/http/client.hpp"
#include "core/logger.hpp"
#include "core/message_stream.hpp"
#include "messenger.hpp"
#include "send_permission.hpp"

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

namespace nkp {

class messenger_impl final : public messenger {
public:
    // Told how long the REST server took with each message, answered or not.
    using on_posted_callback = std::function<void(std::chrono::steady_clock::duration)>;

    // Without permissions every message goes out at once; with some, each POST asks each.
    messenger_impl(libs::core::message_stream& _message_stream,
                   libs::core::http::client& _http_client, libs::core::logger& _logger,
                   on_posted_callback _on_posted = {},
                   std::vector<send_permission*> _permissions = {});

    // messenger
    void set_on_reboot(on_reboot_callback _callback) override {
        m_on_reboot_callback = std::move(_callback);
    }
    void set_on_heartbeat(on_heartbeat_callback _callback) override {
        m_on_heartbeat_callback = std::move(_callback);
    }
    void set_on_ack(on_ack_callback _callback) override {
        m_on_ack_callback = std::move(_callback);
    }
    void set_on_sent(on_sent_callback _callback) override {
        m_on_sent_callback = std::move(_callback);
    }
    void set_on_leaving(on_leaving_callback _callback) override {
        m_on_leaving_callback = std::move(_callback);
    }
    bool send_set_event(const std::string& _uid, unsigned int _zone_id,
                        unsigned char _seq_no) override;
    bool send_clear_event(const std::string& _uid, unsigned int _zone_id,
                          unsigned char _seq_no) override;
    bool server_answers() const override { return m_server_answers; }

private:
    bool send_event(message_types _type, std::string_view _scope, const std::string& _uid,
                    unsigned int _zone_id, unsigned char _seq_no);
    void handle_user_msg(std::string_view _message);
    void handle_notify(std::string_view _message);
    bool send_user_msg(const std::string& _uid, const std::string& _hex, unsigned char _seq_no,
                       unsigned int _zone_id);
    // Posts the device's next message, if it has one and none is in flight.
    void post_next(const std::string& _uid);
    void on_posted(const std::string& _uid, const libs::core::http::result& _result);

    struct outgoing {
        unsigned int seq_no;
        unsigned int zone_id;
        std::string body;
    };
    // One device's messages: at most one in flight, the rest waiting in order, at most one
    // for each zone.
    struct device_queue {
        std::deque<outgoing> waiting;
        libs::core::async_operation_handle<libs::core::http::result>::ptr in_flight;
        unsigned int in_flight_seq_no = 0;
        std::string in_flight_body;
        std::chrono::steady_clock::time_point in_flight_since;
    };

    libs::core::message_stream::subscription::ptr m_user_msg_subscription;
    libs::core::message_stream::subscription::ptr m_notify_subscription;
    libs::core::http::client& m_http_client;
    libs::core::logger& m_logger;
    on_posted_callback m_on_posted;
    std::vector<send_permission*> m_permissions;
    // Devices whose next message waits for the permission.
    std::set<std::string, std::less<>> m_held_back;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
    bool m_server_answers = true;
    std::optional<on_reboot_callback> m_on_reboot_callback;
    std::optional<on_heartbeat_callback> m_on_heartbeat_callback;
    std::optional<on_ack_callback> m_on_ack_callback;
    std::optional<on_sent_callback> m_on_sent_callback;
    on_leaving_callback m_on_leaving_callback;
    std::map<std::string, device_queue, std::less<>> m_devices;
};

} // namespace nkp
