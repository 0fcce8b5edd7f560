#include "core/json.hpp"
#include "external_storage.hpp"
#include "service_peers.hpp"

#include "test_support/child_process.hpp"
#include "test_support/device_simulator.hpp"
#include "test_support/fake_rest_server.hpp"
#include "test_support/listener_client.hpp"
#include "test_support/log_collector.hpp"
#include "test_support/password_hash.hpp"
#include "test_support/proxy.hpp"
#include "test_support/redis_server.hpp"
#include "test_support/temp_directory.hpp"
#include "test_support/test_certificates.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

namespace nkp::tests {
namespace {

using namespace std::chrono_literals;
using test_support::child_process;

const std::string ZONES = R"({"zones": [
    {"uid": "z1", "zone_id": 31, "zone_type_name": "room", "updated_at": "2024-03-05T14:07:09.042Z",
     "user_params": {"max_occupancy": 2},
     "trackables_in_zone": [{"uid": "a", "entered": {"x": 1, "y": 2, "z": 0,
                                                      "time": "2024-03-05T14:00:00.000Z"}}]},
    {"uid": "h1", "zone_id": 32, "zone_type_name": "hall", "updated_at": "2024-03-05T14:07:09.042Z",
     "user_params": {"max_occupancy": 0}},
    {"uid": "z2", "zone_id": 33, "zone_type_name": "room", "updated_at": "2024-03-05T14:07:09.042Z",
     "user_params": {"max_occupancy": 0}}
]})";

std::string zone_event(const std::string& _object, const std::string& _zone,
                       const std::string& _action) {
    return R"(#zone_event {"ts": 1700000000, "ms": 0, "obj_uid": ")" + _object +
           R"(", "zone_uid": ")" + _zone + R"(", "zone_type_name": "room", "action": ")" + _action +
           R"("})";
}

// The real service with a real Redis, the REST server, the proxy, the log collector and the
// devices around it.
class end_to_end : public testing::Test, protected service_peers {
protected:
    end_to_end(bool _modify_server_state = true) {
        m_server.set_answer("/api/private/zones/", {200, ZONES});
        m_server.set_answer("/api/v2/private/user_msg/", {200, "{}"});
        auto config = peers_config();
        config["debug"]["modify_server_state"] = _modify_server_state;
        config["metrics"]["listen"] = "127.0.0.1:0";
        m_config =
            m_directory.write_file("brimwatch.json", libs::core::json::to_string(config)).string();
    }
    ~end_to_end() override {
        if (m_service) {
            m_service->send_signal(SIGTERM);
            m_service->wait(10s);
        }
    }

    void start() {
        m_service.emplace(BRIMWATCH_BINARY, std::vector<std::string>{"-c", m_config});
        ASSERT_TRUE(m_service->wait_until_catching(SIGTERM, 10s));
    }
    // Starts the service, then b and c join a in z1 (limit 2): the three set events that go
    // out, acknowledged as they come. The service subscribes to the acknowledgements last (after
    // the zone events): waiting for that subscription, no acknowledgement published is lost.
    std::vector<std::string> crowd_z1() {
        start();
        EXPECT_TRUE(logged("called"));
        EXPECT_TRUE(m_proxy.wait_for_subscription("#user_msg", 5s));
        m_proxy.publish(zone_event("b", "z1", "enter"));
        m_proxy.publish(zone_event("c", "z1", "enter"));
        return posted(3);
    }
    // The mirror is written after the alarm logic: wait until Redis answers as expected.
    std::string redis_eventually(const std::vector<std::string>& _command,
                                 const std::string& _expected) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        auto answer = m_redis.query(_command);
        while (answer != _expected && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(20ms);
            answer = m_redis.query(_command);
        }
        return answer;
    }
    // The audit trail once it holds that many entries, each as "object kind event sequence
    // attempt", sorted.
    std::vector<std::string> alarm_log(std::size_t _count) {
        const auto count = std::to_string(_count);
        EXPECT_EQ(redis_eventually({"XLEN", "brimwatch:alarm_log"}, count), count);
        std::istringstream words(m_redis.query({"XRANGE", "brimwatch:alarm_log", "-", "+"}));
        std::vector<std::string> entries;
        std::string id;
        while (words >> id) {
            std::map<std::string, std::string> fields;
            std::string name;
            std::string value;
            for (int i = 0; i < 8 && words >> name >> value; ++i) {
                fields[name] = value;
            }
            EXPECT_TRUE(libs::core::timestamp::try_parse(fields["time"])) << fields["time"];
            EXPECT_EQ(fields["zone"] + " " + fields["zone_id"], "z1 31");
            entries.push_back(fields["object"] + " " + fields["kind"] + " " + fields["event"] +
                              " " + fields["sequence_number"] + " " + fields["attempt"]);
        }
        std::sort(entries.begin(), entries.end());
        return entries;
    }

    // The address the service logged at its start: read before any later line.
    void read_metrics_address() {
        const auto lines = m_collector.receive_until("Metrics at http", 10s);
        std::smatch found;
        const std::regex address("Metrics at https?://([0-9.]+:[0-9]+)/metrics");
        ASSERT_FALSE(lines.empty());
        ASSERT_TRUE(std::regex_search(lines.back(), found, address)) << lines.back();
        m_metrics_address = found[1].str();
    }
    // What brimwatch-status prints with those arguments.
    std::string status_tool(std::vector<std::string> _arguments) {
        _arguments.insert(_arguments.begin(), {"--address", m_metrics_address});
        child_process tool(BRIMWATCH_STATUS, _arguments);
        EXPECT_EQ(tool.wait(10s), 0) << tool.standard_error();
        return tool.standard_output();
    }

    std::string m_config;
    std::string m_metrics_address;
    std::optional<child_process> m_service;
};

