// Feishu, each figure beside its yardstick measured in the same run, the
// ratio a counter of its own:
// - BM_FeishuWebhookWrk: `wrk -t2 -c64 -d10s` cycling through 100,000 signed
//   1 KiB direct text events (distinct event and message ids, each with its
//   own "x-forwarded-for"; the loopback peer is a trusted proxy, so the
//   limiter never refuses) against the webhook route of a two-thread server
//   over a test state (encrypt key set, the sender's name cached, one
//   draining receiver); the same with the events encrypted; and the
//   foundation's Beast server answering 200 with an empty body to the same
//   requests. Requests/s, p50 and p99 of each, and the process's CPU per
//   request; aim plain 60 % and encrypted 50 % of the bare server. Skips
//   without wrk;
// - BM_FeishuCallbackCrypto: verify_signature + decrypt_event of a 1 KiB
//   event on one core, beside Node's crypto SHA-256 plus the official SDK's
//   AESCipher.decrypt of the same inputs (peers/feishu_crypto.mjs; aim 2×);
// - BM_FeishuLongConnection: acknowledged frames per second of direct text
//   events (no media, cached name) with 64 frames in flight from a `ws` frame
//   server (peers/feishu_ws_frames.mjs), beside the same server's round trips
//   through a plain `ws` echo peer (peers/feishu_ws_echo.mjs; aim 60 %);
//   `handled:0` drops every payload unread, the connection's own share;
// - BM_FeishuFrameCodec: decode_ws_frame + the acknowledgement's encoding on
//   one core, beside protobufjs decode + encode with the strict schema in
//   Node (peers/feishu_frame_codec.mjs; aim 3×);
// - BM_FeishuReplyPath: handle_reply of a 10,000-byte text (three posts) to
//   a loopback fake answering at once, beside three bare http::Client POSTs of
//   the same bodies, taken in turn (aim at most 1.2× their time);
// - BM_FeishuText/{split_text,markdown_to_post}: 1 MiB of mixed text split at
//   4000 (aim 200 MB/s) and 1 MiB of ordinary Markdown rendered (aim
//   100 MB/s), each beside a copy of the same bytes into a new std::string;
// - BM_FeishuMarkdownWorst/{brackets,stars,backticks}: one line of 1 MiB and
//   one of 2 MiB of "[", of "*" runs, of backtick runs (aim ratio_2x_input
//   at most 2.2);
// - BM_FeishuDedupe / BM_FeishuRateLimiter: is_duplicate of fresh keys with
//   200,000 keys stored against 1,000 (aim at most 2×), check of fresh
//   clients with 50,000 against 1,000 (aim at most 2×); and operations per
//   second of 8 threads beside a bare std::map find-and-insert under one
//   std::mutex over the same keys (whose own ratio of the two sizes,
//   map_ratio_large_to_small, shows what the trees' size costs alone).
// The Node yardsticks need the test peers (npm ci in test/peers).
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include "base/async/broadcast.hpp"
#include "base/async/runtime.hpp"
#include "base/async/watch.hpp"
#include "base/crypto/cipher.hpp"
#include "base/crypto/encoding.hpp"
#include "base/crypto/hash.hpp"
#include "base/crypto/random.hpp"
#include "base/http/client.hpp"
#include "base/http/server.hpp"
#include "bench/text_sample.hpp"
#include "bench/child_process.hpp"
#include "bench/loopback_server.hpp"
#include "bench/sampling.hpp"
#include "bench/wrk_run.hpp"
#include "gateway/src/adapters/feishu/adapter.hpp"
#include "gateway/src/adapters/feishu/guards.hpp"
#include "gateway/src/adapters/feishu/post.hpp"
#include "gateway/src/adapters/feishu/reply.hpp"
#include "gateway/src/adapters/feishu/webhook.hpp"
#include "gateway/src/adapters/feishu/ws.hpp"
#include "gateway/src/adapters/feishu/ws_frame.hpp"
#include "gateway/src/lib/app_state.hpp"
#include "gateway/src/lib/split_text.hpp"

