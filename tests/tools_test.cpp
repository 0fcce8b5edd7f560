/*
 * Runs the service's command-line tools as child processes and checks exit statuses and output. A
 * parameterised table covers option errors of the simulator and the log viewer; other tests make
 * the simulator serve its site and publish zone events, make a second simulator fail on an address
 * in use, filter log lines by component, drive the status tool through each failure it names
 * against real listeners, and run the demo script end to end, checking its summary and that no
 * process naming its directory is left.
 */
#include "core/core.hpp"
#include "core/json.hpp"
#include "monitoring/listener.hpp"

#include "test_support/child_process.hpp"
#include "test_support/free_port.hpp"
#include "test_support/loop_runner.hpp"
#include "test_support/password_hash.hpp"
#include "test_support/temp_directory.hpp"
#include "test_support/test_certificates.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <zmq.hpp>

#include <boost/asio/ip/tcp.hpp>

#include <csignal>
#include <filesystem>
#include <future>
#include <regex>
#include <thread>

namespace nkp::tests {
namespace {

using namespace std::chrono_literals;
using test_support::child_process;
using testing::HasSubstr;

// Paths of the built tools and of the source tree come from compile-time definitions; SITE is the
// demo site file in the source tree.
const std::string SIM = BRIMWATCH_SIM;
const std::string LOGCAT = BRIMWATCH_LOGCAT;
const std::string SITE = std::string(BRIMWATCH_SOURCE_DIR) + "/etc/demo/site.json";

// One invocation and what it must produce: the exit status exactly, and the output as a substring
// of standard output and error together.
struct option_case {
    std::string name;
    std::string program;
    std::vector<std::string> arguments;
    int status;
    std::string output; // expected in standard output and error
};

// Lets googletest print a case by its name instead of its bytes.
void PrintTo(const option_case& _case, std::ostream* _os) {
    *_os << _case.name;
}

class tool_options : public testing::TestWithParam<option_case> {};

TEST_P(tool_options, are_checked) {
    // Waits up to 10 s; the result must equal the expected exit status.
    child_process tool(GetParam().program, GetParam().arguments);
    ASSERT_EQ(tool.wait(10s), GetParam().status);
    EXPECT_THAT(tool.standard_output() + tool.standard_error(), HasSubstr(GetParam().output));
}

// A function-local static, made on first use and kept until exit, so files written while the cases
// are built still exist when the tests run.
test_support::temp_directory& files() {
    static test_support::temp_directory directory;
    return directory;
}

// The case values, including the files write_file creates, are built when the suite is
// instantiated, before any test runs; the last argument names each test after its case.
INSTANTIATE_TEST_SUITE_P(
    cases, tool_options,
    testing::Values(
        option_case{"sim_help", SIM, {"--help"}, 0, "--ack-loss SHARE"},
        option_case{"sim_unknown", SIM, {"--fly", "1"}, 2, "unknown option --fly"},
        option_case{"sim_missing_value", SIM, {"--rate"}, 2, "missing value"},
        option_case{
            "sim_bad_number", SIM, {"--ack-loss", "2"}, 2, "--ack-loss takes a number from 0 to 1"},
        option_case{"sim_missing_site",
                    SIM,
                    {"--site", "/nonexistent/site.json"},
                    2,
                    "cannot open /nonexistent"},
        option_case{"sim_site_not_json",
                    SIM,
                    {"--site", files().write_file("bad.json", "{").string()},
                    2,
                    "is not JSON"},
        option_case{"sim_site_without_zones",
                    SIM,
                    {"--site", files().write_file("empty.json", R"({"objects": []})").string()},
                    2,
                    "needs the arrays"},
        option_case{"sim_config_missing",
                    SIM,
                    {"--site", SITE, "--config", "/nonexistent/brimwatch.json"},
                    2,
                    "cannot read /nonexistent/brimwatch.json (No such file or directory): give "
                    "--config FILE of the brimwatch to serve, or --any-ports"},
        option_case{"sim_config_over_https",
                    SIM,
                    {"--site", SITE, "--config",
                     files()
                         .write_file("https.json", R"({"server": {"url": "https://h:1"},
                                                       "proxy": {"output_port": "tcp://h:2"}})")
                         .string()},
                    2,
                    R"(server.url "https://h:1" is not http://HOST:PORT)"},
        option_case{"sim_ready_file_unwritable",
                    SIM,
                    {"--site", SITE, "--any-ports", "--ready-file", "/nonexistent/ready.json"},
                    2,
                    "cannot write /nonexistent/ready.json (No such file or directory)"},
        option_case{"logcat_help", LOGCAT, {"--help"}, 0, "--component NAME"},
        option_case{"logcat_unknown", LOGCAT, {"--fly", "1"}, 2, "unknown option --fly"},
        option_case{
            "logcat_bad_endpoint", LOGCAT, {"--bind", "nonsense"}, 2, "cannot bind nonsense"}),
    [](const testing::TestParamInfo<option_case>& _info) { return _info.param.name; });

// True once a tool has written the file, before the timeout.
bool written_within(const std::filesystem::path& _file, std::chrono::milliseconds _timeout) {
    // Polls every 10 ms; a file that exists but is still empty counts as not written yet, since it
    // may have been created before its contents.
    const auto deadline = std::chrono::steady_clock::now() + _timeout;
    while (!std::filesystem::exists(_file) || std::filesystem::file_size(_file) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

TEST(brimwatch_sim, serves_the_site_and_publishes_zone_events) {
    test_support::temp_directory directory;
    // --any-ports makes the simulator choose free ports and write them to the ready file as JSON
    // with "rest" and "proxy"; --rate 50 gives a move about every 20 ms, and --duration 5 ends it
    // by itself.
    const auto ready = directory.path() / "ready.json";
    child_process sim(
        SIM, {"--site", SITE, "--any-ports", "--ready-file", ready.string(), "--rate", "50",
              "--duration", "5"});
    ASSERT_TRUE(written_within(ready, 10s));
    const auto endpoints =
        libs::core::json::parse(test_support::read_file(ready), CORE_SOURCE_LOCATION);

    zmq::context_t context;
    zmq::socket_t subscriber(context, zmq::socket_type::sub);
    // The prefix selects zone events only, not notifications.
    subscriber.set(zmq::sockopt::subscribe, "#zone_event");
    subscriber.connect(endpoints["proxy"].asString());
    zmq::pollitem_t item{subscriber.handle(), 0, ZMQ_POLLIN, 0};
    // Up to 5 s for the first zone event; events published before the subscription reaches the
    // simulator are never seen, which the steady stream of moves makes up for.
    ASSERT_GT(zmq::poll(&item, 1, 5s), 0);
    zmq::message_t message;
    ASSERT_TRUE(subscriber.recv(message));
    EXPECT_THAT(message.to_string(), testing::StartsWith("#zone_event {"));

    libs::core::logger logger("brimwatch", "main");
    const auto core = libs::core::core::create(logger);
    const auto loop = core->create_events_loop("main loop");
    const auto client = loop->create_http_client(endpoints["rest"].asString(), 5s, {}, 1, {});
    const auto zones =
        client->perform_request(libs::core::http::method::get, "/api/private/zones/");
    ASSERT_TRUE(zones.ok());
    // The demo site lists five zones, all served back under "zones".
    EXPECT_EQ(libs::core::json::parse(*zones.data(), CORE_SOURCE_LOCATION)["zones"].size(), 5u);
    // The simulator ends on its own after --duration; nothing posts device messages in this test,
    // so its summary reports none sent.
    EXPECT_EQ(sim.wait(15s), 0);
    EXPECT_THAT(sim.standard_output(), HasSubstr("summary: sent 0"));
}

// By default the simulator serves where brimwatch's configuration looks; an address in use is
// refused with a line that names it and the options that help.
TEST(brimwatch_sim, serves_where_the_configuration_looks_and_names_an_address_in_use) {
    test_support::temp_directory directory;
    // Two free ports written into a configuration, so the simulator without --any-ports must serve
    // exactly there.
    const auto rest = std::to_string(test_support::free_port());
    const auto proxy = "tcp://127.0.0.1:" + std::to_string(test_support::free_port());
    const auto config = directory.write_file(
        "brimwatch.json", R"({"server": {"url": "http://127.0.0.1:)" + rest +
                              R"("}, "proxy": {"output_port": ")" + proxy + R"("}})");
    const auto ready = directory.path() / "ready.json";
    child_process sim(SIM, {"--site", SITE, "--config", config.string(), "--ready-file",
                            ready.string(), "--duration", "20"});
    // On failure the simulator's standard error, which holds its reason, is shown.
    ASSERT_TRUE(written_within(ready, 10s)) << sim.standard_error();
    const auto endpoints =
        libs::core::json::parse(test_support::read_file(ready), CORE_SOURCE_LOCATION);
    EXPECT_EQ(endpoints["rest"].asString(), "http://127.0.0.1:" + rest);
    EXPECT_EQ(endpoints["proxy"].asString(), proxy);

    // A second simulator on the same configuration finds the REST port taken; the REST server is
    // bound before the proxy, so that is the address it names, and it exits with status 2.
    child_process second(SIM, {"--site", SITE, "--config", config.string()});
    EXPECT_EQ(second.wait(10s), 2);
    EXPECT_EQ(second.standard_error(),
              SIM + ": cannot serve the REST server at 127.0.0.1:" + rest +
                  " (Address already in use), where " + config.string() +
                  " looks for it: stop what uses it, or give --config FILE with other "
                  "addresses, or --any-ports\n");
    // SIGTERM sets the simulator's stop flag; it then prints its summary and exits with 0.
    sim.send_signal(SIGTERM);
    EXPECT_EQ(sim.wait(10s), 0);
}

TEST(brimwatch_logcat, prints_the_lines_of_the_chosen_component) {
    test_support::temp_directory directory;
    const auto endpoint_file = directory.path() / "endpoint";
    // The wildcard port leaves the choice to the tool, which writes the endpoint it bound to the
    // endpoint file.
    child_process logcat(LOGCAT, {"--bind", "tcp://127.0.0.1:*", "--component", "core",
                                  "--endpoint-file", endpoint_file.string()});
    ASSERT_TRUE(written_within(endpoint_file, 10s));
    {
        // The logger lives in its own block, so it is destroyed before the test starts waiting for
        // the output.
        libs::core::logger logger("brimwatch", "main");
        logger.connect(test_support::read_file(endpoint_file));
        logger.info("from main");
        // One line from the main component and one from core: only the second may pass --component
        // core.
        logger.component("core")->info("from core");
    }
    // Polls the captured output every 20 ms for up to 10 s until the core line shows, then stops
    // the tool and checks what it printed.
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (logcat.standard_output().find("from core") == std::string::npos &&
           std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(20ms);
    }
    logcat.send_signal(SIGTERM);
    EXPECT_EQ(logcat.wait(10s), 0);
    EXPECT_THAT(logcat.standard_output(), HasSubstr("&brimwatch:core "));
    EXPECT_THAT(logcat.standard_output(), HasSubstr("from core"));
    EXPECT_THAT(logcat.standard_output(), testing::Not(HasSubstr("from main")));
}

// Processes whose command line names the directory.
std::vector<std::string> processes_naming(const std::string& _directory) {
    // Each /proc entry whose cmdline contains the directory adds its name, which for a process is
    // its pid; cmdline holds the arguments separated by NUL bytes, so a path inside one argument
    // still matches.
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const auto cmdline = test_support::read_file(entry.path() / "cmdline");
        if (cmdline.find(_directory) != std::string::npos) {
            found.push_back(entry.path().filename().string());
        }
    }
    return found;
}

// brimwatch-status against real listeners: each failure told in one line that says what to
// check, the library's own text only with --verbose.
TEST(status_tool, tells_each_failure_in_one_line) {
    libs::core::logger logger{"brimwatch", "main"};
    const auto core = libs::core::core::create(logger);
    const auto loop = core->create_events_loop("main loop");
    const test_support::test_certificates certificates;
    const auto answer = [](std::string_view) {
        return monitoring::listener::answer{200, "text/plain", "figures\n"};
    };
    // The secure listener serves the freshly made server certificate and key and knows one user,
    // whose stored password is a hash made by bcrypt_hash.
    monitoring::listener::protection protection{certificates.server(), certificates.server_key(),
                                                {}};
    protection.users.emplace("prometheus", test_support::bcrypt_hash("s3cret"));
    // Both listeners get port 0 and are addressed afterwards by what get_port reports.
    monitoring::listener secure(loop->get_io_context(), "127.0.0.1", 0, answer, protection);
    monitoring::listener plain(loop->get_io_context(), "127.0.0.1", 0, answer);
    // Listening, never accepting: a connection is made and nothing is ever answered.
    boost::asio::ip::tcp::acceptor silent(
        loop->get_io_context(), {boost::asio::ip::make_address("127.0.0.1"), 0});
    const auto at = [](unsigned short _port) { return "127.0.0.1:" + std::to_string(_port); };
    const auto secure_at = at(secure.get_port());
    const auto plain_at = at(plain.get_port());
    // A free port that nothing binds, so a connection to it is refused.
    const auto nobody_at = at(static_cast<unsigned short>(test_support::free_port()));
    const auto silent_at = at(silent.local_endpoint().port());

    // One run of the tool: arguments, the password put in the environment (null leaves it unset),
    // exit status, and the start of the one line it must write to standard error.
    struct failure_case {
        std::string name;
        std::vector<std::string> arguments;
        const char* password;
        int status;
        std::string told;
    };
    for (const auto& [name, arguments, password, status, told] : std::vector<failure_case>{
             {"nobody listening",
              {"--address", nobody_at},
              nullptr,
              1,
              "no answer at " + nobody_at +
                  ": connection refused; is brimwatch running with metrics.listen set to this "
                  "address?"},
             {"nobody listening, told in full",
              {"--address", nobody_at, "--verbose"},
              nullptr,
              1,
              "no answer at " + nobody_at +
                  ": connection refused; is brimwatch running with metrics.listen set to this "
                  "address? (Failed to connect to 127.0.0.1 port"},
             {"no answer",
              {"--address", silent_at, "--timeout", "1"},
              nullptr,
              1,
              "no answer at " + silent_at +
                  " within 1 s; is the address right, and the service not stopped or "
                  "overloaded?"},
             {"plain HTTP to TLS",
              {"--address", secure_at},
              nullptr,
              1,
              secure_at + " closed the connection without an answer; if it serves HTTPS "
                          "(metrics.tls_cert), add --tls"},
             {"TLS to plain HTTP",
              {"--address", plain_at, "--tls"},
              nullptr,
              1,
              "no TLS at " + plain_at + "; is metrics.tls_cert set? Without it, leave --tls out"},
             {"a certificate not trusted",
              {"--address", secure_at, "--tls"},
              nullptr,
              1,
              "the certificate of " + secure_at +
                  " is not trusted; give the authority that signed it with --cacert, and "
                  "address the service by the name in its certificate"},
             {"no user",
              {"--address", secure_at, "--tls", "--cacert", certificates.ca()},
              nullptr,
              1,
              secure_at + " asks who you are: give one of metrics.users with --user NAME and "
                          "its password in BRIMWATCH_STATUS_PASSWORD"},
             {"a wrong password",
              {"--address", secure_at, "--tls", "--cacert", certificates.ca(), "--user",
               "prometheus"},
              "wrong",
              1,
              secure_at + " refused the user prometheus: wrong name or password (see "
                          "metrics.users)"},
             {"no password",
              {"--address", secure_at, "--tls", "--cacert", certificates.ca(), "--user",
               "prometheus"},
              nullptr,
              1,
              secure_at + " refused the user prometheus: BRIMWATCH_STATUS_PASSWORD is not set "
                          "(see metrics.users)"},
             {"not brimwatch",
              {"--address", plain_at},
              nullptr,
              1,
              plain_at + " does not answer like brimwatch: /status is not its JSON; check "
                         "--address"},
             {"all well",
              {"--address", secure_at, "--tls", "--cacert", certificates.ca(), "--user",
               "prometheus", "--raw", "/metrics"},
              "s3cret",
              0,
              ""}}) {
        // Adds the case name to every failure inside this pass.
        SCOPED_TRACE(name);
        // The tool reads the password from the environment, so it is set or removed before each
        // run and no case sees the previous case's value.
        if (password) {
            setenv("BRIMWATCH_STATUS_PASSWORD", password, 1);
        } else {
            unsetenv("BRIMWATCH_STATUS_PASSWORD");
        }
        // The tool runs on another thread while this one turns the events loop through run_until;
        // a plain blocking wait here would leave the listeners unserved while the tool talks to
        // them.
        auto run = std::async(std::launch::async, [&arguments] {
            child_process tool(BRIMWATCH_STATUS, arguments);
            const auto exited = tool.wait(10s);
            return std::tuple{exited, tool.standard_output(), tool.standard_error()};
        });
        // run_until returns once the future is ready; its 15 s limit lies above the tool's own 10
        // s wait, so that wait ends first.
        ASSERT_TRUE(test_support::run_until(
            *loop, [&] { return run.wait_for(0s) == std::future_status::ready; }, 15s));
        const auto [exited, output, error] = run.get();
        EXPECT_EQ(exited, status) << error;
        // The successful case reads /metrics raw, so standard output must be the listener's body
        // exactly.
        if (status == 0) {
            EXPECT_EQ(output, "figures\n");
            continue;
        }
        // Each failure is one line starting with the tool's name and the expected text; with
        // --verbose the library's text follows on that same line.
        EXPECT_THAT(error, testing::StartsWith("brimwatch-status: " + told)) << error;
        EXPECT_EQ(std::count(error.begin(), error.end(), '\n'), 1) << error;
    }
    // Removed at the end so later tests in this process do not inherit the last password.
    unsetenv("BRIMWATCH_STATUS_PASSWORD");
}

TEST(demo, raises_acknowledges_and_clears_alarms_and_leaves_nothing_running) {
    test_support::temp_directory directory;
    const auto script = std::string(BRIMWATCH_SOURCE_DIR) + "/scripts/run.sh";
    // Exported for the script: the paths of the built tools, and TMPDIR set to the test's
    // directory, which processes_naming later searches for.
    setenv("BRIMWATCH_BINARY", BRIMWATCH_BINARY, 1);
    setenv("BRIMWATCH_SIM", SIM.c_str(), 1);
    setenv("BRIMWATCH_LOGCAT", LOGCAT.c_str(), 1);
    setenv("BRIMWATCH_STATUS", BRIMWATCH_STATUS, 1);
    setenv("TMPDIR", directory.path().c_str(), 1);
    // A 20 s run at 4 moves a second with heartbeats every 5 s; the whole script gets up to 60 s.
    child_process demo("/bin/bash",
                       {script, "--duration", "20", "--rate", "4", "--heartbeat-seconds", "5"});
    ASSERT_EQ(demo.wait(60s), 0) << demo.standard_error();
    unsetenv("TMPDIR");
    // Captures the five counts of the simulator's summary line; groups 2 to 4 are set, clear and
    // acknowledged, each of which must be above zero.
    const std::regex summary(
        "summary: sent (\\d+), set (\\d+), clear (\\d+), acknowledged (\\d+), repeated (\\d+)");
    std::smatch numbers;
    const auto output = demo.standard_output();
    ASSERT_TRUE(std::regex_search(output, numbers, summary)) << output;
    EXPECT_GT(std::stoi(numbers[2]), 0) << "set events";
    EXPECT_GT(std::stoi(numbers[3]), 0) << "clear events";
    EXPECT_GT(std::stoi(numbers[4]), 0) << "acknowledgements";
    // print_view pads the zone to 12 columns: "zone-a1" has 7 characters, so 5 spaces come before
    // its type.
    EXPECT_THAT(output, HasSubstr("zone-a1     meeting_room"));
    // The service's own status beside it.
    EXPECT_THAT(output, HasSubstr("brimwatch says:\nready: yes"));
    // No process may still name the test's directory once the script has ended.
    EXPECT_TRUE(processes_naming(directory.path().string()).empty());
}

} // namespace
} // namespace nkp::tests
