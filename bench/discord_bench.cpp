// Discord: the gateway reader's per-frame work, the delivery of a long
// answer, and the export transcript.
// - BM_DiscordFrameIntake: 10,000 MESSAGE_CREATE frames of 1 to 3 KB (author,
//   member, one mention, one attachment), each read by the gateway's
//   FrameReader (op, type and sequence), the message decoded into the typed
//   record and handed to a no-op override in a task of its own, as the
//   reader does. Yardstick:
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
// - BM_DiscordExportFiftyPages: export_channel_messages of a 5,000-message
//   thread, 50 pages of 100 from a loopback Discord (HTTPS, and /tls:0 over
//   plain HTTP), with the transcript; counter broker_cpu_ms_median is the CPU
//   time of the broker's one worker thread. Yardstick: 150 ms.
// - BM_DiscordIdleClientMemory: what a connected client adds once READY with
//   100 guilds and their GUILD_CREATE events have been read (rss_growth_kib,
//   heap_growth_kib). Yardstick: 2 MiB.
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
#include <map>
#include <time.h>

#include "base/async/mutex.hpp"
#include "base/async/watch.hpp"
#include "base/async/runtime.hpp"
#include "base/http/server.hpp"
#include "base/log/log.hpp"
#include "base/net/address.hpp"
#include "base/net/tls.hpp"
#include "bench/bench_certs.hpp"
#include "bench/loopback_server.hpp"
#include "bench/memory.hpp"
#include "bench/no_turns.hpp"
#include "core/src/adapter/router.hpp"
#include "core/src/chat/shard_messenger.hpp"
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
  // Ids travel as strings because they exceed 2^53, beyond which a JavaScript number can no longer
  // hold every integer exactly.
  const std::string id = std::to_string(1300000000000000000ULL + static_cast<unsigned long long>(i));
  std::string content = "<@1100000000000000042> ";
  // Gives 40 to 299 words: frame 0 has 40, frame 7 has 40 + 259 = 299, frame 8 has 40 + 296 % 260
  // = 76. As 37 and 260 share no factor, each length turns up once in every 260 frames.
  const int words = 40 + (i * 37) % 260;
  // Every seventh word, beginning with the first, carries four two-byte UTF-8 letters, so the
  // parsers under test meet non-ASCII text and not just plain bytes.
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
  // Sequence numbers start at 1, so frame 0 carries s = 1 and the last of the 10,000 frames
  // carries s = 10000.
  return json::serialize(json::object{{"op", 0}, {"t", "MESSAGE_CREATE"}, {"s", i + 1}, {"d", d}});
}

const std::vector<std::string>& discord_frames() {
  // Built once, on the first call, and then shared: the intake and the bare parse run over the
  // very same strings, and building them falls outside both timed loops. The returned reference
  // stays valid until the program ends.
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
  // The record is taken by value, so the coroutine owns it and does not depend on the caller's
  // loop variable. Passing the id to DoNotOptimize keeps the compiler from dropping the decoding
  // as unused work.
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
  dc::FrameReader reader;
  std::string error;
  for (auto _ : state) {
    std::size_t i = 0;
    for (const auto& f : frames) {
      // An empty result means the frame could not be read. Those frames and any op other than 0
      // (dispatch) are passed over before the sequence number is recorded.
      auto frame = reader.read(f, error);
      if (!frame || frame->op != 0) continue;
      if (frame->seq) seq = *frame->seq;
      if (frame->type != "MESSAGE_CREATE") continue;
      auto event = dc::decode_message(*frame->data);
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
    // json::parse throws on malformed input, so a broken frame would end the run instead of being
    // counted as parsed.
    for (const auto& f : frames) benchmark::DoNotOptimize(json::parse(f));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(frames.size()));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(total_bytes(frames)));
}
BENCHMARK(BM_DiscordFrameBoostParse)->Unit(benchmark::kMillisecond);