namespace velmar::bench::feishu {

namespace asio = boost::asio;
namespace http = base::http;
namespace crypto = base::crypto;
namespace fsh = gateway::adapters::feishu;
using namespace std::chrono_literals;

const std::string kFeishuPeers = VELMAR_BENCH_SOURCE_DIR "/test/peers";
const std::string kFeishuScripts = VELMAR_BENCH_SOURCE_DIR "/bench/peers/";
constexpr const char* kEncryptKey = "bench-encrypt-key";
constexpr const char* kTimestamp = "1700000000";
constexpr const char* kNonce = "bench-nonce";
constexpr std::size_t kEventBytes = 1024;
constexpr std::size_t kTagBytes = 9;  // the width of the number in every id

std::string tag_of(std::uint64_t i) {
  std::string s = std::to_string(i);
  return std::string(kTagBytes - std::min(kTagBytes, s.size()), '0') + s;
}

// A direct text event from "ou_user" whose event and message ids carry
// `tag`, padded to 1 KiB when the tag is kTagBytes long.
std::string event_text(std::string_view tag) {
  const std::string head = std::string(R"({"schema":"2.0","header":{"event_id":"ev_)") + std::string(tag) +
                           R"(","event_type":"im.message.receive_v1"},"event":{"sender":{"sender_id":)"
                           R"({"open_id":"ou_user"},"sender_type":"user"},"message":{"message_id":"om_)" +
                           std::string(tag) +
                           R"(","chat_id":"oc_1","chat_type":"p2p","message_type":"text","content":"{\"text\":\")";
  const std::string tail = R"(\"}"}}})";
  const std::size_t fixed = head.size() + tail.size() + 2 * (kTagBytes - std::min(kTagBytes, tag.size()));
  return head + std::string(kEventBytes - std::min(kEventBytes, fixed), 'x') + tail;
}

// The webhook's encrypted form: {"encrypt": Base64 of IV and ciphertext}
// under the SHA-256 of the key.
std::string encrypted_body(std::string_view plain) {
  const auto key = crypto::sha256(std::string_view(kEncryptKey));
  crypto::Bytes out = crypto::random_bytes(16);
  const auto ct = crypto::aes_cbc_encrypt(key, crypto::ByteView(out.data(), 16), plain, crypto::CbcPadding::Pkcs7);
  out.insert(out.end(), ct.begin(), ct.end());
  return boost::json::serialize(boost::json::object{{"encrypt", crypto::base64_encode(out)}});
}

std::string signature_of(std::string_view body) {
  return crypto::sha256_hex(std::string(kTimestamp) + kNonce + kEncryptKey + std::string(body));
}

fsh::FeishuConfig bench_config() {
  fsh::FeishuConfig c;
  c.app_id = "cli_bench";
  c.app_secret = fsh::Secret(std::string("bench-app-secret"));
  c.encrypt_key = fsh::Secret(std::string(kEncryptKey));
  return c;
}

// An adapter whose bot is known and whose one sender's name is cached, so
// an event makes no request.
std::shared_ptr<fsh::FeishuAdapter> quiet_adapter(base::async::Runtime& rt, std::string api_base) {
  fsh::FeishuOptions o;
  o.api_base = std::move(api_base);
  o.timings.request_timeout = 5s;
  o.timings.connect_timeout = 5s;
  auto a = std::make_shared<fsh::FeishuAdapter>(bench_config(), rt.executor(), o);
  rt.block_on([](fsh::FeishuAdapter* a) -> asio::awaitable<void> {
    auto guard = co_await a->bot_identity().lock.write();
    a->bot_identity().open_id = "ou_bot";
  }(a.get()));
  std::lock_guard lock(a->user_names().mu);
  a->user_names().entries.emplace("ou_user", "Ada");
  return a;
}

// Counts what the broadcast carries until it closes.
asio::awaitable<void> count_events(base::async::BroadcastReceiver<std::string> rx, std::atomic<std::int64_t>* n) {
  for (;;) {
    auto r = co_await rx.receive();
    if (std::holds_alternative<base::async::BroadcastClosed>(r)) co_return;
    if (std::holds_alternative<std::string>(r)) n->fetch_add(1);
  }
}

// Node's last line of JSON, or null (no Node, no peers).
boost::json::value node_answer(const std::string& script, const boost::json::object& request) {
  const std::string cmd = "VELMAR_PEERS='" + kFeishuPeers + "' node '" + kFeishuScripts + script + "' '" +
                          boost::json::serialize(request) + "' 2>/dev/null";
  ChildProcess node(cmd);
  return node.last_json();
}

// Calls `f` until `seconds` have passed; calls per second.
template <class F>
double calls_per_second(F&& f, double seconds) {
  std::int64_t n = 0;
  const auto start = std::chrono::steady_clock::now();
  double spent = 0;
  do {
    for (int i = 0; i < 100; ++i) f();
    n += 100;
    spent = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  } while (spent < seconds);
  return static_cast<double>(n) / spent;
}

// ----- webhook intake -----

constexpr std::size_t kWrkEvents = 100'000;

