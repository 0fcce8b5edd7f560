#pragma once

#include "test_support/temp_directory.hpp"

#include <filesystem>
#include <string>

namespace nkp::test_support {

// A private CA and certificates it signed, made with the openssl tool in a directory of their
// own: a server certificate for 127.0.0.1, one for another name, one signed by a CA nobody
// trusts, and a client certificate. Each key beside its certificate, PEM.
class test_certificates {
public:
    // Throws std::runtime_error naming the openssl command that failed.
    test_certificates();

    std::string ca() const { return file("ca.crt"); }
    // Signed by the CA for IP 127.0.0.1.
    std::string server() const { return file("server.crt"); }
    std::string server_key() const { return file("server.key"); }
    // Signed by the CA for another name only.
    std::string elsewhere() const { return file("elsewhere.crt"); }
    std::string elsewhere_key() const { return file("elsewhere.key"); }
    // For 127.0.0.1, signed by a CA of its own.
    std::string stranger() const { return file("stranger.crt"); }
    std::string stranger_key() const { return file("stranger.key"); }
    // Signed by the CA, for a client.
    std::string client() const { return file("client.crt"); }
    std::string client_key() const { return file("client.key"); }

private:
    std::string file(const std::string& _name) const {
        return (m_directory.path() / _name).string();
    }
    void run(const std::string& _arguments) const;
    // A key and a certificate of that name for the subject alternative name, signed by the CA
    // of that name.
    void issue(const std::string& _name, const std::string& _ca,
               const std::string& _alt_name) const;

    temp_directory m_directory;
};

} // namespace nkp::test_support