// A datagram socket standing in for systemd's notification socket.
class notify_socket {
public:
    explicit notify_socket(std::string _path)
        : m_path(std::move(_path))
        , m_descriptor(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        m_path.copy(address.sun_path, sizeof(address.sun_path) - 1);
        EXPECT_EQ(
            ::bind(m_descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    }
    ~notify_socket() { ::close(m_descriptor); }
    const std::string& path() const { return m_path; }
    // Datagrams until one holds the text (that one included), or the timeout.
    std::vector<std::string> receive_until(const std::string& _text,
                                           std::chrono::milliseconds _timeout) {
        std::vector<std::string> received;
        const auto deadline = std::chrono::steady_clock::now() + _timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd waiting{m_descriptor, POLLIN, 0};
            if (::poll(&waiting, 1, 50) != 1) {
                continue;
            }
            char buffer[4096];
            const auto size = ::recv(m_descriptor, buffer, sizeof(buffer), 0);
            if (size > 0) {
                received.emplace_back(buffer, static_cast<std::size_t>(size));
                if (received.back().find(_text) != std::string::npos) {
                    break;
                }
            }
        }
        return received;
    }

private:
    std::string m_path;
    int m_descriptor;
};

// Started by systemd with Type=notify and WatchdogSec=: a status at each stage, readiness once
// the start-up alarms are out, the watchdog's keep-alive from the loop, and stopping.
TEST_F(end_to_end, tells_systemd_each_stage_readiness_the_watchdog_and_stopping) {
    notify_socket systemd((m_directory.path() / "notify").string());
    ::setenv("NOTIFY_SOCKET", systemd.path().c_str(), 1);
    ::setenv("WATCHDOG_USEC", "200000", 1);
    start();
    ::unsetenv("NOTIFY_SOCKET");
    ::unsetenv("WATCHDOG_USEC");

    const auto started = systemd.receive_until("READY=1", 10s);
    ASSERT_FALSE(started.empty());
    EXPECT_EQ(started.back(), "READY=1\nSTATUS=serving: 2 zones, 1 objects, 0 alarms out");
    const auto has = [&](const std::string& _text) {
        return std::find(started.begin(), started.end(), _text) != started.end();
    };
    EXPECT_TRUE(has("STATUS=waiting for Redis at 127.0.0.1:" + std::to_string(m_redis.port())));
    EXPECT_TRUE(has("STATUS=loading zones from " + m_server.address()));
    // Every 0.1 s.
    EXPECT_EQ(systemd.receive_until("WATCHDOG=1", 2s).back(), "WATCHDOG=1");
    EXPECT_EQ(systemd.receive_until("WATCHDOG=1", 2s).back(), "WATCHDOG=1");

    m_service->send_signal(SIGTERM);
    EXPECT_EQ(systemd.receive_until("STOPPING=1", 10s).back(), "STOPPING=1\nSTATUS=stopping");
    EXPECT_EQ(m_service->wait(10s), 0);
    m_service.reset();
}

TEST_F(end_to_end, alarms_an_overfull_zone_clears_it_and_stops_on_sigterm) {
    start();
    ASSERT_TRUE(logged("called"));
    EXPECT_EQ(redis_eventually({"SMEMBERS", "brimwatch:zone_events:set"}, "a:z1"), "a:z1");
    EXPECT_EQ(redis_eventually({"HGET", "brimwatch:constants", "version"}, BRIMWATCH_VERSION),
              BRIMWATCH_VERSION);
    ASSERT_TRUE(m_proxy.wait_for_subscription("#user_msg", 5s));

    m_proxy.publish(zone_event("b", "z1", "enter"));
    m_proxy.publish("#zone_event {not json");
    m_proxy.publish(zone_event("c", "z1", "enter"));
    EXPECT_EQ(posted(3), (std::vector<std::string>{"a 0501000301001F", "b 0501000301001F",
                                                   "c 0501000301001F"}));
    EXPECT_TRUE(logged("From TVEK c: 0500000201"));

    m_proxy.publish(zone_event("c", "z1", "leave"));
    EXPECT_EQ(posted(3), (std::vector<std::string>{"a 0502000302001F", "b 0502000302001F",
                                                   "c 0502000302001F"}));
    EXPECT_TRUE(logged("From TVEK c: 0500000202"));
    EXPECT_EQ(redis_eventually({"SORT", "brimwatch:zone_events:set", "ALPHA"}, "a:z1 b:z1"),
              "a:z1 b:z1");
    EXPECT_EQ(alarm_log(12),
              (std::vector<std::string>{
                  "a clear acknowledged 2 1", "a clear sent 2 1", "a set acknowledged 1 1",
                  "a set sent 1 1", "b clear acknowledged 2 1", "b clear sent 2 1",
                  "b set acknowledged 1 1", "b set sent 1 1", "c clear acknowledged 2 1",
                  "c clear sent 2 1", "c set acknowledged 1 1", "c set sent 1 1"}));

    m_service->send_signal(SIGTERM);
    EXPECT_EQ(m_service->wait(10s), 0);
    EXPECT_TRUE(logged(" exit"));
    m_service.reset();
}

// What a scraper and brimwatch-status see after a known sequence: two objects join "a" in z1
// (limit 2), the devices of a and b acknowledge their alarms, c's never does.
TEST_F(end_to_end, metrics_and_status_tell_the_zones_and_the_deliveries) {
    m_devices.set_silent("c");
    start();
    read_metrics_address();
    ASSERT_TRUE(logged("called"));
    ASSERT_TRUE(m_proxy.wait_for_subscription("#user_msg", 5s));
    m_proxy.publish(zone_event("b", "z1", "enter"));
    m_proxy.publish(zone_event("c", "z1", "enter"));
    EXPECT_EQ(posted(3).size(), 3u);
    const std::vector<std::string> expected{
        R"(brimwatch_zone_occupancy{zone="z1",zone_type="room"} 3)",
        R"(brimwatch_zone_max_occupancy{zone="z1",zone_type="room"} 2)",
        R"(brimwatch_zone_alarms{zone="z1",zone_type="room"} 3)",
        R"(brimwatch_zone_occupancy{zone="z2",zone_type="room"} 0)",
        R"(brimwatch_device_messages_sent_total{kind="set"} 3)",
        R"(brimwatch_device_messages_acknowledged_total{kind="set"} 2)",
        R"(brimwatch_device_messages_sent_total{kind="clear"} 0)",
        R"(brimwatch_device_messages_failed_total{kind="set"} 0)",
        R"(brimwatch_messages_received_total{topic="zone_event"} 2)",
        R"(brimwatch_messages_received_total{topic="user_msg"} 2)",
        R"(brimwatch_messages_dropped_total{topic="zone_event"} 0)",
        "brimwatch_post_duration_seconds_count 3",
        "brimwatch_mirror_stale 0",
        "brimwatch_ready 1"};
    // Acknowledgements and the POSTs' ends reach the service on their own paths: scraped again
    // until every figure is in.
    const auto missing = [&](const std::string& _metrics) {
        return std::count_if(expected.begin(), expected.end(), [&](const std::string& _line) {
            return _metrics.find("\n" + _line + "\n") == std::string::npos;
        });
    };
    auto metrics = status_tool({"--raw", "/metrics"});
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (missing(metrics) > 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
        metrics = status_tool({"--raw", "/metrics"});
    }
    for (const auto& line : expected) {
        EXPECT_NE(metrics.find("\n" + line + "\n"), std::string::npos) << line << "\n" << metrics;
    }
    EXPECT_EQ(metrics.find(R"(zone="h1")"), std::string::npos) << "a hall is not watched";
    // A live scrape passes Prometheus' own lint.
    const auto scraped = m_directory.write_file("scrape.txt", metrics);
    child_process lint("/bin/sh", {"-c", "promtool check metrics < '" + scraped.string() + "'"});
    EXPECT_EQ(lint.wait(30s), 0) << lint.standard_output() << lint.standard_error();
    // Every metric the shipped alert rules name is served: a rename cannot break them silently.
    const auto rules = test_support::read_file(std::string(BRIMWATCH_SOURCE_DIR) +
                                               "/etc/prometheus/brimwatch-rules.yml");
    const std::regex name("brimwatch_[a-z_]+");
    for (auto found = std::sregex_iterator(rules.begin(), rules.end(), name);
         found != std::sregex_iterator(); ++found) {
        EXPECT_NE(metrics.find("\n" + found->str()), std::string::npos) << found->str();
    }
    EXPECT_NE(metrics.find("brimwatch_loop_lag_seconds_count"), std::string::npos);

    const auto status = libs::core::json::try_parse(status_tool({"--json"}));
    ASSERT_TRUE(status.ok);
    EXPECT_TRUE(status.result["ready"].asBool());
    std::vector<std::string> zones;
    for (const auto& zone : status.result["zones"]) {
        zones.push_back(zone["uid"].asString() + " " + zone["occupancy"].asString() + "/" +
                        zone["max_occupancy"].asString() + " " +
                        (zone["over_limit"].asBool() ? "over" : "within"));
    }
    EXPECT_EQ(zones, (std::vector<std::string>{"z1 3/2 over", "z2 0/0 within"}));
    // The records in pages of two: the second page follows the cursor of the first.
    const auto first = libs::core::json::try_parse(
        status_tool({"--raw", "/status/deliveries?limit=2"}));
    ASSERT_TRUE(first.ok);
    ASSERT_TRUE(first.result["next"].isString());
    const auto second = libs::core::json::try_parse(status_tool(
        {"--raw", "/status/deliveries?limit=2&after=" + first.result["next"].asString()}));
    ASSERT_TRUE(second.ok);
    EXPECT_TRUE(second.result["next"].isNull());
    EXPECT_EQ(status.result["deliveries"].asUInt(), 3u);
    EXPECT_EQ(status.result["alarms_out"].asUInt(), 3u);
    EXPECT_EQ(status.result["role"].asString(), "active");
    std::vector<std::string> deliveries;
    for (const auto* page : {&first.result, &second.result}) {
        for (const auto& delivery : (*page)["deliveries"]) {
            deliveries.push_back(delivery["object"].asString() + " " +
                                 delivery["status"].asString() + " " +
                                 delivery["attempts"].asString());
        }
    }
    // c's message is repeated every 2.5 s: a slow run may see a second attempt.
    ASSERT_EQ(deliveries.size(), 3u);
    // An acknowledgement keeps the count of sends of the message it acknowledged.
    EXPECT_EQ(deliveries[0], "a ALARM_ACKED 1");
    EXPECT_EQ(deliveries[1], "b ALARM_ACKED 1");
    EXPECT_THAT(deliveries[2], testing::MatchesRegex("c ALARM_SENT [12]"));
    const auto tables = status_tool({});
    EXPECT_NE(tables.find("ZONE"), std::string::npos) << tables;
    EXPECT_TRUE(std::regex_search(tables, std::regex("\nc +z1 +yes +ALARM_SENT +[12] "))) << tables;
}

// The operators' page as a browser shows it once its script ran (headless Chromium's DOM,
// not the HTML sent): z1 over its limit and first, the alarms out with their delivery state,
// the peers and the role.
TEST_F(end_to_end, the_page_shows_zones_alarms_and_peers_in_a_browser) {
    m_devices.set_silent("c");
    start();
    read_metrics_address();
    ASSERT_TRUE(logged("called"));
    ASSERT_TRUE(m_proxy.wait_for_subscription("#user_msg", 5s));
    m_proxy.publish(zone_event("b", "z1", "enter"));
    m_proxy.publish(zone_event("c", "z1", "enter"));
    ASSERT_EQ(posted(3).size(), 3u);
    // The DOM once the page's first update is shown ("Updated ..."); a browser slow to start
    // on a loaded machine gets another go with more time.
    std::string dom;
    for (int budget = 5'000; budget <= 20'000 && dom.find("Updated ") == std::string::npos;
         budget *= 2) {
        const auto profile = m_directory.path() / ("browser-" + std::to_string(budget));
        child_process browser("/usr/bin/chromium",
                              {"--headless", "--no-sandbox", "--disable-gpu",
                               "--user-data-dir=" + profile.string(),
                               "--virtual-time-budget=" + std::to_string(budget), "--dump-dom",
                               "http://" + m_metrics_address + "/"});
        ASSERT_EQ(browser.wait(60s), 0) << browser.standard_error();
        dom = browser.standard_output();
    }
    // The rows in the order the page gives them, as text.
    std::vector<std::string> rows;
    const std::regex row("<tr[^>]*>(.*?)</tr>");
    const std::regex tag("<[^>]+>");
    for (auto found = std::sregex_iterator(dom.begin(), dom.end(), row);
         found != std::sregex_iterator(); ++found) {
        rows.push_back(std::regex_replace((*found)[1].str(), tag, "|"));
    }
    const auto has = [&](const std::string& _row) {
        return std::find(rows.begin(), rows.end(), _row) != rows.end();
    };
    EXPECT_TRUE(has("|z1||room||3||2||OVER||3|")) << dom;
    EXPECT_TRUE(has("|z2||room||0||0||within||0|")) << dom;
    EXPECT_LT(std::find(rows.begin(), rows.end(), "|z1||room||3||2||OVER||3|"),
              std::find(rows.begin(), rows.end(), "|z2||room||0||0||within||0|"))
        << "the zones over their limit first";
    EXPECT_NE(dom.find(R"(<tr class="over">)"), std::string::npos);
    const auto has_like = [&](const std::string& _pattern) {
        return std::any_of(rows.begin(), rows.end(), [&](const std::string& _row) {
            return std::regex_match(_row, std::regex(_pattern));
        });
    };
    // Object, zone, message, delivery, sends, last send.
    EXPECT_TRUE(has_like(R"(\|a\|\|z1\|\|alarm\|\|acknowledged after 1 send\|\|1\|\|20.*)")) << dom;
    EXPECT_TRUE(has_like(R"(\|b\|\|z1\|\|alarm\|\|acknowledged after 1 send\|\|1\|\|20.*)")) << dom;
    // c never answers: repeated every 2.5 s, five sends at most, however slow the machine.
    EXPECT_TRUE(has_like(
        R"(\|c\|\|z1\|\|alarm\|\|(sent\|\|1|repeated\|\|[2-4]|run out of sends\|\|5)\|\|20.*)"))
        << dom;
    EXPECT_NE(dom.find(R"(Redis: <span class="good">connected</span>)"), std::string::npos);
    EXPECT_NE(dom.find(R"(Proxy: <span class="good">connected</span>)"), std::string::npos);
    EXPECT_NE(dom.find(R"(REST server: <span class="good">answers</span>)"), std::string::npos);
    EXPECT_NE(dom.find("(active)"), std::string::npos);
}

// Stopped with three devices alarmed; while it is down the zone's limit is raised and two of
// the objects go. At the start each device gets a clear event, numbered on from the last run,

// The listener over TLS with basic authentication, attacked from two sources: one opens TLS
// sessions as fast as it can, the other tries wrong passwords for a known name. A scraper
// with the right password, from a third source, is answered within a second every time, and
// the refusals are counted.
TEST_F(end_to_end, the_listener_answers_its_scraper_while_it_is_attacked) {
    const test_support::test_certificates certificates;
    auto config = libs::core::json::parse(test_support::read_file(m_config), CORE_SOURCE_LOCATION);
    config["metrics"]["tls_cert"] = certificates.server();
    config["metrics"]["tls_key"] = certificates.server_key();
    config["metrics"]["users"]["prometheus"] = test_support::bcrypt_hash("s3cret", 8);
    m_directory.write_file("brimwatch.json", libs::core::json::to_string(config));
    start();
    read_metrics_address();
    const auto port = static_cast<unsigned short>(
        std::stoi(m_metrics_address.substr(m_metrics_address.rfind(':') + 1)));
    std::atomic<bool> attacking = true;
    std::atomic<int> handshakes = 0;
    std::atomic<int> wrong = 0;
    std::vector<std::thread> attackers;
    for (int i = 0; i < 2; ++i) {
        attackers.emplace_back([&] {
            const test_support::listener_client flood{port, certificates.ca(), "127.0.0.2", 1s};
            while (attacking) {
                handshakes += flood.handshake() ? 1 : 0;
            }
        });
        attackers.emplace_back([&] {
            // Slowed down after a few failures: like the flood, it gives up after a second.
            const test_support::listener_client guesser{port, certificates.ca(), "127.0.0.3",
                                                        1s};
            while (attacking) {
                wrong += guesser.get("/metrics", "prometheus", "guess").starts_with(
                             "HTTP/1.1 401")
                             ? 1
                             : 0;
            }
        });
    }
    const test_support::listener_client scraper{port, certificates.ca()};
    for (int i = 0; i < 6; ++i) {
        const auto began = std::chrono::steady_clock::now();
        const auto answer = scraper.get("/metrics", "prometheus", "s3cret");
        const auto took = std::chrono::steady_clock::now() - began;
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << "scrape " << i << ": " << answer;
        EXPECT_LT(took, 1s) << "scrape " << i;
        std::this_thread::sleep_for(500ms - std::min<std::chrono::nanoseconds>(took, 500ms));
    }
    attacking = false;
    for (auto& attacker : attackers) {
        attacker.join();
    }
    EXPECT_GT(handshakes, 0);
    EXPECT_GT(wrong, 0);
    const auto figures = scraper.get("/metrics", "prometheus", "s3cret");
    EXPECT_THAT(figures, testing::HasSubstr(R"(brimwatch_listener_refused_total{reason="unauthorized"} )"));
    std::smatch found;
    ASSERT_TRUE(std::regex_search(
        figures, found, std::regex(R"(brimwatch_listener_refused_total\{reason="handshakes"\} (\d+))")))
        << figures;
    EXPECT_GT(std::stoi(found[1].str()), 0) << "the flood is over the budget of its source";
}
// and once they are acknowledged nothing is kept for the next start.
TEST_F(end_to_end, a_restart_clears_the_alarms_that_no_longer_hold) {
    EXPECT_EQ(crowd_z1(), (std::vector<std::string>{"a 0501000301001F", "b 0501000301001F",
                                                    "c 0501000301001F"}));
    EXPECT_EQ(redis_eventually({"HLEN", "brimwatch:deliveries"}, "3"), "3");
    EXPECT_EQ(redis_eventually({"HGET", "brimwatch:sequence_numbers", "c"}, "1"), "1");
    m_service->send_signal(SIGTERM);
    ASSERT_EQ(m_service->wait(10s), 0);

    auto raised = ZONES;
    raised.replace(raised.find(R"("max_occupancy": 2)"), 18, R"("max_occupancy": 5)");
    m_server.set_answer("/api/private/zones/", {200, raised});
    m_proxy.forget_subscriptions();
    start();
    ASSERT_TRUE(logged("called"));
    // The clears go out at once; acknowledgements published before the service listens again
    // would be lost.
    ASSERT_TRUE(m_proxy.wait_for_subscription("#user_msg", 5s));
    EXPECT_EQ(posted(3), (std::vector<std::string>{"a 0502000302001F", "b 0502000302001F",
                                                   "c 0502000302001F"}));
    EXPECT_EQ(redis_eventually({"HLEN", "brimwatch:deliveries"}, "0"), "0");
    // Acknowledged: no repeat at the next 2.5 s tick.
    EXPECT_FALSE(m_server.wait_for_requests(m_server.requests().size() + 1, 3s));
}

// A stop while Redis is busy, with more written than the connection's window holds: every
// number and record reaches Redis before the lease goes back, so that a successor neither
// reuses a number nor misses an alarm to clear.
TEST_F(end_to_end, a_stop_drains_the_numbers_and_records_before_giving_the_lease_back) {
    // Redis paused for less than its timeout and the lease, which the service rides out.
    auto config = peers_config();
    config["redis"]["timeout"] = 5;
    config["ha"]["lease"] = 10;
    m_config = m_directory.write_file("busy.json", libs::core::json::to_string(config)).string();
    start();
    ASSERT_TRUE(logged("called"));
    ASSERT_TRUE(m_proxy.wait_for_subscription("#user_msg", 5s));
    const auto before = m_server.requests().size();
    constexpr int ENTERING = 1000;
    m_redis.query({"CLIENT", "PAUSE", "3000", "ALL"});
    for (int i = 0; i < ENTERING; ++i) {
        m_proxy.publish(zone_event("o" + std::to_string(i), "z1", "enter"));
    }
    // a and every newcomer alarmed, whatever Redis does.
    ASSERT_TRUE(m_server.wait_for_requests(before + ENTERING + 1, 10s));
    m_service->send_signal(SIGTERM);
    ASSERT_EQ(m_service->wait(10s), 0);
    m_service.reset();
    const auto kept = std::to_string(ENTERING + 1);
    EXPECT_EQ(m_redis.query({"HLEN", "brimwatch:sequence_numbers"}), kept);
    EXPECT_EQ(m_redis.query({"HLEN", "brimwatch:deliveries"}), kept);
    EXPECT_EQ(m_redis.query({"EXISTS", "brimwatch:leader"}), "0") << "given back";
}

// A device alarmed for z2 (#1) and then z1 (#2) reboots and is sent both again: the number
// kept stays its last (2), so that after a restart its next message, a clear, carries 3.
TEST_F(end_to_end, a_reboot_keeps_the_last_number_across_a_restart) {
    start();
    ASSERT_TRUE(logged("called"));
    ASSERT_TRUE(m_proxy.wait_for_subscription("#user_msg", 5s));
    m_proxy.publish(zone_event("c", "z2", "enter"));
    ASSERT_EQ(posted(1), std::vector<std::string>{"c 05010003010021"});
    m_proxy.publish(zone_event("b", "z1", "enter"));
    m_proxy.publish(zone_event("c", "z1", "enter"));
    ASSERT_EQ(posted(3), (std::vector<std::string>{"a 0501000301001F", "b 0501000301001F",
                                                    "c 0501000302001F"}));
    m_proxy.publish(R"(#notify {"action": "NA", "dev_id": "c", "ts": 1700000000, "ms": 0})");
    EXPECT_EQ(posted(2), (std::vector<std::string>{"c 05010003010021", "c 0501000302001F"}));
    EXPECT_EQ(redis_eventually({"HGET", "brimwatch:sequence_numbers", "c"}, "2"), "2");
    m_service->send_signal(SIGTERM);
    ASSERT_EQ(m_service->wait(10s), 0);
    m_service.reset();
    // z1 back within its limit while the service is down; c still in z2.
    m_server.set_answer("/api/private/zones/", {200, R"({"zones": [
        {"uid": "z1", "zone_id": 31, "zone_type_name": "room", "user_params": {"max_occupancy": 3},
         "updated_at": "2024-03-05T14:07:09.042Z", "trackables_in_zone": [
            {"uid": "a", "entered": {"time": "2024-03-05T14:00:00.000Z"}},
            {"uid": "b", "entered": {"time": "2024-03-05T14:00:00.000Z"}},
            {"uid": "c", "entered": {"time": "2024-03-05T14:00:00.000Z"}}]},
        {"uid": "z2", "zone_id": 33, "zone_type_name": "room", "user_params": {"max_occupancy": 0},
         "updated_at": "2024-03-05T14:07:09.042Z", "trackables_in_zone": [
            {"uid": "c", "entered": {"time": "2024-03-05T14:00:00.000Z"}}]}]})"});
    start();
    // c's z2 alarm is sent again and its z1 alarm cleared: 3 and 4, in either order.
    const auto after = posted(4);
    ASSERT_EQ(after.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(after.begin(), after.begin() + 2),
              (std::vector<std::string>{"a 0502000302001F", "b 0502000302001F"}));
    EXPECT_THAT((std::vector<std::string>{after[2], after[3]}),
                testing::UnorderedElementsAre(
                    testing::AnyOf("c 0501000303" "0021", "c 0501000304" "0021"),
                    testing::AnyOf("c 0502000303" "001F", "c 0502000304" "001F")));
    EXPECT_NE(after[2].substr(10, 2), after[3].substr(10, 2));
}

