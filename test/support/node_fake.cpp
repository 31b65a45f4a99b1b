#include "test/support/node_fake.hpp"

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "test/support/peers.hpp"
#include "test/support/temp_dir.hpp"

namespace velmar::test {

NodeFake::NodeFake(const std::string& script) : dir_(std::make_unique<TempDir>()) {
  if (!node_peers_available()) return;
  const std::string port_file = (*dir_ / "port").string();
  const std::string cmd = "cd '" + peers_dir() + "' && exec node " + script + " '" + port_file + "' >/dev/null 2>&1";
  child_ = popen(cmd.c_str(), "w");
  if (child_ == nullptr) return;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (port_ == 0 && std::chrono::steady_clock::now() < end) {
    std::ifstream in(port_file);
    std::stringstream text;
    text << in.rdbuf();
    int port = 0;
    if (std::sscanf(text.str().c_str(), "{\"port\":%d", &port) == 1 && port > 0) {
      port_ = static_cast<std::uint16_t>(port);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
}

NodeFake::~NodeFake() {
  if (child_) pclose(child_);
}

std::string NodeFake::base() const { return "http://127.0.0.1:" + std::to_string(port_); }

}  // namespace velmar::test
