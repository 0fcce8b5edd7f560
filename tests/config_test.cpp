/*
 * Tests the service's configuration reader: a valid JSON document is accepted and yields the
 * expected members, and each bad change to it is rejected with the expected message. Every case
 * serializes a JSON value, reads it back through a stream into config, and compares the text of
 * any exception through error_of, where an empty string means the document was accepted. The
 * parameterized suite starts each case from a fresh copy of valid_config_json, applies one change,
 * checks the error text, and for accepted documents runs a check on the config read a second time.
 * The expected texts show several problems gathered into one message, one per line after a shared
 * prefix.
 */
#include "config.hpp"

#include "core/exception.hpp"
#include "core/json.hpp"
#include "service_config.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

namespace nkp::tests {
namespace {

// config takes a stream, so the text is wrapped in an istringstream; each call parses the text
// anew and returns a fresh config.
config read(const std::string& _text) {
    std::istringstream stream(_text);
    return config(stream);
}

// Returns the message of whatever reading throws, keeping the two kinds apart: the library's
// exceptions give their own string, while any other std::exception gets the prefix
// "std::exception: ", as port_past_32_bits and the not-JSON test expect.
std::string error_of(const std::string& _text) {
    try {
        read(_text);
    } catch (const libs::core::exception& e) {
        return e.get_string_error();
    } catch (const std::exception& e) {
        return std::string("std::exception: ") + e.what();
    }
    // Reached only when reading threw nothing, so an empty expected_error in a change_case asserts
    // that the document is accepted.
    return {};
}

// Compares each member with the value valid_config_json should produce; several expectations are
// library defaults (DEFAULT_TIMEOUT, DEFAULT_ALARM_LOG_LENGTH) or fixed values such as the prefix
// "brimwatch", database 0 and modify_server_state true.
TEST(service_config, reads_every_member) {
    const auto configuration = read(libs::core::json::to_string(valid_config_json()));
    EXPECT_EQ(configuration.system.pidfile, "/tmp/brimwatch-test.pid");
    EXPECT_EQ(configuration.system.debug_port, "tcp://127.0.0.1:1");
    EXPECT_FALSE(configuration.system.local_debug);
    EXPECT_EQ(configuration.proxy.output_port, "tcp://127.0.0.1:2");
    EXPECT_EQ(configuration.server.url, "http://127.0.0.1:3");
    EXPECT_EQ(configuration.server.timeout, 10);
    EXPECT_EQ(configuration.redis.server.host, "127.0.0.1");
    EXPECT_EQ(configuration.redis.server.port, 1);
    EXPECT_EQ(configuration.redis.password, "");
    EXPECT_EQ(configuration.redis.user, "");
    EXPECT_EQ(configuration.redis.timeout, libs::core::redis::settings::DEFAULT_TIMEOUT);
    EXPECT_TRUE(configuration.redis.sentinels.empty());
    EXPECT_EQ(configuration.alarm_log_length, config::DEFAULT_ALARM_LOG_LENGTH);
    EXPECT_EQ(configuration.metrics_address, "");
    EXPECT_EQ(configuration.redis_prefix, "brimwatch");
    EXPECT_EQ(configuration.redis.db, 0);
    EXPECT_TRUE(configuration.modify_server_state);
    // zone_types is a set with the transparent comparator std::less<>, so the expected value is
    // built with that exact type for EXPECT_EQ to compare them.
    EXPECT_EQ(configuration.zone_types, (std::set<std::string, std::less<>>{"hall", "room"}));
}

// One parameter of the suite: the name doubles as the test's name, change edits the document,
// expected_error is the whole message, and check inspects the config of an accepted document.
struct change_case {
    std::string name;
    std::function<void(Json::Value&)> change;
    std::string expected_error; // empty: valid
    // Left empty by the cases that must fail; is_validated runs the check only when one is set.
    std::function<void(const config&)> check = {};
};

// Found by gtest through argument-dependent lookup, so a failing case prints its name instead of a
// byte dump of a struct holding std::function members.
void PrintTo(const change_case& _case, std::ostream* _os) {
    *_os << _case.name;
}

class service_config_change : public testing::TestWithParam<change_case> {};

TEST_P(service_config_change, is_validated) {
    auto document = valid_config_json();
    // A fresh copy for each case, so no change carries over into the next.
    GetParam().change(document);
    const auto text = libs::core::json::to_string(document);
    EXPECT_EQ(error_of(text), GetParam().expected_error);
    // The text is read again for the check; a case with a check must also expect no error, or this
    // second read would throw.
    if (GetParam().check) {
        GetParam().check(read(text));
    }
}

// The prefix every validation message shares; each problem after it sits on its own line.
const std::string INVALID = "Config file is invalid: ";

// The name generator returns the case's own name, so each name must be unique and made only of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    keys, service_config_change,
    testing::Values(
        change_case{"modify_server_state_false",
                    [](Json::Value& c) { c["debug"]["modify_server_state"] = false; }, "",
                    [](const config& c) { EXPECT_FALSE(c.modify_server_state); }},
        change_case{"modify_server_state_as_string",
                    [](Json::Value& c) { c["debug"]["modify_server_state"] = "no"; },
                    INVALID + "Can not find field <bool>: debug.modify_server_state"},
        change_case{"debug_not_an_object", [](Json::Value& c) { c["debug"] = 1; }, "",
                    [](const config& c) { EXPECT_TRUE(c.modify_server_state); }},
        change_case{"timeout_as_real", [](Json::Value& c) { c["server"]["timeout"] = 10.0; }, "",
                    [](const config& c) {
                        // A real 10.0 reads as the timeout 10, and with server.connections left
                        // unset the count falls back to DEFAULT_CONNECTIONS.
                        EXPECT_EQ(c.server.timeout, 10);
                        EXPECT_EQ(c.server.connections, config::DEFAULT_CONNECTIONS);
                    }},
        change_case{"timeout_in_milliseconds",
                    [](Json::Value& c) { c["server"]["timeout"] = 0.25; }, "",
                    [](const config& c) { EXPECT_EQ(c.server.timeout, 0.25); }},
        change_case{"timeout_zero", [](Json::Value& c) { c["server"]["timeout"] = 0; },
                    INVALID + "server.timeout: not a number of seconds from 0.001 on"},
        // Both clients count in milliseconds, where 0 means no deadline at all.
        change_case{"timeouts_under_a_millisecond",
                    [](Json::Value& c) {
                        // The bound applies to the seconds as given: 0.0009 is rejected although
                        // it lies close to 0.001, and both problems are reported, server's line
                        // before redis's.
                        c["server"]["timeout"] = 0.0001;
                        c["redis"]["timeout"] = 0.0009;
                    },
                    INVALID + "server.timeout: not a number of seconds from 0.001 on\n" +
                        "redis.timeout: not a number of seconds from 0.001 on"},
        change_case{"timeouts_of_a_millisecond",
                    [](Json::Value& c) {
                        // 0.001 is the smallest accepted value for both timeouts.
                        c["server"]["timeout"] = 0.001;
                        c["redis"]["timeout"] = 0.001;
                    },
                    "",
                    [](const config& c) {
                        EXPECT_EQ(c.server.timeout, 0.001);
                        // The Redis timeout is held as chrono milliseconds, so 0.001 s becomes 1
                        // ms, while server.timeout stays a plain number of seconds.
                        EXPECT_EQ(c.redis.timeout, std::chrono::milliseconds(1));
                    }},
        change_case{"reload_interval",
                    [](Json::Value& c) { c["server"]["reload_interval"] = 30; }, "",
                    [](const config& c) {
                        // reload_interval is held as whole seconds, and its bound of 1 s makes 0.5
                        // an error in the next case.
                        EXPECT_EQ(c.server.reload_interval, std::chrono::seconds(30));
                    }},
        change_case{"reload_interval_under_a_second",
                    [](Json::Value& c) { c["server"]["reload_interval"] = 0.5; },
                    INVALID + "server.reload_interval: not a number of seconds from 1 on"},
        change_case{"ha_lease", [](Json::Value& c) { c["ha"]["lease"] = 5; }, "",
                    [](const config& c) { EXPECT_EQ(c.ha_lease, std::chrono::seconds(5)); }},
        change_case{"ha_lease_under_a_second", [](Json::Value& c) { c["ha"]["lease"] = 0.5; },
                    INVALID + "ha.lease: not a number of seconds from 1 on"},
        change_case{"metrics_protected",
                    [](Json::Value& c) {
                        // Certificate and key are given together, both readable, and the user's
                        // password is in crypt hash form, so the protection is accepted with one
                        // user.
                        c["metrics"]["tls_cert"] = "/dev/null";
                        c["metrics"]["tls_key"] = "/dev/null";
                        c["metrics"]["users"]["prometheus"] =
                            "$2b$05$abcdefghijklmnopqrstuu5Zlu9.Y4bJ9zV/0L9zPj0l0Y1QJ.HkW";
                    },
                    "",
                    [](const config& c) {
                        EXPECT_EQ(c.metrics_protection.tls_key, "/dev/null");
                        EXPECT_EQ(c.metrics_protection.users.size(), 1u);
                    }},
        change_case{"metrics_protection_wrong",
                    [](Json::Value& c) {
                        // Three problems from one change, reported in this order: an unreadable
                        // certificate, a certificate without its key, and a password that is not a
                        // crypt hash.
                        c["metrics"]["tls_cert"] = "/nonexistent/cert.pem";
                        c["metrics"]["users"]["prometheus"] = "s3cret";
                    },
                    INVALID + "metrics.tls_cert: cannot be read: /nonexistent/cert.pem\n" +
                        "metrics.tls_cert and metrics.tls_key: both or neither\n" +
                        "metrics.users: the password of \"prometheus\" is not a crypt hash " +
                        "(make one with mkpasswd -m bcrypt)"},
        change_case{"metrics_users_not_an_object",
                    [](Json::Value& c) { c["metrics"]["users"] = "prometheus"; },
                    INVALID + "metrics.users: not an object of names and password hashes"},
        change_case{"metrics_at_a_host_name",
                    [](Json::Value& c) { c["metrics"]["listen"] = "localhost:9464"; }, "",
                    [](const config& c) { EXPECT_EQ(c.metrics_address, "localhost:9464"); }},
        change_case{"connections_set",
                    [](Json::Value& c) {
                        // The server's and the metrics' connection counts are read separately;
                        // each must be positive, as the next case shows with 0.
                        c["server"]["connections"] = 2;
                        c["metrics"]["connections"] = 3;
                    },
                    "",
                    [](const config& c) {
                        EXPECT_EQ(c.server.connections, 2);
                        EXPECT_EQ(c.metrics_connections, 3);
                    }},
        change_case{"metrics_connections_zero",
                    [](Json::Value& c) { c["metrics"]["connections"] = 0; },
                    INVALID + "metrics.connections: not a positive number"},
        // Every problem in one message, the optional keys after the required ones.
        change_case{"negative_timeout_and_connections",
                    [](Json::Value& c) {
                        // -1 fails the same 0.001 bound as zero, and 0 connections the same
                        // positive check the metrics count gets.
                        c["server"]["timeout"] = -1;
                        c["server"]["connections"] = 0;
                        c["debug"]["modify_server_state"] = 1;
                    },
                    INVALID + "server.timeout: not a number of seconds from 0.001 on\n" +
                        "server.connections: not a positive number\n" +
                        "Can not find field <bool>: debug.modify_server_state"},
        change_case{"duplicate_zone_types",
                    [](Json::Value& c) {
                        // A repeated zone type is not an error: the set keeps one "a".
                        c["zone_types"] = Json::arrayValue;
                        c["zone_types"].append("a");
                        c["zone_types"].append("a");
                    },
                    "",
                    [](const config& c) {
                        EXPECT_EQ(c.zone_types, (std::set<std::string, std::less<>>{"a"}));
                    }},
        change_case{"empty_zone_types", [](Json::Value& c) { c["zone_types"] = Json::arrayValue; },
                    "", [](const config& c) { EXPECT_TRUE(c.zone_types.empty()); }},
        change_case{"timeout_as_string", [](Json::Value& c) { c["server"]["timeout"] = "10"; },
                    INVALID + "Can not find field <double>: server.timeout"},
        change_case{"local_debug_as_number", [](Json::Value& c) { c["system"]["local_debug"] = 1; },
                    INVALID + "Can not find field <bool>: system.local_debug"},
        change_case{"zone_types_as_string", [](Json::Value& c) { c["zone_types"] = "a"; },
                    INVALID + "Can not find field <array>: zone_types"},
        change_case{"zone_type_not_a_string",
                    [](Json::Value& c) {
                        // The index in the message counts from 0, so the number 5 at the second
                        // place is reported as "1".
                        c["zone_types"] = Json::arrayValue;
                        c["zone_types"].append("a");
                        c["zone_types"].append(5);
                        c["zone_types"].append("b");
                    },
                    INVALID + "zone_types: not a zone type: 1"},
        change_case{"no_redis", [](Json::Value& c) { c.removeMember("redis"); },
                    INVALID + "Can not find object <object>: redis, path: redis.host\n" +
                        "Can not find object <object>: redis, path: redis.port\n" +
                        "Can not find object <object>: redis, path: redis.password"},
        change_case{"bad_pidfile_and_port",
                    [](Json::Value& c) {
                        // Wrong types in two sections, reported in section order, system before
                        // redis.
                        c["system"]["pidfile"] = 1;
                        c["redis"]["port"] = "6379";
                    },
                    INVALID + "Can not find field <string>: system.pidfile\n" +
                        "Can not find field <int>: redis.port"},
        change_case{"redis_options",
                    [](Json::Value& c) {
                        // A host with the "unix:" prefix names a socket; sentinels are "host:port"
                        // strings that may use a host name, and master_name is set because
                        // sentinels need one.
                        c["redis"]["user"] = "mirror";
                        c["redis"]["timeout"] = 0.5;
                        c["redis"]["host"] = "unix:/run/redis/redis.sock";
                        c["redis"]["sentinels"].append("10.0.0.1:26379");
                        c["redis"]["sentinels"].append("sentinel-b:26380");
                        c["redis"]["master_name"] = "site";
                        // 0 is a valid alarm log length; only a negative one is refused, as a
                        // later case shows with -1.
                        c["redis"]["alarm_log_length"] = 0;
                        c["metrics"]["listen"] = "127.0.0.1:9464";
                        c["redis"]["prefix"] = "site-b";
                        c["redis"]["database"] = 3;
                        c["server"]["ca_file"] = "/dev/null";
                        c["server"]["client_cert"] = "/dev/null";
                        c["server"]["client_key"] = "/dev/null";
                    },
                    "",
                    [](const config& c) {
                        EXPECT_EQ(c.redis.user, "mirror");
                        // 0.5 s is stored as 500 ms.
                        EXPECT_EQ(c.redis.timeout, std::chrono::milliseconds(500));
                        EXPECT_TRUE(c.redis.server.is_unix_socket());
                        // The socket path is the host without its "unix:" prefix.
                        EXPECT_EQ(c.redis.server.socket_path(), "/run/redis/redis.sock");
                        ASSERT_EQ(c.redis.sentinels.size(), 2u);
                        EXPECT_EQ(c.redis.sentinels[1].to_string(), "sentinel-b:26380");
                        EXPECT_EQ(c.redis.master_name, "site");
                        EXPECT_EQ(c.alarm_log_length, 0);
                        EXPECT_EQ(c.metrics_address, "127.0.0.1:9464");
                        EXPECT_EQ(c.redis_prefix, "site-b");
                        EXPECT_EQ(c.redis.db, 3);
                        EXPECT_EQ(c.server.tls.ca_file, "/dev/null");
                        EXPECT_EQ(c.server.tls.client_key, "/dev/null");
                    }},
        change_case{"redis_timeout_zero_and_user_not_a_string",
                    [](Json::Value& c) {
                        // Three problems in one message: a user that is not a string, a zero
                        // timeout and a negative log length.
                        c["redis"]["timeout"] = 0;
                        c["redis"]["user"] = 1;
                        c["redis"]["alarm_log_length"] = -1;
                    },
                    INVALID + "Can not find field <string>: redis.user\n" +
                        "redis.timeout: not a number of seconds from 0.001 on\n" +
                        "redis.alarm_log_length: negative"},
        change_case{"sentinel_without_port",
                    [](Json::Value& c) {
                        // The index 1 names the second sentinel, the one without a port.
                        c["redis"]["sentinels"].append("10.0.0.1:26379");
                        c["redis"]["sentinels"].append("10.0.0.2");
                        c["redis"]["master_name"] = "site";
                    },
                    INVALID + "redis.sentinels: not a \"host:port\": 1"},
        change_case{"database_negative", [](Json::Value& c) { c["redis"]["database"] = -1; },
                    INVALID + "redis.database: negative"},
        change_case{"prefix_with_a_pattern", [](Json::Value& c) { c["redis"]["prefix"] = "site*"; },
                    INVALID + "redis.prefix: empty, or holding a space or one of *?[]\\:"},
        change_case{"prefix_with_a_colon",
                    [](Json::Value& c) { c["redis"]["prefix"] = "brimwatch:site2"; },
                    INVALID + "redis.prefix: empty, or holding a space or one of *?[]\\:"},
        change_case{"ca_file_unreadable",
                    [](Json::Value& c) { c["server"]["ca_file"] = "/nonexistent/ca.pem"; },
                    INVALID + "server.ca_file: cannot be read: /nonexistent/ca.pem"},
        change_case{"client_key_alone",
                    [](Json::Value& c) { c["server"]["client_key"] = "/dev/null"; },
                    INVALID + "server.client_key: needs server.client_cert"},
        change_case{"metrics_without_port",
                    [](Json::Value& c) { c["metrics"]["listen"] = "127.0.0.1:http"; },
                    INVALID + "metrics.listen: not a \"host:port\""},
        // Every problem of the values, not the first only.
        change_case{"several_values_wrong",
                    [](Json::Value& c) {
                        // One problem in each of four sections, every one reported; 7 lands at
                        // index 2 because the fixture's zone_types already holds two entries,
                        // "hall" and "room".
                        c["server"]["client_key"] = "/dev/null";
                        c["redis"]["prefix"] = "a b";
                        c["metrics"]["listen"] = "nowhere";
                        c["zone_types"].append(7);
                    },
                    INVALID + "server.client_key: needs server.client_cert\n" +
                        "redis.prefix: empty, or holding a space or one of *?[]\\:\n" +
                        "metrics.listen: not a \"host:port\"\n" + "zone_types: not a zone type: 2"},
        change_case{"sentinels_without_master_name",
                    [](Json::Value& c) { c["redis"]["sentinels"].append("10.0.0.1:26379"); },
                    INVALID + "redis.master_name: needed with redis.sentinels"},
        change_case{"port_past_32_bits",
                    [](Json::Value& c) { c["redis"]["port"] = Json::Int64(1) << 40; },
                    "std::exception: LargestInt out of Int range"}),
    [](const testing::TestParamInfo<change_case>& _info) { return _info.param.name; });

TEST(service_config, empty_object_lists_all_ten_required_keys_in_order) {
    // Each missing section reports every required key under it, so an empty object yields ten
    // lines, in the order the keys are read.
    EXPECT_EQ(error_of("{}"), INVALID +
                                  "Can not find object <object>: system, path: system.pidfile\n"
                                  "Can not find object <object>: system, path: system.debug_port\n"
                                  "Can not find object <object>: system, path: system.local_debug\n"
                                  "Can not find object <object>: proxy, path: proxy.output_port\n"
                                  "Can not find object <object>: server, path: server.url\n"
                                  "Can not find object <object>: server, path: server.timeout\n"
                                  "Can not find object <object>: redis, path: redis.host\n"
                                  "Can not find object <object>: redis, path: redis.port\n"
                                  "Can not find object <object>: redis, path: redis.password\n"
                                  "Can not find field <array>: zone_types");
}

TEST(service_config, text_that_is_not_json_reports_the_parser) {
    // Empty text fails in the JSON parser, whose std::exception gets error_of's prefix; only the
    // start is compared, since the parser's own wording follows it.
    EXPECT_TRUE(error_of("").starts_with("std::exception: Cannot parse json: "));
}

} // namespace
} // namespace nkp::tests