// One line per request, "signature TAB x-forwarded-for TAB body"; the
// encrypted events take numbers after the plain ones, so no id repeats.
std::string write_requests(bool encrypted) {
  const std::string path = "/tmp/velmar-feishu-bench-" + std::to_string(::getpid()) + (encrypted ? "-enc" : "-plain");
  std::ofstream out(path);
  for (std::size_t i = 0; i < kWrkEvents; ++i) {
    const std::string plain = event_text(tag_of(i + (encrypted ? kWrkEvents : 0)));
    const std::string body = encrypted ? encrypted_body(plain) : plain;
    out << signature_of(body) << '\t' << "10." << (i >> 16) << '.' << ((i >> 8) & 255) << '.' << (i & 255) << '\t'
        << body << '\n';
  }
  return path;
}

// Each wrk thread reads every other line and cycles through its half.
std::string cycling_lua(const std::string& data) {
  return std::string(R"(local part_counter = 0
function setup(thread)
  thread:set("part", part_counter)
  part_counter = part_counter + 1
end
function init(args)
  sigs, xffs, bodies, n, idx = {}, {}, {}, 0, 0
  local line_no = 0
  for line in io.lines(")") + data + R"(") do
    if line_no % 2 == part then
      local a = line:find("\t", 1, true)
      local b = line:find("\t", a + 1, true)
      n = n + 1
      sigs[n] = line:sub(1, a - 1)
      xffs[n] = line:sub(a + 1, b - 1)
      bodies[n] = line:sub(b + 1)
    end
    line_no = line_no + 1
  end
  headers = {["Content-Type"] = "application/json", ["x-lark-request-timestamp"] = ")" + kTimestamp +
         R"(", ["x-lark-request-nonce"] = ")" + kNonce + R"("}
end
function request()
  idx = idx % n + 1
  headers["x-lark-signature"] = sigs[idx]
  headers["X-Forwarded-For"] = xffs[idx]
  return wrk.format("POST", nil, headers, bodies[idx])
end
)";
}

struct IntakeRun {
  std::optional<WrkResult> wrk;
  std::int64_t published = 0;
  double cpu_us_per_request = 0;  // the whole process's, wrk apart
};

double process_cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// wrk against the Feishu route of a fresh state (`bare`: a route answering
// 200 with an empty body instead) on a two-thread server.
IntakeRun run_intake(const std::string& lua, bool bare, int seconds) {
  base::async::Runtime rt{2};
  auto events = std::make_shared<base::async::BroadcastChannel<std::string>>(gateway::lib::kEventCapacity);
  std::atomic<std::int64_t> published{0};
  base::async::spawn(rt.executor(), count_events(events->subscribe(), &published), "bench drain");
  auto s = std::make_shared<gateway::lib::AppState>();
  s->feishu = quiet_adapter(rt, "http://127.0.0.1:1");
  s->event_tx = events;
  s->shutting_down = std::make_shared<std::atomic<bool>>(false);
  const std::string inbound = std::filesystem::temp_directory_path() / "velmar-feishu-bench-inbound";
  http::Router router;
  const std::string path = bare ? "/bare" : s->feishu->config().webhook_path;
  if (bare) {
    router.post(path, [](http::ServerRequest) -> asio::awaitable<http::ServerResponse> {
      co_return http::ServerResponse::empty(200);
    });
  } else {
    fsh::mount_webhook(router, fsh::WebhookInputs{s, gateway::lib::TrustedProxies::loopback(), inbound});
  }
  http::Server server(rt.executor(), std::move(router));
  start_loopback(rt, server);
  IntakeRun r;
  const double cpu0 = process_cpu_seconds();
  r.wrk = run_wrk("http://127.0.0.1:" + std::to_string(server.port()) + path, lua, seconds);
  if (r.wrk) r.cpu_us_per_request = (process_cpu_seconds() - cpu0) * 1e6 / (r.wrk->rps * seconds);
  stop_server(rt, server);
  events->close();
  r.published = published.load();
  return r;
}

void put_wrk(benchmark::State& state, const std::string& name, const IntakeRun& run) {
  const WrkResult& r = *run.wrk;
  state.counters[name + "_rps"] = r.rps;
  state.counters[name + "_p50_us"] = r.p50_us;
  state.counters[name + "_p99_us"] = r.p99_us;
  state.counters[name + "_cpu_us_per_req"] = run.cpu_us_per_request;
}

