// Real shells on real pseudo-terminals for the terminals tests: a recording
// frame sink, and a fixture with a runtime, a service over temporary
// directories and one connection's registry.
#pragma once

#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/async/runtime.hpp"
#include "base/crypto/encoding.hpp"
#include "base/log/log.hpp"
#include "gateway/src/adapters/runtime_terminal/terminals.hpp"
#include "test/support/eventually.hpp"
#include "test/support/temp_dir.hpp"

namespace velmar::gateway::adapters::runtime_terminal::testing {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;

// Every frame of one terminal as it came. `hook` runs on the terminal's own
// thread before a frame is kept (a test may hold the terminal there).
struct Frames final : FrameSink {
  mutable std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> texts;
  std::vector<json::object> frames;
  bool open = true;
  std::function<void(const json::object& frame)> hook;

  bool push(std::string text) override {
    auto v = json::parse(text).as_object();
    const auto frame = v.at("params").at("frame").as_object();
    if (hook) hook(frame);
    std::lock_guard lock(mu);
    if (!open) return false;
    texts.push_back(std::move(text));
    frames.push_back(frame);
    cv.notify_all();
    return true;
  }
  void close() {
    std::lock_guard lock(mu);
    open = false;
  }
  std::vector<json::object> snapshot() const {
    std::lock_guard lock(mu);
    return frames;
  }
  std::size_t data_count() const {
    std::lock_guard lock(mu);
    return static_cast<std::size_t>(std::count_if(frames.begin(), frames.end(), [](const auto& f) { return f.at("type") == "data"; }));
  }
  std::uint64_t last_sequence() const {
    std::lock_guard lock(mu);
    std::uint64_t last = 0;
    for (const auto& f : frames)
      if (f.at("type") == "data") last = f.at("sequence").to_number<std::uint64_t>();
    return last;
  }
  // The data frames' bytes in order.
  std::string output() const {
    std::lock_guard lock(mu);
    std::string out;
    for (const auto& f : frames) {
      if (f.at("type") != "data") continue;
      const auto bytes = base::crypto::base64_decode(std::string_view(f.at("data").as_string()));
      out.append(bytes.begin(), bytes.end());
    }
    return out;
  }
  std::optional<std::int64_t> exit_code() const {
    std::lock_guard lock(mu);
    for (const auto& f : frames)
      if (f.at("type") == "exit") return f.at("code").to_number<std::int64_t>();
    return std::nullopt;
  }
  bool wait(const std::function<bool()>& pred, std::chrono::milliseconds limit = 20s) const {
    return test::eventually(pred, limit);
  }
};

// Log lines of a test (the module's WARN and DEBUG lines among them).
struct TerminalLog {
  static constexpr std::size_t kRoom = std::size_t{1} << 14;
  std::vector<std::string> lines;
  TerminalLog() {
    lines.reserve(kRoom);
    base::log::Options debug;
    debug.filter = "velmar=debug";
    base::log::init(debug);
    base::log::set_capture(&lines);
  }
  ~TerminalLog() {
    base::log::set_capture(nullptr);
    base::log::Options info;
    info.filter = "velmar=info";
    base::log::init(info);
  }
  std::size_t count(std::string_view needle) const {
    const auto n = std::min(base::log::captured_count(), lines.size());
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(n), [&](const std::string& l) {
          return l.find(needle) != std::string::npos;
        }));
  }
};

inline bool process_alive(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (text.empty()) return false;
  const char state = text.at(text.rfind(')') + 2);
  return state != 'Z' && state != 'X';
}

class TerminalFixture : public ::testing::Test {
 public:
  TerminalFixture() { std::filesystem::create_directories(dir / "work"); }
  ~TerminalFixture() override { end_all(); }

  Settings settings() const {
    Settings s;
    s.cwd = (dir / "work").string();
    s.base = dir / "base";
    s.path = "/usr/bin:/bin";
    return s;
  }
  void use(Settings s, std::size_t capacity = kCapacity) {
    end_all();
    service = std::make_shared<Service>(std::move(s), Timings{}, capacity);
    terminals = Terminals::create(service);
  }
  // Drops the registry and ends what is left, before the runtime goes.
  void end_all() {
    terminals = Terminals();
    if (service) rt.block_on(asio::co_spawn(rt.executor(), service->shutdown(), asio::use_awaitable));
  }

