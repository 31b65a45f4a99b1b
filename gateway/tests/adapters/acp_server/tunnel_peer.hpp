// The project's tunnel peer (peers/tunnel_client.mjs) as a child process of
// a test: it connects to "/acp", declares its MCP servers and serves the
// tunnel requests, printing one JSON line per event; the test waits on those
// lines and stops the peer when it is done.
#pragma once

#include <boost/json.hpp>

#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "test/support/peers.hpp"

namespace velmar::gateway::adapters::acp_server::acp_test {

class TunnelPeer {
 public:
  // `declarations`: the JSON array the peer declares; `resume`: a session
  // id to resume instead of opening a new session; `prompt`: a text sent
  // once the new session is open.
  TunnelPeer(const std::string& url, const std::string& variant, const std::string& declarations,
             const std::string& resume = "", const std::string& prompt = "") {
    auto quote = [](const std::string& a) {
      std::string q = "'";
      for (char c : a) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
      return q + "'";
    };
    std::string cmd = "exec node " +
                      quote(velmar::test::source_dir() + "/gateway/tests/adapters/acp_server/peers/tunnel_client.mjs") +
                      " " + quote(velmar::test::peers_dir()) + " " + quote(url) + " " + quote(variant) + " " +
                      quote(declarations);
    if (!resume.empty() || !prompt.empty()) cmd += " " + quote(resume);
    if (!prompt.empty()) cmd += " " + quote(prompt);
    pipe_ = ::popen(cmd.c_str(), "r");
    if (pipe_) reader_ = std::thread([this] { read_lines(); });
  }
  TunnelPeer(const TunnelPeer&) = delete;
  TunnelPeer& operator=(const TunnelPeer&) = delete;
  ~TunnelPeer() { stop(); }

  // Waits (up to 30 s) for a line that `match` accepts; null when none came.
  boost::json::value wait_for(const std::function<bool(const boost::json::object&)>& match) {
    std::unique_lock lock(mu_);
    boost::json::value found;
    cv_.wait_for(lock, std::chrono::seconds(30), [&] {
      for (const auto& l : lines_) {
        if (l.is_object() && match(l.as_object())) {
          found = l;
          return true;
        }
      }
      return ended_;
    });
    return found;
  }
  boost::json::value wait_for_key(std::string_view key) {
    return wait_for([key](const boost::json::object& o) { return o.contains(key); });
  }
  std::vector<boost::json::value> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::size_t count(std::string_view key) {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const auto& l : lines_) n += l.is_object() && l.as_object().contains(key);
    return n;
  }
  // The session the peer opened (or resumed).
  std::string session() {
    const auto l = wait_for([](const boost::json::object& o) { return o.contains("session") || o.contains("resumed"); });
    if (!l.is_object()) return {};
    const auto& o = l.as_object();
    const auto& v = o.contains("session") ? o.at("session") : o.at("resumed");
    return v.is_string() ? std::string(v.as_string()) : std::string();
  }
  void stop() {
    if (!pipe_) return;
    const auto pid = wait_for_key("pid");
    if (pid.is_object()) ::kill(static_cast<pid_t>(pid.at("pid").to_number<std::int64_t>()), SIGTERM);
    if (reader_.joinable()) reader_.join();
    ::pclose(pipe_);
    pipe_ = nullptr;
  }

 private:
  void read_lines() {
    std::string line;
    for (int c; (c = std::fgetc(pipe_)) != EOF;) {
      if (c != '\n') {
        line.push_back(static_cast<char>(c));
        continue;
      }
      boost::system::error_code ec;
      auto v = boost::json::parse(line, ec);
      if (ec) v = boost::json::object{{"unparsed", line}};
      {
        std::lock_guard lock(mu_);
        lines_.push_back(std::move(v));
      }
      cv_.notify_all();
      line.clear();
    }
    std::lock_guard lock(mu_);
    ended_ = true;
    cv_.notify_all();
  }

  std::FILE* pipe_ = nullptr;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<boost::json::value> lines_;
  bool ended_ = false;
};

}  // namespace velmar::gateway::adapters::acp_server::acp_test
