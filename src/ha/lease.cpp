#include "ha/lease.hpp"

#include <openssl/evp.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <utility>

namespace nkp::ha {

namespace {

// Renews the caller's lease (1 and the epoch), or takes it when nobody holds it and raises the
// epoch (2, the new epoch, the caller, and 1 when nothing of the holding before can be missing:
// there was none, it was given back, or it was the caller's own), or tells that another holds
// it (0, the epoch, the holder). The holding key says "EPOCH ID" while held, "EPOCH released"
// once given back. An epoch behind the latest the caller saw (ARGV[3]), or none after it saw
// one, is not clean: Redis lost writes (restarted empty, or a replica promoted before it had
// them), and the numbers with them; the caller's own lease with such an epoch is taken anew.
// The new epoch is beyond the latest seen too, so that no two holdings ever share one,
// whatever Redis lost. A patient caller (ARGV[4] 1) does not take a lease that such a loss
// freed: it is told so (3 and the epoch), and gives a holder that may still run the time to
// take it again.
const std::string BID = R"(
local holder = redis.call('GET', KEYS[1])
local before = tonumber(redis.call('GET', KEYS[2]) or '0')
local seen = tonumber(ARGV[3])
if holder == ARGV[1] and before >= seen then
    redis.call('PEXPIRE', KEYS[1], ARGV[2])
    return {1, before}
end
if holder and holder ~= ARGV[1] then
    return {0, before, holder}
end
if before < seen and ARGV[4] == '1' then
    return {3, before, ''}
end
local last = redis.call('GET', KEYS[3])
local clean = before >= seen and ((before == 0 and not last) or
    last == before .. ' released' or last == before .. ' ' .. ARGV[1])
redis.call('SET', KEYS[1], ARGV[1], 'PX', ARGV[2])
local epoch = math.max(before, seen) + 1
redis.call('SET', KEYS[2], epoch)
redis.call('SET', KEYS[3], epoch .. ' ' .. ARGV[1])
return {2, epoch, ARGV[1], clean and 1 or 0}
)";

// Gives the lease back and marks its epoch as given back.
const std::string RELEASE = R"(
if redis.call('GET', KEYS[1]) == ARGV[1] then
    redis.call('SET', KEYS[3], (redis.call('GET', KEYS[2]) or '0') .. ' released')
    return redis.call('DEL', KEYS[1])
end
return 0
)";

const std::string FENCE = R"(
if redis.call('GET', KEYS[1]) ~= ARGV[1] then
    return redis.error_reply('FENCED: epoch ' .. ARGV[1] .. ' is over')
end
return redis.call(unpack(ARGV, 2))
)";

std::string make_id() {
    std::array<char, 256> host{};
    ::gethostname(host.data(), host.size() - 1);
    std::random_device random;
    char part[9];
    std::snprintf(part, sizeof(part), "%08x", random());
    return std::string(host.data()) + ":" + std::to_string(::getpid()) + ":" + part;
}

std::string sha1_of(const std::string& _text) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int size = 0;
    EVP_Digest(_text.data(), _text.size(), digest.data(), &size, EVP_sha1(), nullptr);
    std::string hex;
    for (unsigned int i = 0; i < size; ++i) {
        char pair[3];
        std::snprintf(pair, sizeof(pair), "%02x", digest[i]);
        hex += pair;
    }
    return hex;
}

} // namespace

lease::boot_clock::time_point lease::boot_clock::now() noexcept {
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    return time_point(std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec));
}

lease::lease(libs::core::events_loop& _events_loop, libs::core::logger& _logger,
             std::string _leader_key, std::string _epoch_key, std::chrono::milliseconds _length,
             std::chrono::milliseconds _answer_timeout, on_change_callback _on_change,
             lease_safeguards _safeguards)
    : m_events_loop(_events_loop)
    , m_logger(_logger)
    , m_leader_key(std::move(_leader_key))
    , m_epoch_key(std::move(_epoch_key))
    , m_holding_key(holding_key(m_epoch_key))
    , m_length(_length)
    , m_id(make_id())
    , m_on_change(std::move(_on_change))
    , m_safeguards(std::move(_safeguards))
    , m_answer_timeout(_answer_timeout)
    , m_timer(_events_loop.create_periodic_timer(
          bid_period(), "lease", [this](libs::core::timer::time_point) { tick(); }, {})) {
    if (m_safeguards.seen_epoch_file.empty()) {
        return;
    }
    std::ifstream file(m_safeguards.seen_epoch_file);
    std::uint64_t kept = 0;
    if (file >> kept) {
        m_seen_epoch = kept;
    }
}