// Redis loses everything while the service is stopped (restarted empty, or a replica promoted
// before it had any of it). The restarted service remembers the epoch it saw, beside its pid
// file: Redis being behind it, it goes on beyond the margin instead of numbering from 1 again.
TEST_F(end_to_end, a_restart_that_finds_redis_behind_what_it_saw_goes_on_beyond_a_margin) {
    start();
    ASSERT_TRUE(logged("called"));
    ASSERT_TRUE(m_proxy.wait_for_subscription("#user_msg", 5s));
    m_proxy.publish(zone_event("c", "z2", "enter"));
    ASSERT_EQ(posted(1), std::vector<std::string>{"c 05010003010021"});
    m_service->send_signal(SIGTERM);
    ASSERT_EQ(m_service->wait(10s), 0);
    m_service.reset();
    m_redis.query({"FLUSHALL"});
    m_proxy.forget_subscriptions();
    start();
    ASSERT_TRUE(m_proxy.wait_for_subscription("#user_msg", 5s));
    ASSERT_TRUE(logged("holds the lease"));
    m_proxy.publish(zone_event("c", "z2", "enter"));
    const auto margin = sequence_numbers::TAKEOVER_MARGIN;
    char expected[32];
    std::snprintf(expected, sizeof(expected), "c 05010003%02X0021", margin + 1);
    EXPECT_EQ(posted(1), std::vector<std::string>{expected});
}

