#pragma once

#include "core/logger.hpp"
#include "core/message_stream.hpp"
#include "topic_subscribers.hpp"
#include "zmq/asio_socket.hpp"

#include <boost/asio/io_context.hpp>

#include <memory>
#include <string>

namespace nkp::libs::core {

// A SUB socket on the proxy's output, which subscribes to each topic of its subscribers.
class message_stream_zmq_raw final : public message_stream {
public:
    // Throws boost::system::system_error on an invalid address.
    message_stream_zmq_raw(boost::asio::io_context& _io_context, const component_logger& _logger,
                           const std::string& _address);
    ~message_stream_zmq_raw() override;

    // message_stream
    subscription::ptr subscribe(std::string_view _topic, callback _callback) override;
    counts get_topic_counts() const override { return m_subscribers->get_counts(); }

private:
    void setup_receive();

    // Receive handlers hold a weak reference: once it is gone the stream is gone.
    std::shared_ptr<topic_subscribers> m_subscribers;
    zmq::asio_socket m_socket;
    // Within a message of several frames, which is dropped frame by frame.
    bool m_in_frames = false;
    const component_logger& m_logger;
};

} // namespace nkp::libs::core
