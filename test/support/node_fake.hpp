// A fake service written in Node (a script of test/peers), run as a child
// for as long as this object lives: it is given a port file, writes
// {"port": N} there once it listens, and ends when its standard input closes.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

namespace velmar::test {

class TempDir;

class NodeFake {
 public:
  // `script` is relative to test/peers ("teams/fake_teams.mjs"). When node or
  // the peers are missing, or the port does not appear within 30 s, port()
  // is 0 (callers skip, or fail under CI).
  explicit NodeFake(const std::string& script);
  ~NodeFake();
  NodeFake(const NodeFake&) = delete;
  NodeFake& operator=(const NodeFake&) = delete;

  std::uint16_t port() const noexcept { return port_; }
  // "http://127.0.0.1:PORT".
  std::string base() const;

 private:
  std::unique_ptr<TempDir> dir_;
  std::FILE* child_ = nullptr;
  std::uint16_t port_ = 0;
};

}  // namespace velmar::test
