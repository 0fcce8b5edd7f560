#pragma once

#include "core/events_loop.hpp"
#include "core/periodic_timer.hpp"

#include <string>

namespace nkp {

// Tells systemd how the service is doing when it started the service with a notification
// socket (Type=notify): a status line at each stage, readiness, the watchdog's keep-alive and
// stopping. Without NOTIFY_SOCKET every call does nothing.
class systemd_notifier {
public:
    // When systemd asks for a watchdog (WatchdogSec=), the keep-alive goes from a timer of the
    // events loop at half its interval: a blocked loop is what stops it.
    explicit systemd_notifier(libs::core::events_loop& _events_loop);

    void status(const std::string& _text) const;
    void ready(const std::string& _status) const;
    void stopping() const;

private:
    libs::core::periodic_timer::ptr m_watchdog;
};

} // namespace nkp
