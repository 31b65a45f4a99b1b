// Fixtures of the WeCom tests: callback ciphertexts made with base/crypto in
// the scheme's layout (odd layouts included), and a fake WeCom API on
// loopback that records each request and answers per script.
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>

#include "base/crypto/cipher.hpp"
#include "base/crypto/encoding.hpp"
#include "gateway/src/adapters/wecom/config.hpp"
#include "test/support/http/client_fixture.hpp"

namespace velmar::gateway::adapters::wecom::testing {

namespace th = velmar::test::http;
namespace asio = boost::asio;
namespace crypto = base::crypto;

// 32 bytes 0..31 as the scheme writes them: 43 Base64 characters.
inline std::string test_key() {
  crypto::Bytes k(32);
  // Gives 1, 8, 15 and so on up to 31 * 7 + 1 = 218, so every value fits into a byte and no two
  // are alike.
  for (int i = 0; i < 32; ++i) k[i] = static_cast<std::uint8_t>(i * 7 + 1);
  std::string b = crypto::base64_encode(k);
  b.pop_back();  // the one "="
  return b;
}

inline constexpr const char* kCorp = "ww-test-corp";
inline constexpr const char* kToken = "callback-token-value";

// The plaintext block before padding: 16 random bytes, the length, the
// message, the receiver.
inline crypto::Bytes layout(std::string_view message, std::string_view receiver, std::optional<std::uint32_t> len = {}) {
  // Fixed bytes in place of random ones, so the same message and receiver give the same ciphertext
  // each time.
  crypto::Bytes p(16, 0xAB);
  // `len` puts a length into the block that need not match the message, for tests of damaged
  // layouts.
  const std::uint32_t n = len.value_or(static_cast<std::uint32_t>(message.size()));
  // Writes the highest byte first: a length of 300 becomes 0, 0, 1, 44.
  for (int s = 24; s >= 0; s -= 8) p.push_back(static_cast<std::uint8_t>(n >> s));
  p.insert(p.end(), message.begin(), message.end());
  p.insert(p.end(), receiver.begin(), receiver.end());
  return p;
}

// PKCS#7 over 32 bytes, or `last` bytes of value `value` when given.
inline crypto::Bytes pad(crypto::Bytes p, std::optional<std::uint8_t> value = {}, std::optional<std::size_t> count = {}) {
  // The count is 1 to 32 and never 0: 40 bytes get 24 more, while 64 bytes get a full 32. `value`
  // and `count` can be set apart from each other, which makes paddings that contradict themselves.
  const std::size_t k = count.value_or(32 - p.size() % 32);
  const std::uint8_t v = value.value_or(static_cast<std::uint8_t>(k));
  p.insert(p.end(), k, v);
  return p;
}

inline std::string encrypt_raw(const crypto::Bytes& padded, const std::string& key_b64 = test_key()) {
  // Puts back the "=" that test_key() took off.
  const auto key = crypto::base64_decode(key_b64 + "=", crypto::Base64Variant::Standard, crypto::Base64Bits::Lenient);
  // The IV is the first 16 bytes of the key. The cipher adds no padding of its own, since the
  // caller has done that, so the input must be a multiple of 16 bytes long.
  const auto ct = crypto::aes_cbc_encrypt(crypto::ByteView(key.data(), 32), crypto::ByteView(key.data(), 16),
                                          crypto::ByteView(padded.data(), padded.size()), crypto::CbcPadding::None);
  return crypto::base64_encode(ct);
}

inline std::string encrypt(std::string_view message, std::string_view receiver = kCorp) {
  return encrypt_raw(pad(layout(message, receiver)));
}

inline WecomConfig test_config() {
  WecomConfig c;
  c.corp_id = kCorp;
  c.secret = base::log::Secret("corp-secret-value");
  c.token = base::log::Secret(kToken);
  // The same key that encrypt() uses by default; with another one the adapter could not read the
  // callbacks made here.
  c.encoding_aes_key = base::log::Secret(test_key());
  c.agent_id = "1000002";
  return c;
}

struct ApiCall {
  std::string path;    // "/cgi-bin/gettoken"
  std::string target;  // with the query
  std::string body;
  // Parses on demand and throws if the body is not JSON, so it is meant for calls that have one.
  boost::json::value json() const { return boost::json::parse(body); }
};
using RawAnswer = std::function<asio::awaitable<void>(th::Conn&)>;
inline RawAnswer raw(std::string bytes) {
  // The coroutine reads `bytes` from the closure and not from its own frame, so the closure has to
  // live until the write has ended.
  return [bytes = std::move(bytes)](th::Conn& c) -> asio::awaitable<void> { co_await c.write(bytes); };
}
inline RawAnswer json_answer(std::string body, int status = 200) {
  return raw(th::response(status, body, {{"Content-Type", "application/json"}}));
}

// The WeCom API: gettoken answers a fresh token by default, message/send
// and recall errcode 0; every other path 404.
class FakeWecom {
 public:
  FakeWecom()
      : server_([this](const th::Req& req, th::Conn& conn) -> asio::awaitable<void> {
          // Held in a local variable while it runs, because the answer's coroutine refers to data
          // inside the function object. record() has released the lock by then, so a slow answer
          // does not block other requests.
          auto answer = record(req);
          co_await answer(conn);
        }) {
    script("/cgi-bin/gettoken", json_answer(R"({"errcode":0,"errmsg":"ok","access_token":"AT-1","expires_in":7200})"));
    script("/cgi-bin/message/send", json_answer(R"({"errcode":0,"errmsg":"ok","msgid":"M-1"})"));
    script("/cgi-bin/message/recall", json_answer(R"({"errcode":0,"errmsg":"ok"})"));
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }
  std::uint16_t port() const { return server_.port(); }
  void script(const std::string& path, RawAnswer a) {
    std::lock_guard lock(mu_);
    // Drops whatever was queued for the path, defaults of the constructor included.
    answers_[path] = {std::move(a)};
  }
  void then(const std::string& path, RawAnswer a) {
    std::lock_guard lock(mu_);
    // Adds to the queue instead, so a test calls script() for the first answer and then() for
    // those after it.
    answers_[path].push_back(std::move(a));
  }
  std::vector<ApiCall> calls(const std::string& path) const {
    std::lock_guard lock(mu_);
    std::vector<ApiCall> out;
    for (const auto& c : calls_) {
      if (c.path == path) out.push_back(c);
    }
    return out;
  }

 private:
  // Notes the call even if the path has no answer and gets 404. The last answer of a queue is not
  // removed and repeats for ever: with A and B queued, three requests get A, B, B.
  RawAnswer record(const th::Req& req) {
    std::string target(req.target());
    std::string path = target.substr(0, target.find('?'));
    std::lock_guard lock(mu_);
    calls_.push_back(ApiCall{path, target, std::string(req.body())});
    auto& q = answers_[path];
    if (q.empty()) return raw(th::response(404, "not found"));
    RawAnswer a = q.front();
    if (q.size() > 1) q.pop_front();
    return a;
  }
  mutable std::mutex mu_;
  std::map<std::string, std::deque<RawAnswer>> answers_;
  std::vector<ApiCall> calls_;
  // Declared last, so it is constructed after the lock and the containers its handler uses, and
  // destroyed before them.
  th::FakeServer server_;
};

}  // namespace velmar::gateway::adapters::wecom::testing
