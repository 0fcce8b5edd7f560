// brimwatch-status: what a running brimwatch says of itself on its metrics address. Prints the
// summary and zones of /status and the delivery records of /status/deliveries, page after
// page, as tables, or any served page as it comes.
#include <curl/curl.h>
#include <json/json.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Writes the help to the stream given and hands back the status, so main can return it directly:
// --help prints to stdout and exits 0, while a bad command line prints to stderr and exits 2.
int usage(std::ostream& _os, const char* _program, int _status) {
    _os << "Usage: " << _program
        << " [--address HOST:PORT] [--tls [--cacert FILE]] [--user NAME]\n"
        << "       [--timeout SECONDS] [--verbose] [--json | --raw PATH]\n"
        << "  --address HOST:PORT  the service's metrics.listen (default 127.0.0.1:9464)\n"
        << "  --tls                over HTTPS, for a listener with metrics.tls_cert\n"
        << "  --cacert FILE        the authority that signed its certificate (default: the\n"
        << "                       system's)\n"
        << "  --user NAME          one of metrics.users; the password is read from\n"
        << "                       BRIMWATCH_STATUS_PASSWORD\n"
        << "  --timeout SECONDS    how long to wait for each answer (default 5)\n"
        << "  --verbose            the underlying library's own text of a failure\n"
        << "  --json               /status as the service writes it (without the records:\n"
        << "                       --raw '/status/deliveries?limit=N&after=CURSOR')\n"
        << "  --raw PATH           any page as it comes, for example /metrics\n";
    return _status;
}

// The settings for every request. An empty ca_file leaves the certificate authorities to libcurl's
// defaults, and an empty user sends no credentials.
struct options {
    std::string address = "127.0.0.1:9464";
    bool tls = false;
    std::string ca_file;
    std::string user;
    long timeout_seconds = 5;
    bool verbose = false;
};

// A failure told in one line: what went wrong, and what to check.
class failure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What went wrong with a transfer, in the operator's words; libcurl's own text with
// --verbose.
std::string explain(CURLcode _code, const std::string& _detail, const options& _options) {
    const auto& at = _options.address;
    std::string text;
    // Each case matches a libcurl code to a cause an operator can check. Any code not listed gets
    // libcurl's short description after the address.
    switch (_code) {
    case CURLE_COULDNT_CONNECT:
        text = "no answer at " + at + ": connection refused; is brimwatch running with "
               "metrics.listen set to this address?";
        break;
    case CURLE_COULDNT_RESOLVE_HOST:
        text = "cannot resolve the host of " + at + "; check --address";
        break;
    case CURLE_OPERATION_TIMEDOUT:
        text = "no answer at " + at + " within " + std::to_string(_options.timeout_seconds) +
               " s; is the address right, and the service not stopped or overloaded?";
        break;
    case CURLE_PEER_FAILED_VERIFICATION:
        // With no --cacert, the advice is to give one. With --cacert, the text names the file that
        // failed to vouch for the certificate.
        text = "the certificate of " + at + " is not trusted" +
               (_options.ca_file.empty() ? "; give the authority that signed it with --cacert"
                                         : " by " + _options.ca_file) +
               ", and address the service by the name in its certificate";
        break;
    case CURLE_SSL_CONNECT_ERROR:
        text = "no TLS at " + at + "; is metrics.tls_cert set? Without it, leave --tls out";
        break;
    case CURLE_SSL_CACERT_BADFILE:
        text = "cannot read the authority's certificate " + _options.ca_file;
        break;
    // All four codes mean bytes came back that were not a usable HTTP answer. The hint depends on
    // the scheme: a plain request may have reached an HTTPS listener, so the hint suggests --tls.
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_UNSUPPORTED_PROTOCOL:
        text = at + " closed the connection without an answer" +
               (_options.tls ? std::string("; is it brimwatch's metrics.listen?")
                             : "; if it serves HTTPS (metrics.tls_cert), add --tls");
        break;
    default:
        text = "no answer at " + at + ": " + curl_easy_strerror(_code);
    }
    // The detail is added only under --verbose, and only if libcurl wrote something into the error
    // buffer.
    if (_options.verbose && !_detail.empty()) {
        text += " (" + _detail + ")";
    }
    return text;
}