// c's leave is published while the proxy is away, so the service never hears of it: once the
// connection is back, the zones are asked again, c is found gone and the alarms are cleared.
TEST_F(end_to_end, a_leave_lost_while_the_proxy_was_away_is_repaired) {
    EXPECT_EQ(crowd_z1().size(), 3u);

    auto without_c = ZONES;
    without_c.replace(
        without_c.find(R"("trackables_in_zone": [)"), 23,
        R"("trackables_in_zone": [{"uid": "b", "entered": {"time": "2024-03-05T14:01:00.000Z"}}, )");
    m_server.set_answer("/api/private/zones/", {200, without_c});
    m_proxy.restart();
    EXPECT_TRUE(logged("Presence reconciled with the zones of the REST server: 0 objects added, 1 "
                       "removed"));
    ASSERT_TRUE(m_proxy.wait_for_subscription("#user_msg", 5s));
    EXPECT_EQ(posted(3), (std::vector<std::string>{"a 0502000302001F", "b 0502000302001F",
                                                   "c 0502000302001F"}));
    EXPECT_EQ(redis_eventually({"SORT", "brimwatch:zone_events:set", "ALPHA"}, "a:z1 b:z1"),
              "a:z1 b:z1");
}

// The proxy away while c leaves and d enters; the first two asks of the zones once it is back
// fail (502): the reload is tried again after a growing pause until the REST server answers,
// and presence is repaired from that answer. d's alarm is timed when it goes out, not when d
// entered (two years before).
TEST_F(end_to_end, a_failed_reload_is_retried_until_presence_is_repaired) {
    const auto began = libs::core::timestamp::current_time();
    EXPECT_EQ(crowd_z1().size(), 3u);
    auto moved = ZONES;
    moved.replace(moved.find(R"("trackables_in_zone": [)"), 23,
                  R"("trackables_in_zone": [{"uid": "b", "entered": {"time": "2024-03-05T14:01:00.000Z"}},
                     {"uid": "d", "entered": {"time": "2024-03-05T14:02:00.000Z"}}, )");
    m_server.set_answer("/api/private/zones/", test_support::fake_rest_server::answer(200, moved)
                                                  .after_failures(2, 502, "Bad Gateway"));
    m_proxy.restart();
    EXPECT_TRUE(logged("Presence reconciled with the zones of the REST server: 1 objects added, 1 "
                       "removed",
                       15s));
    ASSERT_TRUE(m_proxy.wait_for_subscription("#user_msg", 5s));
    EXPECT_EQ(posted(2), (std::vector<std::string>{"c 0502000302001F", "d 0501000301001F"}));
    EXPECT_EQ(redis_eventually({"SORT", "brimwatch:zone_events:set", "ALPHA"}, "a:z1 b:z1 d:z1"),
              "a:z1 b:z1 d:z1");
    std::istringstream words(m_redis.query({"XRANGE", "brimwatch:alarm_log", "-", "+"}));
    std::string word;
    std::vector<std::string> entry;
    std::optional<libs::core::timestamp> sent_to_d;
    while (words >> word) {
        entry.push_back(word);
        if (entry.size() == 17) {
            const auto field = [&](const std::string& _name) {
                const auto at = std::find(entry.begin(), entry.end(), _name);
                return at == entry.end() ? std::string() : *(at + 1);
            };
            if (field("object") == "d" && field("event") == "sent") {
                sent_to_d = libs::core::timestamp::try_parse(field("time"));
            }
            entry.clear();
        }
    }
    ASSERT_TRUE(sent_to_d);
    EXPECT_GE(*sent_to_d, began);
}

