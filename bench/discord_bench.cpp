// Discord: the gateway reader's per-frame work, the delivery of a long
// answer, and the export transcript.
// - BM_DiscordFrameIntake: 10,000 MESSAGE_CREATE frames of 1 to 3 KB (author,
//   member, one mention, one attachment), each parsed, its op, type and
//   sequence read, the message decoded into the typed record and handed to a
//   no-op override in a task of its own, as the reader does. Yardstick:
//   100,000 frames/s on one core, at least 0.5 of BM_DiscordFrameBoostParse
//   (a bare boost::json::parse of the same frames) and at least twice Node's
//   JSON.parse of the same frames (bench/peers/discord_frames_parse.mjs).
// - BM_DiscordLongAnswerBodies: a 20,000-character answer split at 2000 and
//   each piece's Create Message body built and serialised as the adapter
//   sends it (network excluded). Yardstick: 1 ms.
// - BM_DiscordExportFormat: format_thread_export of 5,000 messages into a
//   25 MiB budget. Yardstick: 20 ms.
// - BM_DiscordMessageGate: Handler::message for a person's message that
//   mentions the bot in a thread, its Get Channel answered at once by an
//   in-process Discord (RestOptions::transport), up to the hand-off to the
//   dispatcher, from 4 concurrent callers on 4 worker threads. Counters p50_us
//   and p99_us per message. Yardsticks: p99 20 µs, 50,000 messages/s.
// - BM_DiscordBotTurnsHold: how long the message gate holds its bot-turn lock
//   when no notice is posted (the lock, a person's message counted, the
//   release). Yardstick: 2 µs.
// - BM_DiscordRestCall: one Create Message through RestClient::call with the
//   in-process Discord: route, bucket bookkeeping, the body and the answer's
//   decoding. Yardstick: 10 µs.
// - BM_DiscordRestOverTls: 16 concurrent Create Message callers through the
//   one REST client to a loopback Discord on the project's HTTPS server with
//   keep-alive (a throw-away certificate made with the openssl command);
//   counter tls_handshakes from the server context. Yardstick: 10,000
//   requests/s, one handshake per connection. /tls:0 is the same over plain
//   HTTP, for comparison.
#include <benchmark/benchmark.h>

#include <openssl/ssl.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>

#include "base/async/mutex.hpp"
#include "base/async/runtime.hpp"
#include "base/http/server.hpp"
#include "base/log/log.hpp"
#include "base/net/address.hpp"
#include "base/net/tls.hpp"
#include "bench/no_turns.hpp"
#include "core/src/adapter/router.hpp"
#include "core/src/chat/thread_registry.hpp"
#include "core/src/discord/adapter.hpp"
#include "core/src/discord/export.hpp"
#include "core/src/discord/gateway.hpp"
#include "core/src/discord/handler.hpp"
#include "core/src/discord/model.hpp"
#include "core/src/discord/rest_api.hpp"
#include "core/src/discord/text.hpp"
#include "core/src/dispatch/dispatcher.hpp"
#include "core/src/format/split.hpp"
#include "core/src/trust/bot_turns.hpp"