// The body of a 200 answer; throws a failure otherwise.
std::string get(const options& _options, const std::string& _path) {
    // The deleter calls curl_easy_cleanup on every way out, including each throw below.
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(),
                                                              &curl_easy_cleanup);
    if (!curl) {
        throw failure("cannot start an HTTP client");
    }
    const auto url = (_options.tls ? "https://" : "http://") + _options.address + _path;
    std::string body;
    // The buffer is zeroed so that it reads as an empty string when libcurl leaves no message,
    // which explain checks for.
    char detail[CURL_ERROR_SIZE] = {};
    auto* handle = curl.get();
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_TIMEOUT, _options.timeout_seconds);
    // Stops libcurl from using signals to enforce the timeout.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    // Straight to the service, whatever proxy the environment names for the web.
    curl_easy_setopt(handle, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, detail);
    // Each chunk is appended to body. Returning the full size tells libcurl every byte was taken;
    // a smaller count would abort the transfer. The leading + turns the captureless lambda into
    // the plain function pointer the C interface expects.
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION,
                     +[](char* _data, std::size_t _size, std::size_t _count, void* _body) {
                         static_cast<std::string*>(_body)->append(_data, _size * _count);
                         return _size * _count;
                     });
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &body);
    if (!_options.ca_file.empty()) {
        curl_easy_setopt(handle, CURLOPT_CAINFO, _options.ca_file.c_str());
    }
    // The variable is read before the user check because the 401 message below uses it to tell an
    // unset variable from a wrong password. With --user but no variable, an empty password is
    // sent.
    const char* password = std::getenv("BRIMWATCH_STATUS_PASSWORD");
    if (!_options.user.empty()) {
        curl_easy_setopt(handle, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
        curl_easy_setopt(handle, CURLOPT_USERNAME, _options.user.c_str());
        curl_easy_setopt(handle, CURLOPT_PASSWORD, password ? password : "");
    }
    if (const auto code = curl_easy_perform(handle); code != CURLE_OK) {
        throw failure(explain(code, detail, _options));
    }
    // The status stays 0 if libcurl has no HTTP response code to report.
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    if (status == 401) {
        throw failure(
            _options.user.empty()
                ? _options.address + " asks who you are: give one of metrics.users with --user "
                                     "NAME and its password in BRIMWATCH_STATUS_PASSWORD"
                : _options.address + " refused the user " + _options.user + ": " +
                      (password ? "wrong name or password"
                                : "BRIMWATCH_STATUS_PASSWORD is not set") +
                      " (see metrics.users)");
    }
    if (status != 200) {
        // Only the body's first line goes into the message. If there is no newline, find returns
        // npos and the whole body is used.
        std::string first_line = body.substr(0, body.find('\n'));
        throw failure(_options.address + _path + " answered " + std::to_string(status) +
                      (first_line.empty() ? "" : ": " + first_line));
    }
    return body;
}

// A page that should be JSON: not JSON means something else answers at the address.
Json::Value json_of(const options& _options, const std::string& _path) {
    // Transport and status failures from get pass through unchanged. A body that fails to parse,
    // or parses to something other than an object, becomes the "not brimwatch" failure.
    const auto text = get(_options, _path);
    Json::Value value;
    std::string errors;
    const std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
    if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors) ||
        !value.isObject()) {
        throw failure(_options.address + " does not answer like brimwatch: " + _path +
                      " is not its JSON; check --address" +
                      (_options.verbose ? " (" + errors.substr(0, errors.find('\n')) + ")"
                                        : std::string()));
    }
    return value;
}

// A member missing from a row reads as null and shows as "-". Booleans show as yes or no, and
// everything else goes through asString.
std::string text_of(const Json::Value& _value) {
    if (_value.isNull()) {
        return "-";
    }
    if (_value.isBool()) {
        return _value.asBool() ? "yes" : "no";
    }
    return _value.asString();
}

