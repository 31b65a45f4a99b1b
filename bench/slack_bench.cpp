// Slack: the output of an answer and the cache bound.
// - BM_SlackAnswerBody: markdown_to_mrkdwn plus build_markdown_blocks plus
//   the serialised chat.postMessage body, as send_message builds it, for an
//   11,900-byte answer with links, bold, headings and fences. Yardstick: 300 µs.
// - BM_SlackCacheBound: enforce_cache_bounds on 1,001 entries, half of them
//   expired (a copy of the map is made outside the timing). Yardstick: 200 µs.
// - BM_SlackRouteCached: route_slack_event for a person's reply in a thread
//   the bot takes part in, bot user id and participation cached (no Web API
//   call), the spawned message task excluded. Yardstick: 10 µs.
// - BM_SlackHandleMessage: handle_message for a text-only message whose user
//   name is cached, up to Dispatcher::submit. Yardstick: 50 µs.
// Both answer the Web API from an in-process Slack (SlackAdapterOptions::transport)
// and report p50_us and p99_us.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <boost/json.hpp>

#include <algorithm>
#include <filesystem>
#include <future>

#include "base/async/runtime.hpp"
#include "base/log/log.hpp"
#include "bench/no_turns.hpp"
#include "core/src/adapter/router.hpp"
#include "core/src/chat/thread_registry.hpp"
#include "core/src/slack/adapter.hpp"
#include "core/src/slack/intake.hpp"
#include "core/src/slack/mrkdwn.hpp"
#include "core/src/slack/routing.hpp"

