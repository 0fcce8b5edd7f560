/*
 * Builds a running service intake for the fuzz targets around a REST server and logger that are
 * shared by every input. The constructor sets the zone answer, starts the context updater and runs
 * the loop until the zones load or a retry shows they were refused. Only on a successful load are
 * the messenger and the dispatcher created on the stream. `deliver` then passes each message
 * straight to the topic subscribers, as the socket would.
 */
#include "service_intake.hpp"

#include "topic_subscribers.hpp"

#include "core/exception.hpp"
#include "named_topics_stream.hpp"

#include "test_support/loop_runner.hpp"

#include <syslog.h>

#include <chrono>

namespace nkp::fuzz {

using namespace std::chrono_literals;

// The raw stream of the proxy's socket without the socket.
class in_process_stream final : public libs::core::message_stream {
public:
    explicit in_process_stream(const libs::core::component_logger& _logger)
        : m_subscribers(_logger) {}

    subscription::ptr subscribe(std::string_view _topic, callback _callback) override {
        // Only the subscription is returned; the second member of the pair is dropped.
        return m_subscribers.subscribe(_topic, std::move(_callback)).first;
    }
    counts get_topic_counts() const override { return m_subscribers.get_counts(); }
    // Always reports a connection, so no reconnect path is ever taken.
    bool is_connected() const override { return true; }
    // Never lost: nothing to tell.
    void set_reconnected_callback(std::function<void()>) override {}
    void deliver(std::string_view _message) { m_subscribers.dispatch(_message); }

private:
    libs::core::topic_subscribers m_subscribers;
};

namespace {

const std::string ZONES_PATH = "/api/private/zones/";

libs::core::logger& shared_logger() {
    // Function-local statics are built once and then reused by every later fuzz input.
    static libs::core::logger logger("brimwatch", "fuzz");
    // Lines are still made, but thousands of inputs a second stay out of the system log.
    setlogmask(LOG_MASK(LOG_EMERG));
    return logger;
}

test_support::fake_rest_server& shared_server() {
    // Shared across inputs: each constructor overwrites its zone answer, and its request count
    // keeps growing.
    static test_support::fake_rest_server server;
    return server;
}

} // namespace

const std::set<std::string, std::less<>> service_intake::ZONE_TYPES{"room", "lab"};

service_intake::service_intake(const std::string& _zones_answer)
    : m_logger(shared_logger())
    , m_server(shared_server())
    , m_core(libs::core::core::create(m_logger))
    , m_loop(m_core->create_events_loop("fuzz loop"))
    , m_http_client(m_loop->create_http_client(m_server.address(), 5s,
                                               {libs::core::http::method::post}, 4, {})) {
    // The raw pointer is taken before ownership moves into `m_stream`; it stays valid only as long
    // as `m_stream` holds the stream.
    auto raw = std::make_unique<in_process_stream>(m_logger);
    m_raw_stream = raw.get();
    m_stream = std::make_unique<libs::core::named_topics_stream>(std::move(raw));
    m_server.set_answer(ZONES_PATH, test_support::fake_rest_server::answer(200, _zones_answer));
    // No pause before a retry: a second request tells that the first answer was refused.
    m_updater = std::make_unique<context_updater>(m_context, *m_http_client, *m_stream, *m_loop,
                                                  m_logger, ZONE_TYPES, 1h, 0ms);
    // The count is a baseline because the shared server keeps counting across inputs.
    const auto before = m_server.request_count();
    m_updater->start([this] {
        // Built only once the zones are loaded; if the load fails, `deliver` still reaches the
        // subscribers, but no dispatcher has subscribed.
        m_messenger = std::make_unique<messenger_impl>(*m_stream, *m_http_client, m_logger);
        m_dispatcher =
            std::make_unique<dispatcher>(*m_loop, m_context, m_logger, *m_messenger, ZONE_TYPES);
        m_dispatcher->initialize();
        m_loaded = true;
    });
    // With a zero retry pause, a second request arrives quickly after a refused answer; either
    // outcome ends the wait well before ten seconds.
    const bool settled = test_support::run_until(
        *m_loop, [&] { return m_loaded || m_server.request_count() >= before + 2; }, 10s);
    CORE_CHECK(settled);
}

service_intake::~service_intake() = default;

void service_intake::deliver(std::string_view _message) {
    m_raw_stream->deliver(_message);
}

// Besides the room and lab zones, the list has a "hall" zone whose type is not in ZONE_TYPES, and
// the lab zone has no zone_id.
const std::string SEED_ZONES = R"({"zones": [
    {"uid": "z1", "zone_id": 31, "zone_type_name": "room", "updated_at": "2024-03-05T14:07:09.042Z",
     "user_params": {"max_occupancy": 1},
     "trackables_in_zone": [{"uid": "a", "entered": {"time": "2024-03-05T14:00:00.000Z"}},
                            {"uid": "b", "entered": {"time": "2024-03-05T14:00:01.000Z"}}]},
    {"uid": "z2", "zone_type_name": "lab", "updated_at": "2024-03-05T14:07:09.042Z",
     "user_params": {"max_occupancy": 3},
     "trackables_in_zone": [{"uid": "a", "entered": {"time": "2024-03-05T14:00:00.000Z"}}]},
    {"uid": "h1", "zone_id": 9, "zone_type_name": "hall", "updated_at": "2024-03-05T14:07:09.042Z",
     "trackables_in_zone": [{"uid": "c", "entered": {"time": "2024-03-05T14:00:00.000Z"}}]}
]})";

} // namespace nkp::fuzz
