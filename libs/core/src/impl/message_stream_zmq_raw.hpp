#pragma once

#include "core/logger.hpp"
#include "core/message_stream.hpp"
#include "topic_subscribers.hpp"
#include "zmq/asio_socket.hpp"

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace nkp::libs::core {

// A SUB socket on the proxy's output, which subscribes to each topic of its subscribers.
// ZeroMQ heartbeats find a connection that went silent; a monitor of the socket tells when it is
// back.
class message_stream_zmq_raw final : public message_stream {
public:
    // Throws boost::system::system_error on an invalid address.
    message_stream_zmq_raw(boost::asio::io_context& _io_context, const component_logger& _logger,
                           const std::string& _address);
    ~message_stream_zmq_raw() override;

    // message_stream
    subscription::ptr subscribe(std::string_view _topic, callback _callback) override;
    counts get_topic_counts() const override { return m_subscribers->get_counts(); }
    bool is_connected() const override { return m_connected; }
    void set_reconnected_callback(std::function<void()> _callback) override {
        m_reconnected = std::move(_callback);
    }

    static constexpr std::chrono::milliseconds HEARTBEAT_INTERVAL{2000};
    static constexpr std::chrono::milliseconds HEARTBEAT_TIMEOUT{6000};
    // Messages ZeroMQ queues for the loop before it drops the newest (its default is 1,000):
    // a burst, or the loop busy for a while, is queued, not lost. Full, at about 300 bytes a
    // zone event, it holds some 60 MB.
    static constexpr int RECEIVE_HIGH_WATER_MARK = 200'000;

private:
    void setup_receive();
    void setup_monitor_receive();

    // Receive handlers hold a weak reference: once it is gone the stream is gone.
    std::shared_ptr<topic_subscribers> m_subscribers;
    zmq::asio_socket m_socket;
    // The socket's connection events: a disconnection, then a handshake.
    zmq::asio_socket m_monitor;
    bool m_lost = false;
    bool m_connected = false;
    std::function<void()> m_reconnected;
    // Within a message of several frames, which is dropped frame by frame.
    bool m_in_frames = false;
    const component_logger& m_logger;
};

} // namespace nkp::libs::core
