// A loopback HTTPS fake of the three Discord REST endpoints the wizard calls,
// answering from a table and recording the headers it was sent.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/tests/http/client_fixture.hpp"
#include "test/support/tls.hpp"

namespace velmar::core::setup::testing {

struct Answer {
  int status = 200;
  std::string body;
  int stall_ms = 0;  // wait this long before answering
};

class DiscordFake {
 public:
  DiscordFake()
      : server_([this](const velmar::test::http::Req& req, velmar::test::http::Conn& conn) { return serve(req, conn); },
                velmar::test::http::TlsFiles{velmar::test::test_pki().server_cert, velmar::test::test_pki().server_key}) {}

  void set(const std::string& path, Answer a) {
    std::lock_guard lock(mu_);
    answers_[path] = std::move(a);
  }
  std::string base() const { return server_.url("/api/v10"); }

  struct Seen {
    std::string target;
    std::vector<std::string> authorization;
    std::vector<std::string> user_agent;
  };
  std::vector<Seen> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  static std::string status_line(int status, const std::string& body) {
    return velmar::test::http::response(status, body, {{"Content-Type", "application/json"}});
  }

  boost::asio::awaitable<void> serve(const velmar::test::http::Req& req, velmar::test::http::Conn& conn) {
    Answer a{404, R"({"message": "404: Not Found", "code": 0})"};
    {
      std::lock_guard lock(mu_);
      Seen s;
      s.target = std::string(req.target());
      for (const auto& f : req) {
        if (f.name_string() == "Authorization" || f.name_string() == "authorization")
          s.authorization.emplace_back(f.value());
        if (f.name_string() == "User-Agent" || f.name_string() == "user-agent") s.user_agent.emplace_back(f.value());
      }
      seen_.push_back(std::move(s));
      const std::string target(req.target());
      const std::string path = target.starts_with("/api/v10") ? target.substr(8) : target;
      if (auto it = answers_.find(path); it != answers_.end()) a = it->second;
    }
    if (a.stall_ms > 0) co_await velmar::test::http::sleep_for(std::chrono::milliseconds(a.stall_ms));
    const std::string out = status_line(a.status, a.body);
    co_await conn.write(out);
  }

  mutable std::mutex mu_;
  std::map<std::string, Answer> answers_;
  std::vector<Seen> seen_;
  velmar::test::http::FakeServer server_;
};

}  // namespace velmar::core::setup::testing
