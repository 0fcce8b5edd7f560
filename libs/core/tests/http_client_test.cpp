/*
 * Tests the loop's HTTP client against a local fake REST server that serves answers set per path
 * and records every request it gets. Each test sets answers, makes a client through the fixture or
 * straight from the loop, and sends requests. Blocking requests use perform_request and need no
 * loop run. Asynchronous ones use perform_async_request and only finish while run_until or run_for
 * drives the loop. The checks then compare the result's status, data and error with the requests
 * the server recorded, covering headers, disabled methods, transport and timeout failures,
 * dropping, connection reuse, URL joining, redirects and TLS.
 */
#include "core/exception.hpp"
#include "core/http/client.hpp"
#include "loop_fixture.hpp"

#include "test_support/fake_rest_server.hpp"
#include "test_support/free_port.hpp"
#include "test_support/loop_runner.hpp"
#include "test_support/test_certificates.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace nkp::libs::core::tests {
namespace {

using namespace std::chrono_literals;
using test_support::fake_rest_server;
using test_support::run_until;

// Each test gets its own loop from loop_fixture and its own fake server, so recorded requests and
// answers never carry over between tests.
class http_client_test : public loop_fixture, public testing::Test {
protected:
    // Gives the client one connection and empty TLS settings, so requests on one client queue
    // behind each other; tests needing several connections or TLS call create_http_client
    // themselves.
    http::client::ptr make_client(const std::string& _address,
                                  std::vector<http::method> _disabled = {},
                                  std::chrono::seconds _timeout = 5s) {
        return m_loop->create_http_client(_address, _timeout, _disabled, 1, {});
    }

    // An asynchronous request, as the service makes them, run to its end.
    http::result request(http::client& _client, http::method _method, const std::string& _path,
                         std::string _body = {}) {
        // Set only by the callback; if nothing arrives within five seconds the EXPECT fails and a
        // result holding "no result" is returned, so the caller's checks fail instead of reading
        // an empty optional.
        std::optional<http::result> outcome;
        // The handle is held until the function returns, because a request whose handle is
        // discarded before it is sent never goes out (see
        // a_request_dropped_before_it_is_sent_never_goes_out).
        const auto handle = _client.perform_async_request(
            _method, _path, std::move(_body), [&](http::result _r) { outcome = std::move(_r); });
        EXPECT_TRUE(run_until(
            *m_loop, [&] { return outcome.has_value(); }, 5s));
        return outcome.value_or(http::result("no result"));
    }