// A tag that answers at its next blink, after the repeat went out: its acknowledgement of the
// first send counts, two sends in all. A late acknowledgement of that set event does not
// acknowledge the clear that follows it.
TEST_F(end_to_end, an_acknowledgement_of_any_send_counts_and_a_late_one_of_an_earlier_does_not) {
    m_devices.set_acknowledging(false);
    start();
    ASSERT_TRUE(logged("called"));
    ASSERT_TRUE(m_proxy.wait_for_subscription("#user_msg", 5s));
    const auto sent_to_x = [&] {
        std::vector<std::string> hexes;
        for (const auto& request : m_server.requests()) {
            if (request.method == "POST" && request.body.find(R"("uid":"x")") != std::string::npos) {
                hexes.push_back(libs::core::json::parse(request.body, CORE_SOURCE_LOCATION)["data"]
                                                      ["hex"]
                                                          .asString());
            }
        }
        return hexes;
    };
    const auto sends_reach = [&](std::size_t _count, std::chrono::milliseconds _timeout) {
        const auto deadline = std::chrono::steady_clock::now() + _timeout;
        while (sent_to_x().size() < _count && std::chrono::steady_clock::now() < deadline) {
            m_server.wait_for_requests(m_server.requests().size() + 1, 100ms);
        }
        return sent_to_x().size() >= _count;
    };
    m_proxy.publish(zone_event("x", "z2", "enter"));
    ASSERT_TRUE(sends_reach(2, 10s));
    EXPECT_EQ(sent_to_x(), std::vector<std::string>(2, "05010003010021"));
    m_proxy.publish(test_support::device_simulator::acknowledgement("x", sent_to_x().front()));
    EXPECT_FALSE(sends_reach(3, 3500ms)) << "acknowledged by the first send's answer";

    m_proxy.publish(zone_event("x", "z2", "leave"));
    ASSERT_TRUE(sends_reach(3, 5s));
    EXPECT_EQ(sent_to_x().back(), "05020003020021");
    m_proxy.publish(test_support::device_simulator::acknowledgement("x", sent_to_x().front()));
    ASSERT_TRUE(sends_reach(4, 5s)) << "the clear is repeated: the set event's answer is late";
    EXPECT_EQ(sent_to_x().back(), "05020003020021");
    m_proxy.publish(test_support::device_simulator::acknowledgement("x", sent_to_x().back()));
    EXPECT_FALSE(sends_reach(5, 3500ms));
}

