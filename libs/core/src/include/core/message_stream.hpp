#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace nkp::libs::core {

// Topic subscriptions on the message proxy. Everything runs on the loop's thread.
class message_stream {
public:
    using ptr = std::unique_ptr<message_stream>;
    // The view is valid only during the call.
    using callback = std::function<void(std::string_view)>;

    // Keeps its callback registered; once destroyed the callback is never called again,
    // not even for a message already received.
    class subscription {
    public:
        using ptr = std::unique_ptr<subscription>;
        virtual ~subscription() = default;
    };

    // What came for a topic since the stream was made; a message is dropped when a subscriber
    // could not handle it (it threw, and the exception was logged).
    struct topic_counts {
        std::uint64_t received = 0;
        std::uint64_t dropped = 0;
    };
    using counts = std::map<std::string, topic_counts, std::less<>>;

    virtual ~message_stream() = default;

    // Callbacks of one topic are called in the order they subscribed.
    virtual subscription::ptr subscribe(std::string_view _topic, callback _callback) = 0;
    // Every topic subscribed to so far, as it was given to subscribe.
    virtual counts get_topic_counts() const = 0;
    // Whether the connection to the proxy is up (false before it first is).
    virtual bool is_connected() const = 0;
    // Called, on the loop, each time the connection to the proxy is back after it was lost
    // (closed, or silent past the heartbeat timeout): what was published meanwhile never came.
    virtual void set_reconnected_callback(std::function<void()> _callback) = 0;
};

} // namespace nkp::libs::core