    // Records each request's method, path, headers and body in arrival order; request_count and
    // requests read them back.
    fake_rest_server m_server;
};

// A non-2xx answer leaves data() empty and moves the body into error(); an empty body gives an
// error that is present but empty, so a failure can be told apart from a success even with no
// text.
TEST_F(http_client_test, answers_with_status_and_body_or_the_body_as_error) {
    m_server.set_answer("/ok", {200, R"({"zones":[]})"});
    m_server.set_answer("/missing", {404, "no such thing"});
    m_server.set_answer("/empty", {500, ""});
    const auto client = make_client(m_server.address());

    const auto ok = client->perform_request(http::method::get, "/ok");
    EXPECT_TRUE(ok.ok());
    EXPECT_EQ(ok.status_code(), 200);
    EXPECT_EQ(*ok.data(), R"({"zones":[]})");
    EXPECT_FALSE(ok.error());

    const auto missing = client->perform_request(http::method::get, "/missing");
    EXPECT_FALSE(missing.ok());
    EXPECT_EQ(missing.status_code(), 404);
    EXPECT_FALSE(missing.data());
    EXPECT_EQ(missing.error(), "no such thing");

    const auto empty = client->perform_request(http::method::get, "/empty");
    EXPECT_FALSE(empty.ok());
    EXPECT_EQ(empty.error(), "");
}

TEST_F(http_client_test, sends_the_user_agent_and_the_json_type_only_with_a_body) {
    m_server.set_answer("/api/v2/private/user_msg/", {200, ""});
    const auto client = make_client(m_server.address());
    const std::string path = "/api/v2/private/user_msg/";
    // Blocking, then on the loop, where each request reuses the handle of the one before.
    client->perform_request(http::method::post, path, R"({"uid":"t"})");
    client->perform_request(http::method::get, path);
    client->perform_request(http::method::del, path);
    request(*client, http::method::post, path, R"({"uid":"t"})");
    request(*client, http::method::get, path);
    request(*client, http::method::del, path);
    const auto requests = m_server.requests();
    ASSERT_EQ(requests.size(), 6u);
    // Six requests in order, three blocking then three asynchronous, so indexes 0 and 3 each begin
    // a POST, GET, DELETE run and both paths are checked alike.
    for (const std::size_t first : {0u, 3u}) {
        SCOPED_TRACE(first);
        EXPECT_EQ(requests[first].method, "POST");
        EXPECT_EQ(requests[first].body, R"({"uid":"t"})");
        EXPECT_EQ(requests[first].headers.at("content-type"), "application/json");
        EXPECT_EQ(requests[first].headers.at("user-agent"), "brimwatch");
        EXPECT_EQ(requests[first + 1].method, "GET");
        EXPECT_EQ(requests[first + 1].body, "");
        // The GET must not carry the JSON content type even though, on the loop, it reuses the
        // handle that sent the POST's header just before.
        EXPECT_FALSE(requests[first + 1].headers.contains("content-type"));
        EXPECT_EQ(requests[first + 1].headers.at("user-agent"), "brimwatch");
        EXPECT_EQ(requests[first + 2].method, "DELETE");
    }
}

// With POST disabled the client answers it itself with 200 and empty data; the server's 500 for /p
// would surface if the request went out, and only the GET is recorded.
TEST_F(http_client_test, a_disabled_method_is_answered_locally) {
    m_server.set_answer("/p", {500, "must not be reached"});
    m_server.set_answer("/g", {200, "got"});
    const auto client = make_client(m_server.address(), {http::method::post});
    const auto posted = client->perform_request(http::method::post, "/p", "{}");
    EXPECT_TRUE(posted.ok());
    EXPECT_EQ(posted.status_code(), 200);
    EXPECT_EQ(*posted.data(), "");
    EXPECT_EQ(*client->perform_request(http::method::get, "/g").data(), "got");
    const auto requests = m_server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
}

TEST_F(http_client_test, transport_failures_have_no_status_and_say_why) {
    // Nobody listens on a port that was free a moment ago.
    const auto refused = "http://127.0.0.1:" + std::to_string(test_support::free_port());
    const auto failed = make_client(refused)->perform_request(http::method::get, "/");
    EXPECT_FALSE(failed.ok());
    // No HTTP exchange took place, so there is no status code at all, only the error text.
    EXPECT_FALSE(failed.status_code());
    // libcurl's reason, then its detail.
    EXPECT_THAT(failed.error().value_or(""),
                testing::StartsWith("curl_easy_perform failed:Couldn't connect to server ("));

    // The server waits 3 s before answering while this client gives up after 1 s.
    m_server.set_answer("/slow", {200, "late", 3s});
    const auto started = std::chrono::steady_clock::now();
    const auto timed_out =
        make_client(m_server.address(), {}, 1s)->perform_request(http::method::get, "/slow");
    // Staying under 2900 ms shows the client gave up on its own timeout rather than receiving the
    // late answer.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2900ms);
    EXPECT_FALSE(timed_out.status_code());
    EXPECT_THAT(timed_out.error().value_or(""),
                testing::StartsWith("curl_easy_perform failed:Timeout was reached"));
}

TEST_F(http_client_test, an_asynchronous_request_delivers_on_the_loop_thread) {
    m_server.set_answer("/a", {200, "async"});
    const auto client = make_client(m_server.address());
    std::optional<std::string> body;
    std::thread::id delivered_on;
    const auto handle =
        client->perform_async_request(http::method::get, "/a", [&](http::result _result) {
            delivered_on = std::this_thread::get_id();
            body = *_result.data();
        });
    ASSERT_TRUE(run_until(
        *m_loop, [&] { return body.has_value(); }, 5s));
    EXPECT_EQ(*body, "async");
    // The callback ran on the thread that runs the loop, which is this test's thread, so results
    // are delivered on the loop and not on a worker.
    EXPECT_EQ(delivered_on, std::this_thread::get_id());
    EXPECT_TRUE(handle->is_complete());

    body.reset();
    // restart sends the same request again through the same handle; the callback fires a second
    // time and the server records two requests.
    handle->restart();
    ASSERT_TRUE(run_until(
        *m_loop, [&] { return body.has_value(); }, 5s));
    EXPECT_EQ(m_server.requests().size(), 2u);
}

TEST_F(http_client_test, a_request_dropped_before_it_is_sent_never_goes_out) {
    m_server.set_answer("/busy", {200, "", 300ms});
    m_server.set_answer("/dropped", {200, ""});
    const auto client = make_client(m_server.address());
    bool busy_done = false;
    // This handle is kept so the busy request runs to its end and holds the only connection for
    // 300 ms.
    const auto busy = client->perform_async_request(http::method::get, "/busy",
                                                    [&](http::result) { busy_done = true; });
    // The only connection is taken by /busy; this one waits for it and is dropped meanwhile.
    bool dropped_called = false;
    // The returned handle is not stored, so it is destroyed at the end of this statement while the
    // request still waits for the connection.
    client->perform_async_request(http::method::get, "/dropped",
                                  [&](http::result) { dropped_called = true; });
    ASSERT_TRUE(run_until(
        *m_loop, [&] { return busy_done; }, 5s));
    // Another 200 ms gives a request that had not been dropped time to be sent and answered.
    test_support::run_for(*m_loop, 200ms);
    EXPECT_FALSE(dropped_called);
    const auto requests = m_server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/busy");
}

TEST_F(http_client_test, requests_run_at_once_on_several_connections_without_blocking_the_loop) {
    m_server.set_answer("/slow", {200, "late", 300ms});
    // Four connections, so all four 300 ms requests can be in flight at the same time.
    const auto client = m_loop->create_http_client(m_server.address(), 5s, {}, 4, {});
    std::vector<async_operation_handle<http::result>::ptr> handles;
    int done = 0;
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < 4; ++i) {
        handles.push_back(client->perform_async_request(http::method::get, "/slow",
                                                        [&](http::result _r) { done += _r.ok(); }));
    }
    // The loop goes on meanwhile: a timer of 50 ms fires before any answer.
    bool ticked = false;
    // ticked becomes true only if the timer fires before any answer, showing the loop kept running
    // while the requests were pending.
    const auto timer = m_loop->create_timer(std::chrono::steady_clock::now() + 50ms, "t",
                                            [&](timer::time_point) { ticked = !done; }, {});
    // One after another the four would need at least 4 × 300 = 1200 ms, more than the 1100 ms
    // bound checked below.
    ASSERT_TRUE(run_until(
        *m_loop, [&] { return done == 4; }, 5s));
    EXPECT_TRUE(ticked);
    // Four at once take one delay, not four.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1100ms);
}

