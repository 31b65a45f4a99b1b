// A throw-away CA and one server certificate signed by it, made with the
// openssl command for the benchmarks that serve TLS on loopback (the test
// PKI lives in the test support library, which the benchmarks do not link).
// The files are removed when the object goes.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace velmar::bench {

class BenchCerts {
 public:
  // `names`: the certificate's subjectAltName entries, "IP:127.0.0.1,DNS:slack.com".
  explicit BenchCerts(const std::string& tag, const std::string& names = "IP:127.0.0.1") {
    dir = (std::filesystem::temp_directory_path() / ("velmar-bench-" + tag + "-" + std::to_string(::getpid()))).string();
    std::filesystem::create_directories(dir);
    ca = dir + "/ca.pem";
    cert = dir + "/server.pem";
    key = dir + "/server.key";
    const std::string q = " >/dev/null 2>&1";
    std::ofstream(dir + "/ext") << "subjectAltName=" << names
                                << "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
    made = std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
                        "-subj /CN=bench-ca -addext basicConstraints=critical,CA:TRUE "
                        "-addext keyUsage=critical,keyCertSign -keyout " + dir + "/ca.key -out " + ca + q)
                           .c_str()) == 0 &&
           std::system(("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=bench -keyout " +
                        key + " -out " + dir + "/server.csr" + q)
                           .c_str()) == 0 &&
           std::system(("openssl x509 -req -in " + dir + "/server.csr -CA " + ca + " -CAkey " + dir +
                        "/ca.key -CAcreateserial -days 1 -extfile " + dir + "/ext -out " + cert + q)
                           .c_str()) == 0;
  }
  ~BenchCerts() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  BenchCerts(const BenchCerts&) = delete;
  BenchCerts& operator=(const BenchCerts&) = delete;

  std::string dir, ca, cert, key;
  bool made = false;
};

}  // namespace velmar::bench
