/*
 * Builds a Redis context out of two connections to the same server and turns its named operations
 * into commands. create starts an asynchronous connection attempt and returns a handle whose
 * result complete fills in. Once the asynchronous connection is up, a blocking sync_context is
 * opened with the same settings and both go into a context_impl; a failure gives an empty optional
 * rather than an exception. The shared creation record carries the loop, logger, settings and the
 * attempt across restarts of the handle, and scan pages through keys with repeated SCAN commands.
 */
#include "context_impl.hpp"

#include "command_impl.hpp"
#include "core/async_operation_handle_impl.hpp"
#include "core/exception.hpp"

namespace nkp::libs::core::redis {

namespace {

using context_result = std::optional<context::ptr>;
using creation_handle = async_operation_handle_impl<context_result>;

// What one creation needs across its attempts.
struct creation {
    events_loop& loop;
    const component_logger& logger;
    settings options;
    async_operation_handle<async_context::ptr>::ptr attempt;
};

// Gives the handle the context made of a connected asynchronous connection, or nothing.
void complete(const std::weak_ptr<creation_handle>& _weak, const creation& _settings,
              async_context::ptr _async) {
    // A handle already destroyed gets nothing, and no context is built.
    const auto target = _weak.lock();
    if (!target) {
        return;
    }
    if (!_async) {
        target->return_result(context_result());
        return;
    }
    try {
        // Opening the blocking connection connects, authenticates and selects the database at once
        // and throws on failure, so a context is only made when both connections are usable.
        auto sync =
            std::make_unique<sync_context>(_settings.loop, _settings.logger, _settings.options);
        target->return_result(context_result(std::make_unique<context_impl>(
            _settings.loop, _settings.logger, std::move(_async), std::move(sync))));
    } catch (...) {
        // An empty result, so that whoever restarts completed attempts keeps trying.
        _settings.logger.log_exception();
        target->return_result(context_result());
    }
}

} // namespace

async_operation_handle<context_result>::ptr context_impl::create(events_loop& _events_loop,
                                                                 const component_logger& _logger,
                                                                 const settings& _settings) {
    // The settings are copied, so the caller's settings may go away once create returns.
    auto made = std::make_shared<creation>(creation{_events_loop, _logger, _settings, nullptr});
    made->attempt = async_context::create(_events_loop, _logger, _settings);
    auto handle =
        creation_handle::create(_events_loop, [made](const creation_handle::ptr&,
                                                     const std::weak_ptr<creation_handle>& _weak) {
            auto& attempt = *made->attempt;
            // A weak pointer: the callback is stored in the attempt that the creation owns, so a
            // strong one would keep the creation alive through itself.
            const std::weak_ptr<creation> weak_settings = made;
            attempt.set_callback([_weak, weak_settings](async_context::ptr _async) {
                if (const auto current = weak_settings.lock()) {
                    complete(_weak, *current, std::move(_async));
                }
            });
            // Right after create the attempt is still under way and only needs the callback; a
            // completed one has already given its result and is restarted to try again.
            if (!attempt.is_complete()) {
                return;
            }
            try {
                attempt.restart();
            } catch (...) {
                // An address that cannot be used at all: this attempt ends empty at once.
                made->logger.log_exception();
                if (const auto target = _weak.lock()) {
                    target->return_result(context_result());
                }
            }
        });
    handle->start();
    return handle;
}

command::ptr context_impl::create_command(args _args) {
    // Each command is given both connections of this context, and the arguments are moved in
    // order, so the Redis command name comes first.
    auto created = std::make_unique<command_impl>(m_events_loop, m_logger, *m_sync, *m_async);
    for (auto& argument : _args) {
        created->add_argument(std::move(argument));
    }
    return created;
}

command::ptr context_impl::get(std::string _key) {
    return create_command({"GET", std::move(_key)});
}

command::ptr context_impl::set(std::string _key, std::string _value) {
    return create_command({"SET", std::move(_key), std::move(_value)});
}

command::ptr context_impl::del(std::string _key) {
    return create_command({"DEL", std::move(_key)});
}

// SADD with the key only, as HMGET and HMSET below take the table only: members or fields are not
// part of these calls.
command::ptr context_impl::add_to_set(std::string _key) {
    return create_command({"SADD", std::move(_key)});
}

command::ptr context_impl::add_to_set(std::string _key, std::string _value) {
    return create_command({"SADD", std::move(_key), std::move(_value)});
}

command::ptr context_impl::remove_from_set(std::string _key, std::string _value) {
    return create_command({"SREM", std::move(_key), std::move(_value)});
}

command::ptr context_impl::get_set_members(std::string _key) {
    return create_command({"SMEMBERS", std::move(_key)});
}

command::ptr context_impl::get_table(std::string _table) {
    return create_command({"HGETALL", std::move(_table)});
}

command::ptr context_impl::get_from_table(std::string _table, std::string _field) {
    return create_command({"HGET", std::move(_table), std::move(_field)});
}

command::ptr context_impl::get_from_table_multi(std::string _table) {
    return create_command({"HMGET", std::move(_table)});
}

command::ptr context_impl::set_to_table(std::string _table, std::string _field,
                                        std::string _value) {
    return create_command({"HSET", std::move(_table), std::move(_field), std::move(_value)});
}

command::ptr context_impl::set_to_table_multi(std::string _table) {
    return create_command({"HMSET", std::move(_table)});
}

command::ptr context_impl::increment_in_table(std::string _table, std::string _field,
                                              std::string _value) {
    return create_command({"HINCRBY", std::move(_table), std::move(_field), std::move(_value)});
}

command::ptr context_impl::delete_from_table(std::string _table, std::string _field) {
    return create_command({"HDEL", std::move(_table), std::move(_field)});
}

// Each round asks for about SCAN_COUNT keys matching _pattern from the cursor the last reply gave,
// for example "0", then "17", then back to "0", which ends the walk. A round may bring no keys
// while the cursor is not yet "0", and an interrupt from _callback stops before another SCAN.
iteration_result context_impl::scan(std::string_view _pattern, callback _callback) {
    // The cursor is an unsigned 64-bit number: kept as the server's text.
    std::string cursor = "0";
    do {
        const auto answer = create_command({"SCAN", cursor, "MATCH", std::string(_pattern), "COUNT",
                                            std::to_string(SCAN_COUNT)})
                                ->execute();
        const auto parts = answer.as_array();
        cursor = parts[0].to_string();
        const auto keys = parts[1].as_array();
        if (keys.for_each_element([&](const reply_element& _key) {
                return _callback(_key.as_string_view());
            }) == iteration_result::interrupted) {
            return iteration_result::interrupted;
        }
    } while (cursor != "0");
    return iteration_result::finished;
}

} // namespace nkp::libs::core::redis