// A kept-alive connection is used again, its watch with it; one that the server closed
// between two requests is replaced and closed on this side too (a descriptor kept for it
// would hold it half-closed for ever).
TEST_F(http_client_test, kept_connections_are_used_again_and_those_the_server_closed_replaced) {
    m_server.set_answer("/kept", {200, "kept"});
    fake_rest_server::answer closing{200, "closing"};
    // hang_up makes the server close the connection after sending this answer.
    closing.hang_up = true;
    m_server.set_answer("/closing", closing);
    const auto client = make_client(m_server.address());
    // The server's port as text, taken after the last colon of its address, to be compared with
    // the ports read from the socket table.
    const auto port = m_server.address().substr(m_server.address().rfind(':') + 1);
    // This machine's TCP connections to the server that it closed and this side did not.
    const auto half_closed = [&] {
        // The first getline drops the table's header row; each remaining row holds one TCP socket.
        std::ifstream table("/proc/net/tcp");
        std::string line;
        std::getline(table, line);
        int found = 0;
        while (std::getline(table, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            // Addresses are written as hex "IP:PORT", hence base 16: a remote field ending in
            // ":1F90" gives port 8080.
            const auto remote_port = std::stoi(remote.substr(remote.find(':') + 1), nullptr, 16);
            // Counts rows in state "08" whose remote port is the server's; each such row is a
            // connection of the kind the lambda's own comment describes.
            found += state == "08" && std::to_string(remote_port) == port;
        }
        return found;
    };
    // Every fourth request (i = 0, 4, 8, 12, 16) goes to /closing, five in all, so the request
    // after each one finds its connection closed by the server and must open another.
    for (int i = 0; i < 20; ++i) {
        const auto answered =
            request(*client, http::method::post, i % 4 == 0 ? "/closing" : "/kept", "{}");
        EXPECT_TRUE(answered.ok()) << i << ": " << answered.error().value_or("");
    }
    // Twenty requests reached the server and each one succeeded, so every closed connection was
    // replaced without any request being lost.
    EXPECT_EQ(m_server.request_count(), 20u);
    EXPECT_EQ(half_closed(), 0);
}

TEST_F(http_client_test, a_hanging_request_is_given_up_at_the_timeout) {
    m_server.set_answer("/hang", {200, "", fake_rest_server::HANG});
    m_server.set_answer("/ok", {200, ""});
    // A 200 ms timeout and a single connection, so both requests share it, one after the other.
    const auto client = m_loop->create_http_client(m_server.address(), 200ms, {}, 1, {});
    // One answered first: its timeout, due before the hanging one's, is still armed.
    EXPECT_TRUE(request(*client, http::method::post, "/ok", "{}").ok());
    std::optional<http::result> outcome;
    const auto handle = client->perform_async_request(
        http::method::post, "/hang", "{}", [&](http::result _r) { outcome = std::move(_r); });
    ASSERT_TRUE(run_until(
        *m_loop, [&] { return outcome.has_value(); }, 5s));
    EXPECT_FALSE(outcome->status_code());
    // rfind from position 0 checks that the error starts with the text; the asynchronous error has
    // no "curl_easy_perform failed:" prefix, unlike the blocking timeout above.
    EXPECT_EQ(outcome->error()->rfind("Timeout was reached", 0), 0u) << *outcome->error();
}

TEST_F(http_client_test, a_client_destroyed_with_requests_in_flight_ends_cleanly) {
    m_server.set_answer("/slow", {200, "", fake_rest_server::HANG});
    bool called = false;
    {
        const auto client = make_client(m_server.address());
        std::vector<async_operation_handle<http::result>::ptr> kept;
        for (int i = 0; i < 3; ++i) {
            kept.push_back(client->perform_async_request(http::method::get, "/slow",
                                                         [&](http::result) { called = true; }));
        }
        // Waits until exactly one request reached the server, so one is in flight and two are
        // queued when the scope ends.
        ASSERT_TRUE(run_until(
            *m_loop, [&] { return m_server.requests().size() == 1; }, 5s));
    }
    // At the brace the handles are destroyed first, then the client; the loop then runs on, and no
    // callback may fire.
    test_support::run_for(*m_loop, 50ms);
    EXPECT_FALSE(called);
}

// However the address is written, exactly one slash comes before the path.
TEST_F(http_client_test, the_address_and_the_path_are_joined_by_one_slash) {
    m_server.set_answer("/api/x", {200, "root"});
    m_server.set_answer("/rtls/api/x", {200, "prefixed"});
    const struct {
        std::string suffix;
        std::string path;
        std::string served;
    } cases[] = {
        {"", "/api/x", "/api/x"},
        {"/", "/api/x", "/api/x"},
        {"//", "api/x", "/api/x"},
        {"/rtls", "/api/x", "/rtls/api/x"},
        {"/rtls/", "/api/x", "/rtls/api/x"},
        {"/rtls/", "api/x", "/rtls/api/x"},
    };
    // suffix is appended to the server address, path is given to the client, served is the path
    // the server must see; "//" with "api/x" still ends up as "/api/x".
    for (const auto& one : cases) {
        const auto client = make_client(m_server.address() + one.suffix);
        EXPECT_EQ(client->url(one.path), m_server.address() + one.served) << one.suffix;
        const auto served = request(*client, http::method::get, one.path);
        EXPECT_TRUE(served.ok()) << one.suffix << " " << one.path;
        EXPECT_EQ(m_server.requests().back().path, one.served);
    }
    // An empty path on an address ending in a slash gives the bare address, with no slash left at
    // its end.
    EXPECT_EQ(make_client(m_server.address() + "/")->url(""), m_server.address());
}

// libcurl would send a redirected POST again as a GET, without its body: never followed.
TEST_F(http_client_test, a_redirect_is_followed_for_a_get_only) {
    fake_rest_server::answer moved(307, "moved");
    moved.location = m_server.address() + "/new";
    m_server.set_answer("/old", moved);
    m_server.set_answer("/new", {200, "here"});
    const auto client = make_client(m_server.address());

    // The asynchronous POST returns the 307 itself with an error naming the target, and a count of
    // one shows that /new was never asked.
    const auto posted = request(*client, http::method::post, "/old", R"({"hex":"05"})");
    EXPECT_FALSE(posted.ok());
    EXPECT_EQ(posted.status_code(), 307);
    EXPECT_EQ(posted.error(), "redirected to " + m_server.address() + "/new, not followed");
    EXPECT_EQ(m_server.request_count(), 1u);
    // The blocking POST is not followed either: still 307, and only /old was requested again.
    const auto blocking = client->perform_request(http::method::post, "/old", "{}");
    EXPECT_EQ(blocking.status_code(), 307);
    EXPECT_EQ(m_server.request_count(), 2u);

    // A GET does follow the redirect: the data is /new's answer and the last recorded path is
    // /new.
    const auto got = request(*client, http::method::get, "/old");
    EXPECT_TRUE(got.ok());
    EXPECT_EQ(*got.data(), "here");
    EXPECT_EQ(m_server.requests().back().path, "/new");
}

// Each TLS failure says which check failed.
TEST_F(http_client_test, tls_a_private_ca_is_trusted_and_each_refusal_names_its_reason) {
    const test_support::test_certificates certificates;
    const struct {
        std::string name;
        std::string certificate;
        std::string key;
        std::string ca_file;
        std::string outcome; // "ok", or a part of the error
    } cases[] = {
        {"private CA", certificates.server(), certificates.server_key(), certificates.ca(), "ok"},
        {"system store only", certificates.server(), certificates.server_key(), "",
         "certificate problem"},
        {"wrong name", certificates.elsewhere(), certificates.elsewhere_key(), certificates.ca(),
         "subject name"},
        {"unknown CA", certificates.stranger(), certificates.stranger_key(), certificates.ca(),
         "unable to get local issuer certificate"},
        {"missing CA file", certificates.server(), certificates.server_key(), "/nonexistent/ca.pem",
         "/nonexistent/ca.pem"},
    };
    // A fresh TLS server for each case with that case's certificate and key; the client is given
    // only the case's CA file, which is empty for the system-store case.
    for (const auto& one : cases) {
        fake_rest_server server({one.certificate, one.key, {}});
        server.set_answer("/ok", {200, "secret"});
        const auto client =
            m_loop->create_http_client(server.address(), 5s, {}, 1, {one.ca_file, {}, {}});
        const auto outcome = client->perform_request(http::method::get, "/ok");
        if (one.outcome == "ok") {
            EXPECT_TRUE(outcome.ok()) << one.name << ": " << outcome.error().value_or("");
        } else {
            EXPECT_FALSE(outcome.status_code()) << one.name;
            EXPECT_THAT(outcome.error().value_or(""), testing::HasSubstr(one.outcome)) << one.name;
        }
    }
}

TEST_F(http_client_test, tls_a_server_asking_for_a_client_certificate_gets_the_configured_one) {
    const test_support::test_certificates certificates;
    // The third argument, a CA, makes the server ask for a client certificate signed by it.
    fake_rest_server server({certificates.server(), certificates.server_key(), certificates.ca()});
    server.set_answer("/ok", {200, "mutual"});
    const auto without =
        m_loop->create_http_client(server.address(), 5s, {}, 1, {certificates.ca(), {}, {}});
    // Without a client certificate the handshake fails, so no status is returned.
    EXPECT_FALSE(without->perform_request(http::method::get, "/ok").status_code());
    const auto with = m_loop->create_http_client(
        server.address(), 5s, {}, 1,
        {certificates.ca(), certificates.client(), certificates.client_key()});
    const auto outcome = with->perform_request(http::method::get, "/ok");
    EXPECT_TRUE(outcome.ok()) << outcome.error().value_or("");
}

TEST(http_method, names_and_rejects_unknown_values) {
    EXPECT_STREQ(http::to_string(http::method::get), "GET");
    EXPECT_STREQ(http::to_string(http::method::put), "PUT");
    EXPECT_STREQ(http::to_string(http::method::del), "DELETE");
    // _count, the end of the enumeration, and a value cast from an arbitrary integer both throw
    // instead of naming a method.
    EXPECT_THROW(http::to_string(http::method::_count), exception);
    EXPECT_THROW(http::to_string(static_cast<http::method>(17)), exception);
}

} // namespace
} // namespace nkp::libs::core::tests
