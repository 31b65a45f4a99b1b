// The Telegram and WeCom webhooks and their reply paths.
//
// BM_WebhookIntakeWrk: wrk (Debian's, 64 keep-alive loopback connections, a
// fixed time each) drives, one after the other in the same run, (a) the
// Telegram route over a test gateway state whose broadcast has one draining
// receiver, with a 600-byte text update and the secret header, (b) the WeCom
// route with one valid encrypted text callback repeated (every request runs
// the age check, the envelope, the signature, the decryption, the message and
// the repeat filter, which answers "success" after the first), (c) a bare
// http::Server answering 200 to the same POST, (d) Node's http server
// (peers/webhook_sink.mjs). Counters: requests/s, p50 and p99 (µs) of each and
// the ratios (yardsticks: Telegram at least 70 % of the bare server, WeCom at
// least 60 %, both at least Node's rate), and (e) the LINE route with a signed
// 1 KiB user text event, whose background task publishes to the draining
// receiver (at least 70 % of the bare server and Node's rate). Skips without
// wrk.
// BM_LineSignature: the LINE webhook's signature check (HMAC-SHA256 of a
// 1 KiB body with the channel secret, standard Base64, the constant-time
// comparison) on one core, against @line/bot-sdk's validateSignature of the
// same body in Node (peers/line_signature.mjs) in the same run (yardstick at
// least 3 ×).
// BM_WecomCallbackCrypto: verify_signature + decrypt_message +
// parse_message_xml of a 1 KiB message on one core, against @wecom/crypto's
// getSignature + decrypt of the same input in Node (peers/wecom_crypto.mjs)
// measured in the same run (yardstick at least 3 ×).
// BM_TelegramUpdateReader / BM_BoostJsonParseUpdate: a 2 KiB update with
// entities and a photo list through the record reader, and through
// boost::json::parse (yardstick at least 50 % of the parse).
// BM_ChunkText / BM_SplitTextLines / BM_PlainLineCut: 1 and 2 MiB of mixed
// text (ASCII, CJK, emoji, line breaks) at 4096 characters and 2048 bytes,
// beside a pass that cuts the same bytes at every "\n" and copies the pieces
// (yardsticks: at most 3 × that pass, at least 200 MB/s, and 2 MiB at most
// 2.2 × the time of 1 MiB).
// BM_TelegramReplyPath / BM_ThreeBarePosts: handle_reply of a 10,000-character
// plain text (three chunks) to a loopback fake answering at once, against
// three bare http::Client POSTs of the same bodies (yardstick at most 1.2 ×).
#include <benchmark/benchmark.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "base/async/runtime.hpp"
#include "base/crypto/encoding.hpp"
#include "base/crypto/cipher.hpp"
#include "base/crypto/hash.hpp"
#include "base/http/client.hpp"
#include "base/http/server.hpp"
#include "bench/text_sample.hpp"
#include "bench/child_process.hpp"
#include "bench/loopback_server.hpp"
#include "bench/wrk_run.hpp"
#include "gateway/src/adapters/line/webhook.hpp"
#include "gateway/src/adapters/telegram/records.hpp"
#include "gateway/src/adapters/telegram/reply.hpp"
#include "gateway/src/adapters/telegram/text.hpp"
#include "gateway/src/adapters/telegram/webhook.hpp"
#include "gateway/src/adapters/wecom/api.hpp"
#include "gateway/src/adapters/wecom/crypto.hpp"
#include "gateway/src/adapters/wecom/webhook.hpp"
#include "gateway/src/adapters/wecom/xml.hpp"
#include "gateway/src/lib/app_state.hpp"

namespace {

namespace http = velmar::base::http;
namespace lib = velmar::gateway::lib;
namespace tg = velmar::gateway::adapters::telegram;
namespace wc = velmar::gateway::adapters::wecom;
namespace crypto = velmar::base::crypto;
namespace asio = boost::asio;

constexpr const char* kBotToken = "4242:bench-token";
constexpr const char* kSecretToken = "bench-secret";
constexpr const char* kCorp = "ww-bench";
constexpr const char* kLineSecret = "bench-line-secret";

std::string text_update() {
  std::string text(520, 'x');
  return R"({"update_id":1,"message":{"message_id":5,"chat":{"id":-100123,"type":"supergroup"},)"
         R"("from":{"id":77,"first_name":"Ada","is_bot":false},"text":")" +
         text + R"("}})";
}