void lease::keep_seen_epoch() {
    if (m_safeguards.seen_epoch_file.empty()) {
        return;
    }
    // Whole or not at all: a crash while writing leaves the earlier file.
    const auto written = m_safeguards.seen_epoch_file + ".new";
    std::ofstream(written) << m_seen_epoch << '\n';
    if (std::rename(written.c_str(), m_safeguards.seen_epoch_file.c_str()) != 0) {
        m_logger.warning("Cannot keep the latest epoch seen in %1%: %2%") %
            m_safeguards.seen_epoch_file % std::strerror(errno);
    }
}

void lease::tick() {
    // The holder renews every third of the lease; a standby bids at each tick, so that a
    // lease given back is taken at once.
    const auto now = boot_clock::now();
    if (m_held && now - m_last_renewal < period_of(m_length)) {
        return;
    }
    m_last_renewal = now;
    bid();
}

lease::~lease() = default;

std::chrono::milliseconds lease::period_of(std::chrono::milliseconds _length) {
    return std::min<std::chrono::milliseconds>(_length / 3, std::chrono::seconds(1));
}

std::chrono::milliseconds lease::bid_period() {
    return std::chrono::milliseconds(250);
}

void lease::use(libs::core::redis::pipeline* _pipeline) {
    // A lost connection alone proves nothing: a process paused past its lease loses it too on
    // waking. Messages wait for a new connection's answer, or for the check's timeout.
    m_pipeline = _pipeline;
    // A standby that saw the lease held lets the holder, which may have lost Redis too (a
    // failover), renew it first: a Redis failover is then not also a takeover.
    if (_pipeline && !m_held && !m_holder.empty() && m_holder != m_id) {
        m_quiet_until = boot_clock::now() + 2 * period_of(m_length);
    }
    // Whatever was asked on the previous connection is not answered any more; a taking that
    // waited for a replica's confirmation goes on without it.
    m_asking = false;
    if (std::exchange(m_confirming, false)) {
        allow();
    }
    m_report_next = _pipeline != nullptr;
    m_alive = std::make_shared<bool>(true);
    bid();
}

void lease::bid() {
    if (!m_pipeline || m_asking || m_released || (!m_held && boot_clock::now() < m_quiet_until)) {
        return;
    }
    m_asking = true;
    m_asked_at = boot_clock::now();
    const auto length = std::to_string(m_length.count());
    // Not holding it, this instance knows none of the numbers a holder that lost its lease
    // with Redis's writes gave: that one takes it again first, if it runs.
    const bool patient = !m_held && (!m_loss_seen_at || m_asked_at - *m_loss_seen_at < m_length);
    m_pipeline->send_ahead({"EVAL", BID, "3", m_leader_key, m_epoch_key, m_holding_key, m_id,
                            length, std::to_string(m_seen_epoch), patient ? "1" : "0"},
                     [this, alive = std::weak_ptr<bool>(m_alive)](
                         const libs::core::redis::reply& _answer) {
                         if (alive.expired()) {
                             return;
                         }
                         m_asking = false;
                         const auto parts = _answer.as_array();
                         m_logger.execute(CORE_SOURCE_LOCATION, [&] {
                             if (parts.size() > 3) {
                                 m_taken_with_all_kept = parts[3].to_int() == 1;
                             }
                             on_answer(parts[0].to_int(),
                                       static_cast<std::uint64_t>(parts[1].to_long_long()),
                                       parts.size() > 2 ? parts[2].to_string() : m_id);
                         });
                     });
}

