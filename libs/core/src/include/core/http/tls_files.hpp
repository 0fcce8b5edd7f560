#pragma once

#include <string>

namespace nkp::libs::core::http {

// The files of a TLS client, PEM. An empty name leaves libcurl's default: the system's trust
// store, no client certificate.
struct tls_files {
    // The CA certificates the server's certificate must chain to, instead of the system's.
    std::string ca_file;
    // For servers that ask for one (mutual TLS); the key may be in the certificate's file.
    std::string client_cert;
    std::string client_key;
};

} // namespace nkp::libs::core::http
