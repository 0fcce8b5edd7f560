/*
 * Serves the operators' status page as one constant HTML document with inline style and script. In
 * the browser, the script fetches status every 2 seconds and fills the role, peer and zone views
 * from it. It then reads delivery records from status/deliveries in pages of 1000, at most 3,
 * following each answer's next cursor, and lists those not in NORM. Both paths are relative, so
 * they resolve against the page's own URL. A failure anywhere in a refresh shows as an error in
 * the peers line, and whatever was drawn before it stays.
 */
#include "monitoring/page.hpp"

namespace nkp::monitoring {

namespace {

// Text says what colour shows: "OVER", "unreachable", "run out of sends" read without it.
constexpr std::string_view PAGE = R"html(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>brimwatch</title>
<style>
  body { font: 16px/1.4 system-ui, sans-serif; margin: 1rem 2rem; color: #111; background: #fff; }
  h1 { font-size: 1.5rem; margin: 0 0 .5rem; }
  h2 { font-size: 1.2rem; margin: 1.5rem 0 .5rem; }
  table { border-collapse: collapse; min-width: 40rem; }
  caption { text-align: left; font-weight: bold; padding: .25rem 0; }
  th, td { text-align: left; padding: .2rem .75rem .2rem 0; border-bottom: 1px solid #ccc; }
  td.number, th.number { text-align: right; }
  tr.over td { background: #fde2e1; font-weight: bold; }
  .bad { color: #a00000; font-weight: bold; }
  .good { color: #05610b; }
  #peers span { margin-right: 1.5rem; }
  #filter { font-size: 1rem; padding: .2rem; margin: .25rem 0 .5rem; }
  .note { color: #444; }
</style>
</head>
<body>
<h1>brimwatch <span id="role"></span></h1>
<p id="peers" aria-live="polite">Loading…</p>
<p class="note" id="updated"></p>

<h2>Zones</h2>
<label for="filter">Filter zones</label>
<input id="filter" type="search" placeholder="zone or type">
<table id="zones">
  <caption>Zones of the watched types, those over their limit first</caption>
  <thead><tr><th scope="col">Zone</th><th scope="col">Type</th><th scope="col" class="number">Inside</th>
    <th scope="col" class="number">Limit</th><th scope="col">State</th><th scope="col" class="number">Alarms</th></tr></thead>
  <tbody></tbody>
</table>
<p class="note" id="zones-more"></p>

<h2>Alarms out</h2>
<table id="alarms">
  <caption>Devices told to alarm, or being told to stop</caption>
  <thead><tr><th scope="col">Object</th><th scope="col">Zone</th><th scope="col">Message</th>
    <th scope="col">Delivery</th><th scope="col" class="number">Sends</th><th scope="col">Last send</th></tr></thead>
  <tbody></tbody>
</table>
<p class="note" id="alarms-more"></p>

<script>
"use strict";
const SHOWN = 2000;
const PAGES = 3;
let zones = [];

function cell(row, text, className) {
  const td = row.insertCell();
  td.textContent = text;
  if (className) td.className = className;
  return td;
}

function delivery(record) {
  const sending = record.status === "ALARM_SENT" || record.status === "CLEAR_SENT";
  if (record.status === "ALARM_ACKED") {
    // The sends of the message it acknowledged: an acknowledgement does not reset them.
    const sends = record.attempts;
    return sends > 0 ? `acknowledged after ${sends} send${sends > 1 ? "s" : ""}` : "acknowledged";
  }
  if (sending && record.attempts >= 5) return "run out of sends";
  if (sending && record.attempts > 1) return "repeated";
  if (sending) return "sent";
  return "about to be sent";
}

function showZones() {
  const wanted = document.getElementById("filter").value.trim().toLowerCase();
  const body = document.querySelector("#zones tbody");
  body.replaceChildren();
  const chosen = zones.filter(z => !wanted || z.uid.toLowerCase().includes(wanted) ||
                                   z.type.toLowerCase().includes(wanted));
  chosen.sort((a, b) => (b.over_limit - a.over_limit) || a.uid.localeCompare(b.uid));
  for (const zone of chosen.slice(0, SHOWN)) {
    const row = body.insertRow();
    if (zone.over_limit) row.className = "over";
    cell(row, zone.uid);
    cell(row, zone.type);
    cell(row, String(zone.occupancy), "number");
    cell(row, zone.max_occupancy === null ? "none" : String(zone.max_occupancy), "number");
    cell(row, zone.over_limit ? "OVER" : "within");
    cell(row, String(zone.alarms), "number");
  }
  document.getElementById("zones-more").textContent =
    chosen.length > SHOWN ? `${SHOWN} of ${chosen.length} zones shown: filter to see the others.` : "";
}

function peer(name, text, good) {
  return `<span>${name}: <span class="${good ? "good" : "bad"}">${text}</span></span>`;
}

async function records() {
  const all = [];
  let next = null;
  for (let page = 0; page < PAGES; ++page) {
    const answer = await fetch("status/deliveries?limit=1000" + (next ? "&after=" + next : ""));
    const body = await answer.json();
    all.push(...body.deliveries);
    next = body.next;
    if (!next) break;
  }
  return { all, more: next !== null };
}

async function refresh() {
  try {
    const status = await (await fetch("status")).json();
    zones = status.zones;
    showZones();
    const peers = status.peers;
    document.getElementById("role").textContent =
      `(${status.role}${status.ready ? "" : ", not ready: " + status.stage})`;
    document.getElementById("peers").innerHTML =
      peer("Redis", peers.redis + (peers.mirror_stale ? ", mirror stale" : ""),
           peers.redis === "connected" && !peers.mirror_stale) +
      peer("Proxy", peers.proxy, peers.proxy === "connected") +
      peer("REST server", peers.rest_server === null ? "not used (standby)" : peers.rest_server,
           peers.rest_server !== "no answer") +
      `<span>${status.objects} objects, ${status.alarms_out} alarms out</span>`;
    const { all, more } = await records();
    const out = all.filter(r => r.status !== "NORM");
    const body = document.querySelector("#alarms tbody");
    body.replaceChildren();
    for (const record of out) {
      const row = body.insertRow();
      cell(row, record.object);
      cell(row, record.zone);
      cell(row, record.status.startsWith("ALARM") ? "alarm" : "clear");
      const state = delivery(record);
      cell(row, state, state === "run out of sends" ? "bad" : "");
      cell(row, String(record.attempts), "number");
      cell(row, record.last_send || "-");
    }
    document.getElementById("alarms-more").textContent =
      (out.length === 0 ? "No alarm out." : "") +
      (more ? ` Only the first ${all.length} delivery records are read here.` : "");
    document.getElementById("updated").textContent =
      "Updated " + new Date().toLocaleTimeString() + ", every 2 s.";
  } catch (error) {
    document.getElementById("peers").innerHTML = peer("brimwatch", "does not answer: " + error, false);
  }
}

document.getElementById("filter").addEventListener("input", showZones);
refresh();
setInterval(refresh, 2000);
</script>
</body>
</html>
)html";

} // namespace

// The page decides what to show as follows. Zones whose uid or type contains the filter text,
// ignoring case, are sorted over-limit first and then by uid; only the first 2000 are drawn, with
// a note giving the full count. A delivery in ALARM_SENT or CLEAR_SENT reads "sent" after one
// send, "repeated" after two to four, and "run out of sends" from five, the last shown in red.
// ALARM_ACKED gives the number of sends it took. Typing in the filter redraws from the last status
// without fetching.
std::string_view page_html() {
    // The literal has static storage, so the returned view stays valid for the whole run and the
    // page is never copied here.
    return PAGE;
}

} // namespace nkp::monitoring
