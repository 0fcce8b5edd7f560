#pragma once

#include "core/logger.hpp"
#include "core/message_stream.hpp"

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nkp::libs::core {

// The subscribers of a raw stream, whatever carries its messages: each message goes to the
// callbacks of the first subscribed topic, in key order, that is a prefix of it.
class topic_subscribers {
public:
    explicit topic_subscribers(const component_logger& _logger)
        : m_logger(_logger) {}

    // The subscription, and whether the topic is new to the carrier.
    std::pair<message_stream::subscription::ptr, bool>
    subscribe(std::string_view _topic, message_stream::callback _callback);
    // Forgets a topic the carrier could not subscribe to, with its callbacks.
    void forget(std::string_view _topic);
    // Calls each subscriber of the message's topic in subscription order; one that throws is
    // logged and the others still get the message, which counts as dropped.
    void dispatch(std::string_view _message);
    // Kept for every topic ever subscribed to.
    const message_stream::counts& get_counts() const { return m_counts; }

private:
    using callbacks_vector = std::vector<std::weak_ptr<message_stream::callback>>;

    std::map<std::string, callbacks_vector, std::less<>> m_callbacks;
    message_stream::counts m_counts;
    const component_logger& m_logger;
};

} // namespace nkp::libs::core
