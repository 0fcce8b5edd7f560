#include "topic_subscribers.hpp"

namespace nkp::libs::core {

namespace {

class subscription_impl final : public message_stream::subscription {
public:
    explicit subscription_impl(std::shared_ptr<message_stream::callback> _callback)
        : m_callback(std::move(_callback)) {}

private:
    // The only strong owner of the callback.
    std::shared_ptr<message_stream::callback> m_callback;
};

} // namespace

std::pair<message_stream::subscription::ptr, bool>
topic_subscribers::subscribe(std::string_view _topic, message_stream::callback _callback) {
    auto [entry, inserted] = m_callbacks.try_emplace(std::string(_topic));
    m_counts.try_emplace(entry->first);
    auto shared = std::make_shared<message_stream::callback>(std::move(_callback));
    entry->second.push_back(shared);
    return {std::make_unique<subscription_impl>(std::move(shared)), inserted};
}

void topic_subscribers::forget(std::string_view _topic) {
    if (const auto entry = m_callbacks.find(_topic); entry != m_callbacks.end()) {
        m_callbacks.erase(entry);
    }
}

void topic_subscribers::dispatch(std::string_view _message) {
    // The first topic in key order that is a prefix: it sorts at or before the message.
    auto entry = m_callbacks.end();
    for (auto it = m_callbacks.begin(); it != m_callbacks.end() && it->first <= _message; ++it) {
        if (_message.starts_with(it->first)) {
            entry = it;
            break;
        }
    }
    if (entry == m_callbacks.end()) {
        return;
    }
    // Callbacks subscribed from inside a callback land after the walked count and wait for
    // the next message; the vector may grow, so it is walked by index.
    auto& counts = m_counts.find(entry->first)->second;
    ++counts.received;
    bool dropped = false;
    auto& callbacks = entry->second;
    const auto count = callbacks.size();
    for (std::size_t i = 0; i < count; ++i) {
        if (const auto callback = callbacks[i].lock()) {
            // One subscriber's failure must not hide the message from the others.
            try {
                (*callback)(_message);
            } catch (...) {
                m_logger.log_exception(CORE_SOURCE_LOCATION);
                dropped = true;
            }
        }
    }
    counts.dropped += dropped ? 1 : 0;
    std::erase_if(callbacks, [](const auto& _weak) { return _weak.expired(); });
}

} // namespace nkp::libs::core
