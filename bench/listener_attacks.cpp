// The listener under attack beside the alarms: the service's listener over TLS (an RSA-3072
// certificate) with basic authentication (a bcrypt hash of cost 10), alarms at a steady rate,
// a legitimate scraper once a second with the right password, and each attack in turn from
// sources of its own.
#include "rows.hpp"
#include "service_run.hpp"

#include "test_support/listener_client.hpp"
#include "test_support/password_hash.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace nkp::bench {

namespace {

constexpr int ALARMS_PER_SECOND = 1'000;
const std::string USER = "prometheus";
const std::string PASSWORD = "s3cret";

// A self-signed RSA-3072 certificate for 127.0.0.1 and its key, in the directory.
void make_certificate(const std::filesystem::path& _directory) {
    const auto command = "openssl req -x509 -newkey rsa:3072 -nodes -days 2 -subj /CN=127.0.0.1 "
                         "-addext subjectAltName=IP:127.0.0.1 -keyout " +
                         (_directory / "listener.key").string() + " -out " +
                         (_directory / "listener.crt").string() + " 2>/dev/null";
    if (std::system(command.c_str()) != 0) {
        throw std::runtime_error("failed: " + command);
    }
}

// Threads that attack until destroyed.
class attackers {
public:
    ~attackers() {
        m_attacking = false;
        for (auto& thread : m_threads) {
            thread.join();
        }
    }
    void add(std::function<void(const std::atomic<bool>&)> _attack) {
        m_threads.emplace_back([this, attack = std::move(_attack)] {
            // An attacker's own work would be on its own machine: here it takes only what the
            // service and its peers leave of the two cores.
            const sched_param none{};
            pthread_setschedparam(pthread_self(), SCHED_IDLE, &none);
            attack(m_attacking);
        });
    }

private:
    std::atomic<bool> m_attacking = true;
    std::vector<std::thread> m_threads;
};

// The legitimate scraper: /metrics once a second, with the right password, from 127.0.0.1.
class scraper {
public:
    explicit scraper(const test_support::listener_client& _client)
        : m_thread([this, _client] {
            while (m_scraping) {
                const auto began = clock_type::now();
                const bool answered = _client.get("/metrics", USER, PASSWORD)
                                          .starts_with("HTTP/1.1 200");
                const auto took = clock_type::now() - began;
                ++m_scrapes;
                m_in_time += answered && took < 1s ? 1 : 0;
                std::this_thread::sleep_until(began + 1s);
            }
        }) {}
    ~scraper() { stop(); }
    void stop() {
        m_scraping = false;
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }
    int scrapes() const { return m_scrapes; }
    int in_time() const { return m_in_time; }

private:
    std::atomic<bool> m_scraping = true;
    std::atomic<int> m_scrapes = 0;
    std::atomic<int> m_in_time = 0;
    std::thread m_thread;
};

// Loopback sources of an attack: 127.0.<_network>.1, .2, ...
std::string source(int _network, int _index) {
    return "127.0." + std::to_string(_network) + "." + std::to_string(_index + 1);
}

} // namespace

