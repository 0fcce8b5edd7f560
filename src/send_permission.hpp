#pragma once

#include <functional>
#include <string>

namespace nkp {

// Whether a device message may go out now. Asked before each POST; used on the loop's thread.
class send_permission {
public:
    virtual ~send_permission() = default;
    // True to send the device its message with that number now. False to hold it back:
    // _when_allowed runs once messages may go out again (unless its owner is gone first,
    // which it checks itself).
    virtual bool may_send(const std::string& _device, unsigned char _seq_no,
                          std::function<void()> _when_allowed) = 0;
};

} // namespace nkp
