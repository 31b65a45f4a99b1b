/*
 * Runs a Node proxy as a child and exchanges data with it through files in a temporary directory.
 * The constructor writes the routes as JSON, launches the script and polls the port file until a
 * port appears. connects and refused read the record file anew at each call, so they show what had
 * been written by then. The destructor closes the child before its directory is removed.
 */
#include "test/support/tls_proxy.hpp"

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "test/support/peers.hpp"
#include "test/support/temp_dir.hpp"
#include "test/support/tls.hpp"

namespace velmar::test {
namespace {

// Test paths and host names only: no quote or backslash reaches them.
std::string quoted(const std::string& s) {
  // The same quoting serves JSON strings and shell words, so text that would need escaping is
  // refused instead.
  if (s.find_first_of("\"\\'") != std::string::npos) throw std::invalid_argument("connect proxy: unsupported text: " + s);
  return "\"" + s + "\"";
}

// The authority of each record line, with whether it was mapped.
std::vector<std::pair<std::string, bool>> read_record(const std::filesystem::path& file) {
  std::vector<std::pair<std::string, bool>> out;
  std::ifstream in(file);
  // Matched as text, not parsed: the line must begin exactly so, without spaces.
  // {"connect":"a.example:443","mapped":true} yields "a.example:443" and true; a line lacking
  // "mapped":true counts as refused.
  const std::string key = "{\"connect\":\"";
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with(key)) continue;
    const auto end = line.find('"', key.size());
    if (end == std::string::npos) continue;
    out.emplace_back(line.substr(key.size(), end - key.size()), line.find("\"mapped\":true") != std::string::npos);
  }
  return out;
}

}  // namespace

ConnectProxy::ConnectProxy(std::vector<Route> routes) : dir_(std::make_unique<TempDir>()) {
  if (!node_peers_available()) throw std::runtime_error("connect proxy: node peers not installed");
  std::string hosts;
  for (const auto& r : routes) {
    const auto& cert = host_certificate(r.host);
    if (!hosts.empty()) hosts += ",";
    hosts += quoted(r.host + ":" + std::to_string(r.port)) + ":{\"cert\":" + quoted(cert.cert) +
             ",\"key\":" + quoted(cert.key) + ",\"target\":" +
             quoted("127.0.0.1:" + std::to_string(r.target_port)) + ",\"target_tls\":" +
             (r.target_tls ? "true" : "false") + "}";
  }
  write_file(*dir_ / "proxy.json", "{\"ca\":" + quoted(test_pki().ca_cert) + ",\"hosts\":{" + hosts + "}}");
  const auto port_file = *dir_ / "port";
  const std::string cmd = "exec node " + quoted(peers_dir() + "/connect_proxy.mjs") + " " +
                          quoted((*dir_ / "proxy.json").string()) + " " + quoted((*dir_ / "record.jsonl").string()) +
                          " " + quoted(port_file.string());
  // exec lets node take the shell's place, so pclose waits for node itself. Nothing is written to
  // this pipe; holding it open keeps the child's input from ending.
  child_ = ::popen(cmd.c_str(), "w");
  if (!child_) throw std::runtime_error("connect proxy: could not start node");
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (port_ == 0) {
    if (std::FILE* f = std::fopen(port_file.c_str(), "r")) {
      unsigned p = 0;
      // A file that is missing or still empty leaves port_ at 0, and the loop looks again after 20
      // ms.
      if (std::fscanf(f, "%u", &p) == 1) port_ = static_cast<std::uint16_t>(p);
      std::fclose(f);
    }
    if (port_ != 0) break;
    // The destructor does not run when the constructor throws, so the child has to be closed here;
    // dir_ is already a complete member and cleans up by itself.
    if (std::chrono::steady_clock::now() > end) {
      ::pclose(child_);
      child_ = nullptr;
      throw std::runtime_error("connect proxy: not listening after 30 s");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

ConnectProxy::~ConnectProxy() {
  // Closing its standard input ends the proxy; pclose waits for it.
  if (child_) ::pclose(child_);
}

std::string ConnectProxy::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> ConnectProxy::connects() const {
  std::vector<std::string> out;
  for (auto& [authority, mapped] : read_record(*dir_ / "record.jsonl")) out.push_back(authority);
  return out;
}

std::vector<std::string> ConnectProxy::refused() const {
  std::vector<std::string> out;
  for (auto& [authority, mapped] : read_record(*dir_ / "record.jsonl")) {
    if (!mapped) out.push_back(authority);
  }
  return out;
}

}  // namespace velmar::test
