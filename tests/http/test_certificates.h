#pragma once

#include <string>
#include <vector>

// A certificate authority of the test's own and a server certificate it
// issued, all as PEM text.
struct TestCertificates {
    std::string authority_pem;
    std::string server_certificate_pem;
    std::string server_key_pem;

    // The server certificate names the given DNS names and IP addresses.
    static TestCertificates make(const std::vector<std::string>& dns_names, const std::vector<std::string>& addresses);
};
