#pragma once

#include "context/context.hpp"
// The library has a header of the same name among its implementation files.
#include "../../src/context_updater.hpp"
#include "dispatcher.hpp"
#include "messenger_impl.hpp"

#include "core/core.hpp"
#include "core/logger.hpp"

#include "test_support/fake_rest_server.hpp"

#include <memory>
#include <set>
#include <string>
#include <string_view>

namespace nkp::fuzz {

class in_process_stream;

// The service's intake as it runs once started: the zones loaded from a REST server of the
// test, then the context updater, the messenger and the dispatcher on the message stream, on a
// real events loop. Messages are handed over in process, through the same subscribers and the
// same catch as those of the proxy's socket. Device messages are refused at once (the
// service's read-only mode), so nothing waits on the network.
class service_intake {
public:
    static const std::set<std::string, std::less<>> ZONE_TYPES;

    // Loads _zones_answer as the REST server's zone list. A list that cannot be loaded leaves
    // the intake without zones (is_loaded() false); the load is not retried.
    explicit service_intake(const std::string& _zones_answer);
    ~service_intake();

    bool is_loaded() const { return m_loaded; }
    const context::context& get_context() const { return m_context; }
    // A whole message as it comes off the wire, topic first.
    void deliver(std::string_view _message);

private:
    libs::core::logger& m_logger;
    test_support::fake_rest_server& m_server;
    libs::core::core::ptr m_core;
    libs::core::events_loop::ptr m_loop;
    libs::core::http::client::ptr m_http_client;
    in_process_stream* m_raw_stream;
    libs::core::message_stream::ptr m_stream;
    context::writable_context m_context;
    std::unique_ptr<context_updater> m_updater;
    std::unique_ptr<messenger_impl> m_messenger;
    std::unique_ptr<dispatcher> m_dispatcher;
    bool m_loaded = false;
};

// A zone list with zones of the configured types and others, objects inside them and limits.
extern const std::string SEED_ZONES;

} // namespace nkp::fuzz
