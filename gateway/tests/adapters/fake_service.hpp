// The C++ side of the Node fakes of Google's and the Bot Framework's
// services (test/peers/googlechat, test/peers/teams): the fake as a child
// and its control calls, made synchronously on a runtime of their own.
#pragma once

#include <boost/json.hpp>

#include <string>

#include "base/async/broadcast.hpp"
#include "base/async/runtime.hpp"
#include "base/http/client.hpp"
#include "base/json/strict.hpp"
#include "base/log/log.hpp"
#include "test/support/node_fake.hpp"
#include "test/support/peers.hpp"

namespace velmar::gateway::adapters::test_fakes {

class FakeService {
 public:
  explicit FakeService(const std::string& script) : fake_(script), client_(rt_.executor()) {}

  bool up() const { return fake_.port() != 0; }
  std::string base() const { return fake_.base(); }
  std::uint16_t port() const { return fake_.port(); }

  boost::json::value call(std::string path, const boost::json::value& body = nullptr) {
    return rt_.block_on([&]() -> boost::asio::awaitable<boost::json::value> {
      base::http::Request req;
      req.url = base() + path;
      if (!body.is_null()) {
        req.method = "POST";
        req.body = boost::json::serialize(body);
        req.headers.push_back({"Content-Type", "application/json"});
      }
      req.timeout = std::chrono::seconds(60);
      auto res = co_await client_.fetch(std::move(req));
      co_return boost::json::parse(res.body);
    }());
  }

  boost::json::array requests() { return call("/__requests").as_array(); }
  void reset() { call("/__reset", boost::json::object{}); }
  // Answers consumed in order per route, e.g. {{"token", {"ok:300"}}}.
  void script(const boost::json::object& answers) { call("/__script", answers); }
  std::string mint(const boost::json::object& request) {
    return std::string(call("/__mint", request).at("token").as_string());
  }

 private:
  test::NodeFake fake_;
  base::async::Runtime rt_{1};
  base::http::Client client_;
};

// Captures log lines (all levels of velmar's targets) for a test's lifetime.
class LogLines {
 public:
  LogLines() {
    base::log::init(base::log::Options{base::log::Sink::Stdout, false, std::string("velmar=trace")});
    base::log::set_capture(&lines_);
  }
  ~LogLines() { base::log::set_capture(nullptr); }
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;
  std::vector<std::string> lines() const { return base::log::captured_lines(); }
  std::size_t count(std::string_view needle) const {
    std::size_t n = 0;
    for (const auto& l : lines())
      if (l.find(needle) != std::string::npos) ++n;
    return n;
  }
  bool has(std::string_view needle) const { return count(needle) > 0; }
  std::string all() const {
    std::string out;
    for (const auto& l : lines()) out += l + "\n";
    return out;
  }

 private:
  std::vector<std::string> lines_;
};

// The state's event broadcast with one subscriber: what the platform code
// publishes, read one text at a time as JSON.
class EventTap {
 public:
  std::shared_ptr<base::async::BroadcastChannel<std::string>> channel =
      std::make_shared<base::async::BroadcastChannel<std::string>>(256);

  // The next published JSON, or null when none comes within `limit`.
  boost::json::value next(base::async::Runtime& rt, std::chrono::milliseconds limit = std::chrono::milliseconds(300)) {
    return rt.block_on([&]() -> boost::asio::awaitable<boost::json::value> {
      try {
        auto r = co_await base::async::with_timeout(rx_.receive(), limit);
        if (auto* text = std::get_if<std::string>(&r)) co_return boost::json::parse(*text);
      } catch (const base::async::TimeoutError&) {
      }
      co_return nullptr;
    }());
  }

 private:
  base::async::BroadcastReceiver<std::string> rx_ = channel->subscribe();
};

// Requests of one kind ("GET /v1/...") among the records.
inline std::vector<boost::json::object> requests_to(const boost::json::array& all, std::string_view method,
                                                    std::string_view target_prefix) {
  std::vector<boost::json::object> out;
  for (const auto& r : all) {
    const auto& o = r.as_object();
    if (o.at("method").as_string() == method && std::string_view(o.at("target").as_string()).starts_with(target_prefix))
      out.push_back(o);
  }
  return out;
}

}  // namespace velmar::gateway::adapters::test_fakes
