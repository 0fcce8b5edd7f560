/*
 * Passes the service's status lines, readiness and stopping to systemd through sd_notify. When
 * systemd's watchdog is enabled, it also sends the keep-alive from a periodic timer of the events
 * loop.
 */
#include "systemd_notifier.hpp"

#include <systemd/sd-daemon.h>

namespace nkp {

systemd_notifier::systemd_notifier(libs::core::events_loop& _events_loop) {
    std::uint64_t interval_us = 0;
    if (sd_watchdog_enabled(0, &interval_us) > 0 && interval_us > 0) {
        // A tick every half interval: WatchdogSec=10s gives a keep-alive every 5 s, so one late
        // tick still arrives in time.
        m_watchdog = _events_loop.create_periodic_timer(
            std::chrono::microseconds(interval_us / 2), "systemd watchdog",
            [](libs::core::timer::time_point) { sd_notify(0, "WATCHDOG=1"); }, {});
    }
}

void systemd_notifier::status(const std::string& _text) const {
    sd_notify(0, ("STATUS=" + _text).c_str());
}

void systemd_notifier::ready(const std::string& _status) const {
    sd_notify(0, ("READY=1\nSTATUS=" + _status).c_str());
}

void systemd_notifier::stopping() const {
    sd_notify(0, "STOPPING=1\nSTATUS=stopping");
}

} // namespace nkp