// A 1 KiB LINE text event from a user, without a reply token (nothing
// answers here, so a token would only fill the cache).
std::string line_text_event() {
  std::string body = R"({"destination":"Ubot","events":[{"type":"message","source":{"type":"user","userId":"U1"},)"
                     R"("message":{"id":"m1","type":"text","text":")";
  body += std::string(1024 - body.size() - 6, 'x');
  return body + R"("}}]})";
}

std::string wecom_key() {
  crypto::Bytes k(32);
  for (int i = 0; i < 32; ++i) k[i] = static_cast<std::uint8_t>(i * 7 + 1);
  std::string b = crypto::base64_encode(k);
  b.pop_back();
  return b;
}

// The scheme's ciphertext of `message` for kCorp.
std::string wecom_encrypt(std::string_view message) {
  crypto::Bytes p(16, 0x5A);
  const auto n = static_cast<std::uint32_t>(message.size());
  for (int s = 24; s >= 0; s -= 8) p.push_back(static_cast<std::uint8_t>(n >> s));
  p.insert(p.end(), message.begin(), message.end());
  const std::string_view corp = kCorp;
  p.insert(p.end(), corp.begin(), corp.end());
  const std::size_t k = 32 - p.size() % 32;
  p.insert(p.end(), k, static_cast<std::uint8_t>(k));
  const auto key = crypto::base64_decode(wecom_key() + "=", crypto::Base64Variant::Standard, crypto::Base64Bits::Lenient);
  const auto ct = crypto::aes_cbc_encrypt(crypto::ByteView(key.data(), 32), crypto::ByteView(key.data(), 16),
                                          crypto::ByteView(p.data(), p.size()), crypto::CbcPadding::None);
  return crypto::base64_encode(ct);
}

std::string wecom_message(std::size_t content) {
  return std::string("<xml><ToUserName><![CDATA[") + kCorp + "]]></ToUserName><FromUserName>user7</FromUserName>"
         "<MsgType>text</MsgType><Content><![CDATA[" + std::string(content, 'w') + "]]></Content><MsgId>1</MsgId></xml>";
}

wc::WecomConfig wecom_config() {
  wc::WecomConfig c;
  c.corp_id = kCorp;
  c.secret = velmar::base::log::Secret("bench-corp-secret");
  c.token = velmar::base::log::Secret("bench-callback-token");
  c.encoding_aes_key = velmar::base::log::Secret(wecom_key());
  c.agent_id = "1";
  return c;
}

asio::awaitable<void> drain(velmar::base::async::BroadcastReceiver<std::string> rx) {
  for (;;) {
    auto r = co_await rx.receive();
    if (std::holds_alternative<velmar::base::async::BroadcastClosed>(r)) co_return;
  }
}

using velmar::bench::lua_post;
using velmar::bench::NodeSink;
using velmar::bench::run_wrk;
using velmar::bench::WrkResult;

