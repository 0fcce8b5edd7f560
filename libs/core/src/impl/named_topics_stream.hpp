#pragma once

#include "core/message_stream.hpp"

namespace nkp::libs::core {

// The stream the service uses, over a raw one: a topic starting with a letter is "#" + topic
// on the wire, and subscribers get the message from its first "{" (a message without one is
// dropped, and logged).
class named_topics_stream final : public message_stream {
public:
    explicit named_topics_stream(message_stream::ptr _raw)
        : m_raw(std::move(_raw)) {}

    // message_stream
    subscription::ptr subscribe(std::string_view _topic, callback _callback) override;
    // By the topics' own names, without the "#".
    counts get_topic_counts() const override;
    bool is_connected() const override { return m_raw->is_connected(); }
    void set_reconnected_callback(std::function<void()> _callback) override {
        m_raw->set_reconnected_callback(std::move(_callback));
    }

private:
    message_stream::ptr m_raw;
};

} // namespace nkp::libs::core
