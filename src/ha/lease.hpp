#pragma once

#include "core/events_loop.hpp"
#include "core/logger.hpp"
#include "core/periodic_timer.hpp"
#include "core/redis/pipeline.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace nkp::ha {

// The role of this instance among those sharing one Redis prefix: a lease in Redis that one
// instance holds at a time. The holder renews it every third of its length; every other
// instance bids for it four times a second and takes it once it has expired (its holder
// died, hung or lost Redis) or was released. Each taking raises the epoch, the fencing token
// that the holder's writes carry (see fence). Used on the loop's thread.
//
// An instance that loses Redis while it holds the lease goes on holding it: it learns that
// another took over only from Redis, when it answers again. A duplicate message is a nuisance,
// a silent device the failure.
class lease {
public:
    // Told of every change, and of the first answer on each connection: held or not, the
    // epoch of the holding, and whether the lease was taken now (after another instance, or
    // after a lapse) rather than renewed.
    using on_change_callback = std::function<void(bool _held, std::uint64_t _epoch, bool _taken)>;

    lease(libs::core::events_loop& _events_loop, libs::core::logger& _logger,
          std::string _leader_key, std::string _epoch_key, std::chrono::milliseconds _length,
          on_change_callback _on_change);
    ~lease();
    lease(const lease&) = delete;
    lease& operator=(const lease&) = delete;

    // The connection to bid and renew on, from now on, at once and then periodically; null
    // while there is none. The pipeline outlives its use here.
    void use(libs::core::redis::pipeline* _pipeline);
    bool is_held() const { return m_held; }
    std::uint64_t get_epoch() const { return m_epoch; }
    // Host, pid and a random part: two instances never share one.
    const std::string& get_id() const { return m_id; }
    // Gives the lease up on the current connection, if this instance holds it: a standby takes
    // it at its next bid. The callback runs once the release is answered, or at once without a
    // connection.
    void release(std::function<void()> _done);

    // Between two renewals: a third of the lease, at most a second.
    static std::chrono::milliseconds period_of(std::chrono::milliseconds _length);
    // Between two bids of a standby.
    static std::chrono::milliseconds bid_period();

private:
    void tick();
    void bid();
    void on_answer(int _verdict, std::uint64_t _epoch);

    libs::core::events_loop& m_events_loop;
    libs::core::logger& m_logger;
    const std::string m_leader_key;
    const std::string m_epoch_key;
    const std::chrono::milliseconds m_length;
    const std::string m_id;
    on_change_callback m_on_change;
    libs::core::redis::pipeline* m_pipeline = nullptr;
    bool m_held = false;
    // A bid or renewal is on its way: no second one is sent meanwhile.
    bool m_asking = false;
    bool m_report_next = false;
    std::uint64_t m_epoch = 0;
    std::chrono::steady_clock::time_point m_last_renewal;
    libs::core::periodic_timer::ptr m_timer;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

// Writes under the prefix that land only while the epoch is the writer's: each command goes
// through a script that checks the epoch key first and otherwise fails with "FENCED", so that
// a deposed holder's writes never land after its successor raised the epoch.
class fence {
public:
    // The script's text and its SHA-1, for SCRIPT LOAD and EVALSHA.
    static const std::string& script();
    static const std::string& script_sha();
};

} // namespace nkp::ha
