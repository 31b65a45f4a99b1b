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

}  // namespace velmar::test