namespace {

namespace json = boost::json;
namespace sl = velmar::core::slack;

std::string slack_answer() {
  std::string out;
  for (int i = 0; out.size() < 11900; ++i) {
    out += "## Section " + std::to_string(i) + "\n\n";
    out += "Some **bold words** and a [link](https://example.com/page/" + std::to_string(i) +
           ") in a line of ordinary prose, with `inline code` and _emphasis_.\n\n";
    out += "- first point\n- second point with **bold**\n\n";
    if (i % 3 == 0) out += "```cpp\nint main() { return " + std::to_string(i) + "; }\n```\n\n";
  }
  out.resize(11900);
  return out;
}

void BM_SlackAnswerBody(benchmark::State& state) {
  const std::string answer = slack_answer();
  for (auto _ : state) {
    json::object body;
    body["channel"] = "C0123456789";
    body["blocks"] = sl::build_markdown_blocks(answer);
    body["text"] = sl::markdown_to_mrkdwn(answer);
    body["thread_ts"] = "1700000000.000100";
    benchmark::DoNotOptimize(json::serialize(body));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(answer.size()));
}
BENCHMARK(BM_SlackAnswerBody)->Unit(benchmark::kMicrosecond);

void BM_SlackCacheBound(benchmark::State& state) {
  const auto now = std::chrono::steady_clock::now();
  const std::chrono::hours ttl{4};
  sl::InstantMap full;
  for (int i = 0; i < 1001; ++i) {
    const auto age = (i % 2 == 0) ? ttl + std::chrono::minutes(i) : std::chrono::minutes(i);
    full.emplace("17000000" + std::to_string(i) + ".000100", now - age);
  }
  std::size_t left = 0;
  for (auto _ : state) {
    state.PauseTiming();
    sl::InstantMap cache = full;
    state.ResumeTiming();
    sl::enforce_cache_bounds(cache, ttl, now);
    left = cache.size();
  }
  state.counters["left"] = static_cast<double>(left);
}
BENCHMARK(BM_SlackCacheBound)->Unit(benchmark::kMicrosecond);

namespace asio = boost::asio;

// An in-process Slack: every Web API call answered at once.
sl::Task<velmar::base::http::Response> instant_slack(velmar::base::http::Request req) {
  velmar::base::http::Response r;
  r.status = 200;
  if (req.url.find("/auth.test") != std::string::npos) {
    r.body = R"({"ok":true,"user_id":"UBOT"})";
  } else if (req.url.find("/conversations.replies") != std::string::npos) {
    r.body = R"({"ok":true,"messages":[{"text":"q","user":"U1"},{"text":"a","user":"UBOT"}]})";
  } else if (req.url.find("/users.info") != std::string::npos) {
    r.body = R"({"ok":true,"user":{"name":"dee","profile":{"display_name":"Dee"}}})";
  } else {
    r.body = R"({"ok":true,"ts":"100.1"})";
  }
  co_return r;
}

// The adapter, router, dispatcher and routing context of one Slack connection.
struct SlackBenchRig {
  SlackBenchRig() {
    velmar::base::log::init(velmar::base::log::Options{.colour = false, .filter = std::string("off")});
    std::filesystem::create_directories(dir);
    sl::SlackAdapterOptions o;
    o.transport = instant_slack;
    auto cache = velmar::core::trust::MultibotCache::load(dir / "threads.json", rt.blocking_executor());
    slack = sl::SlackAdapter::create(rt.executor(), velmar::base::log::Secret("xoxb-bench"), std::chrono::hours(4),
                                     false, std::move(cache), false, std::move(o));
    auto router = std::make_shared<velmar::core::adapter::AdapterRouter>(
        nullptr, velmar::core::config::ReactionsConfig{}, velmar::core::config::TableMode::Off, 0, 0,
        velmar::core::config::StringMap{}, "/nonexistent");
    velmar::core::trust::PlatformTrustConfigs trust;
    std::vector<std::string> none;
    trust.insert("slack", velmar::core::trust::TrustConfig(true, none, true, true, none));
    router->with_trust(trust);
    dispatcher = velmar::core::dispatch::Dispatcher::with_idle_timeout(std::make_shared<velmar::bench::NoTurns>(), 10,
                                                                       24000, false, std::chrono::seconds(10));
    auto settings = std::make_shared<sl::SlackSettings>();
    settings->allow_user_messages = velmar::core::config::AllowUsers::Involved;
    services = sl::SlackServices{slack, router, dispatcher, velmar::core::chat::new_registry(), settings, nullptr,
                                 nullptr};
    ctx = std::make_unique<sl::SlackRoutingContext>(services);
  }
  ~SlackBenchRig() {
    dispatcher->shutdown();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("velmar-slack-bench-" + std::to_string(::getpid()));
  velmar::base::async::Runtime rt{2};
  std::shared_ptr<sl::SlackAdapter> slack;
  std::shared_ptr<velmar::core::dispatch::Dispatcher> dispatcher;
  sl::SlackServices services;
  std::unique_ptr<sl::SlackRoutingContext> ctx;
};

json::value thread_reply(int i) {
  const std::string ts = "1700000000." + std::to_string(100000 + i);
  json::object event{{"type", "message"}, {"channel", "C1"}, {"user", "U1"}, {"text", "and the logs?"},
                     {"ts", ts}, {"thread_ts", "1700000000.000100"}};
  return json::object{{"type", "events_api"}, {"payload", {{"team_id", "T1"}, {"event", event}}}};
}

void percentiles(benchmark::State& state, std::vector<double>& us) {
  std::sort(us.begin(), us.end());
  if (us.empty()) return;
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[us.size() * 99 / 100];
}

void BM_SlackRouteCached(benchmark::State& state) {
  SlackBenchRig rig;
  std::vector<double> us;
  int n = 0;
  for (auto _ : state) {
    std::vector<json::value> events;
    for (int i = 0; i < 1000; ++i) events.push_back(thread_reply(n++));
    auto part = rig.rt.block_on(asio::co_spawn(
        rig.rt.executor(),
        [](sl::SlackRoutingContext& ctx, std::vector<json::value> events) -> asio::awaitable<std::vector<double>> {
          std::vector<double> out;
          for (const auto& e : events) {
            const auto t0 = std::chrono::steady_clock::now();
            co_await sl::route_slack_event(ctx, e);
            out.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
          }
          co_return out;
        }(*rig.ctx, std::move(events)),
        asio::use_awaitable));
    // The first event of the run fills the caches through the in-process Slack.
    us.insert(us.end(), part.begin() + (us.empty() ? 1 : 0), part.end());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(n));
  percentiles(state, us);
}
BENCHMARK(BM_SlackRouteCached)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SlackHandleMessage(benchmark::State& state) {
  SlackBenchRig rig;
  std::vector<double> us;
  int n = 0;
  for (auto _ : state) {
    std::vector<sl::MessageInputs> inputs;
    for (int i = 0; i < 1000; ++i) {
      sl::MessageInputs in;
      in.event = thread_reply(n++).at("payload").at("event");
      in.team_id = "T1";
      in.services = rig.services;
      in.bot_token = rig.slack->bot_token();
      inputs.push_back(std::move(in));
    }
    auto part = rig.rt.block_on(asio::co_spawn(
        rig.rt.executor(),
        [](std::vector<sl::MessageInputs> inputs) -> asio::awaitable<std::vector<double>> {
          std::vector<double> out;
          for (auto& in : inputs) {
            const auto t0 = std::chrono::steady_clock::now();
            co_await sl::handle_message(std::move(in));
            out.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
          }
          co_return out;
        }(std::move(inputs)),
        asio::use_awaitable));
    us.insert(us.end(), part.begin() + (us.empty() ? 1 : 0), part.end());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(n));
  percentiles(state, us);
}
BENCHMARK(BM_SlackHandleMessage)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
