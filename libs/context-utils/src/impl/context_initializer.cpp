/*
 * Fetches the object lists from the REST server in three ways. The first blocks the calling thread
 * with a fixed pause between tries (perform_get_request, behind initialize, get_objects and
 * for_each_object_on_server). The second makes one asynchronous request and hands the answer, or
 * nothing, to a function. The third retries asynchronously on loop timers through a retrying_fetch
 * that the caller owns. Every path reports each outcome through log_outcome, whose m_failing flag
 * all of them share, so an outage gives one error line. Answers are walked by for_each_object,
 * which can stop early, or by for_each_readable, which moves elements out and skips bad ones.
 */
#include "context_initializer.hpp"

#include "core/exception.hpp"
#include "core/json.hpp"

#include "core/timers_manager.hpp"

#include <algorithm>
#include <thread>
#include <utility>

namespace nkp::libs::context_utils {

namespace {

// Throws '"<list member>" is not an array!' when the answer holds no list.
const Json::Value& list_of(const object_info& _info, const Json::Value& _answer) {
    // _answer is const, so a missing member yields a null value rather than inserting one, and a
    // null is not an array either.
    const auto& list = _answer[_info.m_rest_json_name];
    if (!list.isArray()) {
        throw core::exception("\"" + _info.m_rest_json_name + "\" is not an array!",
                              CORE_SOURCE_LOCATION);
    }
    return list;
}

// The answer of the server, with the elements the selection keeps.
json_answer parse_answer(const std::string& _body,
                         const context_initializer::selection& _selection) {
    // Without a selection the whole body is parsed; with one, the filter goes to the parser, and
    // for_each_readable treats null elements as ones the selection passed over.
    return json_answer(_selection ? core::json::parse(_body, *_selection, CORE_SOURCE_LOCATION)
                                  : core::json::parse(_body, CORE_SOURCE_LOCATION));
}

} // namespace

// Only references to the client, loop and logger are kept, so all three must outlive the
// initializer; the pause is the fixed wait of the blocking retries and the first wait of
// get_objects_retrying.
context_initializer::context_initializer(core::http::client& _http_client,
                                         core::events_loop& _events_loop,
                                         const core::component_logger& _logger,
                                         std::chrono::milliseconds _retry_pause)
    : m_http_client(_http_client)
    , m_events_loop(_events_loop)
    , m_logger(_logger)
    , m_retry_pause(_retry_pause) {}

void context_initializer::initialize() {
    // Kinds are replayed in this order, trackable objects, zones, sublocations, then nodes, each
    // fully fetched before the next; a callback set after this call is not replayed.
    const std::pair<const object_info*, callback*> kinds[] = {
        {&object_infos::trackable_object, &m_trackable_object_creating_callback},
        {&object_infos::zone, &m_zone_creating_callback},
        {&object_infos::sublocation, &m_sublocation_creating_callback},
        {&object_infos::node, &m_node_creating_callback}};
    for (const auto& [info, creating] : kinds) {
        if (*creating) {
            // The lambda always returns true so the whole list is walked, and the walk's bool
            // result is ignored; each fetch blocks until the server answers or the loop stops.
            for_each_object_on_server(*info, [creating = creating](const json_object& _object) {
                (*creating)(_object);
                return true;
            });
        }
    }
}

bool context_initializer::for_each_object_on_server(const object_info& _info,
                                                    const bool_callback& _callback) {
    // The GET completes, with its retries, before the first callback runs; the result is false
    // only when a callback stopped the walk.
    return for_each_object(_info, perform_get_request(_info.m_rest_endpoint), _callback);
}

json_answer context_initializer::perform_get_request(const std::string& _path) {
    // No try limit: the loop ends only with an answer, an exception from parsing the body, or the
    // stop check below.
    for (;;) {
        // Checked before each attempt, so a stop ends the loop on the next try rather than during
        // a pause or a request.
        if (m_events_loop.is_stopped()) {
            throw core::exception("Interrupted", CORE_SOURCE_LOCATION);
        }
        auto result = m_http_client.perform_request(core::http::method::get, _path);
        log_outcome(result, _path);
        if (result.ok()) {
            return json_answer(core::json::parse(*result.data(), CORE_SOURCE_LOCATION));
        }
        // The pause is the same every time, unlike the doubling in retrying_fetch, and it blocks
        // the calling thread.
        std::this_thread::sleep_for(m_retry_pause);
    }
}

// Said when it changes, with the URL: a REST server away for hours is not a line every
// retry. The failures between are debug lines.
void context_initializer::log_outcome(const core::http::result& _result,
                                      const std::string& _path) const {
    const auto url = m_http_client.url(_path);
    if (_result.ok()) {
        // std::exchange returns the previous flag: a success after failures logs info once, and a
        // run of failures logs one error, then debug lines. Example: ok, fail, fail, ok logs
        // nothing, error, debug, info.
        if (std::exchange(m_failing, false)) {
            m_logger.info("Request to %1% answers again") % url;
        }
        return;
    }
    // A missing status code prints as -1 and a missing error text as {NONE}.
    const auto text = "Request failed with code: " +
                      std::to_string(_result.status_code().value_or(-1)) + ", addr: " + url +
                      ", response " + _result.error().value_or("{NONE}");
    if (std::exchange(m_failing, true)) {
        m_logger.debug("%1%").location(CORE_SOURCE_LOCATION) % text;
    } else {
        m_logger.error("%1%").location(CORE_SOURCE_LOCATION) % text;
    }
}

// Not retried: the function runs once per completed request, with the parsed answer or with
// nothing after an HTTP failure or an unreadable body.
core::async_operation_handle<core::http::result>::ptr
context_initializer::get_objects_async(const object_info& _info, answer_callback _function,
                                       const selection& _selection) const {
    return m_http_client.perform_async_request(
        core::http::method::get, _info.m_rest_endpoint,
        [this, &_info, function = std::move(_function), _selection](core::http::result _result) {
            // An error page, or an answer without the list, would read as no objects at all.
            std::optional<json_answer> answer;
            if (_result.ok()) {
                try {
                    // A body that parses but lacks the list becomes a failure here, so the
                    // function never gets an answer that for_each_object would reject.
                    answer = parse_answer(*_result.data(), _selection);
                    list_of(_info, answer->get_json());
                } catch (const std::exception& e) {
                    answer.reset();
                    // Replacing the result with an error makes log_outcome count the bad body as a
                    // failed request.
                    _result = core::http::result(std::string("unreadable answer: ") + e.what());
                }
            }
            // Logged before the function runs, with the endpoint as the path.
            log_outcome(_result, _info.m_rest_endpoint);
            function(std::move(answer));
        });
}

namespace {

// The constructor starts the first request at once; while the caller keeps the object, failures
// schedule further attempts on loop timers.
class retrying_fetch final : public context_synchronizer::loading {
public:
    retrying_fetch(core::http::client& _http_client, core::events_loop& _events_loop,
                   std::chrono::milliseconds _retry_pause, std::string _path,
                   std::function<void(const core::http::result&)> _log_outcome,
                   std::function<void(json_answer)> _function,
                   context_initializer::selection _selection)
        : m_http_client(_http_client)
        , m_events_loop(_events_loop)
        , m_retry_pause(_retry_pause)
        , m_pause(_retry_pause)
        , m_path(std::move(_path))
        , m_log_outcome(std::move(_log_outcome))
        , m_function(std::move(_function))
        , m_selection(std::move(_selection)) {
        attempt();
    }

private:
    // The request and the timer are owned here: nothing calls back once this is gone.
    void attempt() {
        m_request = m_http_client.perform_async_request(
            core::http::method::get, m_path, [this](core::http::result _result) {
                // On success the answer is logged and passed to the function, and no timer is
                // made, so the fetch ends; a parse error takes the failure path.
                if (_result.ok()) {
                    try {
                        auto answer = parse_answer(*_result.data(), m_selection);
                        m_log_outcome(_result);
                        m_function(std::move(answer));
                        return;
                    } catch (const std::exception& e) {
                        _result = core::http::result(std::string("unreadable answer: ") + e.what());
                    }
                }
                m_log_outcome(_result);
                // The timer waits the current pause while the next one doubles, capped at
                // LAST_RETRY_PAUSE but never below the first: with 1 s the waits run 1, 2, 4, 8,
                // 16, 30, 30 s; with a 60 s first pause min gives 30 and max keeps 60.
                const auto pause = m_pause;
                m_pause = std::max(m_retry_pause,
                                   std::min<std::chrono::milliseconds>(
                                       m_pause * 2, context_initializer::LAST_RETRY_PAUSE));
                // Assigning m_retry replaces the previous timer; the new one calls attempt, which
                // replaces m_request with a fresh request.
                m_retry = m_events_loop.get_timers().create_timer(
                    pause, "context_utils: retry",
                    [this](core::timer::time_point) { attempt(); }, CORE_SOURCE_LOCATION);
            });
    }

