/*
 * Builds a small certificate set with the openssl command line in a temporary directory: two
 * self-signed authorities, then four leaf certificates, three signed by the first authority and
 * one by the second. Each leaf gets its own elliptic-curve key, a request and a certificate valid
 * for two days, with CA:FALSE and one subject alternative name, so tests can cover a matching
 * server, a name mismatch, an unknown authority and a client.
 */
#include "test_support/test_certificates.hpp"

#include <cstdlib>
#include <stdexcept>

namespace nkp::test_support {

namespace {

// Elliptic-curve keys: made in milliseconds, where RSA takes a while.
const std::string NEW_KEY = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";

} // namespace

test_certificates::test_certificates() {
    for (const auto* ca : {"ca", "stranger-ca"}) {
        run("req -x509 " + NEW_KEY + " -days 2 -subj /CN=" + ca + " -keyout " +
            file(ca + std::string(".key")) + " -out " + file(ca + std::string(".crt")));
    }
    issue("server", "ca", "IP:127.0.0.1");
    issue("elsewhere", "ca", "DNS:elsewhere.example");
    issue("stranger", "stranger-ca", "IP:127.0.0.1");
    issue("client", "ca", "DNS:client.example");
}

void test_certificates::issue(const std::string& _name, const std::string& _ca,
                              const std::string& _alt_name) const {
    const auto extensions = m_directory.write_file(
        _name + ".ext", "basicConstraints=CA:FALSE\nsubjectAltName=" + _alt_name + "\n");
    run("req -new " + NEW_KEY + " -subj /CN=" + _name + " -keyout " + file(_name + ".key") +
        " -out " + file(_name + ".csr"));
    run("x509 -req -days 2 -in " + file(_name + ".csr") + " -CA " + file(_ca + ".crt") +
        " -CAkey " + file(_ca + ".key") + " -CAcreateserial -extfile " + extensions.string() +
        " -out " + file(_name + ".crt"));
}

void test_certificates::run(const std::string& _arguments) const {
    const auto command = "openssl " + _arguments + " > /dev/null 2>&1";
    // Output goes to /dev/null; only a nonzero exit status, which includes a shell that cannot
    // start openssl, raises an error naming the command.
    if (std::system(command.c_str()) != 0) {
        throw std::runtime_error("failed: " + command);
    }
}

} // namespace nkp::test_support