// Scraped while Redis does not answer yet, before any zone is loaded: answered, not dropped.
TEST_F(end_to_end, metrics_and_status_answer_before_the_zones_are_loaded) {
    m_redis.stop();
    start();
    read_metrics_address();
    const auto metrics = status_tool({"--raw", "/metrics"});
    EXPECT_NE(metrics.find("\nbrimwatch_ready 0\n"), std::string::npos) << metrics;
    EXPECT_NE(metrics.find("\nbrimwatch_mirror_stale 1\n"), std::string::npos) << metrics;
    const auto status = libs::core::json::try_parse(status_tool({"--json"}));
    ASSERT_TRUE(status.ok);
    EXPECT_EQ(status.result["stage"].asString(), "connecting");
    EXPECT_FALSE(status.result["ready"].asBool());
    EXPECT_EQ(status.result["zones"].size(), 0u);
    EXPECT_FALSE(logged("Caught exeption", 500ms));
}

// z1 deleted while its three objects are still reported inside, then created again with a
// limit of 1: the alarms go out at once, not at the next enter.
TEST_F(end_to_end, a_zone_created_again_alarms_at_once) {
    EXPECT_EQ(crowd_z1().size(), 3u);
    m_proxy.publish(R"(#notify {"object": "ZONE", "ts": 1800000000, "ms": 0, "action": "deleted", "plist": {"uid": "z1"}})");
    EXPECT_EQ(posted(3).size(), 3u);
    m_proxy.publish(
        R"(#notify {"object": "ZONE", "ts": 1800000001, "ms": 0, "action": "created", "plist": {"uid": "z1", "zone_id": 31, "zone_type_name": "room", "user_params": {"max_occupancy": 1}}})");
    EXPECT_EQ(posted(3), (std::vector<std::string>{"a 0501000303001F", "b 0501000303001F",
                                                   "c 0501000303001F"}));
}

