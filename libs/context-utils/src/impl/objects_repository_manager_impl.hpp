#pragma once

#include "context_initializer.hpp"
#include "context_updater.hpp"
#include "context_utils/objects_repository_manager.hpp"
#include "core/async_operation_handle.hpp"
#include "core/http/result.hpp"
#include "core/timers_manager.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <set>
#include <string>

namespace nkp::libs::context_utils {

// A repository of one kind: loaded at construction (blocking), kept current from the kind's
// messages, and reloaded in full at every tick of its timer.
template <class T, class Impl>
class objects_repository_manager_impl final : public objects_repository_manager<T> {
public:
    using object_implementation = Impl;
    using typename objects_repository_manager<T>::objects;

    static constexpr std::chrono::minutes DEFAULT_UPDATE_PERIOD{30};
    // After a failed reload: the pause before the next attempt, doubled after each failure.
    static constexpr std::chrono::milliseconds FIRST_RETRY_PAUSE{1000};
    static constexpr std::chrono::milliseconds LAST_RETRY_PAUSE{30'000};

    // Loads the objects from the server, blocking.
    objects_repository_manager_impl(const object_info& _info,
                                    context_initializer& _context_initializer,
                                    context_updater& _context_updater,
                                    core::timers_manager& _timers)
        : objects_repository_manager_impl(_info, _context_initializer, _context_updater, _timers,
                                          _context_initializer.get_objects(_info)) {}

    // Loads the objects of an answer of the server; each reload keeps what the selection keeps.
    objects_repository_manager_impl(const object_info& _info,
                                    context_initializer& _context_initializer,
                                    context_updater& _context_updater,
                                    core::timers_manager& _timers, json_answer _answer,
                                    context_initializer::selection _selection = {})
        : m_info(_info)
        , m_context_initializer(_context_initializer)
        , m_timers(_timers)
        , m_selection(std::move(_selection)) {
        _context_initializer.for_each_readable(
            _info, std::move(_answer), [this](json_object _json) {
                auto object = std::make_unique<Impl>(std::move(_json));
                const auto ts = object->get_updated_at();
                m_objects.update_or_add(std::move(object), ts);
            });

        // The registrations outlive this manager in the updater; they do nothing once it is gone.
        const std::weak_ptr<const int> alive = m_alive;
        const auto store = [this, alive](const json_notify& _message) {
            if (alive.expired()) {
                return;
            }
            auto object = std::make_unique<Impl>(_message);
            const auto ts = object->get_updated_at();
            m_objects.update_or_add(std::move(object), ts);
        };
        _context_updater.on_creating(_info, store);
        _context_updater.on_updating(_info, store);
        _context_updater.on_deleting(_info, [this, alive](const json_notify& _message) {
            if (alive.expired()) {
                return;
            }
            const Impl object(_message);
            m_objects.remove(object.get_uid(), object.get_updated_at());
        });

        m_timer = _timers.create_periodic_timer(
            DEFAULT_UPDATE_PERIOD, "context_utils: zones updater",
            [this](core::timer::time_point) { reload(); }, CORE_SOURCE_LOCATION);
    }

    // objects_repository_manager
    const objects& get_objects() const override { return m_objects; }
    void disable_timer() override { m_timer->stop(); }
    void set_update_period(std::chrono::nanoseconds _period) override { m_timer->reset(_period); }
    void reload() override {
        // Replacing the handle abandons a reload still in flight, and a retry waiting.
        m_retry.reset();
        m_request = m_context_initializer.get_objects_async(
            m_info,
            [this](std::optional<json_answer> _answer) {
                if (!_answer) {
                    retry_later();
                    return;
                }
                m_retry_pause = FIRST_RETRY_PAUSE;
                apply_reload(std::move(*_answer));
            },
            m_selection);
        if (m_requested) {
            m_requested();
        }
    }
    void set_reload_callbacks(std::function<void()> _requested,
                              std::function<void()> _applied) override {
        m_requested = std::move(_requested);
        m_applied = std::move(_applied);
    }

private:
    // The objects stay as they are meanwhile: a lost change is repaired by the next success.
    void retry_later() {
        const auto pause = m_retry_pause;
        m_retry_pause = std::min(m_retry_pause * 2, LAST_RETRY_PAUSE);
        m_retry = m_timers.create_timer(
            pause, "context_utils: reload retry", [this](core::timer::time_point) { reload(); },
            CORE_SOURCE_LOCATION);
    }

    // Every listed object is updated or added, then every stored one not listed is removed,
    // all with the time the answer arrived.
    void apply_reload(json_answer _answer) {
        const auto now = core::timestamp::current_time();
        std::set<std::string, std::less<>> seen;
        m_context_initializer.for_each_readable(m_info, std::move(_answer), [&](json_object _json) {
            auto object = std::make_unique<Impl>(std::move(_json));
            seen.insert(object->get_uid());
            m_objects.update_or_add(std::move(object), now);
        });
        m_objects.for_each([&](const T& _object) {
            if (!seen.contains(_object.get_uid())) {
                m_objects.remove(std::string(_object.get_uid()), now);
            }
            return true;
        });
        if (m_applied) {
            m_applied();
        }
    }

    const object_info& m_info;
    context_initializer& m_context_initializer;
    core::timers_manager& m_timers;
    std::chrono::milliseconds m_retry_pause = FIRST_RETRY_PAUSE;
    std::function<void()> m_requested;
    std::function<void()> m_applied;
    // The elements of each reload's answer to keep.
    const context_initializer::selection m_selection;
    std::shared_ptr<const int> m_alive = std::make_shared<const int>(0);
    objects m_objects;
    core::periodic_timer::ptr m_timer;
    core::async_operation_handle<core::http::result>::ptr m_request;
    core::timer::ptr m_retry;
};

} // namespace nkp::libs::context_utils