namespace {

namespace asio = boost::asio;
namespace json = boost::json;
namespace dc = velmar::core::discord;

// The same frames as bench/peers/discord_frames_parse.mjs builds.
std::string discord_frame(int i) {
  const std::string id = std::to_string(1300000000000000000ULL + static_cast<unsigned long long>(i));
  std::string content = "<@1100000000000000042> ";
  const int words = 40 + (i * 37) % 260;
  for (int w = 0; w < words; ++w) content += (w % 7 == 0) ? "ünïcödé " : "word ";
  json::object author{{"id", "1200000000000000007"}, {"username", "alice"}, {"global_name", "Alice A."},
                      {"avatar", "a_0123456789abcdef0123456789abcdef"}, {"discriminator", "0"}, {"public_flags", 0}};
  json::object member{{"nick", "ally"}, {"roles", json::array{"1111111111111111111", "2222222222222222222"}},
                      {"joined_at", "2024-01-02T03:04:05.678000+00:00"}, {"deaf", false}, {"mute", false},
                      {"flags", 0}};
  json::object mention{{"id", "1100000000000000042"}, {"username", "velbot"}, {"bot", true},
                       {"global_name", nullptr}, {"discriminator", "0"}};
  json::object attachment{{"id", id}, {"filename", "notes.txt"}, {"size", 1234},
                          {"url", "https://cdn.discordapp.com/attachments/1/" + id +
                                      "/notes.txt?ex=6790abcd&is=678f5a4d&hm=0123456789abcdef0123456789abcdef"},
                          {"proxy_url", "https://media.discordapp.net/attachments/1/" + id + "/notes.txt"},
                          {"content_type", "text/plain; charset=utf-8"}};
  json::object d{{"id", id},
                 {"channel_id", "1000000000000000100"},
                 {"guild_id", "1000000000000000011"},
                 {"type", 0},
                 {"content", content},
                 {"author", author},
                 {"member", member},
                 {"mentions", json::array{mention}},
                 {"mention_roles", json::array{}},
                 {"mention_everyone", false},
                 {"attachments", json::array{attachment}},
                 {"embeds", json::array{}},
                 {"pinned", false},
                 {"tts", false},
                 {"timestamp", "2025-01-02T03:04:05.678000+00:00"},
                 {"edited_timestamp", nullptr},
                 {"flags", 0},
                 {"nonce", id}};
  return json::serialize(json::object{{"op", 0}, {"t", "MESSAGE_CREATE"}, {"s", i + 1}, {"d", d}});
}

const std::vector<std::string>& discord_frames() {
  static const std::vector<std::string> frames = [] {
    std::vector<std::string> out;
    out.reserve(10000);
    for (int i = 0; i < 10000; ++i) out.push_back(discord_frame(i));
    return out;
  }();
  return frames;
}

std::size_t total_bytes(const std::vector<std::string>& frames) {
  std::size_t n = 0;
  for (const auto& f : frames) n += f.size();
  return n;
}

class NoOp final : public dc::EventHandler {
 public:
  dc::Task<void> message(dc::EventContext, dc::Message m) override {
    benchmark::DoNotOptimize(m.id);
    co_return;
  }
};

void BM_DiscordFrameIntake(benchmark::State& state) {
  const auto& frames = discord_frames();
  asio::io_context io;
  auto handler = std::make_shared<NoOp>();
  dc::EventContext ctx;
  ctx.bot_id = 1100000000000000042ULL;
  ctx.bot_name = "velbot";
  std::int64_t seq = 0;
  for (auto _ : state) {
    std::size_t i = 0;
    for (const auto& f : frames) {
      boost::system::error_code ec;
      auto v = json::parse(f, ec);
      const json::object* o = ec ? nullptr : v.if_object();
      const json::value* op = o ? o->if_contains("op") : nullptr;
      if (!op || !op->is_int64() || op->as_int64() != 0) continue;
      if (const auto* s = o->if_contains("s"); s && s->is_int64()) seq = s->as_int64();
      const auto* t = o->if_contains("t");
      if (!t || !t->is_string() || t->as_string() != "MESSAGE_CREATE") continue;
      auto event = dc::decode_message(o->at("d"));
      asio::co_spawn(io, handler->message(ctx, std::move(event)), asio::detached);
      if (++i % 256 == 0) io.poll();
    }
    io.poll();
  }
  benchmark::DoNotOptimize(seq);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(frames.size()));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(total_bytes(frames)));
}
BENCHMARK(BM_DiscordFrameIntake)->Unit(benchmark::kMillisecond);

void BM_DiscordFrameBoostParse(benchmark::State& state) {
  const auto& frames = discord_frames();
  for (auto _ : state) {
    for (const auto& f : frames) benchmark::DoNotOptimize(json::parse(f));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(frames.size()));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(total_bytes(frames)));
}
BENCHMARK(BM_DiscordFrameBoostParse)->Unit(benchmark::kMillisecond);

