// The gateway wire records: the core's strict event reader (every remote
// frame and every in-process event goes through it), the gateway side's
// event writer (every webhook message and ACP prompt), and the reply writer
// (every output operation in remote mode). Yardsticks: 250,000 events/s read
// for a 600-byte message event, a 10 MiB-Base64 event in under twice the
// time of boost::json::parse; 500,000 create + write/s, 1,500,000 writes/s of
// prebuilt events (compare BM_GatewayEventBoostSerialize); 1,000,000 replies/s.
#include <benchmark/benchmark.h>

#include <boost/json.hpp>

#include "core/src/gateway/wire.hpp"
#include "gateway/src/schema/schema.hpp"

namespace {

namespace gs = velmar::gateway::schema;
namespace cg = velmar::core::gateway;

// The text is plain ASCII of exactly text_len bytes with a space at indexes 0, 7, 14 and so on, so
// 330 gives 48 spaces and nothing in it needs a JSON escape.
gs::GatewayEvent typical_event(std::size_t text_len) {
  gs::ChannelInfo ch{"-1001234567890", "supergroup", std::string("4711"), {}, std::nullopt};
  gs::SenderInfo s{"123456789", "ann_dev", "Ann Developer", false};
  std::string text(text_len, 'x');
  for (std::size_t i = 0; i < text.size(); i += 7) text[i] = ' ';
  return gs::GatewayEvent::create("telegram", ch, s, text, "98765", {"velmar_bot"});
}

// The frame is written once before the loop, so the time is the parse and the release of its
// result. The "bytes" counter gives the real frame length, envelope included, to hold against the
// yardstick.
void BM_GatewayEventRead(benchmark::State& state) {
  const std::string text = gs::write_event(typical_event(330));
  for (auto _ : state) benchmark::DoNotOptimize(cg::parse_gateway_event(text));
  state.SetItemsProcessed(state.iterations());
  state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_GatewayEventRead);

std::string big_event() {
  auto e = typical_event(40);
  gs::Attachment a;
  a.type = "image";
  a.filename = "big.png";
  a.mime_type = "image/png";
  a.data.assign(10 * 1024 * 1024, 'Q');
  // Decoded length of the data above: 10,485,760 Base64 characters / 4 * 3 = 7,864,320 bytes, with
  // no padding. Change it along with the length.
  a.size = 7864320;
  e.content.attachments.push_back(a);
  return gs::write_event(e);
}

// Uses the same frame as BM_GatewayBigEventBoostParse and counts the same bytes, so the two rates
// compare directly.
void BM_GatewayBigEventRead(benchmark::State& state) {
  const std::string text = big_event();
  for (auto _ : state) benchmark::DoNotOptimize(cg::parse_gateway_event(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_GatewayBigEventRead)->Unit(benchmark::kMillisecond);

void BM_GatewayBigEventBoostParse(benchmark::State& state) {
  const std::string text = big_event();
  for (auto _ : state) benchmark::DoNotOptimize(boost::json::parse(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_GatewayBigEventBoostParse)->Unit(benchmark::kMillisecond);

// create runs inside the loop on a channel, sender and text built once, so its cost is added to
// the write; BM_GatewayEventWrite, also with 200 characters of text, times the write alone.
void BM_GatewayEventCreateAndWrite(benchmark::State& state) {
  gs::ChannelInfo ch{"-1001234567890", "group", std::nullopt, {}, std::nullopt};
  gs::SenderInfo s{"123456789", "ann_dev", "Ann Developer", false};
  const std::string text(200, 'a');
  for (auto _ : state) {
    auto e = gs::GatewayEvent::create("telegram", ch, s, text, "98765", {"velmar_bot"});
    benchmark::DoNotOptimize(gs::write_event(e));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GatewayEventCreateAndWrite);

void BM_GatewayEventWrite(benchmark::State& state) {
  const auto e = typical_event(200);
  for (auto _ : state) benchmark::DoNotOptimize(gs::write_event(e));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GatewayEventWrite);

// Parses the writer's own output first, so Boost serializes the same fields that
// BM_GatewayEventWrite writes, and the parse stays outside the loop.
void BM_GatewayEventBoostSerialize(benchmark::State& state) {
  const auto v = boost::json::parse(gs::write_event(typical_event(200)));
  for (auto _ : state) benchmark::DoNotOptimize(boost::json::serialize(v));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GatewayEventBoostSerialize);

// The reply is filled once and nothing in the loop changes it, so the figure is the writer's
// alone. The ids and text are plain ASCII without characters to escape.
void BM_GatewayReplyWrite(benchmark::State& state) {
  cg::GatewayReply r;
  r.reply_to = "evt_5f0c3c8e-6a0b-4b61-9a3e-1f2d3c4b5a69";
  r.platform = "telegram";
  r.channel.id = "-1001234567890";
  r.channel.thread_id = "4711";
  r.content.text = std::string(300, 'y');
  r.request_id = "req_5f0c3c8e-6a0b-4b61-9a3e-1f2d3c4b5a69";
  for (auto _ : state) benchmark::DoNotOptimize(cg::write_gateway_reply(r));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GatewayReplyWrite);

}  // namespace