TEST_F(end_to_end, waits_for_redis_and_repeats_unacknowledged_messages) {
    m_redis.stop();
    start();
    EXPECT_TRUE(logged("initializing..."));
    EXPECT_TRUE(logged("initializing..."));
    m_redis.start();
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(logged("called"));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);

    m_devices.set_acknowledging(false);
    ASSERT_TRUE(m_proxy.wait_for_subscription("#user_msg", 5s));
    m_proxy.publish(zone_event("b", "z1", "enter"));
    m_proxy.publish(zone_event("c", "z1", "enter"));
    const auto sent = posted(15, 20s);
    EXPECT_EQ(sent.size(), 15u) << "three messages, five sends each";
    EXPECT_EQ(std::count_if(sent.begin(), sent.end(),
                            [](const auto& _s) { return _s.starts_with("a "); }),
              5);
    std::vector<std::chrono::steady_clock::time_point> to_a;
    for (const auto& request : m_server.requests()) {
        if (request.method == "POST" && request.body.find(R"("uid":"a")") != std::string::npos) {
            to_a.push_back(request.time);
        }
    }
    ASSERT_EQ(to_a.size(), 5u);
    for (std::size_t i = 1; i < to_a.size(); ++i) {
        EXPECT_NEAR(std::chrono::duration<double>(to_a[i] - to_a[i - 1]).count(), 2.5, 0.4);
    }
    // The audit trail: each first send, the four repeats, and the run out at the fifth.
    const auto entries = alarm_log(18);
    const auto counted = [&](const std::string& _event) {
        return std::count_if(entries.begin(), entries.end(), [&](const auto& _entry) {
            return _entry.find(" set " + _event + " ") != std::string::npos;
        });
    };
    EXPECT_EQ(counted("sent"), 3);
    EXPECT_EQ(counted("repeated"), 12);
    EXPECT_EQ(counted("exhausted"), 3);
    EXPECT_THAT(entries, testing::Contains(testing::MatchesRegex("a set exhausted [0-9]+ 5")));
}

// Redis away: the service goes on alarming, but a device gets at most the bound of new
// messages whose numbers Redis has not confirmed (a successor goes on beyond them by the margin);
// its next one waits for Redis, and goes out once the numbers are written again.
TEST_F(end_to_end, while_redis_is_away_a_device_gets_a_bounded_number_of_new_messages) {
    start();
    read_metrics_address();
    ASSERT_TRUE(logged("called"));
    ASSERT_TRUE(m_proxy.wait_for_subscription("#user_msg", 5s));
    m_redis.stop();
    const auto message = [](int _number) {
        char hex[32];
        std::snprintf(hex, sizeof(hex), "d 050%d0003%02X0021", _number % 2 == 1 ? 1 : 2,
                      _number);
        return std::vector<std::string>{hex};
    };
    const int bound = external_storage::UNKEPT_BOUND;
    for (int number = 1; number <= bound; ++number) {
        m_proxy.publish(zone_event("d", "z2", number % 2 == 1 ? "enter" : "leave"));
        ASSERT_EQ(posted(1), message(number));
    }
    m_proxy.publish(zone_event("d", "z2", "enter"));
    EXPECT_TRUE(logged("d was sent 16 new messages whose numbers Redis has not confirmed"));
    EXPECT_EQ(posted(1, 1s), std::vector<std::string>{});
    // The held message is replaced by a newer one, which goes out once Redis is back: the
    // counters count what went out.
    m_proxy.publish(zone_event("d", "z2", "leave"));
    EXPECT_EQ(posted(1, 300ms), std::vector<std::string>{});
    m_redis.start();
    EXPECT_EQ(posted(1), message(bound + 2));
    const auto metrics = status_tool({"--raw", "/metrics"});
    const std::regex counted(R"(\nbrimwatch_device_messages_(sent|repeated)_total\{[^}]*\} (\d+))");
    int sends = 0;
    for (auto found = std::sregex_iterator(metrics.begin(), metrics.end(), counted);
         found != std::sregex_iterator(); ++found) {
        sends += std::stoi((*found)[2].str());
    }
    const auto requests = m_server.requests();
    const auto posts = std::count_if(requests.begin(), requests.end(), [](const auto& _request) {
        return _request.method == "POST";
    });
    EXPECT_EQ(sends, posts) << metrics;
    EXPECT_GE(posts, bound + 1);
}