void BM_WebhookIntakeWrk(benchmark::State& state) {
  if (std::system("command -v wrk >/dev/null 2>&1") != 0) {
    state.SkipWithError("wrk not installed (scripts/deps.sh installs it)");
    return;
  }
  const int seconds = 5;
  velmar::base::async::Runtime rt{4};
  auto events = std::make_shared<velmar::base::async::BroadcastChannel<std::string>>(lib::kEventCapacity);
  velmar::base::async::spawn(rt.executor(), drain(events->subscribe()), "bench drain");
  auto st = std::make_shared<lib::AppState>();
  st->telegram_secret_token = velmar::base::log::Secret(kSecretToken);
  st->event_tx = events;
  st->shutting_down = std::make_shared<std::atomic<bool>>(false);
  st->wecom = wc::WecomAdapter::create(wecom_config(), rt.executor());
  st->line_channel_secret = velmar::base::log::Secret(kLineSecret);
  st->line_permits = std::make_shared<velmar::base::async::Semaphore>(8);
  st->line_reply_tokens = std::make_shared<lib::LineReplyTokens>();
  std::shared_ptr<const lib::AppState> shared = st;

  http::Router router;
  auto tctx = std::make_shared<tg::WebhookContext>();
  tctx->state = shared;
  tg::mount_webhook_route(router, "/webhook/telegram", tctx);
  auto wctx = std::make_shared<wc::WecomRouteContext>();
  wctx->state = shared;
  wc::mount_wecom_routes(router, "/webhook/wecom", wctx);
  auto lctx = std::make_shared<velmar::gateway::adapters::line::LineContext>();
  lctx->state = shared;
  velmar::gateway::adapters::line::mount_line_webhook(router, lctx);
  router.post("/bare", [](http::ServerRequest) -> asio::awaitable<http::ServerResponse> {
    co_return http::ServerResponse::empty(200);
  });
  http::Server server(rt.executor(), std::move(router));
  velmar::bench::start_loopback(rt, server);
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());

  const std::string update = text_update();
  const std::string tg_lua = lua_post(update, {{"Content-Type", "application/json"},
                                              {"X-Telegram-Bot-Api-Secret-Token", kSecretToken}});
  const std::string ts = std::to_string(std::time(nullptr));
  const std::string enc = wecom_encrypt(wecom_message(100));
  const std::string sig = wc::compute_signature("bench-callback-token", ts, "n1", enc);
  const std::string envelope =
      std::string("<xml><ToUserName><![CDATA[") + kCorp + "]]></ToUserName><Encrypt><![CDATA[" + enc + "]]></Encrypt></xml>";
  const std::string wc_lua = lua_post(envelope, {{"Content-Type", "text/xml"}});
  const std::string line_event = line_text_event();
  const std::string line_lua =
      lua_post(line_event, {{"Content-Type", "application/json"},
                            {"x-line-signature", crypto::base64_encode(crypto::hmac_sha256(kLineSecret, line_event))}});
  NodeSink sink;

  for (auto _ : state) {
    auto t = run_wrk(base + "/webhook/telegram", tg_lua, seconds);
    auto w = run_wrk(base + "/webhook/wecom?msg_signature=" + sig + "&timestamp=" + ts + "&nonce=n1", wc_lua, seconds);
    auto l = run_wrk(base + "/webhook/line", line_lua, seconds);
    auto b = run_wrk(base + "/bare", tg_lua, seconds);
    std::optional<WrkResult> n;
    if (sink.port) n = run_wrk("http://127.0.0.1:" + std::to_string(sink.port) + "/", tg_lua, seconds);
    if (!t || !w || !l || !b) {
      state.SkipWithError("wrk gave no figures");
      break;
    }
    state.counters["telegram_rps"] = t->rps;
    state.counters["telegram_p50_us"] = t->p50_us;
    state.counters["telegram_p99_us"] = t->p99_us;
    state.counters["wecom_rps"] = w->rps;
    state.counters["wecom_p50_us"] = w->p50_us;
    state.counters["wecom_p99_us"] = w->p99_us;
    state.counters["line_rps"] = l->rps;
    state.counters["line_p50_us"] = l->p50_us;
    state.counters["line_p99_us"] = l->p99_us;
    state.counters["line_vs_bare"] = l->rps / b->rps;
    state.counters["bare_rps"] = b->rps;
    state.counters["bare_p50_us"] = b->p50_us;
    state.counters["bare_p99_us"] = b->p99_us;
    state.counters["telegram_vs_bare"] = t->rps / b->rps;
    state.counters["wecom_vs_bare"] = w->rps / b->rps;
    if (n) {
      state.counters["node_rps"] = n->rps;
      state.counters["node_p50_us"] = n->p50_us;
      state.counters["node_p99_us"] = n->p99_us;
      state.counters["telegram_vs_node"] = t->rps / n->rps;
      state.counters["wecom_vs_node"] = w->rps / n->rps;
      state.counters["line_vs_node"] = l->rps / n->rps;
    }
  }
  velmar::bench::stop_server(rt, server);
  events->close();
}
BENCHMARK(BM_WebhookIntakeWrk)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_LineSignature(benchmark::State& state) {
  const std::string body = line_text_event();
  const std::string signature =
      crypto::base64_encode(crypto::hmac_sha256(kLineSecret, body));
  std::int64_t n = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    const bool ok = velmar::gateway::adapters::line::signature_matches(kLineSecret, body, signature);
    benchmark::DoNotOptimize(ok);
    ++n;
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double ours = n / secs;
  state.counters["ops_per_sec"] = ours;
  const boost::json::object req{{"body_b64", crypto::base64_encode(body)},
                                {"secret", kLineSecret},
                                {"signature", signature},
                                {"seconds", 2}};
  const std::string cmd = "VELMAR_PEERS='" + std::string(VELMAR_BENCH_SOURCE_DIR) + "/test/peers' node '" +
                          std::string(VELMAR_BENCH_SOURCE_DIR) + "/bench/peers/line_signature.mjs' '" +
                          boost::json::serialize(req) + "' 2>/dev/null";
  velmar::bench::ChildProcess node(cmd);
  const auto answer = node.last_json();
  if (!answer.is_object()) return;
  if (!answer.at("ok").as_bool()) {
    state.SkipWithError("the SDK refused the benchmark's signature");
    return;
  }
  const double theirs = answer.at("ops_per_sec").to_number<double>();
  state.counters["node_ops_per_sec"] = theirs;
  state.counters["ratio_vs_node"] = ours / theirs;
}
BENCHMARK(BM_LineSignature)->MinTime(2.0)->UseRealTime();