void BM_DiscordLongAnswerBodies(benchmark::State& state) {
  std::string answer;
  // Appends phrases until the text reaches 20,000 characters: every ninth one is a link, and a
  // blank line follows every thirtieth, so the splitter meets both URLs and paragraph ends.
  for (int i = 0; answer.size() < 20000; ++i) {
    answer += (i % 9 == 0) ? "see https://example.com/docs/page" + std::to_string(i) + " for more. " : "lorem ipsum dolor ";
    if (i % 30 == 29) answer += "\n\n";
  }
  // The loop can overshoot by part of a phrase, and this cuts the answer to exactly 20,000. The
  // text is pure ASCII, so the cut cannot fall inside a multi-byte character.
  answer.resize(20000);
  const std::vector<std::string> roles{"1111111111111111111", "2222222222222222222"};
  std::size_t pieces = 0;
  for (auto _ : state) {
    const auto parts = velmar::core::format::split_message(answer, dc::kMessageLimit);
    pieces = parts.size();
    for (const auto& p : parts) {
      // The piece is cut to the limit first and its URLs are separated afterwards. Building the
      // mention rules and the body for every piece is part of the measured time.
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
    // A Discord id keeps its creation time in milliseconds above the low 22 bits. 4194304 is 2^22,
    // so each message is one millisecond younger than the one before it and the list runs oldest
    // first.
    m.id = 1300000000000000000ULL + static_cast<unsigned long long>(i) * 4194304ULL;
    m.channel_id = 1000000000000000100ULL;
    m.author.id = 1200000000000000007ULL + static_cast<unsigned long long>(i % 5);
    m.author.username = "user" + std::to_string(i % 5);
    // Bodies are 200 to 799 characters of a single letter: message 27 is 200 + 351 = 551 times
    // 'b'. Over 5,000 messages that makes about 2.5 MB of text, roughly a tenth of the 25 MiB
    // budget.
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
    // The answer is fixed whatever channel was asked for: a request for channel 705 also gets id
    // 300. Type 11 is a public thread, here with parent channel 100 in guild 11, the guild id that
    // the gate benchmark puts in its messages.
    r.body = R"({"id":"300","type":11,"guild_id":"11","parent_id":"100","owner_id":"7","thread_metadata":{}})";
  } else if (req.method == "POST") {
    r.body = R"({"id":"1300000000000000999","channel_id":"300","content":"ok"})";
  } else {
    // Requests that are neither a POST nor a channel GET get 204 and no body.
    r.status = 204;
  }
  co_return r;
}

dc::RestOptions instant_options() {
  dc::RestOptions o;
  // Replaces the network with the coroutine above; the other options keep their defaults.
  o.transport = instant_discord;
  return o;
}

void BM_DiscordMessageGate(benchmark::State& state) {
  constexpr int kCallers = 4;
  constexpr int kPerCaller = 5000;
  // The filter "off" silences logging, so writing log lines does not enter the latency of each
  // message.
  velmar::base::log::init(velmar::base::log::Options{.colour = false, .filter = std::string("off")});
  // Declared before the client, router, dispatcher and handler that use its executor, so it is
  // destroyed after those local references are gone. Keep that order.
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
  // The handler gets the same target object that the dispatcher was created with, so both ends of
  // the hand-off refer to one target.
  in.target = target;
  in.dispatcher = dispatcher;
  in.threads = velmar::core::chat::new_registry();
  in.adapter = std::make_shared<dc::DiscordAdapter>(rest, std::vector<std::string>{});
  auto handler = std::make_shared<dc::Handler>(std::move(in));
  // Bot id 42 has to match the "<@42>" in the message text and the entry in its mentions list;
  // change one and the messages no longer mention this bot.
  dc::EventContext ctx{rest, 42, "velbot", nullptr};

  std::vector<double> samples;
  std::int64_t handled = 0;
  for (auto _ : state) {
    std::vector<std::future<std::vector<double>>> callers;
    for (int c = 0; c < kCallers; ++c) {
      // The handler, context and caller number are passed as parameters, not captured. Parameters
      // are copied into the coroutine frame, whereas captures live in the temporary lambda, which
      // is gone before the coroutine finishes.
      callers.push_back(asio::co_spawn(
          rt.executor(),
          [](std::shared_ptr<dc::Handler> h, dc::EventContext ctx, int c) -> asio::awaitable<std::vector<double>> {
            std::vector<double> us;
            us.reserve(kPerCaller);
            for (int i = 0; i < kPerCaller; ++i) {
              dc::Message m;
              // Gives each message of one iteration its own id: caller 2 at i = 3 uses offset
              // 10003. The next iteration starts again with the same ids.
              m.id = 1300000000000000000ULL + static_cast<std::uint64_t>(c * kPerCaller + i) * 4194304ULL;
              // Channels run from 300 to 1299. As 5000 is a multiple of 1000, all four callers use
              // the same channel at the same i (at i = 7, each uses 307), so they can meet on one
              // thread's state.
              m.channel_id = 300 + static_cast<std::uint64_t>((c * kPerCaller + i) % 1000);
              m.guild_id = 11;
              m.author.id = 7;
              m.author.username = "alice";
              m.content = "<@42> what does the build log say about the failing test?";
              m.mentions.push_back(42);
              // The clock starts after the message is built, so a sample covers the handler alone,
              // including any time the coroutine spends suspended.
              const auto t0 = std::chrono::steady_clock::now();
              co_await h->message(ctx, std::move(m));
              us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
            }
            co_return us;
          }(handler, ctx, c),
          asio::use_future));
    }
    // get() blocks until that caller has finished and rethrows what it threw. Each caller fills a
    // vector of its own, and they are merged here on one thread, so the samples need no lock.
    for (auto& f : callers) {
      auto part = f.get();
      samples.insert(samples.end(), part.begin(), part.end());
    }
    handled += kCallers * kPerCaller;
  }
  state.SetItemsProcessed(handled);
  // The percentiles are read by position, so the samples must be sorted first. Five iterations of
  // 4 x 5000 messages give 100,000 samples: p50 is at index 50,000 and p99 at index 99,000.
  std::sort(samples.begin(), samples.end());
  if (!samples.empty()) {
    state.counters["p50_us"] = samples[samples.size() / 2];
    state.counters["p99_us"] = samples[samples.size() * 99 / 100];
  }
  dispatcher->shutdown();
}
// The work runs on the runtime's workers while this thread waits, so wall time is the meaningful
// clock. The fixed 5 iterations also fix the number of samples behind the percentiles.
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
          // The guard lives to the end of the coroutine body, so the lock covers the counting
          // below and is released on return.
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
  // No worker thread serves this io_context: the client's work advances only when the loop below
  // polls it.
  dc::RestClient rest(io.get_executor(), velmar::base::log::Secret("tok-bench"), instant_options());
  const std::string text(400, 'x');
  for (auto _ : state) {
    auto f = asio::co_spawn(
        io,
        [](dc::RestClient& rest, const std::string& text) -> asio::awaitable<dc::Message> {
          // The body is built inside the coroutine, so its cost belongs to the measured call. Both
          // reference parameters stay valid because the loop waits for the result before moving
          // on.
          json::object body{{"content", text}, {"allowed_mentions", dc::answer_mentions({}, false)}};
          co_return co_await dc::api::create_message(rest, 300, std::move(body));
        }(rest, text),
        asio::use_future);
    // Asks for readiness without waiting. This thread also has to run the io_context, so a
    // blocking get() at this point would wait for work that nobody is doing.
    while (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      // Once a poll runs out of work the io_context counts as stopped, and later polls return at
      // once. The restart lets each round, and each following iteration, run handlers again.
      io.restart();
      io.poll();
    }
    benchmark::DoNotOptimize(f.get());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DiscordRestCall);

const velmar::bench::BenchCerts& bench_certs() {
  // Made on first use and then shared by the benchmarks that need TLS, so the openssl command is
  // not run again for each one. Callers have to look at made before using the files.
  static const velmar::bench::BenchCerts certs("discord");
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
  // Server and client share these two workers, so the measured time includes the work of the fake
  // Discord as well as that of the REST client.
  velmar::base::async::Runtime rt{2};
  velmar::base::http::Router router;
  // The path has to agree with the "/api/v10" at the end of the base URL below. The {channel} part
  // matches the different channel of each caller.
  router.post("/api/v10/channels/{channel}/messages",
              [](velmar::base::http::ServerRequest) -> asio::awaitable<velmar::base::http::ServerResponse> {
                co_return velmar::base::http::ServerResponse::json(
                    200, R"({"id":"1300000000000000999","channel_id":"300","content":"ok"})");
              });
  const bool use_tls = state.range(0) != 0;
  velmar::base::http::ServerOptions options;
  if (use_tls) options.tls = velmar::base::net::make_server_tls_context(certs.cert, certs.key);
  // Taken before options is moved into the server, so the handshake counter can still be read
  // after the loop. In the plain HTTP run no context is set and the counter is left out.
  auto tls = options.tls;
  velmar::base::http::Server server(rt.executor(), std::move(router), std::move(options));
  // The server is started first because the base URL below is built from its port.
  velmar::bench::start_loopback(rt, server);
  dc::RestOptions ro;
  ro.base_url = std::string(use_tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(server.port()) + "/api/v10";
  // The certificate is made on the spot and no system store knows its issuer, so the client has to
  // be given the CA file to accept the connection.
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
              // Each caller posts to a channel of its own, 300 to 315, and sends its next request
              // only after the previous answer has arrived, so at most 16 requests are in flight.
              co_await dc::api::create_message(*rest, 300 + static_cast<std::uint64_t>(c), std::move(body));
            }
          }(rest, c),
          asio::use_future));
    }
    for (auto& f : callers) f.get();
    // Adds 16 x 500 = 8,000 requests per iteration.
    done += kCallers * kPerCaller;
  }
  state.SetItemsProcessed(done);
  // OpenSSL counts the handshakes completed on this context, which is new for each run of the
  // function, so the figure starts from zero. A count that grows with the number of requests means
  // connections are being reopened instead of reused.
  if (tls) state.counters["tls_handshakes"] = static_cast<double>(SSL_CTX_sess_accept_good(tls->native_handle()));
  // The client is released while the server and the runtime are still up; stopping the server
  // comes last.
  rest.reset();
  velmar::bench::stop_server(rt, server);
}
BENCHMARK(BM_DiscordRestOverTls)->ArgName("tls")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- the whole export against a loopback Discord ----

