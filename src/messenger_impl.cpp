/*
 * Sends set and clear events to devices through the REST server and turns the message stream's
 * "user_msg" and "notify" messages into acknowledgement, reboot and heartbeat callbacks. Outgoing
 * messages wait in a per-device queue in m_devices, and each device has at most one POST in
 * flight. post_next asks every send_permission before a message leaves. A refused device is kept
 * in m_held_back until a permission's callback calls post_next for it again. on_posted clears the
 * in-flight handle, tracks whether the server answers, and moves the queue on.
 */
#include "messenger_impl.hpp"

#include "core/exception.hpp"
#include "core/json.hpp"
#include "utils.hpp"

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <cctype>
#include <cstdio>

namespace nkp {

namespace {

// The POST target, also named in the failure text through the client's url().
const std::string USER_MSG_PATH = "/api/v2/private/user_msg/";

// An error page on one line: tags and runs of white space become one space.
std::string one_line(std::string_view _text) {
    // Bounds the line: the loop stops once 300 characters are kept, so a long error page costs one
    // short log line.
    constexpr std::size_t MAX_LENGTH = 300;
    std::string line;
    bool in_tag = false;
    for (const char c : _text) {
        if (c == '<') {
            in_tag = true;
        }
        // A '<' blanks itself and everything up to and including '>', because in_tag is cleared
        // only after blank is taken. Example: "<p>Bad  gateway</p>" gives "Bad gateway".
        const bool blank = in_tag || std::isspace(static_cast<unsigned char>(c));
        if (c == '>') {
            in_tag = false;
        }
        if (blank) {
            if (!line.empty() && line.back() != ' ') {
                line += ' ';
            }
        } else {
            line += c;
        }
        if (line.size() >= MAX_LENGTH) {
            break;
        }
    }
    // A closing tag, trailing white space or the cut can leave one trailing space.
    while (!line.empty() && line.back() == ' ') {
        line.pop_back();
    }
    return line;
}

// With a status, the text reads "POST url answered 502: Bad gateway". Without one it reads "POST
// url failed: Error" when the result gives no error text.
std::string describe_failure(const std::string& _url, const libs::core::http::result& _result) {
    const auto error = one_line(_result.error().value_or("Error"));
    if (const auto code = _result.status_code()) {
        return "POST " + _url + " answered " + std::to_string(*code) +
               (error.empty() ? "" : ": " + error);
    }
    return "POST " + _url + " failed: " + error;
}

Json::Value parse_message(std::string_view _message) {
    auto parse_result = libs::core::json::try_parse(_message);
    // A message that is not JSON goes no further than CORE_CHECK.
    CORE_CHECK(parse_result.ok);
    return std::move(parse_result.result);
}

} // namespace

messenger_impl::messenger_impl(libs::core::message_stream& _message_stream,
                               libs::core::http::client& _http_client, libs::core::logger& _logger,
                               on_posted_callback _on_posted,
                               std::vector<send_permission*> _permissions)
    : m_http_client(_http_client)
    , m_logger(_logger)
    , m_on_posted(std::move(_on_posted))
    , m_permissions(std::move(_permissions)) {
    // The subscriptions are kept in members, and their handlers call back into this object.
    m_user_msg_subscription = _message_stream.subscribe(
        "user_msg", [this](std::string_view _message) { handle_user_msg(_message); });
    m_notify_subscription = _message_stream.subscribe(
        "notify", [this](std::string_view _message) { handle_notify(_message); });
}

bool messenger_impl::send_set_event(const std::string& _uid, unsigned int _zone_id,
                                    unsigned char _seq_no) {
    return send_event(message_types::SET_EVENT, "Zone event for ", _uid, _zone_id, _seq_no);
}

bool messenger_impl::send_clear_event(const std::string& _uid, unsigned int _zone_id,
                                      unsigned char _seq_no) {
    return send_event(message_types::CLEAR_EVENT, "Leave zone event for ", _uid, _zone_id,
                      _seq_no);
}

bool messenger_impl::send_event(message_types _type, std::string_view _scope,
                                const std::string& _uid, unsigned int _zone_id,
                                unsigned char _seq_no) {
    const auto scope = m_logger.enter_scope(std::string(_scope).append(_uid));
    // "05", the type, "0003", the number, the zone id: upper-case hexadecimal; the zone id in
    // at least four digits.
    char payload[32];
    // Example: a set event (type 1) with number 7 for zone 0x1A gives "0501000307001A". Even a
    // zone id of eight hex digits fits in 32 bytes.
    const int length = std::snprintf(payload, sizeof(payload), "05%02X0003%02X%04X",
                                     static_cast<unsigned int>(_type),
                                     static_cast<unsigned int>(_seq_no), _zone_id);
    return send_user_msg(_uid, std::string(payload, static_cast<std::size_t>(length)), _seq_no,
                         _zone_id);
}

bool messenger_impl::send_user_msg(const std::string& _uid, const std::string& _hex,
                                   unsigned char _seq_no, unsigned int _zone_id) {
    m_logger.debug("To TVEK %1%: %2%") % _uid % _hex;
    // Made at every message: on the stack, in the order of the keys' names as always.
    unsigned char memory[256];
    boost::json::monotonic_resource arena(memory, sizeof(memory));
    // Serialized as {"data":{"hex":...},"uid":...}.
    const boost::json::object body({{"data", {{"hex", _hex}}}, {"uid", _uid}}, &arena);
    // Only the current message of a device for a zone is worth sending: an older one still
    // waiting behind the POST in flight goes, so that the queue holds at most one message for
    // each of the device's zones, whatever a hung server and a restless zone make of it.
    auto& waiting = m_devices[_uid].waiting;
    // Example: zone 3's message number 5 waits and number 6 for zone 3 arrives. Number 5 is
    // removed without a leaving callback, and 6 joins the end of the queue.
    std::erase_if(waiting, [&](const outgoing& _older) { return _older.zone_id == _zone_id; });
    waiting.push_back({_seq_no, _zone_id, boost::json::serialize(body)});
    post_next(_uid);
    return true;
}

void messenger_impl::post_next(const std::string& _uid) {
    const auto device = m_devices.find(_uid);
    // A device with a POST on its way waits for on_posted. An emptied queue drops its entry, so
    // m_devices holds only devices with work.
    if (device == m_devices.end() || device->second.in_flight) {
        return;
    }
    auto& queue = device->second;
    if (queue.waiting.empty()) {
        m_devices.erase(device);
        return;
    }
    // The first permission that refuses stops the send. Its callback later retries every held-back
    // device, and the weak m_alive pointer keeps a late callback from touching a destroyed
    // messenger.
    for (auto* permission : m_permissions) {
        if (!permission->may_send(_uid, static_cast<unsigned char>(queue.waiting.front().seq_no),
                                  [this, alive = std::weak_ptr<bool>(m_alive)] {
                                      if (!alive.expired()) {
                                          for (const auto& held : std::exchange(m_held_back, {})) {
                                              post_next(held);
                                          }
                                      }
                                  })) {
            m_held_back.insert(_uid);
            return;
        }
    }
    // The message leaves the queue before the request, and the leaving callback runs before the
    // POST is started.
    auto next = std::move(queue.waiting.front());
    queue.waiting.pop_front();
    queue.in_flight_seq_no = next.seq_no;
    queue.in_flight_body = next.body;
    queue.in_flight_since = std::chrono::steady_clock::now();
    if (m_on_leaving_callback) {
        m_on_leaving_callback(_uid, next.seq_no);
    }
    // The handle lives in the queue, so the callback never outlives the messenger.
    queue.in_flight = m_http_client.perform_async_request(
        libs::core::http::method::post, USER_MSG_PATH, std::move(next.body),
        [this, uid = _uid](libs::core::http::result _result) { on_posted(uid, _result); });
}

void messenger_impl::on_posted(const std::string& _uid, const libs::core::http::result& _result) {
    auto& queue = m_devices.at(_uid);
    // Moving the handle out leaves in_flight empty, which lets post_next send the device's next
    // message.
    const auto in_flight = std::move(queue.in_flight);
    const auto seq_no = queue.in_flight_seq_no;
    const auto accepted = _result.ok();
    if (m_on_posted) {
        m_on_posted(std::chrono::steady_clock::now() - queue.in_flight_since);
    }
    // Whether the server answers at all: said when it changes, not at every message.
    const bool answers = _result.status_code().has_value();
    // The change is logged only when m_server_answers flips, not at every message.
    if (answers != m_server_answers) {
        m_server_answers = answers;
        const auto server = m_http_client.url("");
        if (answers) {
            m_logger.info("REST server at %1% answers again") % server;
        } else {
            m_logger.warning("REST server at %1%: %2%") % server %
                one_line(_result.error().value_or("no answer"));
        }
    }
    // One line per failed POST; while the server does not answer at all the warning above
    // said it once, and each failure is a debug line: an outage with thousands of alarms out
    // does not flood the journal.
    if (!accepted) {
        // The failed body is logged too, so the lost message can be seen.
        const auto text = describe_failure(m_http_client.url(USER_MSG_PATH), _result) +
                          "; user_msg: " + queue.in_flight_body;
        if (answers) {
            m_logger.error("%1%").location(CORE_SOURCE_LOCATION) % text;
        } else {
            m_logger.debug("%1%").location(CORE_SOURCE_LOCATION) % text;
        }
    }
    // The next message leaves before the sent callback runs. post_next may erase this device's
    // entry, which is why seq_no was copied earlier and the queue is not touched again.
    post_next(_uid);
    if (m_on_sent_callback && *m_on_sent_callback) {
        (*m_on_sent_callback)(_uid, seq_no, accepted);
    }
}

void messenger_impl::handle_user_msg(std::string_view _message) {
    const auto message = parse_message(_message);
    const auto& hex_member = message["hex"];
    if (!hex_member.isString()) {
        return;
    }
    // Upper-casing makes the "05" prefix and the hex fields case-insensitive.
    const auto hex = boost::algorithm::to_upper_copy(hex_member.asString());
    const auto& dev_id_member = message["dev_id"];
    if (!dev_id_member.isString()) {
        return;
    }
    const auto dev_id = dev_id_member.asString();
    // Only messages with the same "05" prefix as outgoing ones are read; others are ignored.
    if (hex.substr(0, 2) != "05") {
        return;
    }
    const auto scope = m_logger.enter_scope(
        std::string("From TVEK ").append(dev_id).append(": ").append(hex));
    const auto time = libs::core::json::message_time(message);
    // A message without a string "mac" or a message time is dropped.
    if (!message["mac"].isString() || !time) {
        return;
    }
    const auto ts = *time;
    // substr throws std::out_of_range for a cut that starts past the end.
    const auto type = convert_from_hex<unsigned int>(hex.substr(2, 2));
    const auto length = convert_from_hex<unsigned int>(hex.substr(4, 4));
    const auto seq_no = convert_from_hex<unsigned int>(hex.substr(8, 2));
    // A field that does not convert drops the message.
    if (!type || !length || !seq_no) {
        return;
    }
    if (*type != static_cast<unsigned int>(message_types::ACK)) {
        m_logger.debug("Unknown Message type %1$#x") % *type;
        return;
    }
    // An acknowledgement must declare a length of 2. Another length drops the message.
    if (*length != 2) {
        m_logger.enter_scope(std::string_view("Wrong lengh"));
        return;
    }
    if (m_on_ack_callback) {
        (*m_on_ack_callback)(dev_id, *seq_no, ts);
    }
}

void messenger_impl::handle_notify(std::string_view _message) {
    const auto message = parse_message(_message);
    const auto& action = message["action"];
    const auto& dev_id = message["dev_id"];
    if (!action.isString() || !dev_id.isString()) {
        return;
    }
    // "NA" is told as a reboot and "HB" as a heartbeat. Any other action is ignored.
    if (action.asString() == "NA") {
        if (m_on_reboot_callback) {
            (*m_on_reboot_callback)(dev_id.asString());
        }
    } else if (action.asString() == "HB") {
        if (m_on_heartbeat_callback) {
            (*m_on_heartbeat_callback)(dev_id.asString());
        }
    }
}

} // namespace nkp
