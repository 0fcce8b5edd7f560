/*
 * Runs the built brimwatch binary as a child process against configurations written into a
 * temporary directory, and checks its exit status, its standard output and error, its pid file and
 * the lines it sends to a log collector. The fixture starts from a valid configuration whose pid
 * file lies in the temporary directory and whose debug port is the collector's endpoint, so each
 * test changes only the keys it cares about. Every run writes the current configuration again, so
 * edits to m_config must come before the run that should see them. Standard output and error are
 * read only after a start has set m_process.
 */
#include "core/json.hpp"
#include "service_config.hpp"

#include "test_support/child_process.hpp"
#include "test_support/free_port.hpp"
#include "test_support/log_collector.hpp"
#include "test_support/temp_directory.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>

#include <filesystem>
#include <functional>
#include <regex>
#include <thread>

namespace nkp::tests {
namespace {

using namespace std::chrono_literals;
using test_support::child_process;
using testing::HasSubstr;
using testing::Not;

// The path comes from the build through the BRIMWATCH_BINARY macro; usage texts are expected to
// quote it exactly as given here.
const std::string BINARY = BRIMWATCH_BINARY;
// Each wait on the child is bounded by this deadline, so a hung service fails the test instead of
// blocking it.
const auto DEADLINE = 20s;

// One start of the service with a configuration written for it.
class service_start : public testing::Test {
protected:
    service_start() {
        m_config = valid_config_json();
        m_config["system"]["pidfile"] = pid_file();
        m_config["system"]["debug_port"] = m_collector.endpoint();
    }

    std::string pid_file() const { return (m_directory.path() / "brimwatch.pid").string(); }

    // Runs to its end; returns the exit status.
    int run(const std::vector<std::string>& _arguments) {
        // Emplacing replaces any earlier child, so a test can run the binary several times in a
        // row.
        m_process.emplace(BINARY, _arguments);
        const auto status = m_process->wait(DEADLINE);
        EXPECT_TRUE(status) << "still running at the deadline";
        // A child still running at the deadline yields -1, which matches no expected status.
        return status.value_or(-1);
    }
    std::string config_file() {
        // Serializes m_config as it is at the moment of the call and overwrites any earlier file
        // of the same name.
        return m_directory.write_file("brimwatch.json", libs::core::json::to_string(m_config))
            .string();
    }
    int run_with_config() { return run({"-c", config_file()}); }
    // Starts the service, and once it runs, stops it with the signal.
    int run_until_signal(int _signal) {
        m_process.emplace(BINARY, std::vector<std::string>{"-c", config_file()});
        // The signal is sent only after this wait returns, even when it fails; standard error is
        // then printed with the failed expectation.
        EXPECT_TRUE(m_process->wait_until_catching(_signal, DEADLINE)) << standard_error();
        m_process->send_signal(_signal);
        const auto status = m_process->wait(DEADLINE);
        EXPECT_TRUE(status) << "still running at the deadline";
        return status.value_or(-1);
    }
    std::string standard_error() const { return m_process->standard_error(); }