void listener_attack_rows(int _objects, std::chrono::seconds _duration) {
    // The idle connections are the bench's own descriptors: its limit raised as far as it goes.
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
    test_support::temp_directory directory;
    make_certificate(directory.path());
    run_options chosen;
    chosen.zones = zones_answer(0, open_zones(1'000));
    chosen.listener = true;
    chosen.listener_certificate = (directory.path() / "listener.crt").string();
    chosen.listener_key = (directory.path() / "listener.key").string();
    chosen.listener_users = {{USER, test_support::bcrypt_hash(PASSWORD, 10)}};
    service_run run(chosen);
    run.publish_enters(_objects, 1'000, "object-");
    if (!run.wait_mirrored(_objects + 1, 600s)) {
        throw std::runtime_error("the mirror never held the site");
    }
    const auto colon = run.listener_address().rfind(':');
    test_support::listener_client client;
    client.port = static_cast<unsigned short>(std::stoi(run.listener_address().substr(colon + 1)));
    client.ca = chosen.listener_certificate;
    client.patience = 2s;

    // _count clients, each from an address of its own in 127.0.<_network>.0/24, each doing
    // its one thing over and over.
    const auto each = [&](attackers& _attackers, int _count, int _network,
                          std::function<void(const test_support::listener_client&)> _act,
                          std::chrono::milliseconds _patience = 2s) {
        for (int i = 0; i < _count; ++i) {
            auto attacker = client;
            attacker.from = source(_network, i);
            attacker.patience = _patience;
            _attackers.add([attacker, _act](const std::atomic<bool>& _on) {
                while (_on) {
                    _act(attacker);
                }
            });
        }
    };
    using attack = std::function<void(attackers&)>;
    const std::vector<std::pair<std::string, attack>> rows{
        {"alone", [](attackers&) {}},
        {"4 clients flood TLS handshakes",
         [&](attackers& _attackers) {
             each(_attackers, 4, 1, [](const auto& _flood) { _flood.handshake(); });
         }},
        {"64 clients send wrong passwords",
         [&](attackers& _attackers) {
             each(_attackers, 64, 2,
                  [](const auto& _guesser) { _guesser.get("/metrics", USER, "guess"); });
         }},
        {"1,500 idle connections held",
         [&](attackers& _attackers) {
             // Connections that never start their handshake, each opened again a second after
             // the listener closed it.
             _attackers.add([port = client.port](const std::atomic<bool>& _on) {
                 boost::asio::io_context io_context;
                 const boost::asio::ip::tcp::endpoint listener(
                     boost::asio::ip::make_address("127.0.0.1"), port);
                 struct held {
                     boost::asio::ip::tcp::socket socket;
                     clock_type::time_point closed{};
                 };
                 std::vector<held> idle;
                 const auto open = [&](held& _held, int _index) {
                     boost::system::error_code error;
                     _held.socket.close(error);
                     _held.socket.open(boost::asio::ip::tcp::v4(), error);
                     _held.socket.bind(
                         {boost::asio::ip::make_address(source(3 + _index / 250, _index % 250)),
                          0},
                         error);
                     _held.socket.non_blocking(true, error);
                     _held.socket.connect(listener, error);
                     _held.closed = {};
                 };
                 for (int i = 0; i < 1'500; ++i) {
                     open(idle.emplace_back(held{boost::asio::ip::tcp::socket(io_context)}), i);
                 }
                 while (_on) {
                     const auto now = clock_type::now();
                     for (std::size_t i = 0; i < idle.size() && _on; ++i) {
                         auto& one = idle[i];
                         if (one.closed != clock_type::time_point{}) {
                             if (now - one.closed > 1s) {
                                 open(one, static_cast<int>(i));
                             }
                             continue;
                         }
                         char byte = 0;
                         boost::system::error_code error;
                         one.socket.receive(boost::asio::buffer(&byte, 1),
                                            boost::asio::socket_base::message_peek, error);
                         if (error && error != boost::asio::error::would_block) {
                             one.closed = now;
                         }
                     }
                     std::this_thread::sleep_for(100ms);
                 }
             });
         }},
        {"4 clients scrape /status and /metrics",
         [&](attackers& _attackers) {
             each(_attackers, 4, 20,
                  [](const auto& _greedy) {
                      _greedy.get("/status", USER, PASSWORD);
                      _greedy.get("/metrics", USER, PASSWORD);
                  },
                  30s);
         }},
    };
    double alone_p99 = 0;
    for (std::size_t row = 0; row < rows.size(); ++row) {
        const auto& [name, start] = rows[row];
        std::optional<scraper> legitimate;
        std::vector<double> latencies;
        {
            attackers attacking;
            start(attacking);
            legitimate.emplace(client);
            latencies = unrelated_alarms(run, _duration, ALARMS_PER_SECOND,
                                         "attack-" + std::to_string(row) + "-");
            legitimate->stop();
        }
        const auto p99 = percentile(latencies, 0.99);
        if (alone_p99 == 0) {
            alone_p99 = p99;
        }
        std::printf("| %-38s | %8.2f | %8.2f | %8.2f | %6.2f | %5d/%-5d |\n", name.c_str(),
                    percentile(latencies, 0.5), p99, percentile(latencies, 1.0),
                    p99 / alone_p99, legitimate->in_time(), legitimate->scrapes());
        std::fflush(stdout);
    }
}

} // namespace nkp::bench
