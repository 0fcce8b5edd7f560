#pragma once

#include "context/context.hpp"
#include "core/events_loop.hpp"
#include "core/logger.hpp"
#include "core/periodic_timer.hpp"
#include "core/redis/pipeline.hpp"
#include "core/timer.hpp"
#include "kept_delivery.hpp"
#include "send_permission.hpp"
#include "sequence_numbers.hpp"
#include "writable_zone_event.hpp"

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace nkp {

// Mirrors the zone events into Redis as they change, on one pipelined connection: a change is
// sent at once and its reply checked when it arrives, so no observer ever waits on Redis and
// the mirror trails the repository by a round trip. A failure (an error reply, a reply later
// than the deadline, a lost connection) drops the connection; the service connects again with
// a growing pause and rewrites the mirror from the repository. Changes while the mirror is
// stale are not kept: the rewrite covers them.
class external_storage
    : public libs::context_utils::objects_repository<context::zone_event>::observer,
      public send_permission {
public:
    // The key names; every key begins with the prefix and a colon, so that instances with
    // different prefixes on one Redis never touch each other's keys.
    class keys {
    public:
        static constexpr std::string_view DEFAULT_PREFIX = "brimwatch";

        explicit keys(std::string _prefix = std::string(DEFAULT_PREFIX))
            : m_prefix(std::move(_prefix)) {}
        std::string constants() const { return m_prefix + ":constants"; }
        std::string zone_events() const { return m_prefix + ":zone_events"; }
        std::string zone_events_set() const { return zone_events() + ":set"; }
        std::string zone_events_uid(const std::string& _uid) const {
            return zone_events() + ":" + _uid;
        }
        std::string zone_events_uid_fields(const std::string& _uid) const;
        // The audit trail of the deliveries, a stream; kept across restarts.
        std::string alarm_log() const { return m_prefix + ":alarm_log"; }
        // The delivery records with a message shown or pending, a hash by record uid of JSON
        // values; and each device's last sequence number, a hash by device uid. Both kept
        // across restarts.
        std::string deliveries() const { return m_prefix + ":deliveries"; }
        std::string sequence_numbers() const { return m_prefix + ":sequence_numbers"; }
        // The epoch of the holding that wrote each kept number, a hash by device uid. A
        // successor owes a margin beyond a number for each holding since (the one before it
        // excepted if it gave the lease back), as far as the epoch it takes counts them:
        // holdings whose writes Redis lost (a failover) are counted too.
        std::string sequence_numbers_epochs() const { return sequence_numbers() + ":epochs"; }
        // The margin owed to devices with no number kept: raised by each holder that takes
        // the lease without all kept, deleted with the next setting of the epoch below.
        std::string sequence_numbers_margin() const { return sequence_numbers() + ":margin"; }
        // The epoch of the latest holding that owed no margin to devices with no number kept;
        // they are owed one for each holding since, as is a number without an epoch of its
        // own (kept by an earlier version).
        std::string sequence_numbers_epoch() const { return sequence_numbers() + ":epoch"; }
        // The lease of the active instance, holding its id, and the epoch raised at each
        // taking of it, which fences the writes.
        std::string leader() const { return m_prefix + ":leader"; }
        // What a deposed holder did while it could not write (the fence keeps it out of the
        // keys above): its records and numbers, a hash for each handing over (fields "n:"
        // and a device, "r:" and a record uid), listed in the set once whole. The active
        // instance merges each and deletes it.
        std::string handovers() const { return m_prefix + ":handovers"; }
        std::string handover(const std::string& _id) const { return handovers() + ":" + _id; }
        std::string epoch() const { return m_prefix + ":epoch"; }

    private:
        std::string m_prefix;
    };

    struct persisted_state {
        std::vector<kept_delivery> deliveries;
        nkp::sequence_numbers::last_numbers sequence_numbers;
        // For each kept number, the epoch that wrote it and how far beyond it to go on (see
        // keys::sequence_numbers_epochs).
        nkp::sequence_numbers::margins_owed margins;
        // How far beyond to go on for a device with no number kept (see
        // keys::sequence_numbers_margin).
        unsigned char margin = 0;
    };
    using records_walk =
        std::function<void(const std::function<void(const writable_zone_event&)>&)>;
    using numbers_source = std::function<const sequence_numbers&()>;

    enum class action : std::int32_t { CREATE = 0, UPDATE = 1, DELETE = 2 };

    // The pause before connecting again, doubled after each failed attempt up to the last;
    // short enough that a mirror is whole again soon after a hung Redis answers.
    static constexpr std::chrono::milliseconds FIRST_PAUSE{250};
    static constexpr std::chrono::milliseconds LAST_PAUSE{1500};
    // Zone events written at a time by a rewrite.
    static constexpr std::size_t REWRITE_SLICE = 1000;
    // Stream entries kept while the mirror is stale; beyond them the oldest are dropped.
    static constexpr std::size_t MAX_WAITING_ENTRIES = 10'000;

    // Subscribes at once and connects in the background, again and again (also when a write
    // waited for the connection's window longer than the settings' backlog deadline: the
    // rewrite replaces a backlog of history by the repository as it is). It writes only while
    // active (see activate), each write fenced by the epoch: it reads what was kept when the
    // lease was just taken and calls `_on_written` (the alarms need not wait for the rest), then
    // clears the zone events an earlier run or connection left (nothing else: the audit trail,
    // the delivery records and the sequence numbers are kept) and writes the version and the
    // repository's zone events.
    external_storage(context::context& _context, libs::core::events_loop& _events_loop,
                     libs::core::redis::settings _settings, libs::core::logger& _logger,
                     std::function<void()> _on_written = {}, keys _keys = keys());

    // Told of every connection made (the pipeline, for the lease's bids) and lost (null).
    void set_on_connection(std::function<void(libs::core::redis::pipeline*)> _callback) {
        m_on_connection = std::move(_callback);
    }
    // Told of each handover (see keys::handovers) while the records and numbers given are
    // kept, to merge it: its deliveries and numbers (no margin). Then the merged numbers are
    // written, and the handover deleted.
    void set_on_handover(std::function<void(const persisted_state&)> _callback) {
        m_on_handover = std::move(_callback);
    }
    // This instance holds the lease with that epoch: on the current connection the mirror is
    // written (after reading what was kept, when the lease was just taken), and from then on
    // kept up, every write fenced by the epoch. Called again after each new connection.
    // Taken from a holder that did not give it back (_owes_margin), the read raises the margin
    // owed and tells it (persisted_state::margin).
    void activate(std::uint64_t _epoch, bool _taken, bool _owes_margin = false);
    // A standby writes nothing; the records and numbers given by keep_deliveries are forgotten
    // (they come from the dispatcher, which goes with the role).
    void deactivate();
    bool is_active() const { return m_active; }

    const keys& get_keys() const { return m_keys; }

    // objects_repository::observer
    void after_creating(const context::zone_event& _event, libs::core::timestamp _ts) override;
    void after_updating(const context::zone_event& _event, libs::core::timestamp _ts) override;
    void before_deleting(const context::zone_event& _event, libs::core::timestamp _ts) override;

    // Appends an entry (field, value, ...) to a stream capped near _max_length entries. While
    // the mirror is stale the entry waits, and goes out once the mirror is whole again.
    void append_to_stream(const std::string& _key, std::size_t _max_length,
                          const std::vector<std::string>& _fields);

    // What the previous run left, read at the first connection, before _on_written is called.
    const persisted_state& get_persisted() const { return m_persisted; }
    // From here on the records walked and the numbers given are the ones kept: each rewrite
    // of the mirror replaces the kept records with them, and writes every number, starting
    // now. Until then a rewrite writes the numbers the previous run left.
    void keep_deliveries(records_walk _walk, numbers_source _numbers);
    // A record kept, or no longer when its status is NORM or it is erased.
    void write_delivery(const writable_zone_event& _record);
    void erase_delivery(const std::string& _uid);
    // With _new_epoch, its epoch too (see sequence_numbers::take).
    void write_sequence_number(const std::string& _device, unsigned int _sequence_number,
                               bool _new_epoch);
    // Once every command sent so far is answered, or the connection is lost: what a stop
    // waits for before it gives the lease back. Called at once without a connection.
    void drain(std::function<void()> _done);
    // At a stop, before the records and numbers given go: written now even while what was kept
    // is still being read (the lease taken again after a lapse, or Redis restarted empty); that
    // read is not acted on. False when the lease was just taken and nothing is given to write:
    // it must not be given back as if all were kept.
    bool write_before_stop();
    // Deposed, or stopping without all written: what this instance (_from, its lease id) did
    // goes to whoever is active, unfenced. Sent on each connection until Redis took it.
    void hand_over(const std::string& _from, const records_walk& _records,
                   const sequence_numbers::last_numbers& _numbers);
    // send_permission: a new number is written ahead of its POST while the numbers are kept,
    // and counts as kept once Redis confirms it: answered, or behind sentinels once a replica
    // has it (a failover promotes a replica, and a demoted master loses what only it had). A
    // device is posted at most UNKEPT_BOUND new numbers not confirmed (Redis away, slow, or
    // what was kept still being read); its next new message waits for the confirmation, its
    // current one is repeated meanwhile. So a successor's margin is always more than a device
    // can have been sent beyond what is kept. What was written goes to the socket before the
    // POSTs allowed in this turn of the loop leave, so that a death just after a POST keeps it.
    bool may_send(const std::string& _device, unsigned char _seq_no,
                  std::function<void()> _when_allowed) override;
    static constexpr unsigned char UNKEPT_BOUND = sequence_numbers::TAKEOVER_MARGIN / 2;
    // Behind sentinels, how often Redis is asked which of the numbers a replica has, while
    // some are not confirmed. Replicas tell the master what they have once a second: asking
    // with WAIT would be quicker, but it holds the connection, and what waits behind it is
    // lost when this instance dies meanwhile.
    static constexpr std::chrono::milliseconds REPLICA_POLL{100};
    static constexpr std::chrono::seconds REPLICA_PATIENCE{30};
    // A handover not yet taken by Redis.
    bool is_handing_over() const { return !m_handovers.empty(); }
    // A standby reads the kept records this often (less often as they grow, a period for
    // each REMEMBERED_PER_PERIOD of them), and remembers each for a while after it last saw
    // it: a lease taken from a holder that did not give it back adds to what is kept those
    // it saw that Redis lost (a failover promoting a replica that was behind, and the holder
    // dead), so that their alarms are cleared once they no longer hold. A record the holder
    // ended shortly before gets its clear again: a nuisance, where a lost one is an alarm
    // left on.
    static constexpr std::chrono::milliseconds REMEMBER_PERIOD{1000};
    static constexpr std::size_t REMEMBERED_PER_PERIOD = 10'000;
    static constexpr std::chrono::seconds REMEMBERED_FOR{30};
    // How often the active instance looks for a handover.
    static constexpr std::chrono::milliseconds HANDOVER_PERIOD{1000};
    // A kept record as write_delivery writes it, and as read back; none when any of it cannot
    // be read.
    static std::string text_of(const writable_zone_event& _record);
    static std::optional<kept_delivery> delivery_from(std::string_view _text);

    // Whether the records and numbers given are written: active on a connection on which what
    // was kept is read. Meanwhile they are left to the next rewrite.
    bool is_keeping() const {
        return m_active && !m_read_pending &&
               (m_state == state::rewriting || m_state == state::live);
    }
    // Whether Redis lacks changes of the repository that are not on their way; the mirror is
    // the active instance's: not stale here while this one is connected as a standby.
    bool is_stale() const {
        return (m_state != state::live || m_rewrite) &&
               !(m_state == state::connected && m_standby);
    }
    // The writes waiting for the connection's window, and how long the oldest has waited.
    struct backlog_figures {
        std::size_t commands = 0;
        std::chrono::steady_clock::duration age{};
    };
    backlog_figures backlog() const;
    // Whether Redis answers on the current connection.
    bool is_connected() const { return m_state != state::connecting; }
    // Connections refused or lost, late and error replies, since the start.
    std::uint64_t get_errors() const { return m_errors; }
    // Connections made after the first one.
    std::uint64_t get_reconnects() const { return m_reconnects; }
    // Commands sent whose replies have not arrived.
    std::size_t pending() const { return m_pipeline ? m_pipeline->pending() : 0; }

private:
    enum class state { connecting, connected, rewriting, live };

    void connect();
    void on_connected(libs::core::redis::pipeline::ptr _pipeline, const std::string& _reason);
    void on_failure(const std::string& _reason);
    void retry_later();
    // Deletes the keys matching the pattern, one SCAN round trip after another, then writes.
    void clear(const std::string& _pattern, const std::string& _cursor);
    void rewrite();
    void rewrite_slice();
    void read_persisted();
    void rewrite_deliveries();
    void tell_kept_read();
    // The margin owed to unknown devices is at least that much, and at most
    // sequence_numbers::LARGEST_MARGIN.
    void raise_margin(long long _owed);
    void send_handovers();
    void take_handover();
    // A standby's reading of the kept records (see REMEMBER_PERIOD), a page at a time.
    void remember_kept();
    void remember_page(const std::string& _cursor, std::chrono::steady_clock::time_point _began);
    // The records remembered that what was read lacks, added to it.
    void add_remembered();
    void merge_handover(const std::string& _key, const libs::core::redis::reply& _fields);
    // A drain asked for is over.
    void drained();
    void rewrite_sequence_numbers();
    // Asks Redis to confirm the numbers written so far, unless a confirmation is on its way.
    void confirm();
    void flush_before_posts();
    void on_confirmation(std::uint64_t _number, const libs::core::redis::reply& _answer);
    // Numbers sent on a connection that failed, or not written: the next rewrite writes them.
    void forget_confirmations();
    void write(action _action, const context::zone_event& _event, const libs::core::timestamp& _ts);
    // The command, landing only while the epoch is this instance's; ahead of the bulk of the
    // mirror for what a successor needs (the records and numbers), which goes out before or
    // with the POST it describes.
    void send_fenced(libs::core::redis::pipeline::arguments _command, bool _ahead = false);
    void send_fenced(std::initializer_list<std::string_view> _command, bool _ahead = false);
    void send_fenced(const libs::core::redis::pipeline::args& _command, bool _ahead = false);

    libs::core::events_loop& m_events_loop;
    libs::core::redis::settings m_settings;
    const context::context& m_context;
    libs::core::logger& m_logger;
    std::function<void()> m_on_written;
    keys m_keys;
    std::string m_constants_table;
    // Written with every zone event.
    std::string m_zone_events_set;
    const std::string m_epoch_key;
    std::function<void(libs::core::redis::pipeline*)> m_on_connection;
    std::function<void(const persisted_state&)> m_on_handover;
    // This instance's handovers not yet taken by Redis: each its commands, the last listing it.
    struct handover_commands {
        std::uint64_t number = 0;
        std::vector<libs::core::redis::pipeline::args> commands;
    };
    std::deque<handover_commands> m_handovers;
    std::uint64_t m_handovers_made = 0;
    // A handover is being read and merged on the current connection.
    bool m_taking = false;
    // The devices posted new numbers not yet confirmed: the last, how many, and the number of
    // the confirmation that tells the last one kept (NOT_WRITTEN: the next rewrite writes it).
    struct unkept_numbers {
        std::uint64_t confirmation = 0;
        unsigned char last = 0;
        unsigned char count = 0;
    };
    static constexpr std::uint64_t NOT_WRITTEN = UINT64_MAX;
    std::unordered_map<std::string, unkept_numbers> m_unkept;
    // Told once numbers are confirmed, when a device waits for it.
    std::function<void()> m_when_numbers_kept;
    // A write to the socket is asked for, ahead of this turn's POSTs.
    bool m_flush_asked = false;
    // Confirmations asked on this connection, one at a time: the last asked, whether it is
    // awaited, whether numbers came since, and the pause before asking again.
    std::uint64_t m_confirmations = 0;
    bool m_confirming = false;
    bool m_confirmation_wanted = false;
    libs::core::timer::ptr m_confirm_later;
    // Behind sentinels, confirmations answered but not yet had by a replica: each with the
    // master's replication offset after the writes it covers.
    std::deque<std::pair<std::uint64_t, long long>> m_awaiting_replica;
    // Behind sentinels: since when no replica has confirmed, and whether that was told.
    const bool m_replicas;
    std::optional<std::chrono::steady_clock::time_point> m_no_replica_since;
    bool m_replica_gone = false;
    bool m_active = false;
    // Known to be a standby (deactivated), not only not active yet.
    bool m_standby = false;
    // The epoch of this instance's lease, as text for every fenced write.
    std::string m_epoch;
    state m_state = state::connecting;
    bool m_was_live = false;
    bool m_was_connected = false;
    std::uint64_t m_errors = 0;
    std::uint64_t m_reconnects = 0;
    std::string m_last_failure;
    // Since a failure, until a connection: the outage is told once, and its end.
    bool m_failing = false;
    // A rewrite of the zone events under way: its number among this run's rewrites, the
    // zone events written and the uid of the last.
    struct rewrite_progress {
        std::uint64_t number = 0;
        std::size_t written = 0;
        std::string last_uid;
    };
    std::optional<rewrite_progress> m_rewrite;
    std::uint64_t m_rewrites = 0;
    std::deque<libs::core::redis::pipeline::args> m_waiting_entries;
    persisted_state m_persisted;
    // What was kept is still to be read for this holding of the lease, and whether that read
    // raises the margin owed.
    bool m_read_pending = false;
    bool m_owes_margin = false;
    // Counts the times the role was lost: a read answers the holding that asked for it.
    std::uint64_t m_holding = 0;
    // The kept records a standby read (by uid: the text, and when it last saw it), when it
    // last read them, and whether a reading is on its way.
    struct remembered_record {
        std::string text;
        std::chrono::steady_clock::time_point seen;
    };
    std::unordered_map<std::string, remembered_record> m_remembered;
    std::chrono::steady_clock::time_point m_remembered_at;
    bool m_remembering = false;
    std::function<void()> m_on_drained;
    records_walk m_deliveries_walk;
    numbers_source m_numbers;
    // The uids of the records the hash holds: a record that was never kept (most leave while
    // within their limit) costs no HDEL.
    std::unordered_set<std::string> m_kept;
    std::size_t m_dropped_entries = 0;
    std::chrono::milliseconds m_pause = FIRST_PAUSE;
    libs::core::redis::connection_attempt::ptr m_attempt;
    libs::core::redis::pipeline::ptr m_pipeline;
    libs::core::timer::ptr m_retry;
    libs::core::periodic_timer::ptr m_handover_timer;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
    libs::context_utils::objects_repository<context::zone_event>::subscription_handle
        m_zone_events_subscription_handle;
};

} // namespace nkp