void lease::on_answer(int _verdict, std::uint64_t _epoch, std::string _holder) {
    // The first answer on a connection is told even without a change: the owner acts on it.
    const bool report = std::exchange(m_report_next, false);
    m_holder = std::move(_holder);
    if (_epoch > m_seen_epoch) {
        m_seen_epoch = _epoch;
        keep_seen_epoch();
    }
    if (_verdict == LOST_WITH_REDIS) {
        if (!m_loss_seen_at) {
            m_loss_seen_at = m_asked_at;
            m_logger.warning("Redis lost writes (the epoch of the lease %1% is %2%, %3% was "
                             "seen): this instance waits %4% ms for a holder that may still run "
                             "to take it again") %
                m_leader_key % _epoch % m_seen_epoch % m_length.count();
        }
        _verdict = 0;
    } else {
        m_loss_seen_at.reset();
    }
    if (_verdict == 0) {
        const bool was_held = std::exchange(m_held, false);
        if (was_held) {
            ++m_changes;
            m_logger.warning("Another instance (%1%) holds the lease %2%: this one is a standby "
                             "now") %
                m_holder % m_leader_key;
        }
        // What waited for this answer is not to be sent by this instance.
        m_confirming = false;
        m_check_deadline.reset();
        m_held_back.clear();
        if (was_held || report) {
            m_on_change(false, m_epoch, false);
        }
        return;
    }
    const bool taken = _verdict == 2 || !m_held || _epoch != m_epoch;
    m_held = true;
    m_epoch = _epoch;
    m_valid_until = m_asked_at + m_length;
    m_unreachable = false;
    if (taken && m_safeguards.replica_wait.count() > 0) {
        wait_for_replica();
    } else if (!m_confirming) {
        allow();
    }
    if (taken) {
        ++m_changes;
        m_logger.warning("This instance (%1%) holds the lease %2%, epoch %3%: it is active") %
            m_id % m_leader_key % m_epoch;
    }
    if (taken || report) {
        m_on_change(true, m_epoch, taken);
    }
}

void lease::wait_for_replica() {
    m_confirming = true;
    m_pipeline->send_ahead(
        {"WAIT", "1", std::to_string(m_safeguards.replica_wait.count())},
        [this, alive = std::weak_ptr<bool>(m_alive)](const libs::core::redis::reply& _replicas) {
            if (alive.expired() || !std::exchange(m_confirming, false)) {
                return;
            }
            if (_replicas.to_long_long() < 1) {
                m_logger.warning("No replica had the lease's epoch %1% within %2% ms: alarming "
                                 "on; a failover now would lose it") %
                    m_epoch % m_safeguards.replica_wait.count();
            }
            allow();
        });
}

bool lease::may_send(const std::string&, unsigned char, std::function<void()> _when_allowed) {
    if (m_held && m_confirming) {
        m_held_back.push_back(std::move(_when_allowed));
        return false;
    }
    if (!m_held || m_unreachable || boot_clock::now() < m_valid_until) {
        return true;
    }
    // Past the time the lease is known to be this instance's: Redis is asked first, for at
    // most the timeout.
    m_held_back.push_back(std::move(_when_allowed));
    if (!m_check_deadline) {
        m_check_deadline = m_events_loop.create_timer(
            std::chrono::steady_clock::now() + m_answer_timeout, "lease check",
            [this](libs::core::timer::time_point) {
                m_logger.warning("Redis did not say within %1% ms whether the lease %2% is still "
                                 "this instance's: alarming on") %
                    m_answer_timeout.count() % m_leader_key;
                m_unreachable = true;
                allow();
            },
            CORE_SOURCE_LOCATION);
        bid();
    }
    return false;
}

void lease::allow() {
    m_check_deadline.reset();
    for (auto& held : std::exchange(m_held_back, {})) {
        held();
    }
}

void lease::release(std::function<void()> _done) {
    // Given up for good: no bid from here on, and the answer to one on its way (a renewal
    // written just before) is not taken for the lease held again.
    m_released = true;
    m_timer->stop();
    m_alive = std::make_shared<bool>(true);
    m_asking = false;
    if (!m_held || !m_pipeline) {
        m_held = false;
        _done();
        return;
    }
    m_held = false;
    if (m_safeguards.replica_wait.count() == 0) {
        give_back(std::move(_done));
        return;
    }
    // After every write this instance made: answered once a replica has them all.
    m_pipeline->send_ahead(
        {"WAIT", "1", std::to_string(m_safeguards.replica_wait.count())},
        [this, alive = std::weak_ptr<bool>(m_alive),
         done = std::move(_done)](const libs::core::redis::reply& _replicas) mutable {
            if (alive.expired()) {
                return;
            }
            if (_replicas.to_long_long() < 1) {
                m_logger.warning("No replica had this instance's last writes within %1% ms: the "
                                 "lease %2% is left to expire, and its successor goes on beyond "
                                 "the margin") %
                    m_safeguards.replica_wait.count() % m_leader_key;
                done();
                return;
            }
            give_back(std::move(done));
        });
}

void lease::give_back(std::function<void()> _done) {
    m_pipeline->send_ahead({"EVAL", RELEASE, "3", m_leader_key, m_epoch_key, m_holding_key, m_id},
                           [done = std::move(_done)](const libs::core::redis::reply&) { done(); });
}

const std::string& fence::script() {
    return FENCE;
}

const std::string& fence::script_sha() {
    static const std::string SHA = sha1_of(FENCE);
    return SHA;
}

} // namespace nkp::ha
