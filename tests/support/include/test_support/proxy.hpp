#pragma once

#include <zmq.hpp>

#include <chrono>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace nkp::test_support {

// The message proxy's output: an XPUB socket on a free loopback port. It sees subscriptions
// arrive, so a test can publish once a subscriber is known to listen.
class proxy {
public:
    proxy();
    // On that endpoint; throws zmq::error_t when it cannot bind there.
    explicit proxy(const std::string& _endpoint);

    const std::string& endpoint() const { return m_endpoint; }
    // True once a subscription to the topic arrived before the timeout, or had arrived (a wait
    // for another topic may have read it).
    bool wait_for_subscription(std::string_view _topic, std::chrono::milliseconds _timeout);
    // Subscriptions seen so far are forgotten: before a subscriber starts again, so that a
    // wait is for its new subscription, not for the one of its previous run.
    void forget_subscriptions();
    // As a proxy that stopped and started again: the socket is closed, so subscribers lose
    // their connection, and a new one binds the same endpoint.
    void restart();
    // One single-part message.
    void publish(std::string_view _message);
    // One message of several frames, as no peer of the service sends.
    void publish_frames(const std::vector<std::string>& _frames);

private:
    void open();

    zmq::context_t m_context;
    zmq::socket_t m_socket;
    std::string m_endpoint;
    // Topics subscribed to, as the subscriptions read so far say.
    std::set<std::string, std::less<>> m_subscribed;
};

} // namespace nkp::test_support