// While the REST server takes 300 ms for each message, the alarms of a crowded zone do not
// hold back the alarm of another zone, nor the handling of zone events.
TEST_F(end_to_end, a_slow_rest_server_holds_back_no_other_alarm) {
    m_server.set_answer("/api/v2/private/user_msg/", {200, "{}", 300ms});
    start();
    ASSERT_TRUE(logged("called"));
    ASSERT_TRUE(m_proxy.wait_for_subscription("#user_msg", 5s));
    for (int i = 0; i < 6; ++i) {
        m_proxy.publish(zone_event("crowd-" + std::to_string(i), "z1", "enter"));
    }
    ASSERT_TRUE(m_server.wait_for_requests(2, 5s));
    m_proxy.publish(zone_event("x", "z2", "enter"));
    const auto published = std::chrono::steady_clock::now();
    const auto deadline = published + 5s;
    std::optional<std::chrono::steady_clock::time_point> arrived;
    while (!arrived && std::chrono::steady_clock::now() < deadline) {
        for (const auto& request : m_server.requests()) {
            if (request.body.find(R"("uid":"x")") != std::string::npos) {
                arrived = request.time;
            }
        }
        m_server.wait_for_requests(m_server.requests().size() + 1, 50ms);
    }
    ASSERT_TRUE(arrived);
    // Seven messages on the default connections: nothing waits for a 300 ms answer.
    EXPECT_LT(*arrived - published, 250ms);
}

// SIGTERM is honoured at once at every stage of the start-up: while the zone answer hangs,
// and during the pause before the zones are asked for again.
TEST_F(end_to_end, stops_at_once_while_the_zones_load) {
    for (const auto& zones :
         {test_support::fake_rest_server::answer(200, ZONES, test_support::fake_rest_server::HANG),
          test_support::fake_rest_server::answer(503, "busy")}) {
        m_server.set_answer("/api/private/zones/", zones);
        const auto requests = m_server.requests().size();
        start();
        ASSERT_TRUE(m_server.wait_for_requests(requests + 1, 10s));
        if (zones.status == 503) {
            ASSERT_TRUE(logged("Request failed with code: 503"));
        }
        const auto signalled = std::chrono::steady_clock::now();
        m_service->send_signal(SIGTERM);
        EXPECT_EQ(m_service->wait(10s), 0);
        EXPECT_LT(std::chrono::steady_clock::now() - signalled, 1s);
        m_service.reset();
    }
}

// A zone whose limit goes (removed from the zone, or the zone deleted) is within it: the alarms
// out are cleared.
class end_to_end_limit_loss : public end_to_end, public testing::WithParamInterface<std::string> {};

TEST_P(end_to_end_limit_loss, clears_the_alarms_out) {
    EXPECT_EQ(crowd_z1().size(), 3u);
    m_proxy.publish(R"(#notify {"object": "ZONE", "ts": 1800000000, "ms": 0, )" + GetParam() + "}");
    EXPECT_EQ(posted(3), (std::vector<std::string>{"a 0502000302001F", "b 0502000302001F",
                                                   "c 0502000302001F"}));
    EXPECT_EQ(redis_eventually({"HLEN", "brimwatch:deliveries"}, "0"), "0");
}

INSTANTIATE_TEST_SUITE_P(
    changes, end_to_end_limit_loss,
    testing::Values(
        R"("action": "updated", "plist": {"uid": "z1", "zone_id": 31, "zone_type_name": "room", "user_params": {}})",
        R"("action": "deleted", "plist": {"uid": "z1"})"),
    [](const testing::TestParamInfo<std::string>& _info) {
        return _info.param.find("deleted") != std::string::npos ? "zone_deleted" : "limit_removed";
    });

class end_to_end_read_only : public end_to_end {
protected:
    end_to_end_read_only()
        : end_to_end(false) {}
};

TEST_F(end_to_end_read_only, sends_no_post_and_survives_malformed_messages) {
    start();
    ASSERT_TRUE(logged("called"));
    ASSERT_TRUE(m_proxy.wait_for_subscription("#user_msg", 5s));
    for (const auto* topic : {"#zone_event", "#notify", "#user_msg"}) {
        m_proxy.publish(std::string(topic) + " {broken");
        m_proxy.publish(std::string(topic) + " [1, 2]");
        m_proxy.publish(std::string(topic) + " no json at all");
    }
    m_proxy.publish(R"(#notify {"action": "NA", "dev_id": "a"})");
    m_proxy.publish(zone_event("b", "z1", "enter"));
    m_proxy.publish(zone_event("c", "z1", "enter"));
    EXPECT_EQ(redis_eventually({"SORT", "brimwatch:zone_events:set", "ALPHA"}, "a:z1 b:z1 c:z1"),
              "a:z1 b:z1 c:z1");
    // The alarms go out as far as the HTTP client, which answers them itself.
    EXPECT_TRUE(logged("To TVEK c: 0501000301001F"));
    for (const auto& request : m_server.requests()) {
        EXPECT_EQ(request.method, "GET") << request.path;
    }
    EXPECT_EQ(m_service->wait(0ms), std::nullopt) << "the service is still running";
}

} // namespace
} // namespace nkp::tests
