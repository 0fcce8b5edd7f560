/*
 * Adapts a raw message stream for the service's topic names. Subscribing prefixes a topic that
 * starts with a letter with "#", and each message is passed on from its first "{". The topic
 * counts come back with that "#" removed again.
 */
#include "named_topics_stream.hpp"

#include "core/exception.hpp"

#include <cctype>

namespace nkp::libs::core {

message_stream::subscription::ptr named_topics_stream::subscribe(std::string_view _topic,
                                                                 callback _callback) {
    // Only a leading letter counts: "zones" is sent as "#zones", while "" or "_x" go through
    // unchanged. The cast keeps std::isalpha defined for bytes above 127.
    const bool named = !_topic.empty() && std::isalpha(static_cast<unsigned char>(_topic.front()));
    std::string topic;
    topic.reserve(_topic.size() + 1);
    if (named) {
        topic += '#';
    }
    topic += _topic;
    return m_raw->subscribe(topic, [callback = std::move(_callback)](std::string_view _message) {
        const auto payload = _message.find('{');
        if (payload == std::string_view::npos) {
            throw exception("A message without a JSON body", CORE_SOURCE_LOCATION);
        }
        callback(_message.substr(payload));
    });
}

message_stream::counts named_topics_stream::get_topic_counts() const {
    counts named;
    // Strips one leading "#" from every raw topic, so the counts are keyed by the names callers
    // passed to subscribe.
    for (const auto& [topic, counted] : m_raw->get_topic_counts()) {
        named.emplace(topic.starts_with('#') ? topic.substr(1) : topic, counted);
    }
    return named;
}

} // namespace nkp::libs::core
