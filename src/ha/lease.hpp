#pragma once

#include "core/events_loop.hpp"
#include "core/logger.hpp"
#include "core/periodic_timer.hpp"
#include "core/redis/pipeline.hpp"
#include "core/timer.hpp"
#include "send_permission.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace nkp::ha {

// What keeps a successor from taking a lease as given back when Redis lost what came after.
struct lease_safeguards {
    // Where the latest epoch this instance saw is kept across its restarts (empty: not
    // kept). A restarted instance that finds Redis behind it then knows Redis lost writes,
    // as it would have known without the restart.
    std::string seen_epoch_file;
    // With replicas that a failover may promote: how long a taking waits for one of them
    // to have it before messages go out (zero: no wait). A replica promoted later then
    // shows this holding, so that its successor owes the margin. A release waits as long for
    // a replica to have every write before it: one given back on a replica promoted without
    // them would let the successor go on from numbers older than those sent.
    std::chrono::milliseconds replica_wait{0};
};

// The role of this instance among those sharing one Redis prefix: a lease in Redis that one
// instance holds at a time. The holder renews it every third of its length; every other
// instance bids for it four times a second and takes it once it has expired (its holder
// died, hung or lost Redis) or was released; after losing its own connection it waits two
// renewals' periods first. A lease freed by Redis losing writes (its epoch behind one seen) it
// takes only a lease's length after it first saw it so: a holder still running takes it again
// first, and goes on from the numbers it gave, which Redis no longer knows. Each taking raises
// the epoch, the fencing token that the holder's writes carry (see fence). Used on the loop's
// thread.
//
// The holder keeps, by the boot-time clock (which also counts the time the machine was frozen or
// suspended), the time until which the lease is known to be its own (a renewal's answer: from when
// it was asked, plus the lease). Past that time it lets no device message out until Redis has
// answered again (at most the connection's timeout): its own, it goes on; another's, it stands by;
// no answer or no connection, it goes on alarming, since a lost Redis must not silence a site. So a
// paused instance that wakes after its successor took over sends nothing, and an outage of Redis
// silences nobody; a duplicate message during a partition is a nuisance, a silent device the
// failure.
class lease final : public send_permission {
public:
    // CLOCK_BOOTTIME: a holder resumed after a suspension sees its lease expired, where the
    // monotonic clock would not have advanced while it slept.
    struct boot_clock {
        using duration = std::chrono::nanoseconds;
        using rep = duration::rep;
        using period = duration::period;
        using time_point = std::chrono::time_point<boot_clock>;
        static constexpr bool is_steady = true;
        static time_point now() noexcept;
    };

    // Told of every change, and of the first answer on each connection: held or not, the
    // epoch of the holding, and whether the lease was taken now (after another instance, or
    // after a lapse) rather than renewed.
    using on_change_callback = std::function<void(bool _held, std::uint64_t _epoch, bool _taken)>;

    // _answer_timeout: how long a check of the lease waits for Redis before going on.
    lease(libs::core::events_loop& _events_loop, libs::core::logger& _logger,
          std::string _leader_key, std::string _epoch_key, std::chrono::milliseconds _length,
          std::chrono::milliseconds _answer_timeout, on_change_callback _on_change,
          lease_safeguards _safeguards = {});
    ~lease() override;
    lease(const lease&) = delete;
    lease& operator=(const lease&) = delete;

    // The key that tells how the last holding of the lease ended, beside the leader's and the
    // epoch's: "EPOCH ID" while held, "EPOCH released" once given back.
    static std::string holding_key(const std::string& _epoch_key) {
        return _epoch_key + ":holding";
    }
    // The connection to bid and renew on, from now on, at once and then periodically; null
    // while there is none. The pipeline outlives its use here.
    void use(libs::core::redis::pipeline* _pipeline);
    bool is_held() const { return m_held; }
    std::uint64_t get_epoch() const { return m_epoch; }
    // Whether the lease was last taken from a holder that gave it back at its stop, from this
    // instance's own lapsed holding, or from nobody ever (as far as this instance saw: a Redis
    // restarted empty is not "nobody"): nothing the holder before did can be missing.
    // Otherwise it died, hung or lost Redis, and the tail of what it did may be.
    bool taken_with_all_kept() const { return m_taken_with_all_kept; }
    // The id of the instance that holds the lease, as Redis last said; empty before.
    const std::string& get_holder() const { return m_holder; }
    // How often this instance took or lost the lease.
    std::uint64_t get_changes() const { return m_changes; }
    // Host, pid and a random part: two instances never share one.
    const std::string& get_id() const { return m_id; }
    // Gives the lease up on the current connection, if this instance holds it: a standby takes
    // it at its next bid. The callback runs once the release is answered, or at once without a
    // connection, or once it is left to expire (no replica had the writes in time).
    void release(std::function<void()> _done);

    // send_permission
    bool may_send(const std::string& _device, unsigned char _seq_no,
                  std::function<void()> _when_allowed) override;

    // Between two renewals: a third of the lease, at most a second.
    static std::chrono::milliseconds period_of(std::chrono::milliseconds _length);
    // Between two bids of a standby.
    static std::chrono::milliseconds bid_period();

private:
    // A bid's answer: not taken, Redis having lost the writes that freed the lease.
    static constexpr int LOST_WITH_REDIS = 3;

    void tick();
    void bid();
    // Messages may go out again: those held back are told.
    void allow();
    void on_answer(int _verdict, std::uint64_t _epoch, std::string _holder);
    void keep_seen_epoch();
    // Messages wait until a replica has the taking, or the wait is over.
    void wait_for_replica();
    void give_back(std::function<void()> _done);

    libs::core::events_loop& m_events_loop;
    libs::core::logger& m_logger;
    const std::string m_leader_key;
    const std::string m_epoch_key;
    const std::string m_holding_key;
    const std::chrono::milliseconds m_length;
    const std::string m_id;
    on_change_callback m_on_change;
    libs::core::redis::pipeline* m_pipeline = nullptr;
    bool m_held = false;
    // A bid or renewal is on its way: no second one is sent meanwhile.
    bool m_asking = false;
    // Given back at a stop: never bid for again.
    bool m_released = false;
    bool m_report_next = false;
    std::uint64_t m_epoch = 0;
    // The latest epoch Redis told of, in this run or, read from the file, in an earlier one.
    std::uint64_t m_seen_epoch = 0;
    const lease_safeguards m_safeguards;
    // A taking not yet confirmed by a replica: messages wait.
    bool m_confirming = false;
    std::uint64_t m_changes = 0;
    bool m_taken_with_all_kept = true;
    std::string m_holder;
    boot_clock::time_point m_last_renewal;
    // When the bid or renewal on its way was sent, and until when the lease is known valid.
    boot_clock::time_point m_asked_at;
    boot_clock::time_point m_valid_until;
    // A standby that saw the lease held does not bid before this, after a new connection.
    boot_clock::time_point m_quiet_until;
    // When a bid first found the lease freed by Redis losing writes; for a lease's length
    // from then this instance does not take it (see bid).
    std::optional<boot_clock::time_point> m_loss_seen_at;
    const std::chrono::milliseconds m_answer_timeout;
    // Redis did not answer a check in time, or there is no connection: messages go on.
    bool m_unreachable = false;
    std::vector<std::function<void()>> m_held_back;
    libs::core::timer::ptr m_check_deadline;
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