void BM_FeishuWebhookWrk(benchmark::State& state) {
  if (std::system("command -v wrk >/dev/null 2>&1") != 0) {
    state.SkipWithError("wrk not installed (scripts/deps.sh installs it)");
    return;
  }
  silence_logs();
  const int seconds = 10;
  const std::string plain_data = write_requests(false);
  const std::string enc_data = write_requests(true);
  const std::string plain_lua = cycling_lua(plain_data);
  const std::string enc_lua = cycling_lua(enc_data);
  for (auto _ : state) {
    const IntakeRun plain = run_intake(plain_lua, false, seconds);
    const IntakeRun bare = run_intake(plain_lua, true, seconds);
    const IntakeRun enc = run_intake(enc_lua, false, seconds);
    if (!plain.wrk || !bare.wrk || !enc.wrk) {
      state.SkipWithError("wrk gave no figures");
      break;
    }
    put_wrk(state, "plain", plain);
    put_wrk(state, "bare", bare);
    put_wrk(state, "encrypted", enc);
    state.counters["plain_vs_bare"] = plain.wrk->rps / bare.wrk->rps;
    state.counters["encrypted_vs_bare"] = enc.wrk->rps / bare.wrk->rps;
    // Events reaching the receiver: at most the 100,000 distinct ones; the
    // rest of the requests were redeliveries dropped by event id.
    state.counters["plain_published"] = static_cast<double>(plain.published);
    state.counters["encrypted_published"] = static_cast<double>(enc.published);
  }
  std::filesystem::remove(plain_data);
  std::filesystem::remove(enc_data);
}
BENCHMARK(BM_FeishuWebhookWrk)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// ----- callback crypto -----

void BM_FeishuCallbackCrypto(benchmark::State& state) {
  const std::string plain = event_text(tag_of(1));
  const std::string body = encrypted_body(plain);
  const std::string encrypt(boost::json::parse(body).at("encrypt").as_string());
  const std::string signature = signature_of(body);
  bool ok = fsh::verify_signature(kTimestamp, kNonce, kEncryptKey, body, signature);
  auto first = fsh::decrypt_event(kEncryptKey, encrypt);
  ok = ok && std::holds_alternative<std::string>(first) && std::get<std::string>(first) == plain;
  if (!ok) return state.SkipWithError("the benchmark's own inputs do not verify");
  double ours = 0;
  for (auto _ : state) {
    ours = calls_per_second(
        [&] {
          const bool v = fsh::verify_signature(kTimestamp, kNonce, kEncryptKey, body, signature);
          auto p = fsh::decrypt_event(kEncryptKey, encrypt);
          benchmark::DoNotOptimize(v);
          benchmark::DoNotOptimize(p);
        },
        2.0);
  }
  state.counters["ops_per_s"] = ours;
  state.counters["body_bytes"] = static_cast<double>(body.size());
  const auto node = node_answer("feishu_crypto.mjs", {{"timestamp", kTimestamp},
                                                      {"nonce", kNonce},
                                                      {"key", kEncryptKey},
                                                      {"body", body},
                                                      {"signature", signature},
                                                      {"encrypt", encrypt},
                                                      {"seconds", 2}});
  if (!node.is_object()) return;
  if (!node.at("ok").as_bool()) return state.SkipWithError("the SDK refused the benchmark's inputs");
  const double theirs = node.at("ops_per_sec").to_number<double>();
  state.counters["node_sdk_ops_per_s"] = theirs;
  state.counters["ratio_vs_node"] = ours / theirs;
}
BENCHMARK(BM_FeishuCallbackCrypto)->Iterations(1)->UseRealTime();

// ----- long connection -----

constexpr int kWsSeconds = 4;
constexpr int kWsInflight = 64;

asio::awaitable<int> connect_once(const fsh::WsHooks* hooks, const fsh::WsLoopSettings* settings,
                                  base::async::WatchReceiver<bool>* shutdown) {
  co_await fsh::ws_connect_loop(*hooks, *settings, *shutdown);
  co_return 0;
}

// The frame server's line for one connection, or null.
boost::json::value frame_server_line(ChildProcess& server) {
  boost::system::error_code ec;
  auto v = boost::json::parse(server.line(), ec);
  return ec || !v.is_object() ? boost::json::value() : v;
}

double number_at(const boost::json::value& v, std::string_view key) {
  const auto* o = v.if_object();
  const auto* m = o ? o->if_contains(key) : nullptr;
  return m && m->is_number() ? m->to_number<double>() : 0;
}