// The CPU time of the calling thread: with a runtime of one worker, every
// step of the broker's side (the REST client, libcurl on its strand, the
// decoding and the transcript) runs on that thread.
double thread_cpu_ms() {
  // Zeroed first, so a failed clock call yields 0 and not garbage. The seconds and nanoseconds are
  // joined as milliseconds: 2 s and 500,000,000 ns give 2000 + 500 = 2500.
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// 5,000 messages of a busy thread, newest first, as 50 pages of 100: each
// page is the answer to a "before" of the last id of the page above it, and
// the probe past the last page gets an empty list.
std::map<std::string, std::string> export_pages() {
  constexpr int kMessages = 5000;
  // Counts backwards so that k = 0 is the newest message with the highest id and k = 4999 the
  // oldest. Neighbours differ by 2^22, one millisecond in a Discord id.
  auto id_of = [](int k) { return 1300000000000000000ULL + static_cast<unsigned long long>(kMessages - k) * 4194304ULL; };
  std::map<std::string, std::string> pages;
  for (int page = 0; page < kMessages / 100; ++page) {
    json::array list;
    for (int k = page * 100; k < page * 100 + 100; ++k) {
      // Text lengths run from 120 to 619 characters; message 1 has 120 + 37 = 157. The messages
      // rotate through five authors, and the fifth is marked as a bot.
      json::object m{{"id", std::to_string(id_of(k))},
                     {"channel_id", "1000000000000000100"},
                     {"type", 0},
                     {"content", std::string(120 + (k * 37) % 500, static_cast<char>('a' + k % 26))},
                     {"author", {{"id", std::to_string(1200000000000000007ULL + static_cast<unsigned>(k % 5))},
                                 {"username", "user" + std::to_string(k % 5)},
                                 {"global_name", nullptr},
                                 {"bot", k % 5 == 4}}},
                     {"mentions", json::array{}},
                     {"mention_roles", json::array{}},
                     {"attachments", json::array{}},
                     {"embeds", json::array{}},
                     {"timestamp", "2025-01-02T03:04:05.678000+00:00"},
                     {"edited_timestamp", nullptr},
                     {"flags", 0},
                     {"pinned", false},
                     {"tts", false}};
      // One message in ten has an attachment, which makes ten on each page. Its id, one above that
      // of the message, cannot clash with another message because those lie 2^22 apart.
      if (k % 10 == 0) {
        m["attachments"] = json::array{json::object{
            {"id", std::to_string(id_of(k) + 1)},
            {"filename", "log.txt"},
            {"size", 2048},
            {"content_type", "text/plain"},
            {"url", "https://cdn.discordapp.com/attachments/1/2/log.txt?ex=6790abcd&is=678f5a4d&hm=0123456789abcdef"}}};
      }
      list.push_back(std::move(m));
    }
    // The first page is stored under the empty string, for a request without "before". Page 1 is
    // stored under id_of(99), the last id on page 0. No page is stored under the oldest id,
    // id_of(4999), so asking for what lies before it finds nothing.
    pages[page == 0 ? std::string() : std::to_string(id_of(page * 100 - 1))] = json::serialize(list);
  }
  return pages;
}

void BM_DiscordExportFiftyPages(benchmark::State& state) {
  const bool use_tls = state.range(0) != 0;
  const auto& certs = bench_certs();
  // The plain HTTP variant can run without certificates, so their absence skips the TLS variant
  // alone.
  if (use_tls && !certs.made) {
    state.SkipWithError("openssl could not make the certificates");
    return;
  }
  velmar::base::log::init(velmar::base::log::Options{.colour = false, .filter = std::string("off")});
  // The route handler captures this map by reference, so it has to outlive the server; being
  // declared earlier, it is destroyed later.
  const auto pages = export_pages();
  // The fake Discord has a runtime of its own, so its CPU time does not land on the thread whose
  // clock is read for the broker.
  velmar::base::async::Runtime fake_rt{2};
  velmar::base::http::Router router;
  router.get("/api/v10/channels/{channel}/messages",
             [&pages](velmar::base::http::ServerRequest req) -> asio::awaitable<velmar::base::http::ServerResponse> {
               const auto before = req.query_param("before");
               // A request without "before" looks up the empty string and gets the newest page; an
               // id that is not a key gets an empty list, which tells the exporter that it has
               // reached the end.
               const auto it = pages.find(before ? std::string(*before) : std::string());
               co_return velmar::base::http::ServerResponse::json(200, it == pages.end() ? "[]" : it->second);
             });
  velmar::base::http::ServerOptions options;
  if (use_tls) options.tls = velmar::base::net::make_server_tls_context(certs.cert, certs.key);
  velmar::base::http::Server server(fake_rt.executor(), std::move(router), std::move(options));
  velmar::bench::start_loopback(fake_rt, server);

  // This has to stay at one worker. With more, the coroutine could resume on another thread, and
  // the two clock readings would then belong to different threads and their difference would mean
  // nothing.
  velmar::base::async::Runtime rt{1};
  dc::RestOptions ro;
  ro.base_url = std::string(use_tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(server.port()) + "/api/v10";
  ro.ca_file = certs.ca;
  auto rest = std::make_shared<dc::RestClient>(rt.executor(), velmar::base::log::Secret("tok-bench"), ro);
  struct Run {
    double cpu_ms = 0;
    std::size_t fetched = 0, included = 0;
  };
  auto one = [](std::shared_ptr<dc::RestClient> rest) -> asio::awaitable<Run> {
    dc::ExportFilter all;
    all.kind = dc::ExportFilter::Kind::All;
    // Read inside the coroutine because the clock belongs to the calling thread; read from the
    // benchmark thread it would measure the waiting, not the export.
    const double t0 = thread_cpu_ms();
    auto r = co_await dc::export_channel_messages(*rest, 1000000000000000100ULL, "a busy thread", std::move(all),
                                                  25u * 1024 * 1024, std::chrono::system_clock::now());
    co_return Run{thread_cpu_ms() - t0, r.fetched_count, r.included_count};
  };
  std::vector<double> cpu;
  Run last;
  for (auto _ : state) {
    auto f = asio::co_spawn(rt.executor(), one(rest), asio::use_future);
    // Waits for the export before starting the next, so one export runs at a time and each CPU
    // sample belongs to a single run.
    last = f.get();
    cpu.push_back(last.cpu_ms);
  }
  // Sorted so that the middle element is the median and the last one the maximum. With an even
  // count the upper of the two middle values is taken: of 4 samples, the third smallest.
  std::sort(cpu.begin(), cpu.end());
  state.counters["broker_cpu_ms_median"] = cpu[cpu.size() / 2];
  state.counters["broker_cpu_ms_max"] = cpu.back();
  // Shows whether the paging ran to the end: 5,000 means that all 50 pages were read. The value
  // comes from the last iteration.
  state.counters["fetched"] = static_cast<double>(last.fetched);
  state.counters["included"] = static_cast<double>(last.included);
  rest.reset();
  velmar::bench::stop_server(fake_rt, server);
}
BENCHMARK(BM_DiscordExportFiftyPages)->ArgName("tls")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- a connected idle client ----

// A guild as GUILD_CREATE carries it after READY: 20 channels and 10 roles.
json::object guild_create(int g) {
  const std::string gid = std::to_string(1000000000000000000ULL + static_cast<unsigned>(g));
  json::array channels, roles;
  for (int c = 0; c < 20; ++c) {
    // Every fourth channel, from the first, is of type 2 (voice) and the others of type 0 (text),
    // which makes 5 voice and 15 text channels per guild.
    channels.push_back(json::object{{"id", gid + std::to_string(100 + c)}, {"type", c % 4 == 0 ? 2 : 0},
                                    {"name", "channel-" + std::to_string(c)}, {"position", c},
                                    {"permission_overwrites", json::array{}}, {"topic", nullptr}});
  }
  for (int r = 0; r < 10; ++r) {
    roles.push_back(json::object{{"id", gid + std::to_string(500 + r)}, {"name", "role-" + std::to_string(r)},
                                 {"permissions", "1071698660929"}, {"color", 0}, {"mentionable", r % 2 == 0}});
  }
  return json::object{{"id", gid}, {"name", "guild " + std::to_string(g)}, {"channels", std::move(channels)},
                      {"roles", std::move(roles)}, {"member_count", 250}, {"unavailable", false}};
}

// Discord's side of one session: HELLO, READY with 100 guilds and their
// GUILD_CREATE events once the client identifies, every heartbeat acknowledged.
asio::awaitable<void> idle_gateway(velmar::base::http::WebSocket ws, std::atomic<int>* dispatched) {
  // HELLO goes out before anything is read, because a Discord client identifies itself only after
  // receiving it; waiting for the client first would leave both sides waiting.
  co_await ws.send_text(R"({"op":10,"d":{"heartbeat_interval":45000}})");
  std::int64_t seq = 0;
  for (;;) {
    std::optional<velmar::base::http::WsMessage> m;
    try {
      // A closed connection may show up as an exception or as an empty result; either one ends the
      // session quietly.
      m = co_await ws.receive();
    } catch (...) {
      break;
    }
    if (!m) break;
    boost::system::error_code ec;
    auto v = json::parse(m->data, ec);
    if (ec || !v.is_object()) continue;
    const auto op = v.as_object().at("op").to_number<std::int64_t>();
    // Op 1 is a heartbeat and op 11 its acknowledgement. A client that gets no acknowledgement
    // takes the connection for dead and reconnects, which would disturb the measurement.
    if (op == 1) {
      co_await ws.send_text(R"({"op":11})");
    } else if (op == 2) {
      // Op 2 is Identify. READY names the guilds as unavailable, as Discord does, and the full
      // data of each follows in its own GUILD_CREATE event.
      json::array guilds;
      for (int g = 0; g < 100; ++g) {
        guilds.push_back(json::object{{"id", std::to_string(1000000000000000000ULL + static_cast<unsigned>(g))},
                                      {"unavailable", true}});
      }
      json::object ready{{"v", 10},
                         {"user", {{"id", "1100000000000000042"}, {"username", "velbot"}, {"bot", true}}},
                         {"session_id", "0123456789abcdef0123456789abcdef"},
                         {"resume_gateway_url", "wss://127.0.0.1:1"},
                         {"application", {{"id", "777"}, {"flags", 0}}},
                         {"guilds", std::move(guilds)}};
      // The counter is raised before use, so READY carries s = 1 and the guild events 2 to 101.
      json::object frame{{"op", 0}, {"t", "READY"}, {"s", ++seq}, {"d", std::move(ready)}};
      co_await ws.send_text(json::serialize(frame));
      for (int g = 0; g < 100; ++g) {
        json::object create{{"op", 0}, {"t", "GUILD_CREATE"}, {"s", ++seq}, {"d", guild_create(g)}};
        co_await ws.send_text(json::serialize(create));
      }
      // Stores 101, READY plus 100 guilds, once the last frame has been sent. The benchmark thread
      // polls this atomic; it proves that the frames were sent, not that the client has read them.
      dispatched->store(static_cast<int>(seq));
    }
  }
}

// Every REST call of READY answered at once, and Get Gateway Bot naming the
// loopback gateway.
dc::RestOptions idle_rest(std::string gateway_url) {
  dc::RestOptions o;
  // The URL is a capture and not a parameter, so it lives in the transport object, which has to
  // stay alive while one of its coroutines runs.
  o.transport = [url = std::move(gateway_url)](velmar::base::http::Request req) -> dc::Task<velmar::base::http::Response> {
    velmar::base::http::Response r;
    r.status = 200;
    // The gateway lookup is matched by its path before the method is considered. Its answer allows
    // one shard and leaves 999 of 1000 session starts, so no start limit stands in the client's
    // way.
    if (req.url.find("/gateway/bot") != std::string::npos) {
      r.body = R"({"url":")" + url + R"(","shards":1,"session_start_limit":{"total":1000,"remaining":999,"reset_after":0,"max_concurrency":1}})";
    } else if (req.method == "PUT") {
      // Discord answers a bulk overwrite of commands, which is a PUT, with a list; an empty one is
      // enough here.
      r.body = "[]";
    } else {
      r.status = 204;
    }
    co_return r;
  };
  return o;
}

// What a connected client costs once READY and the guilds have come and gone:
// the gateway client, the handler with its adapter, router and dispatcher,
// the REST client and their TLS set-up. The fake gateway and everything of
// the process before the client was built are outside the figures.
void BM_DiscordIdleClientMemory(benchmark::State& state) {
  const auto& certs = bench_certs();
  if (!certs.made) {
    state.SkipWithError("openssl could not make the certificates");
    return;
  }
  velmar::base::log::init(velmar::base::log::Options{.colour = false, .filter = std::string("off")});
  velmar::base::async::Runtime fake_rt{1};
  std::atomic<int> dispatched{0};
  velmar::base::http::Router router;
  router.websocket("/", [&dispatched](velmar::base::http::ServerRequest) -> asio::awaitable<velmar::base::http::ServerResponse> {
    co_return velmar::base::http::ServerResponse::websocket(
        [&dispatched](velmar::base::http::WebSocket ws) { return idle_gateway(std::move(ws), &dispatched); });
  });
  velmar::base::http::ServerOptions options;
  options.tls = velmar::base::net::make_server_tls_context(certs.cert, certs.key);
  options.websocket.idle_timeout = std::chrono::milliseconds(0);
  velmar::base::http::Server server(fake_rt.executor(), std::move(router), std::move(options));
  velmar::bench::start_loopback(fake_rt, server);
  const std::string url = "wss://127.0.0.1:" + std::to_string(server.port());

  for (auto _ : state) {
    velmar::base::async::Runtime rt{2};
    // Both readings come after the runtime is built, so its worker threads are outside the
    // figures, and before the first client object, so everything created from here on counts.
    const std::size_t rss0 = velmar::bench::self_rss_bytes();
    const std::size_t heap0 = velmar::bench::heap_in_use_bytes();
    auto rest = std::make_shared<dc::RestClient>(rt.executor(), velmar::base::log::Secret("tok-bench"), idle_rest(url));
    auto target = std::make_shared<velmar::bench::NoTurns>();
    auto adapter_router = std::make_shared<velmar::core::adapter::AdapterRouter>(
        nullptr, velmar::core::config::ReactionsConfig{}, velmar::core::config::TableMode::Off, 0, 0,
        velmar::core::config::StringMap{}, "/nonexistent");
    auto dispatcher = velmar::core::dispatch::Dispatcher::with_idle_timeout(target, 10, 24000, false,
                                                                            std::chrono::seconds(10));
    dc::HandlerInputs in;
    in.router = adapter_router;
    in.target = target;
    in.dispatcher = dispatcher;
    in.threads = velmar::core::chat::new_registry();
    in.messenger_cell = std::make_shared<velmar::core::chat::ShardMessengerCell>();
    in.adapter = std::make_shared<dc::DiscordAdapter>(rest, std::vector<std::string>{});
    auto handler = std::make_shared<dc::Handler>(std::move(in));
    dc::GatewayOptions go;
    go.extra_ca_file = certs.ca;
    auto client = dc::GatewayClient::create(rt.executor(), rest, velmar::base::log::Secret("tok-bench"), handler, go);
    // Has to outlive the client's run, which holds a subscription to it; this is how the loop asks
    // the client to end.
    velmar::base::async::Watch<bool> stop{false};
    auto running = asio::co_spawn(rt.executor(), client->run(stop.subscribe()), asio::use_future);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Waits for all 101 frames to be sent, but for no more than 30 seconds, so a client that fails
    // to connect ends the run instead of hanging it.
    while (dispatched.load() < 101 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The guilds' frames read and dropped, READY's command calls done.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // Read while the client is still connected and all its objects are alive; after the stop
    // below, the figures would no longer describe an idle client.
    const std::size_t rss1 = velmar::bench::self_rss_bytes();
    const std::size_t heap1 = velmar::bench::heap_in_use_bytes();
    // The two figures can differ: an allocator may keep pages of freed frames resident, which
    // shows in the RSS but not in the heap in use.
    state.counters["rss_growth_kib"] = velmar::bench::kib_growth(rss0, rss1);
    state.counters["heap_growth_kib"] = velmar::bench::kib_growth(heap0, heap1);
    // A value of 0 means that the deadline passed before all frames were sent, so the growth
    // counters do not describe a ready client.
    state.counters["ready"] = dispatched.load() >= 101 ? 1 : 0;
    stop.send(true);
    // get() is called only when the run has ended, since it would otherwise block without limit.
    // It also rethrows an exception that ended the run.
    if (running.wait_for(std::chrono::seconds(10)) == std::future_status::ready) running.get();
    dispatcher->shutdown();
    // Cleared for a further pass, which would otherwise see the old 101 and take its reading
    // before its own session was ready.
    dispatched.store(0);
  }
  velmar::bench::stop_server(fake_rt, server);
}
// One pass, because a second client could reuse memory freed by the first and show less growth
// than it really needs.
BENCHMARK(BM_DiscordIdleClientMemory)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