void BM_DiscordLongAnswerBodies(benchmark::State& state) {
  std::string answer;
  for (int i = 0; answer.size() < 20000; ++i) {
    answer += (i % 9 == 0) ? "see https://example.com/docs/page" + std::to_string(i) + " for more. " : "lorem ipsum dolor ";
    if (i % 30 == 29) answer += "\n\n";
  }
  answer.resize(20000);
  const std::vector<std::string> roles{"1111111111111111111", "2222222222222222222"};
  std::size_t pieces = 0;
  for (auto _ : state) {
    const auto parts = velmar::core::format::split_message(answer, dc::kMessageLimit);
    pieces = parts.size();
    for (const auto& p : parts) {
      json::object body{{"content", dc::ensure_url_separation(dc::truncate_for_discord(p, dc::kMessageLimit))},
                        {"allowed_mentions", dc::answer_mentions(roles, false)}};
      benchmark::DoNotOptimize(json::serialize(body));
    }
  }
  state.counters["pieces"] = static_cast<double>(pieces);
}
BENCHMARK(BM_DiscordLongAnswerBodies)->Unit(benchmark::kMicrosecond);

void BM_DiscordExportFormat(benchmark::State& state) {
  std::vector<dc::Message> messages;
  messages.reserve(5000);
  for (int i = 0; i < 5000; ++i) {
    dc::Message m;
    m.id = 1300000000000000000ULL + static_cast<unsigned long long>(i) * 4194304ULL;
    m.channel_id = 1000000000000000100ULL;
    m.author.id = 1200000000000000007ULL + static_cast<unsigned long long>(i % 5);
    m.author.username = "user" + std::to_string(i % 5);
    m.content = std::string(200 + (i * 13) % 600, 'a' + static_cast<char>(i % 26));
    messages.push_back(std::move(m));
  }
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto out = dc::format_thread_export(1000000000000000100ULL, "a busy thread", messages, 25u * 1024 * 1024);
    bytes = out.transcript.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["transcript_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_DiscordExportFormat)->Unit(benchmark::kMillisecond);

// An in-process Discord: every request answered at once.
velmar::core::discord::Task<velmar::base::http::Response> instant_discord(velmar::base::http::Request req) {
  velmar::base::http::Response r;
  r.status = 200;
  if (req.method == "GET" && req.url.find("/channels/") != std::string::npos) {
    r.body = R"({"id":"300","type":11,"guild_id":"11","parent_id":"100","owner_id":"7","thread_metadata":{}})";
  } else if (req.method == "POST") {
    r.body = R"({"id":"1300000000000000999","channel_id":"300","content":"ok"})";
  } else {
    r.status = 204;
  }
  co_return r;
}

dc::RestOptions instant_options() {
  dc::RestOptions o;
  o.transport = instant_discord;
  return o;
}

void BM_DiscordMessageGate(benchmark::State& state) {
  constexpr int kCallers = 4;
  constexpr int kPerCaller = 5000;
  velmar::base::log::init(velmar::base::log::Options{.colour = false, .filter = std::string("off")});
  velmar::base::async::Runtime rt{4};
  auto rest = std::make_shared<dc::RestClient>(rt.executor(), velmar::base::log::Secret("tok-bench"), instant_options());
  auto target = std::make_shared<velmar::bench::NoTurns>();
  auto router = std::make_shared<velmar::core::adapter::AdapterRouter>(
      nullptr, velmar::core::config::ReactionsConfig{}, velmar::core::config::TableMode::Off, 0, 0,
      velmar::core::config::StringMap{}, "/nonexistent");
  velmar::core::trust::PlatformTrustConfigs trust;
  std::vector<std::string> none;
  trust.insert("discord", velmar::core::trust::TrustConfig(true, none, true, true, none));
  router->with_trust(trust);
  auto dispatcher = velmar::core::dispatch::Dispatcher::with_idle_timeout(target, 10, 24000, false,
                                                                          std::chrono::seconds(10));
  dc::HandlerInputs in;
  in.router = router;
  in.target = target;
  in.dispatcher = dispatcher;
  in.threads = velmar::core::chat::new_registry();
  in.adapter = std::make_shared<dc::DiscordAdapter>(rest, std::vector<std::string>{});
  auto handler = std::make_shared<dc::Handler>(std::move(in));
  dc::EventContext ctx{rest, 42, "velbot", nullptr};

  std::vector<double> samples;
  std::int64_t handled = 0;
  for (auto _ : state) {
    std::vector<std::future<std::vector<double>>> callers;
    for (int c = 0; c < kCallers; ++c) {
      callers.push_back(asio::co_spawn(
          rt.executor(),
          [](std::shared_ptr<dc::Handler> h, dc::EventContext ctx, int c) -> asio::awaitable<std::vector<double>> {
            std::vector<double> us;
            us.reserve(kPerCaller);
            for (int i = 0; i < kPerCaller; ++i) {
              dc::Message m;
              m.id = 1300000000000000000ULL + static_cast<std::uint64_t>(c * kPerCaller + i) * 4194304ULL;
              m.channel_id = 300 + static_cast<std::uint64_t>((c * kPerCaller + i) % 1000);
              m.guild_id = 11;
              m.author.id = 7;
              m.author.username = "alice";
              m.content = "<@42> what does the build log say about the failing test?";
              m.mentions.push_back(42);
              const auto t0 = std::chrono::steady_clock::now();
              co_await h->message(ctx, std::move(m));
              us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
            }
            co_return us;
          }(handler, ctx, c),
          asio::use_future));
    }
    for (auto& f : callers) {
      auto part = f.get();
      samples.insert(samples.end(), part.begin(), part.end());
    }
    handled += kCallers * kPerCaller;
  }
  state.SetItemsProcessed(handled);
  std::sort(samples.begin(), samples.end());
  if (!samples.empty()) {
    state.counters["p50_us"] = samples[samples.size() / 2];
    state.counters["p99_us"] = samples[samples.size() * 99 / 100];
  }
  dispatcher->shutdown();
}
BENCHMARK(BM_DiscordMessageGate)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_DiscordBotTurnsHold(benchmark::State& state) {
  asio::io_context io;
  velmar::base::async::AsyncMutex mu;
  velmar::core::trust::BotTurnTracker turns(100);
  std::int64_t n = 0;
  for (auto _ : state) {
    asio::co_spawn(
        io,
        [](velmar::base::async::AsyncMutex& mu, velmar::core::trust::BotTurnTracker& t, std::int64_t i) -> asio::awaitable<void> {
          auto g = co_await mu.lock();
          t.on_human_message(std::to_string(300 + i % 1000));
        }(mu, turns, n++),
        asio::detached);
    io.poll();
  }
  state.SetItemsProcessed(n);
}
BENCHMARK(BM_DiscordBotTurnsHold);

void BM_DiscordRestCall(benchmark::State& state) {
  asio::io_context io;
  dc::RestClient rest(io.get_executor(), velmar::base::log::Secret("tok-bench"), instant_options());
  const std::string text(400, 'x');
  for (auto _ : state) {
    auto f = asio::co_spawn(
        io,
        [](dc::RestClient& rest, const std::string& text) -> asio::awaitable<dc::Message> {
          json::object body{{"content", text}, {"allowed_mentions", dc::answer_mentions({}, false)}};
          co_return co_await dc::api::create_message(rest, 300, std::move(body));
        }(rest, text),
        asio::use_future);
    while (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      io.restart();
      io.poll();
    }
    benchmark::DoNotOptimize(f.get());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DiscordRestCall);

// A CA and a certificate for 127.0.0.1, made once with the openssl command
// and removed at exit.
struct BenchCerts {
  BenchCerts() {
    dir = (std::filesystem::temp_directory_path() / ("velmar-discord-bench-" + std::to_string(::getpid()))).string();
    std::filesystem::create_directories(dir);
    ca = dir + "/ca.pem";
    cert = dir + "/server.pem";
    key = dir + "/server.key";
    const std::string q = " >/dev/null 2>&1";
    std::ofstream(dir + "/ext") << "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
    made =
        std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=bench-ca"
                     " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign -keyout " + dir +
                     "/ca.key -out " + ca + q).c_str()) == 0 &&
        std::system(("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=127.0.0.1 -keyout " +
                     key + " -out " + dir + "/server.csr" + q).c_str()) == 0 &&
        std::system(("openssl x509 -req -in " + dir + "/server.csr -CA " + ca + " -CAkey " + dir +
                     "/ca.key -CAcreateserial -days 1 -extfile " + dir + "/ext -out " + cert + q).c_str()) == 0;
  }
  ~BenchCerts() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  BenchCerts(const BenchCerts&) = delete;
  BenchCerts& operator=(const BenchCerts&) = delete;

  std::string dir, ca, cert, key;
  bool made = false;
};
const BenchCerts& bench_certs() {
  static const BenchCerts certs;
  return certs;
}

void BM_DiscordRestOverTls(benchmark::State& state) {
  const auto& certs = bench_certs();
  if (!certs.made) {
    state.SkipWithError("openssl could not make the certificates");
    return;
  }
  constexpr int kCallers = 16;
  constexpr int kPerCaller = 500;
  velmar::base::async::Runtime rt{2};
  velmar::base::http::Router router;
  router.post("/api/v10/channels/{channel}/messages",
              [](velmar::base::http::ServerRequest) -> asio::awaitable<velmar::base::http::ServerResponse> {
                co_return velmar::base::http::ServerResponse::json(
                    200, R"({"id":"1300000000000000999","channel_id":"300","content":"ok"})");
              });
  const bool use_tls = state.range(0) != 0;
  velmar::base::http::ServerOptions options;
  if (use_tls) options.tls = velmar::base::net::make_server_tls_context(certs.cert, certs.key);
  auto tls = options.tls;
  velmar::base::http::Server server(rt.executor(), std::move(router), std::move(options));
  rt.block_on(asio::co_spawn(
      rt.executor(),
      [](velmar::base::http::Server& s) -> asio::awaitable<int> {
        co_await s.bind(velmar::base::net::parse_listen_address("127.0.0.1:0"));
        co_return 0;
      }(server),
      asio::use_awaitable));
  server.start();
  dc::RestOptions ro;
  ro.base_url = std::string(use_tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(server.port()) + "/api/v10";
  ro.ca_file = certs.ca;
  auto rest = std::make_shared<dc::RestClient>(rt.executor(), velmar::base::log::Secret("tok-bench"), ro);
  std::int64_t done = 0;
  for (auto _ : state) {
    std::vector<std::future<void>> callers;
    for (int c = 0; c < kCallers; ++c) {
      callers.push_back(asio::co_spawn(
          rt.executor(),
          [](std::shared_ptr<dc::RestClient> rest, int c) -> asio::awaitable<void> {
            for (int i = 0; i < kPerCaller; ++i) {
              json::object body{{"content", "answer piece"}, {"allowed_mentions", dc::answer_mentions({}, false)}};
              co_await dc::api::create_message(*rest, 300 + static_cast<std::uint64_t>(c), std::move(body));
            }
          }(rest, c),
          asio::use_future));
    }
    for (auto& f : callers) f.get();
    done += kCallers * kPerCaller;
  }
  state.SetItemsProcessed(done);
  if (tls) state.counters["tls_handshakes"] = static_cast<double>(SSL_CTX_sess_accept_good(tls->native_handle()));
  rest.reset();
  rt.block_on(asio::co_spawn(
      rt.executor(),
      [](velmar::base::http::Server& s) -> asio::awaitable<int> {
        co_await s.stop(std::chrono::milliseconds(200));
        co_return 0;
      }(server),
      asio::use_awaitable));
}
BENCHMARK(BM_DiscordRestOverTls)->ArgName("tls")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
