#pragma once

#include "context_utils/objects_repository.hpp"

#include <chrono>
#include <functional>
#include <memory>

namespace nkp::libs::context_utils {

// A repository that keeps itself current from the REST server and "notify" messages; its
// users only read it.
template <class T>
class objects_repository_manager {
public:
    using objects = objects_repository<T>;
    using ptr = std::unique_ptr<objects_repository_manager<T>>;

    virtual ~objects_repository_manager() = default;

    virtual const objects& get_objects() const = 0;
    // No more periodic reloads.
    virtual void disable_timer() = 0;
    virtual void set_update_period(std::chrono::nanoseconds _period) = 0;
    // A full reload now, as at the end of a period; one still in flight is abandoned. A reload
    // that fails (no answer, a status outside 2xx, an answer without the list) is tried again
    // after a pause growing from 1 s to 30 s, until one succeeds.
    virtual void reload() = 0;
    // _requested is called as a reload's request goes out, _applied once its answer is in the
    // repository: what changed between the two may be newer than the answer.
    virtual void set_reload_callbacks(std::function<void()> _requested,
                                      std::function<void()> _applied) = 0;
};

} // namespace nkp::libs::context_utils
