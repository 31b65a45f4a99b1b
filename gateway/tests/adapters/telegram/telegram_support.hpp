// A fake Telegram Bot API on loopback for the adapter's tests: every request
// recorded (method, target with the token, body), each answered with the raw
// HTTP bytes scripted for its method or file path; plus a runtime, a client
// and a gateway state around it.
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>

#include "base/async/runtime.hpp"
#include "base/http/client.hpp"
#include "gateway/src/adapters/telegram/media.hpp"
#include "gateway/src/lib/app_state.hpp"
#include "test/support/http/client_fixture.hpp"
#include "test/support/temp_dir.hpp"

namespace velmar::gateway::adapters::telegram::testing {

namespace th = velmar::test::http;
namespace asio = boost::asio;

inline constexpr const char* kToken = "4242:test-bot-token";

struct BotCall {
  std::string method;  // "getFile", "sendMessage", ... or "file:<path>"
  std::string target;
  std::string body;
  boost::json::value json() const { return boost::json::parse(body); }
};

// A scripted answer: raw HTTP bytes, or a coroutine that writes what it likes.
using RawAnswer = std::function<asio::awaitable<void>(th::Conn&)>;

inline RawAnswer raw(std::string bytes) {
  return [bytes = std::move(bytes)](th::Conn& c) -> asio::awaitable<void> { co_await c.write(bytes); };
}
inline RawAnswer json_answer(int status, std::string body) { return raw(th::response(status, body)); }
// A body without Content-Length, ended by closing the connection.
inline RawAnswer close_delimited(std::string body) {
  return [body = std::move(body)](th::Conn& c) -> asio::awaitable<void> {
    c.close_after = true;
    co_await c.write("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body);
  };
}

class FakeBot {
 public:
  FakeBot()
      : server_([this](const th::Req& req, th::Conn& conn) -> asio::awaitable<void> {
          auto answer = record(req);
          co_await answer(conn);
        }) {}

  std::string base() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }

  // The answer for a method ("getFile") or a file ("file:photo_1.jpg"),
  // replacing earlier ones; `then` queues one more. Answers are used in
  // order and the last one repeats.
  void script(const std::string& key, RawAnswer answer) {
    std::lock_guard lock(mu_);
    answers_[key] = {std::move(answer)};
  }
  void then(const std::string& key, RawAnswer answer) {
    std::lock_guard lock(mu_);
    answers_[key].push_back(std::move(answer));
  }
  std::vector<BotCall> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<BotCall> calls_of(const std::string& method) const {
    std::vector<BotCall> out;
    for (auto& c : calls()) {
      if (c.method == method) out.push_back(c);
    }
    return out;
  }

 private:
  RawAnswer record(const th::Req& req) {
    std::string target(req.target());
    std::string key;
    const std::string file_prefix = std::string("/file/bot") + kToken + "/";
    const std::string bot_prefix = std::string("/bot") + kToken + "/";
    if (target.starts_with(file_prefix)) {
      key = "file:" + target.substr(file_prefix.size());
    } else if (target.starts_with(bot_prefix)) {
      key = target.substr(bot_prefix.size());
      key = key.substr(0, key.find('?'));
    } else {
      key = "unknown:" + target;
    }
    std::lock_guard lock(mu_);
    calls_.push_back(BotCall{key, target, std::string(req.body())});
    auto& queue = answers_[key];
    if (queue.empty()) return json_answer(404, R"({"ok":false,"description":"Not Found"})");
    RawAnswer a = queue.front();
    if (queue.size() > 1) queue.pop_front();
    return a;
  }

  mutable std::mutex mu_;
  std::map<std::string, std::deque<RawAnswer>> answers_;
  std::vector<BotCall> calls_;
  th::FakeServer server_;
};

// A runtime, a client on it and a gateway state whose broadcast has one
// receiver.
class TelegramFixture : public ::testing::Test {
 protected:
  TelegramFixture() {
    auto s = std::make_shared<lib::AppState>();
    s->telegram_bot_token = base::log::Secret(kToken);
    s->http_client = client_;
    s->event_tx = events_;
    s->shutting_down = std::make_shared<std::atomic<bool>>(false);
    state_ = s;
  }

  BotApi api() const { return BotApi{client_, bot_.base(), base::log::Secret(kToken), dir_.path().string()}; }

  template <class T>
  T run(asio::awaitable<T> body) {
    return rt_.block_on(std::move(body));
  }

  // The events published so far.
  std::vector<boost::json::value> events() {
    std::vector<boost::json::value> out;
    while (auto r = receiver_.try_receive()) {
      if (auto* text = std::get_if<std::string>(&*r)) out.push_back(boost::json::parse(*text));
    }
    return out;
  }

  base::async::Runtime rt_{2};
  std::shared_ptr<base::http::Client> client_ = std::make_shared<base::http::Client>(rt_.executor());
  std::shared_ptr<base::async::BroadcastChannel<std::string>> events_ =
      std::make_shared<base::async::BroadcastChannel<std::string>>(lib::kEventCapacity);
  base::async::BroadcastReceiver<std::string> receiver_ = events_->subscribe();
  std::shared_ptr<lib::AppState> state_;
  test::TempDir dir_;
  FakeBot bot_;
};

inline std::string get_file_answer(const std::string& path) {
  return th::response(200, R"({"ok":true,"result":{"file_id":"x","file_path":")" + path + R"("}})");
}

}  // namespace velmar::gateway::adapters::telegram::testing