void BM_WecomCallbackCrypto(benchmark::State& state) {
  const std::string message = wecom_message(1024 - 160);
  const std::string enc = wecom_encrypt(message);
  const std::string key = wecom_key();
  const std::string sig = wc::compute_signature("tok", "1700000000", "nonce", enc);
  std::int64_t n = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    const bool ok = wc::verify_signature("tok", "1700000000", "nonce", enc, sig);
    auto plain = wc::decrypt_message(key, enc, kCorp);
    auto m = wc::parse_message_xml(plain);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(m);
    ++n;
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double ours = n / secs;
  state.counters["ops_per_sec"] = ours;
  const boost::json::object req{{"key", key}, {"token", "tok"}, {"timestamp", "1700000000"}, {"nonce", "nonce"},
                                {"encrypt", enc}, {"seconds", 2}};
  const std::string cmd = "VELMAR_PEERS='" + std::string(VELMAR_BENCH_SOURCE_DIR) + "/test/peers' node '" +
                          std::string(VELMAR_BENCH_SOURCE_DIR) + "/bench/peers/wecom_crypto.mjs' '" +
                          boost::json::serialize(req) + "' 2>/dev/null";
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    std::string out;
    char buf[512];
    while (std::size_t k = std::fread(buf, 1, sizeof buf, p)) out.append(buf, k);
    if (::pclose(p) == 0 && !out.empty()) {
      const double node = boost::json::parse(out).at("ops_per_sec").to_number<double>();
      state.counters["node_ops_per_sec"] = node;
      state.counters["ratio_vs_node"] = ours / node;
    }
  }
}
BENCHMARK(BM_WecomCallbackCrypto)->MinTime(1.0);

std::string update_2k() {
  std::string ents;
  for (int i = 0; i < 8; ++i) ents += std::string(i ? "," : "") + R"({"type":"mention","offset":)" + std::to_string(i * 10) + R"(,"length":6})";
  std::string photos;
  for (int i = 0; i < 4; ++i) {
    photos += std::string(i ? "," : "") + R"({"file_id":"AgACAgIAAxkBAAIC)" + std::string(40, 'a' + i) +
              R"(","file_unique_id":"AQAD","file_size":12345,"width":)" + std::to_string(90 * (i + 1)) +
              R"(,"height":)" + std::to_string(90 * (i + 1)) + "}";
  }
  std::string u = R"({"update_id":123456789,"message":{"message_id":42,"message_thread_id":7,)"
                  R"("from":{"id":77,"is_bot":false,"first_name":"Ada","last_name":"Lovelace","username":"ada","language_code":"en"},)"
                  R"("chat":{"id":-1001234567890,"title":"group","type":"supergroup","is_forum":true},"date":1700000000,)"
                  R"("caption":")" + std::string(600, 'c') + R"(","caption_entities":[)" + ents + R"(],"photo":[)" + photos + "]}}";
  return u;
}

void BM_TelegramUpdateReader(benchmark::State& state) {
  const std::string body = update_2k();
  for (auto _ : state) benchmark::DoNotOptimize(tg::read_update(body));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
  state.counters["body_bytes"] = static_cast<double>(body.size());
}
BENCHMARK(BM_TelegramUpdateReader);

