#pragma once

#include <string>

namespace velmar::test {

// A throw-away PKI made once per test process with the openssl command:
// a CA, a server certificate for localhost / 127.0.0.1 / ::1 signed by it,
// and one for "wrong.example" (same CA) to test host-name checks.
struct TestPki {
  std::string dir;
  std::string ca_cert;       // PEM file
  std::string server_cert;   // PEM file, SAN localhost, 127.0.0.1, ::1
  std::string server_key;
  std::string wrong_host_cert;  // PEM file, SAN wrong.example only
  std::string wrong_host_key;
};

const TestPki& test_pki();

// A server certificate and key (PEM files) for one DNS name, such as
// "discord.com", signed by the CA of test_pki(): a test that stands in for an
// outside host serves it, and a client trusting that CA accepts it. Made on
// the first call for each name; the files live as long as the PKI.
struct HostCertificate {
  std::string cert;
  std::string key;
};
const HostCertificate& host_certificate(const std::string& host);

}  // namespace velmar::test
