#pragma once

#include <chrono>
#include <string>

namespace nkp::test_support {

// The "Authorization: Basic ..." header line of a name and a password, with its line end.
std::string basic_authorization(const std::string& _user, const std::string& _password);

// A client of the service's listener, as a scraper or an attacker would be: over TLS when
// given the authority that signed the listener's certificate, from a loopback address of its
// choosing (so that attackers and a legitimate scraper are different sources). Blocking, each
// step (connecting, the handshake, writing, reading) given up after the patience; one
// connection a call.
struct listener_client {
    unsigned short port = 0;
    // Empty: plain HTTP.
    std::string ca;
    std::string from = "127.0.0.1";
    std::chrono::milliseconds patience{5000};

    // Connects and completes the TLS handshake, then closes. False when the listener closed
    // the connection on the way.
    bool handshake() const;
    // Writes the text (a request) and reads until the listener closes: the whole answer, or
    // what came of it ("" when the connection failed).
    std::string exchange(const std::string& _text) const;
    // A GET of the target, with basic authentication when a user is given.
    std::string get(const std::string& _target, const std::string& _user = {},
                    const std::string& _password = {}) const;
};

} // namespace nkp::test_support
