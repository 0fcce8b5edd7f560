#pragma once

// The benchmark's figures, one table row each, printed as they are measured.
#include <chrono>

namespace nkp::bench {

// Alarm latency at a rate of enters into a zone of limit 0 holding _present acknowledged
// alarms.
void rate_row(int _present, std::chrono::seconds _duration, int _rate);
// An alarm of another zone while each POST takes 300 ms and a crowd's alarms are delivered.
void unrelated_row(int _connections);
// Alarms while Redis hangs, and how soon the mirror is whole once it answers again.
void redis_hang_row();
// Zone events mirrored per second when _count enters are published at once.
void intake_row(int _count);
// From the end of the zone answer to the mirror holding every start-up zone event.
void start_up_row(int _zones);
// Resident memory per present object; with _alarmed, each object also alarmed and
// acknowledged (a delivery record and a device number kept for each).
void memory_row(int _objects, bool _alarmed);
// The active instance killed or stopped with the signal while alarms flow; a standby takes over.
void takeover_row(int _present, int _signal);

// Alarms of an unrelated zone while _scrapers scrape /status and every page of its records
// in a loop, with _objects present; the resident memory it costs.
void status_scrape_row(int _objects, int _scrapers);
// One scrape of /status and of /metrics with _zones zones of the configured type, and the
// alarms of an unrelated zone while both are scraped in a loop.
void zones_scrape_row(int _zones);
// The mirror whole again after Redis restarts empty with _objects present, alarms meanwhile.
void mirror_restart_row(int _objects);
// Alarms at 1,000 a second and a legitimate scrape a second, alone and under each attack on
// the listener (over TLS, with basic authentication), with _objects present.
void listener_attack_rows(int _objects, std::chrono::seconds _duration);
// Alarms and scrapes while _connections idle connections are held to the listener of a service
// limited to 1,024 descriptors.
void idle_connections_row(int _connections);

// One zone of _objects objects over its limit at once, then back within it: the first, median
// and last device message after the change, against the REST server's own pace.
void burst_rows(int _objects);
} // namespace nkp::bench