    core::http::client& m_http_client;
    core::events_loop& m_events_loop;
    const std::chrono::milliseconds m_retry_pause;
    // The next pause: the first one doubled after each failure, up to the last.
    std::chrono::milliseconds m_pause;
    const std::string m_path;
    const std::function<void(const core::http::result&)> m_log_outcome;
    const std::function<void(json_answer)> m_function;
    const context_initializer::selection m_selection;
    core::async_operation_handle<core::http::result>::ptr m_request;
    core::timer::ptr m_retry;
};

} // namespace

std::unique_ptr<context_synchronizer::loading>
context_initializer::get_objects_retrying(const object_info& _info,
                                          std::function<void(json_answer)> _function,
                                          const selection& _selection) {
    // The path is copied into the fetch and into the logging lambda, which goes through this
    // initializer's log_outcome and so shares m_failing with the other fetches.
    const auto& path = _info.m_rest_endpoint;
    return std::make_unique<retrying_fetch>(
        m_http_client, m_events_loop, m_retry_pause, path,
        [this, path](const core::http::result& _result) { log_outcome(_result, path); },
        std::move(_function), _selection);
}

void context_initializer::for_each_readable(
    const object_info& _info, json_answer _answer,
    const std::function<void(json_object)>& _callback) const {
    // The JSON is moved out of the answer so that each element can be moved into its json_object
    // instead of copied.
    auto json = std::move(_answer).get_json();
    list_of(_info, json);
    std::size_t index = 0;
    for (auto& element : json[_info.m_rest_json_name]) {
        // An element a selection passed over.
        if (element.isNull()) {
            // The index still advances so that logged indices match positions in the list.
            ++index;
            continue;
        }
        try {
            _callback(json_object(std::move(element)));
        } catch (const std::exception& e) {
            m_logger.error("Skipped element %1% of \"%2%\": %3%") % index % _info.m_rest_json_name %
                e.what();
        }
        ++index;
    }
}

bool context_initializer::for_each_object(const object_info& _info, const json_answer& _answer,
                                          const bool_callback& _callback) const {
    // The answer is const, so each element is copied into its json_object; the first false stops
    // the walk and returns false, and an empty list returns true.
    for (const auto& element : list_of(_info, _answer.get_json())) {
        if (!_callback(json_object(element))) {
            return false;
        }
    }
    return true;
}

} // namespace nkp::libs::context_utils
