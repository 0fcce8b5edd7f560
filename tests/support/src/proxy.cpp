/*
 * Publishes messages from a ZeroMQ XPUB socket bound to one endpoint and keeps track of the topics
 * subscribers have asked for. Construction binds and records the concrete endpoint the socket got,
 * so restart can close the socket and bind that same address again. wait_for_subscription reads
 * the subscription messages XPUB delivers and keeps a set of subscribed topics.
 * forget_subscriptions drops queued messages and empties that set.
 */
#include "test_support/proxy.hpp"

#include <thread>

namespace nkp::test_support {

proxy::proxy()
    : proxy("tcp://127.0.0.1:*") {}

proxy::proxy(const std::string& _endpoint) {
    open();
    m_socket.bind(_endpoint);
    m_endpoint = m_socket.get(zmq::sockopt::last_endpoint);
}

void proxy::open() {
    m_socket = zmq::socket_t(m_context, zmq::socket_type::xpub);
    // Linger 0: closing discards unsent messages instead of waiting for them.
    m_socket.set(zmq::sockopt::linger, 0);
    // Every subscription is reported, also a repeated one.
    m_socket.set(zmq::sockopt::xpub_verbose, 1);
    // A burst must not be dropped at the high-water mark.
    m_socket.set(zmq::sockopt::sndhwm, 0);
}

void proxy::restart() {
    m_socket.close();
    m_subscribed.clear();
    open();
    // The closed socket's listener goes in the background: the port may be taken a moment.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Only EADDRINUSE is retried, every 10 ms for up to about 5 s; any other bind error, or one
    // after the deadline, propagates.
    for (;;) {
        try {
            m_socket.bind(m_endpoint);
            return;
        } catch (const zmq::error_t& _error) {
            if (_error.num() != EADDRINUSE || std::chrono::steady_clock::now() > deadline) {
                throw;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
}

bool proxy::wait_for_subscription(std::string_view _topic, std::chrono::milliseconds _timeout) {
    const auto deadline = std::chrono::steady_clock::now() + _timeout;
    while (!m_subscribed.contains(_topic)) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        zmq::pollitem_t item{m_socket.handle(), 0, ZMQ_POLLIN, 0};
        // No event within the time left goes back to the deadline check.
        if (zmq::poll(&item, 1, left) <= 0) {
            continue;
        }
        zmq::message_t message;
        if (!m_socket.recv(message, zmq::recv_flags::dontwait)) {
            continue;
        }
        const auto text = message.to_string_view();
        if (text.empty()) {
            continue;
        }
        // XPUB reports a subscription as byte 1 and an unsubscription as byte 0, each followed by
        // the topic; anything else is ignored.
        if (text.front() == '\x01') {
            m_subscribed.emplace(text.substr(1));
        } else if (text.front() == '\x00') {
            m_subscribed.erase(std::string(text.substr(1)));
        }
    }
    return true;
}

void proxy::forget_subscriptions() {
    // Queued messages are drained first, so an old subscription cannot be added back by a later
    // wait.
    zmq::message_t message;
    while (m_socket.recv(message, zmq::recv_flags::dontwait)) {
    }
    m_subscribed.clear();
}

void proxy::publish(std::string_view _message) {
    m_socket.send(zmq::buffer(_message), zmq::send_flags::none);
}

void proxy::publish_frames(const std::vector<std::string>& _frames) {
    // Every frame but the last carries sndmore, so subscribers get one multipart message; an empty
    // vector sends nothing.
    for (std::size_t i = 0; i < _frames.size(); ++i) {
        m_socket.send(zmq::buffer(_frames[i]),
                      i + 1 < _frames.size() ? zmq::send_flags::sndmore : zmq::send_flags::none);
    }
}

} // namespace nkp::test_support