  Answer request(std::string method, json::value params, std::shared_ptr<Frames> sink) {
    return rt.block_on(asio::co_spawn(
        rt.executor(), terminals.request("_velmar/runtime/terminal/" + method, std::move(params), std::move(sink)),
        asio::use_awaitable));
  }
  static std::string refusal(const Answer& a) {
    const auto* s = std::get_if<std::string>(&a);
    return s ? *s : "result " + json::serialize(std::get<json::value>(a));
  }
  static std::string result(const Answer& a) {
    const auto* v = std::get_if<json::value>(&a);
    return v ? json::serialize(*v) : "refused " + std::get<std::string>(a);
  }
  json::object params(std::string id, json::object more = {}) {
    more["terminalId"] = std::move(id);
    return more;
  }
  // Starts `id` for session "sess-1" (unless the params say otherwise), into
  // `sink` when given: a sink's hook is set before the terminal runs.
  std::shared_ptr<Frames> start(std::string id, json::object more = {}, std::shared_ptr<Frames> sink = nullptr) {
    if (!more.contains("sessionId")) more["sessionId"] = "sess-1";
    if (!sink) sink = std::make_shared<Frames>();
    EXPECT_EQ(result(request("start", params(std::move(id), std::move(more)), sink)), R"({"started":true})");
    return sink;
  }
  void type(const std::string& id, std::string text) {
    json::object more;
    more["data"] = std::move(text);
    EXPECT_EQ(result(request("input", params(id, std::move(more)), nullptr)), "{}");
  }
  void ack(const std::string& id, json::value sequence) {
    json::object more;
    more["sequence"] = std::move(sequence);
    EXPECT_EQ(result(request("ack", params(id, std::move(more)), nullptr)), "{}");
  }
  // Reads on, acknowledging each frame, until `done` holds for the output.
  bool follow_until(const std::string& id, const Frames& frames, const std::function<bool(const std::string&)>& done,
                    std::chrono::milliseconds limit = 20s) {
    std::uint64_t acked = 0;
    return test::eventually(
        [&] {
          if (const auto last = frames.last_sequence(); last > acked && !frames.exit_code()) {
            ack(id, last);
            acked = last;
          }
          return done(frames.output());
        },
        limit, 2ms);
  }
  bool follow(const std::string& id, const Frames& frames, std::string_view needle, std::chrono::milliseconds limit = 20s) {
    return follow_until(id, frames, [&](const std::string& out) { return out.find(needle) != std::string::npos; }, limit);
  }
  // Waits for the shell's prompt at the end of the output.
  bool prompt(const std::string& id, const Frames& frames) {
    return follow_until(id, frames, [](const std::string& out) { return out.ends_with("# ") || out.ends_with("$ "); });
  }
  // A command's output: typed at the prompt, read up to its marker, which
  // the shell computes, so the echo of the typed line never matches.
  std::string run(const std::string& id, const Frames& frames, const std::string& command) {
    EXPECT_TRUE(prompt(id, frames)) << frames.output();
    const std::string marker = "END" + std::to_string(++commands_);
    const auto before = frames.output().size();
    type(id, command + "; echo " + marker.substr(0, 3) + "$((" + marker.substr(3) + "))\n");
    EXPECT_TRUE(follow(id, frames, marker + "\r\n")) << frames.output();
    const auto out = frames.output().substr(before);
    const auto end = out.rfind(marker + "\r\n");
    const auto begin = out.find("\r\n");  // after the echoed command line
    if (end == std::string::npos || begin == std::string::npos || begin + 2 > end) return {};
    return out.substr(begin + 2, end - begin - 2);
  }

  base::async::Runtime rt{3};
  test::TempDir dir;
  std::shared_ptr<Service> service = std::make_shared<Service>(settings());
  Terminals terminals = Terminals::create(service);
  int commands_ = 0;
};

}  // namespace velmar::gateway::adapters::runtime_terminal::testing
