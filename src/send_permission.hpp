#pragma once

#include <functional>

namespace nkp {

// Whether device messages may go out now. Asked before each POST; used on the loop's thread.
class send_permission {
public:
    virtual ~send_permission() = default;
    // True to send now. False to hold the message back: _when_allowed runs once messages may
    // go out again (unless its owner is gone first, which it checks itself).
    virtual bool may_send(std::function<void()> _when_allowed) = 0;
};

} // namespace nkp