void BM_BoostJsonParseUpdate(benchmark::State& state) {
  const std::string body = update_2k();
  for (auto _ : state) benchmark::DoNotOptimize(boost::json::parse(body));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_BoostJsonParseUpdate);

void BM_ChunkText(benchmark::State& state) {
  const std::string text = velmar::bench::mixed_text(static_cast<std::size_t>(state.range(0)) << 20);
  for (auto _ : state) benchmark::DoNotOptimize(tg::chunk_text(text, 4096));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ChunkText)->Arg(1)->Arg(2);

void BM_SplitTextLines(benchmark::State& state) {
  const std::string text = velmar::bench::mixed_text(static_cast<std::size_t>(state.range(0)) << 20);
  for (auto _ : state) benchmark::DoNotOptimize(wc::split_text_lines(text, 2048));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_SplitTextLines)->Arg(1)->Arg(2);

void BM_PlainLineCut(benchmark::State& state) {
  const std::string text = velmar::bench::mixed_text(static_cast<std::size_t>(state.range(0)) << 20);
  for (auto _ : state) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (start <= text.size()) {
      const auto nl = text.find('\n', start);
      const auto end = nl == std::string::npos ? text.size() : nl;
      pieces.emplace_back(text, start, end - start);
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
    benchmark::DoNotOptimize(pieces);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_PlainLineCut)->Arg(1)->Arg(2);

// A fake Bot API answering every POST at once.
struct InstantBot {
  velmar::base::async::Runtime rt{2};
  std::unique_ptr<http::Server> server;
  std::shared_ptr<http::Client> client = std::make_shared<http::Client>(rt.executor());
  InstantBot() {
    http::Router router;
    router.any("/{bot}/{method}", [](http::ServerRequest) -> asio::awaitable<http::ServerResponse> {
      co_return http::ServerResponse::json(200, R"({"ok":true,"result":{"message_id":1}})");
    });
    server = std::make_unique<http::Server>(rt.executor(), std::move(router));
    velmar::bench::start_loopback(rt, *server);
  }
  ~InstantBot() { velmar::bench::stop_server(rt, *server); }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(server->port()); }
};

void BM_TelegramReplyPath(benchmark::State& state) {
  InstantBot bot;
  velmar::gateway::schema::GatewayReply reply;
  reply.platform = "telegram";
  reply.channel.id = "-100123";
  for (int i = 0; i < 100; ++i) {
    reply.content.text.append(99, static_cast<char>('a' + i % 26));
    reply.content.text.push_back('\n');
  }
  tg::BotApi api{bot.client, bot.base(), velmar::base::log::Secret(kBotToken), {}};
  for (auto _ : state) {
    bot.rt.block_on(tg::handle_reply(api, reply, nullptr, nullptr, false));
  }
}
BENCHMARK(BM_TelegramReplyPath)->Unit(benchmark::kMicrosecond)->UseRealTime();

asio::awaitable<void> three_posts(http::Client& client, std::string url, std::vector<std::string> bodies) {
  for (auto& b : bodies) {
    http::Request req;
    req.method = "POST";
    req.url = url;
    req.headers.push_back(http::Header{"Content-Type", "application/json"});
    req.body = b;
    (void)co_await client.fetch(std::move(req));
  }
}

void BM_ThreeBarePosts(benchmark::State& state) {
  InstantBot bot;
  std::string text;
  for (int i = 0; i < 100; ++i) {
    text.append(99, static_cast<char>('a' + i % 26));
    text.push_back('\n');
  }
  std::vector<std::string> bodies;
  for (const auto& c : tg::chunk_text(text, 4096)) {
    boost::json::object o{{"chat_id", "-100123"}, {"text", c}, {"message_thread_id", nullptr}, {"parse_mode", "Markdown"}};
    bodies.push_back(boost::json::serialize(o));
  }
  const std::string url = bot.base() + "/bot" + kBotToken + "/sendMessage";
  for (auto _ : state) bot.rt.block_on(three_posts(*bot.client, url, bodies));
  state.counters["posts"] = static_cast<double>(bodies.size());
}
BENCHMARK(BM_ThreeBarePosts)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
