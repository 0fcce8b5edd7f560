#include "message_stream_zmq_raw.hpp"

#include <boost/system/system_error.hpp>

namespace nkp::libs::core {

message_stream_zmq_raw::message_stream_zmq_raw(boost::asio::io_context& _io_context,
                                               const component_logger& _logger,
                                               const std::string& _address)
    : m_subscribers(std::make_shared<topic_subscribers>(_logger))
    , m_socket(_io_context, ZMQ_SUB)
    , m_logger(_logger) {
    boost::system::error_code error;
    m_socket.connect(_address, error);
    if (error) {
        throw boost::system::system_error(error, "message_stream connect to " + _address);
    }
    setup_receive();
}

message_stream_zmq_raw::~message_stream_zmq_raw() {
    boost::system::error_code error;
    m_socket.cancel(error);
    if (error) {
        m_logger.log_error(error, CORE_SOURCE_LOCATION);
    }
}

message_stream::subscription::ptr message_stream_zmq_raw::subscribe(std::string_view _topic,
                                                                    callback _callback) {
    auto [subscription, inserted] = m_subscribers->subscribe(_topic, std::move(_callback));
    if (inserted) {
        boost::system::error_code error;
        m_socket.set_option(ZMQ_SUBSCRIBE, _topic.data(), _topic.size(), error);
        if (error) {
            m_subscribers->forget(_topic);
            throw boost::system::system_error(error, "message_stream subscribe");
        }
    }
    return std::move(subscription);
}

void message_stream_zmq_raw::setup_receive() {
    m_socket.async_receive([weak = std::weak_ptr<topic_subscribers>(m_subscribers),
                            this](const boost::system::error_code& _error, zmq::message& _message) {
        if (_error) {
            if (_error != boost::asio::error::operation_aborted && !weak.expired()) {
                m_logger.log_error(_error, CORE_SOURCE_LOCATION);
            }
            return;
        }
        const auto subscribers = weak.lock();
        if (!subscribers) {
            return;
        }
        setup_receive();
        // Our peers send one frame a message: the frames of a longer one are not messages.
        if (m_in_frames || _message.more()) {
            if (!m_in_frames) {
                m_logger.debug("Dropped a message of several frames, the first: %1%") %
                    _message.to_string_view().substr(0, 100);
            }
            m_in_frames = _message.more();
            return;
        }
        subscribers->dispatch(_message.to_string_view());
    });
}

} // namespace nkp::libs::core