    test_support::temp_directory m_directory;
    test_support::log_collector m_collector;
    Json::Value m_config;
    std::optional<child_process> m_process;
};

TEST_F(service_start, a_bad_command_line_fails_with_the_usage) {
    EXPECT_EQ(run({}), 1);
    EXPECT_THAT(standard_error(), HasSubstr("The configuration file is not defined! Usage: " +
                                            BINARY + " -c config_file\n"));
    EXPECT_EQ(run({"-x"}), 1);
    EXPECT_THAT(standard_error(), HasSubstr(" Usage: " + BINARY + " -c config_file\n"));
    EXPECT_EQ(run({"-c"}), 1);
    EXPECT_THAT(standard_error(), HasSubstr(" Usage: " + BINARY + " -c config_file\n"));
}

// What operators ask before a start: the usage, the version, and whether a configuration is
// good, each answered without starting anything.
TEST_F(service_start, answers_help_version_and_check_without_starting) {
    const auto output = [&] { return m_process->standard_output(); };
    EXPECT_EQ(run({"--help"}), 0);
    EXPECT_THAT(output(), HasSubstr("Usage: " + BINARY + " -c config_file\n"));
    EXPECT_THAT(output(), HasSubstr("--check"));
    EXPECT_EQ(run({"--version"}), 0);
    EXPECT_EQ(output(), "brimwatch " BRIMWATCH_VERSION "\n");

    const auto good = config_file();
    EXPECT_EQ(run({"--check", "-c", good}), 0);
    EXPECT_EQ(output(), good + ": valid\n");
    EXPECT_EQ(run({"-c", good, "--check"}), 0);
    EXPECT_FALSE(std::filesystem::exists(pid_file()));

    // Two faults at once: the report lists both, one per line, and nothing is printed on standard
    // output.
    m_config["server"]["timeout"] = 0;
    m_config["redis"].removeMember("host");
    EXPECT_EQ(run({"--check", "-c", config_file()}), 1);
    EXPECT_THAT(standard_error(), HasSubstr("Config file is invalid: server.timeout: not a "
                                            "number of seconds from 0.001 on\nCan not find "
                                            "field <string>: redis.host"));
    EXPECT_EQ(output(), "");
    // --check still needs -c; alone it fails like an empty command line.
    EXPECT_EQ(run({"--check"}), 1);
    EXPECT_THAT(standard_error(), HasSubstr("The configuration file is not defined! Usage: "));
}

TEST_F(service_start, a_missing_file_fails_in_the_json_parser) {
    EXPECT_EQ(run({"-c", (m_directory.path() / "absent.json").string()}), 1);
    EXPECT_THAT(standard_error(), HasSubstr("std::exception::what(): Cannot parse json: "));
}

TEST_F(service_start, an_empty_object_lists_every_required_key) {
    m_config = Json::objectValue;
    EXPECT_EQ(run_with_config(), 1);
    const auto text = standard_error();
    EXPECT_THAT(text, HasSubstr(" Config file is invalid: Can not find object <object>: system, "
                                "path: system.pidfile\n"));
    EXPECT_THAT(text, HasSubstr("\nCan not find field <array>: zone_types\n"));
    // Standard error must hold exactly ten newlines, so a message added or dropped for the empty
    // object fails here.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 10);
}

struct mistyped_case {
    std::vector<std::string> path;
    Json::Value value;
    std::string reason;
};

// Lets gtest name each parameter by its expected reason instead of dumping the struct's bytes.
void PrintTo(const mistyped_case& _case, std::ostream* _os) {
    *_os << _case.reason;
}

class service_start_mistyped : public service_start,
                               public testing::WithParamInterface<mistyped_case> {};

TEST_P(service_start_mistyped, fails_naming_the_key) {
    // operator[] creates each missing object on the way, so the path need not exist; for
    // {"redis","port"} the leaf becomes 1.5 and the expected report is "Can not find field <int>:
    // redis.port".
    Json::Value* node = &m_config;
    for (const auto& key : GetParam().path) {
        node = &(*node)[key];
    }
    *node = GetParam().value;
    EXPECT_EQ(run_with_config(), 1);
    // EndsWith requires the named key to be the last line of the report, so a later, unrelated
    // complaint would fail the case.
    EXPECT_THAT(standard_error(),
                testing::EndsWith(" Config file is invalid: " + GetParam().reason + "\n"));
}

INSTANTIATE_TEST_SUITE_P(
    keys, service_start_mistyped,
    testing::Values(
        mistyped_case{{"system", "pidfile"}, 1, "Can not find field <string>: system.pidfile"},
        mistyped_case{
            {"system", "debug_port"}, true, "Can not find field <string>: system.debug_port"},
        mistyped_case{
            {"system", "local_debug"}, 1, "Can not find field <bool>: system.local_debug"},
        mistyped_case{
            {"proxy", "output_port"}, 5, "Can not find field <string>: proxy.output_port"},
        mistyped_case{
            {"server", "url"}, Json::nullValue, "Can not find field <string>: server.url"},
        mistyped_case{{"server", "timeout"}, "10", "Can not find field <double>: server.timeout"},
        mistyped_case{
            {"redis", "host"}, Json::arrayValue, "Can not find field <string>: redis.host"},
        mistyped_case{{"redis", "port"}, 1.5, "Can not find field <int>: redis.port"},
        mistyped_case{{"redis", "password"}, 0, "Can not find field <string>: redis.password"},
        mistyped_case{{"zone_types"}, "a", "Can not find field <array>: zone_types"}));

// The socket copy of a line: prefix, UTC date with milliseconds, body.
MATCHER_P(socket_line, _body, "") {
    // regex_match must cover the whole line, and the body is itself a regex matched in full, so
    // dots in expected bodies must be escaped.
    static const std::regex format(
        "&brimwatch:main \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} (.*)");
    std::smatch match;
    return std::regex_match(arg, match, format) &&
           std::regex_match(match[1].str(), std::regex(_body));
}

TEST_F(service_start, runs_until_a_termination_signal_and_leaves_the_pid_file) {
    // Both signals run in the same fixture, so the second pass rewrites the configuration and
    // replaces the child.
    for (const int signal : {SIGTERM, SIGINT}) {
        EXPECT_EQ(run_until_signal(signal), 0);
        // After a clean exit the pid file remains and still holds that child's pid.
        EXPECT_EQ(test_support::read_file(pid_file()), std::to_string(m_process->pid()));
        // Lines are collected up to the first one containing " exit", which must be the last of
        // the run.
        const auto lines = m_collector.receive_until(" exit", DEADLINE);
        ASSERT_GE(lines.size(), 2u) << testing::PrintToString(lines);
        EXPECT_THAT(lines.front(), socket_line("Connected to socket"));
        EXPECT_THAT(lines.back(), socket_line("/src/main\\.cpp:\\d+ exit"));
        // Nothing on standard error but the report of the Redis it could not reach.
        EXPECT_THAT(standard_error(), testing::MatchesRegex("(brimwatch: Zone event mirror "
                                                            "failed: Redis at [^\n]*\n)?"));
    }
}

// Nothing listens on the debug port: the unsent lines hold the stop back no longer than a
// moment.
TEST_F(service_start, stops_within_a_second_without_a_log_collector) {
    // A free port has no listener, so the log lines sent to it cannot be delivered.
    m_config["system"]["debug_port"] = "tcp://127.0.0.1:" + std::to_string(test_support::free_port());
    m_process.emplace(BINARY, std::vector<std::string>{"-c", config_file()});
    ASSERT_TRUE(m_process->wait_until_catching(SIGTERM, DEADLINE));
    const auto signalled = std::chrono::steady_clock::now();
    m_process->send_signal(SIGTERM);
    EXPECT_EQ(m_process->wait(DEADLINE), 0);
    // Measured from the signal, not from the start, so the startup time does not count.
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, 1s);
}

TEST_F(service_start, a_live_process_in_the_pid_file_stops_the_start) {
    // The test process's own pid is live, so the service must treat the pid file as taken.
    m_directory.write_file("brimwatch.pid", std::to_string(getpid()));
    EXPECT_EQ(run_with_config(), 1);
    EXPECT_THAT(standard_error(), testing::EndsWith(" Process is running\n"));
    const auto lines = m_collector.receive_until("Process is running", DEADLINE);
    ASSERT_FALSE(lines.empty());
    EXPECT_THAT(lines.back(),
                socket_line("/libs/core/src/include/core/pid_file\\.hpp:\\d+ Process is running"));
    // The refused start must leave the existing pid file untouched.
    EXPECT_EQ(test_support::read_file(pid_file()), std::to_string(getpid()));
}

// Outside the journal, warnings and errors reach standard error; a peer that cannot be reached
// is reported when that changes, not at every attempt.
TEST_F(service_start, an_unreachable_redis_is_reported_once_on_standard_error) {
    // Nothing listens on this free port, so every Redis connection attempt is refused.
    const auto port = test_support::free_port();
    m_config["redis"]["port"] = port;
    m_process.emplace(BINARY, std::vector<std::string>{"-c", config_file()});
    const std::string failure =
        "brimwatch: Zone event mirror failed: Redis at 127.0.0.1:" + std::to_string(port) +
        ": cannot connect: Connection refused\n";
    const auto deadline = std::chrono::steady_clock::now() + DEADLINE;
    // Polls every 10 ms until the first failure report appears or the deadline passes.
    while (standard_error().find(failure) == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    // Several more attempts meanwhile (the pause grows from 0.25 s), each failing alike.
    std::this_thread::sleep_for(2s);
    m_process->send_signal(SIGTERM);
    EXPECT_EQ(m_process->wait(DEADLINE), 0);
    const auto lines = standard_error();
    // find equal to rfind means the report appears at most once; the next check requires that it
    // appears at all.
    EXPECT_EQ(lines.find(failure), lines.rfind(failure)) << lines;
    EXPECT_NE(lines.find(failure), std::string::npos) << lines;
    // Progress messages must not reach standard error outside debug mode.
    EXPECT_THAT(lines, Not(HasSubstr("initializing")));
}

TEST_F(service_start, debug_mode_echoes_dated_lines_and_failures_on_standard_error) {
    m_config["system"]["local_debug"] = true;
    EXPECT_EQ(run_until_signal(SIGTERM), 0);
    // With local_debug set, the dated lines that go to the collector are echoed on standard error
    // too, including the final exit line.
    const auto started = standard_error();
    EXPECT_THAT(started, testing::ContainsRegex(
                             "brimwatch: [0-9-]+ [0-9:]+\\.[0-9]+ /src/main\\.cpp:[0-9]+ exit"));

    // Replaces the pid the first run left with the test's own live pid, so the second run must
    // stop and report it on standard error.
    m_directory.write_file("brimwatch.pid", std::to_string(getpid()));
    EXPECT_EQ(run_with_config(), 1);
    EXPECT_THAT(standard_error(), HasSubstr(" Process is running\n"));
}

} // namespace
} // namespace nkp::tests