void BM_FeishuLongConnection(benchmark::State& state) {
  silence_logs();
  base::async::Runtime rt{2};
  auto events = std::make_shared<base::async::BroadcastChannel<std::string>>(gateway::lib::kEventCapacity);
  std::atomic<std::int64_t> published{0};
  base::async::spawn(rt.executor(), count_events(events->subscribe(), &published), "bench drain");
  fsh::ProcessInputs in{quiet_adapter(rt, "http://127.0.0.1:1"), events,
                        std::filesystem::temp_directory_path() / "velmar-feishu-bench-inbound",
                        fsh::IntakePath::WebSocket};
  const boost::json::object request{{"seconds", kWsSeconds}, {"inflight", kWsInflight}, {"event", event_text("@@ID@@")}};
  ChildProcess server("VELMAR_PEERS='" + kFeishuPeers + "' exec node '" + kFeishuScripts + "feishu_ws_frames.mjs' '" +
                      boost::json::serialize(request) + "' 2>/dev/null");
  const double port = number_at(frame_server_line(server), "port");
  if (port == 0) return state.SkipWithError("the frame server did not start (npm ci in test/peers)");
  const std::string url = "ws://127.0.0.1:" + std::to_string(static_cast<int>(port)) + "/ws";
  fsh::WsHooks hooks;
  hooks.before_connect = []() -> asio::awaitable<void> { co_return; };
  hooks.endpoint = [url]() -> asio::awaitable<std::string> { co_return url; };
  const bool handled = state.range(0) == 1;
  hooks.on_payload = [in, handled](std::string payload) -> asio::awaitable<void> {
    if (handled) co_await fsh::handle_ws_message(in, std::move(payload));
  };
  const fsh::WsLoopSettings settings;
  base::async::Watch<bool> stop(false);
  auto shutdown = stop.subscribe();
  boost::json::value broker, echo;
  for (auto _ : state) {
    // The server closes the connection after its time, which ends the loop.
    rt.block_on(asio::co_spawn(rt.executor(), connect_once(&hooks, &settings, &shutdown), asio::use_awaitable));
    broker = frame_server_line(server);
    ChildProcess peer("VELMAR_PEERS='" + kFeishuPeers + "' exec node '" + kFeishuScripts + "feishu_ws_echo.mjs' '" +
                      url + "' 2>/dev/null");
    echo = frame_server_line(server);
  }
  const double acks = number_at(broker, "acks") / std::max(1.0, number_at(broker, "replies")) *
                      number_at(broker, "replies_per_s");
  const double echoes = number_at(echo, "replies_per_s");
  state.counters["acked_frames_per_s"] = acks;
  state.counters["echo_round_trips_per_s"] = echoes;
  if (echoes > 0) state.counters["ratio_vs_echo"] = acks / echoes;
  state.counters["published"] = static_cast<double>(published.load());
  state.counters["bad_replies"] = number_at(broker, "bad") + number_at(echo, "bad");
  if (number_at(broker, "acks") == 0) state.SkipWithError("the broker acknowledged no frame");
  if (handled && published.load() == 0) state.SkipWithError("no event reached the receiver");
  events->close();
}
BENCHMARK(BM_FeishuLongConnection)->ArgName("handled")->Arg(1)->Arg(0)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// A data frame as the platform sends one: its headers and a 1 KiB event.
fsh::WsFrame bench_frame() {
  fsh::WsFrame f;
  f.seq_id = 123456;
  f.log_id = 7654321;
  f.service = 7;
  f.method = fsh::kDataFrameMethod;
  f.headers = {{"type", "event"}, {"message_id", "m000000001"}, {"sum", "1"}, {"seq", "0"}, {"trace_id", "t000000001"}};
  f.payload = event_text(tag_of(1));
  f.log_id_new = "lid000000001";
  return f;
}

void BM_FeishuFrameCodec(benchmark::State& state) {
  const std::string bytes = fsh::encode_ws_frame(bench_frame());
  if (fsh::decode_ws_frame(bytes) != bench_frame()) return state.SkipWithError("the frame does not round-trip");
  double ours = 0;
  for (auto _ : state) {
    ours = calls_per_second(
        [&] {
          auto ack = fsh::encode_ws_frame(fsh::ack_frame(fsh::decode_ws_frame(bytes)));
          benchmark::DoNotOptimize(ack);
        },
        2.0);
  }
  state.counters["ops_per_s"] = ours;
  state.counters["frame_bytes"] = static_cast<double>(bytes.size());
  const auto node = node_answer("feishu_frame_codec.mjs", {{"frame_b64", crypto::base64_encode(bytes)}, {"seconds", 2}});
  if (!node.is_object()) return;
  if (!node.at("ok").as_bool()) return state.SkipWithError("protobufjs refused the benchmark's frame");
  const double theirs = node.at("ops_per_sec").to_number<double>();
  state.counters["protobufjs_ops_per_s"] = theirs;
  state.counters["ratio_vs_node"] = ours / theirs;
}
BENCHMARK(BM_FeishuFrameCodec)->Iterations(1)->UseRealTime();