// Columns as wide as their widest cell, two spaces apart.
void print_table(const std::vector<std::string>& _header, const Json::Value& _rows,
                 const std::vector<std::string>& _members) {
    // The header is row zero. Each data row gets one cell per member, in the order of _members, so
    // _members must have exactly as many entries as _header.
    std::vector<std::vector<std::string>> cells{_header};
    for (const auto& row : _rows) {
        auto& line = cells.emplace_back();
        for (const auto& member : _members) {
            line.push_back(text_of(row[member]));
        }
    }
    // The widths vector is sized by the header. Each entry grows to the longest cell in that
    // column, header included.
    std::vector<std::size_t> widths(_header.size(), 0);
    for (const auto& line : cells) {
        for (std::size_t i = 0; i < line.size(); ++i) {
            widths[i] = std::max(widths[i], line[i].size());
        }
    }
    for (const auto& line : cells) {
        std::string text;
        for (std::size_t i = 0; i < line.size(); ++i) {
            // Every cell but the last is padded to its column width plus two spaces; the last cell
            // gets no padding, so lines have no trailing spaces. For example, a width of 6 and the
            // cell "abc" give "abc" followed by five spaces.
            text += line[i] +
                    std::string(i + 1 < line.size() ? widths[i] - line[i].size() + 2 : 0, ' ');
        }
        std::cout << text << '\n';
    }
}

} // namespace

int main(int argc, char** argv) {
    options chosen;
    std::string raw;
    bool json = false;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--help" || option == "-h") {
            return usage(std::cout, argv[0], 0);
        }
        // A conditional picks which flag to set. Repeating a flag has no further effect.
        if (option == "--json" || option == "--tls" || option == "--verbose") {
            (option == "--json" ? json : option == "--tls" ? chosen.tls : chosen.verbose) = true;
            continue;
        }
        // If --timeout is the last argument, it falls through to the lookup below, finds no string
        // to fill, and gets the usage message.
        if (option == "--timeout" && i + 1 < argc) {
            char* end = nullptr;
            chosen.timeout_seconds = std::strtol(argv[++i], &end, 10);
            // Input with anything after the digits, such as "5s", is rejected, as are an empty
            // value and any number below 1.
            if (*end != '\0' || chosen.timeout_seconds < 1) {
                std::cerr << "--timeout takes a whole number of seconds, 1 or more\n";
                return 2;
            }
            continue;
        }
        // An unknown option maps to nullptr and ends in usage with status 2. Repeating an option
        // keeps the last value.
        std::string* value = option == "--address" ? &chosen.address
                             : option == "--raw"   ? &raw
                             : option == "--cacert" ? &chosen.ca_file
                             : option == "--user"   ? &chosen.user
                                                    : nullptr;
        if (i + 1 >= argc || !value) {
            return usage(std::cerr, argv[0], 2);
        }
        *value = argv[++i];
    }
    // Called once, before the first easy handle is created.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    try {
        // Either mode prints the body unparsed. If both are given, --raw decides the path.
        if (!raw.empty() || json) {
            std::cout << get(chosen, raw.empty() ? "/status" : raw);
            return 0;
        }
        const auto status = json_of(chosen, "/status");
        std::cout << "ready: " << text_of(status["ready"]) << "\nrole: " << text_of(status["role"])
                  << "\nleader: " << text_of(status["leader"]) << "\n\nZones\n";
        print_table({"ZONE", "TYPE", "ID", "MAX", "INSIDE", "OVER", "ALARMS"}, status["zones"],
                    {"uid", "type", "id", "max_occupancy", "occupancy", "over_limit", "alarms"});
        // The records come in pages, each a bounded answer, the next one after the cursor.
        Json::Value deliveries = Json::arrayValue;
        std::string next;
        // The first request has no after parameter. Each answer's next value becomes the cursor
        // for the following request, and the loop stops when next is missing, not a string, or
        // empty.
        do {
            auto page = json_of(
                chosen, "/status/deliveries?limit=1000" + (next.empty() ? "" : "&after=" + next));
            for (auto& delivery : page["deliveries"]) {
                // Every page's records are gathered before the table is printed, so the column
                // widths fit all pages together.
                deliveries.append(std::move(delivery));
            }
            next = page["next"].isString() ? page["next"].asString() : "";
        } while (!next.empty());
        std::cout << "\nDeliveries\n";
        print_table(
            {"OBJECT", "ZONE", "INSIDE", "STATUS", "SENDS", "SEQ", "LAST SEND"}, deliveries,
            {"object", "zone", "inside", "status", "attempts", "sequence_number", "last_send"});
        return 0;
    } catch (const failure& _failure) {
        std::cerr << "brimwatch-status: " << _failure.what() << '\n';
        return 1;
    }
}
