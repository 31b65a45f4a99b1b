#include "test/support/tls.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>

namespace velmar::test {
namespace {

void run(const std::string& cmd) {
  if (std::system((cmd + " >/dev/null 2>&1").c_str()) != 0) {
    throw std::runtime_error("test PKI: command failed: " + cmd);
  }
}

TestPki make_pki() {
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/velmar-pki-XXXXXX";
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  TestPki p;
  p.dir = tmpl;
  p.ca_cert = p.dir + "/ca.pem";
  p.server_cert = p.dir + "/server.pem";
  p.server_key = p.dir + "/server.key";
  p.wrong_host_cert = p.dir + "/wrong.pem";
  p.wrong_host_key = p.dir + "/wrong.key";
  const std::string d = p.dir;
  run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=velmar-test-ca"
      " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign"
      " -keyout " + d + "/ca.key -out " + p.ca_cert);
  auto leaf = [&](const std::string& name, const std::string& cn, const std::string& san) {
    std::ofstream(d + "/" + name + ".ext") << "subjectAltName=" << san
                                          << "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
    run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=" + cn + " -keyout " + d +
        "/" + name + ".key -out " + d + "/" + name + ".csr");
    run("openssl x509 -req -in " + d + "/" + name + ".csr -CA " + p.ca_cert + " -CAkey " + d +
        "/ca.key -CAcreateserial -days 2 -extfile " + d + "/" + name + ".ext -out " + d + "/" + name + ".pem");
  };
  leaf("server", "localhost", "DNS:localhost,IP:127.0.0.1,IP:::1");
  leaf("wrong", "wrong.example", "DNS:wrong.example");
  return p;
}

}  // namespace

const TestPki& test_pki() {
  static std::once_flag once;
  static TestPki pki;
  std::call_once(once, [] {
    pki = make_pki();
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(pki.dir, ec);
    });
  });
  return pki;
}

}  // namespace velmar::test