// ----- reply path -----

// The open platform's token and message endpoints, answering at once; the
// bodies of the posts are kept while `recording` holds.
struct InstantFeishu {
  base::async::Runtime rt{2};
  std::unique_ptr<http::Server> server;
  std::mutex mu;
  std::vector<std::string> bodies;
  std::atomic<bool> recording{false};
  InstantFeishu() {
    http::Router router;
    router.post("/open-apis/auth/v3/tenant_access_token/internal",
                [](http::ServerRequest) -> asio::awaitable<http::ServerResponse> {
                  co_return http::ServerResponse::json(
                      200, R"({"code":0,"msg":"ok","tenant_access_token":"t-bench","expire":7200})");
                });
    router.post("/open-apis/im/v1/messages", [this](http::ServerRequest r) -> asio::awaitable<http::ServerResponse> {
      if (recording) {
        std::lock_guard lock(mu);
        bodies.push_back(r.body);
      }
      co_return http::ServerResponse::json(200, R"({"code":0,"msg":"success","data":{"message_id":"om_sent"}})");
    });
    server = std::make_unique<http::Server>(rt.executor(), std::move(router));
    start_loopback(rt, *server);
  }
  ~InstantFeishu() { stop_server(rt, *server); }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(server->port()); }
};

asio::awaitable<void> bare_posts(http::Client* client, std::string url, const std::vector<std::string>* bodies) {
  for (const auto& b : *bodies) {
    http::Request req;
    req.method = "POST";
    req.url = url;
    req.headers.push_back({"Authorization", "Bearer t-bench"});
    req.headers.push_back({"Content-Type", "application/json; charset=utf-8"});
    req.body = b;
    auto resp = co_await client->fetch(std::move(req));
    benchmark::DoNotOptimize(resp);
  }
}

