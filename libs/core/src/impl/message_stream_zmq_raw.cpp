#include "message_stream_zmq_raw.hpp"

#include <boost/system/system_error.hpp>

#include <atomic>
#include <cstring>

namespace nkp::libs::core {

message_stream_zmq_raw::message_stream_zmq_raw(boost::asio::io_context& _io_context,
                                               const component_logger& _logger,
                                               const std::string& _address)
    : m_subscribers(std::make_shared<topic_subscribers>(_logger))
    , m_socket(_io_context, ZMQ_SUB)
    , m_monitor(_io_context, ZMQ_PAIR)
    , m_logger(_logger) {
    boost::system::error_code error;
    for (const auto& [option, value] :
         {std::pair{ZMQ_HEARTBEAT_IVL, static_cast<int>(HEARTBEAT_INTERVAL.count())},
          std::pair{ZMQ_HEARTBEAT_TIMEOUT, static_cast<int>(HEARTBEAT_TIMEOUT.count())},
          std::pair{ZMQ_RCVHWM, RECEIVE_HIGH_WATER_MARK}}) {
        m_socket.set_option(option, &value, sizeof(value), error);
        if (error) {
            throw boost::system::system_error(error, "message_stream socket option");
        }
    }
    // Watched before it connects, so that its first handshake is seen (the connection is made
    // in ZeroMQ's thread, at once); a throw leaves no monitor behind.
    static std::atomic<unsigned> streams{0};
    const auto monitor_endpoint = "inproc://message-stream-monitor-" + std::to_string(++streams);
    m_socket.monitor(monitor_endpoint, ZMQ_EVENT_DISCONNECTED | ZMQ_EVENT_HANDSHAKE_SUCCEEDED,
                     error);
    if (!error) {
        m_monitor.connect(monitor_endpoint, error);
    }
    std::string failed = "message_stream monitor";
    if (!error) {
        m_socket.connect(_address, error);
        failed = "message_stream connect to " + _address;
    }
    if (error) {
        boost::system::error_code ignored;
        m_socket.monitor({}, 0, ignored);
        throw boost::system::system_error(error, failed);
    }
    setup_receive();
    setup_monitor_receive();
}

message_stream_zmq_raw::~message_stream_zmq_raw() {
    boost::system::error_code error;
    m_socket.cancel(error);
    if (error) {
        m_logger.log_error(error, CORE_SOURCE_LOCATION);
    }
    // ZeroMQ's thread would wait for ever to hand an event to a monitor nobody reads, and
    // every socket of the process with it: the monitor stops before its reader goes.
    m_socket.monitor({}, 0, error);
    m_monitor.cancel(error);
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

// Each event is two frames: the event number with a value, then the endpoint.
void message_stream_zmq_raw::setup_monitor_receive() {
    m_monitor.async_receive([weak = std::weak_ptr<topic_subscribers>(m_subscribers),
                             this](const boost::system::error_code& _error, zmq::message& _event) {
        if (_error || weak.expired()) {
            return;
        }
        // The second frame is read before the next receive is set up, which would take it.
        zmq::message endpoint;
        boost::system::error_code ignored;
        if (_event.more()) {
            m_monitor.receive(endpoint, ZMQ_DONTWAIT, ignored);
        }
        setup_monitor_receive();
        if (_event.size() < sizeof(std::uint16_t)) {
            return;
        }
        std::uint16_t event = 0;
        std::memcpy(&event, _event.data(), sizeof(event));
        m_connected = event == ZMQ_EVENT_HANDSHAKE_SUCCEEDED;
        if (event == ZMQ_EVENT_DISCONNECTED) {
            if (!m_lost) {
                m_logger.warning("Connection to the message proxy at %1% lost") %
                    endpoint.to_string_view();
            }
            m_lost = true;
        } else if (event == ZMQ_EVENT_HANDSHAKE_SUCCEEDED && m_lost) {
            m_lost = false;
            m_logger.warning("Connection to the message proxy at %1% back") %
                endpoint.to_string_view();
            if (m_reconnected) {
                m_reconnected();
            }
        }
    });
}

} // namespace nkp::libs::core
