/*
 * Makes test certificates with the openssl command, all in one temporary directory per process.
 * test_pki builds the CA and two leaves on its first call and registers their removal at exit;
 * host_certificate adds a leaf per name on demand, signed by the same CA. Both hand out references
 * to static storage, so callers need not copy.
 */
#include "test/support/tls.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>

namespace velmar::test {
namespace {

// The command's own output is discarded, so the exception text is what tells which step failed.
void run(const std::string& cmd) {
  if (std::system((cmd + " >/dev/null 2>&1").c_str()) != 0) {
    throw std::runtime_error("test PKI: command failed: " + cmd);
  }
}

// One leaf certificate for `san`, signed by the CA in `dir`, as {name}.pem and {name}.key.
void make_leaf(const std::string& dir, const std::string& name, const std::string& cn, const std::string& san) {
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before openssl reads it.
  std::ofstream(dir + "/" + name + ".ext") << "subjectAltName=" << san
                                           << "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
  run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=" + cn + " -keyout " + dir + "/" +
      name + ".key -out " + dir + "/" + name + ".csr");
  // The request carries only the common name; the alternative names enter here, from the .ext
  // file. -CAcreateserial makes the CA's serial file when there is none yet.
  run("openssl x509 -req -in " + dir + "/" + name + ".csr -CA " + dir + "/ca.pem -CAkey " + dir +
      "/ca.key -CAcreateserial -days 2 -extfile " + dir + "/" + name + ".ext -out " + dir + "/" + name + ".pem");
}

// A DNS name as the openssl command line and a file name may carry it.
bool plain_host_name(const std::string& host) {
  // "discord.com" passes; an empty name, ".a", "-a" and "a..b" do not, nor does a name with a
  // slash or a space.
  if (host.empty() || host.size() > 253 || host.front() == '.' || host.front() == '-') return false;
  for (char c : host) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
    if (!ok) return false;
  }
  return host.find("..") == std::string::npos;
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
  make_leaf(d, "server", "localhost", "DNS:localhost,IP:127.0.0.1,IP:::1");
  make_leaf(d, "wrong", "wrong.example", "DNS:wrong.example");
  return p;
}

}  // namespace

const TestPki& test_pki() {
  static std::once_flag once;
  static TestPki pki;
  static pid_t owner = 0;
  // If make_pki throws, the flag stays unset and the next call tries again; the exit handler is
  // registered only after success.
  std::call_once(once, [] {
    pki = make_pki();
    owner = ::getpid();
    // Registered after pki was constructed, so it runs before pki's destructor, while dir can
    // still be read.
    std::atexit([] {
      // A forked child that exits normally (a death test's) runs this too:
      // only the process that made the files removes them.
      if (::getpid() != owner) return;
      std::error_code ec;
      std::filesystem::remove_all(pki.dir, ec);
    });
  });
  return pki;
}

const HostCertificate& host_certificate(const std::string& host) {
  if (!plain_host_name(host)) throw std::invalid_argument("test PKI: not a plain host name: " + host);
  static std::mutex mu;
  static std::map<std::string, HostCertificate> made;
  const auto& pki = test_pki();
  // Held while openssl runs, so two threads asking for the same new name cannot both write its
  // files.
  std::lock_guard lock(mu);
  if (auto it = made.find(host); it != made.end()) return it->second;
  const std::string name = "host-" + host;
  make_leaf(pki.dir, name, host, "DNS:" + host);
  // Reached only when make_leaf succeeded, so a failure leaves no entry and a later call starts
  // over. Map nodes do not move, so references returned earlier survive new names.
  return made.emplace(host, HostCertificate{pki.dir + "/" + name + ".pem", pki.dir + "/" + name + ".key"}).first->second;
}

}  // namespace velmar::test