double median_of(std::vector<double>& v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void BM_FeishuReplyPath(benchmark::State& state) {
  silence_logs();
  InstantFeishu fake;
  auto adapter = quiet_adapter(fake.rt, fake.base());
  auto events = std::make_shared<base::async::BroadcastChannel<std::string>>(16);
  gateway::schema::GatewayReply reply;
  reply.platform = "feishu";
  reply.channel.id = "oc_1";
  for (int i = 0; i < 100; ++i) {
    reply.content.text.append(99, static_cast<char>('a' + i % 26));
    reply.content.text.push_back('\n');
  }
  // The token is fetched once, and the three bodies kept for the bare posts.
  fake.recording = true;
  fake.rt.block_on(fsh::handle_reply(reply, *adapter, events));
  fake.recording = false;
  if (fake.bodies.size() != 3) return state.SkipWithError("the reply did not go out as three posts");
  http::Client client(fake.rt.executor());
  const std::string url = fake.base() + "/open-apis/im/v1/messages?receive_id_type=chat_id";
  std::vector<double> ours, bare;
  for (auto _ : state) {
    for (int round = 0; round < 400; ++round) {
      auto t0 = std::chrono::steady_clock::now();
      fake.rt.block_on(fsh::handle_reply(reply, *adapter, events));
      auto t1 = std::chrono::steady_clock::now();
      fake.rt.block_on(bare_posts(&client, url, &fake.bodies));
      auto t2 = std::chrono::steady_clock::now();
      if (round < 20) continue;  // both clients' connections warm
      ours.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      bare.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
    }
  }
  const double o = median_of(ours), b = median_of(bare);
  state.counters["reply_p50_us"] = o;
  state.counters["three_bare_posts_p50_us"] = b;
  state.counters["ratio_vs_bare"] = o / b;
}
BENCHMARK(BM_FeishuReplyPath)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// ----- text -----

// What an answer usually holds: headings, paragraphs with emphasis, code
// spans, links and strikethrough, lists, a fenced block, CJK.
std::string ordinary_markdown(std::size_t bytes) {
  const std::string block =
      "## Findings\n\n"
      "The **build** failed in `src/run.cpp` after the *second* pass; see [the log](https://example.com/log/1) "
      "and ~~the old note~~ the new one.\n"
      "- first item with `code` and **bold text**\n"
      "- second item, \xE4\xB8\xAD\xE6\x96\x87\xE5\x86\x85\xE5\xAE\xB9 and an emoji \xF0\x9F\x9A\x80\n"
      "1. numbered [link](https://example.com/a_b) here\n\n"
      "```cpp\nint main() {\n  return 0;\n}\n```\n\n"
      "A plain closing paragraph of ordinary words that runs on for a while to look like prose.\n\n";
  std::string out;
  while (out.size() + block.size() <= bytes) out += block;
  out.append(bytes - out.size(), 'z');
  return out;
}

// The copy yardstick: the same bytes into a new std::string.
double copy_seconds(const std::string& text) {
  return 1.0 / calls_per_second(
                   [&] {
                     std::string copy(text);
                     benchmark::DoNotOptimize(copy.data());
                   },
                   0.3);
}

void BM_FeishuText(benchmark::State& state) {
  silence_logs();
  const bool split = state.range(0) == 0;
  const std::string text = split ? velmar::bench::mixed_text(std::size_t{1} << 20) : ordinary_markdown(std::size_t{1} << 20);
  double seconds = 0;
  for (auto _ : state) {
    if (split) {
      seconds = 1.0 / calls_per_second([&] { benchmark::DoNotOptimize(gateway::lib::split_text(text, 4000)); }, 1.0);
    } else {
      seconds = 1.0 / calls_per_second([&] { benchmark::DoNotOptimize(fsh::markdown_to_post(text)); }, 1.0);
    }
  }
  const double copy = copy_seconds(text);
  state.counters["mb_s"] = static_cast<double>(text.size()) / seconds / 1e6;
  state.counters["copy_mb_s"] = static_cast<double>(text.size()) / copy / 1e6;
  state.counters["ratio_to_copy"] = seconds / copy;
}
BENCHMARK(BM_FeishuText)->ArgName("markdown_to_post")->Arg(0)->Arg(1)->Iterations(1)->UseRealTime();

// One line of `bytes`: all "[" (0); "*" runs of lengths 1 to 64 in turn,
// a letter between (1); the same with backticks (2).
std::string worst_line(int kind, std::size_t bytes) {
  if (kind == 0) return std::string(bytes, '[');
  const char marker = kind == 1 ? '*' : '`';
  std::string out;
  for (std::size_t len = 1; out.size() < bytes; len = len % 64 + 1) {
    out.append(len, marker);
    out.push_back('a');
  }
  out.resize(bytes);
  return out;
}

// Seconds of one call of `f`.
template <class F>
double one_call(F&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_FeishuMarkdownWorst(benchmark::State& state) {
  silence_logs();
  const int kind = static_cast<int>(state.range(0));
  const std::string one = worst_line(kind, std::size_t{1} << 20);
  const std::string two = worst_line(kind, std::size_t{2} << 20);
  std::vector<double> t1, t2;
  for (auto _ : state) {
    // One call of each size in turn, so both meet the same load; medians.
    const auto start = std::chrono::steady_clock::now();
    while (t1.size() < 10 || std::chrono::steady_clock::now() - start < 1500ms) {
      t1.push_back(one_call([&] { benchmark::DoNotOptimize(fsh::markdown_to_post(one)); }));
      t2.push_back(one_call([&] { benchmark::DoNotOptimize(fsh::markdown_to_post(two)); }));
    }
  }
  const double m1 = median_of(t1), m2 = median_of(t2);
  state.counters["ms_1mib"] = m1 * 1e3;
  state.counters["ms_2mib"] = m2 * 1e3;
  state.counters["ratio_2x_input"] = m2 / m1;
  state.counters["ratio_to_copy"] = m1 / copy_seconds(one);
}
BENCHMARK(BM_FeishuMarkdownWorst)->ArgName("brackets_stars_backticks")->DenseRange(0, 2)->Iterations(1)->UseRealTime();

// ----- caches -----

std::vector<std::string> cache_keys(std::size_t n, bool clients) {
  std::vector<std::string> keys;
  keys.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    keys.push_back(clients ? "10." + std::to_string(i >> 16) + "." + std::to_string((i >> 8) & 255) + "." +
                                 std::to_string(i & 255)
                           : "ev_" + tag_of(i));
  }
  return keys;
}

// The yardstick: a std::map find-and-insert under one std::mutex.
struct BareMap {
  std::mutex mu;
  std::map<std::string, std::uint64_t, std::less<>> map;
  bool find_or_insert(const std::string& k) {
    std::lock_guard lock(mu);
    if (map.find(k) != map.end()) return true;
    map.emplace(k, 0);
    return false;
  }
};

// The cache under test with its one call.
template <class Cache>
struct CacheUse {
  std::function<std::unique_ptr<Cache>()> make;
  std::function<bool(Cache&, const std::string&)> call;
};

// ns per call of `use.call` on fresh keys with `stored` keys held, the
// median of rounds of 1,000 calls; the cache is made again once the rounds
// have grown it by a tenth (at least one round's calls).
template <class Cache>
std::vector<double> round_ns(const CacheUse<Cache>& use, const std::vector<std::string>& keys, std::size_t stored,
                             int rounds) {
  constexpr std::size_t kCalls = 1000;
  std::vector<double> out;
  std::unique_ptr<Cache> cache;
  std::size_t next = 0;
  for (int r = 0; r < rounds; ++r) {
    if (!cache || next - stored >= std::max(kCalls, stored / 10)) {
      cache = use.make();
      for (next = 0; next < stored; ++next) use.call(*cache, keys[next]);
    }
    const auto t0 = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < kCalls; ++i) benchmark::DoNotOptimize(use.call(*cache, keys[next++]));
    out.push_back(std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() / kCalls);
  }
  return out;
}

// Operations per second of 8 threads, each calling `op` on its own share of
// keys[from, from + 8 * per_thread).
template <class Op>
double eight_threads(const std::vector<std::string>& keys, std::size_t from, std::size_t per_thread, Op op) {
  std::vector<std::thread> threads;
  const auto t0 = std::chrono::steady_clock::now();
  for (std::size_t t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (std::size_t i = 0; i < per_thread; ++i) benchmark::DoNotOptimize(op(keys[from + t * per_thread + i]));
    });
  }
  for (auto& th : threads) th.join();
  return static_cast<double>(8 * per_thread) /
         std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

template <class Cache>
void cache_figures(benchmark::State& state, const CacheUse<Cache>& use, std::size_t large, bool clients) {
  constexpr std::size_t kPerThread = 25'000;
  constexpr int kRounds = 30;
  const auto keys = cache_keys(large + 8 * kPerThread + kRounds * 1000, clients);
  std::vector<double> small_ns, large_ns;
  for (auto _ : state) {
    // Rounds of the two sizes in turn, so both meet the same load.
    for (int pass = 0; pass < 3; ++pass) {
      auto s = round_ns(use, keys, 1000, kRounds / 3);
      auto l = round_ns(use, keys, large, kRounds / 3);
      small_ns.insert(small_ns.end(), s.begin(), s.end());
      large_ns.insert(large_ns.end(), l.begin(), l.end());
    }
  }
  const double small = median_of(small_ns), big = median_of(large_ns);
  state.counters["ns_1000"] = small;
  state.counters["ns_" + std::to_string(large)] = big;
  state.counters["ratio_large_to_small"] = big / small;
  // The same rounds over a bare std::map: what the tree's size costs alone.
  const CacheUse<BareMap> bare_use{[] { return std::make_unique<BareMap>(); },
                                   [](BareMap& m, const std::string& k) { return m.find_or_insert(k); }};
  std::vector<double> map_small = round_ns(bare_use, keys, 1000, kRounds);
  std::vector<double> map_large = round_ns(bare_use, keys, large, kRounds);
  state.counters["map_ratio_large_to_small"] = median_of(map_large) / median_of(map_small);
  // 8 threads on fresh keys with `large` keys stored, beside the bare map.
  auto cache = use.make();
  for (std::size_t i = 0; i < large; ++i) use.call(*cache, keys[i]);
  const double ours = eight_threads(keys, large, kPerThread, [&](const std::string& k) { return use.call(*cache, k); });
  BareMap map;
  for (std::size_t i = 0; i < large; ++i) map.find_or_insert(keys[i]);
  const double bare = eight_threads(keys, large, kPerThread, [&](const std::string& k) { return map.find_or_insert(k); });
  state.counters["ops_per_s_8_threads"] = ours;
  state.counters["map_mutex_ops_per_s_8_threads"] = bare;
  state.counters["ratio_vs_map_mutex"] = ours / bare;
}

void BM_FeishuDedupe(benchmark::State& state) {
  const CacheUse<fsh::DedupeCache> use{
      [] { return std::make_unique<fsh::DedupeCache>(300, base::time::real_clock()); },
      [](fsh::DedupeCache& c, const std::string& k) { return c.is_duplicate(k); }};
  cache_figures(state, use, 200'000, false);
}
BENCHMARK(BM_FeishuDedupe)->Iterations(1)->UseRealTime();

void BM_FeishuRateLimiter(benchmark::State& state) {
  const CacheUse<fsh::RateLimiter> use{[] { return std::make_unique<fsh::RateLimiter>(base::time::real_clock()); },
                                       [](fsh::RateLimiter& c, const std::string& k) { return c.check(k); }};
  cache_figures(state, use, 50'000, true);
}
BENCHMARK(BM_FeishuRateLimiter)->Iterations(1)->UseRealTime();

}  // namespace velmar::bench::feishu
