// Configuration loading. BM_ParseFullConfig: parse plus record reading plus the
// loading checks of a ~100 KiB document with every section, 200 cron jobs and
// 1,000 reaction mappings (yardstick: the TOML parse alone, BM_ParseTomlOnly).
// BM_ExpandEnvVars: 1 MiB with 10,000 references (yardstick: a memcpy of the
// same bytes, BM_CopyOnly).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "core/src/config/loader.hpp"
#include "core/src/config/reader.hpp"

namespace {
using namespace velmar::core::config;

// Builds the document by appending text, so order matters: in TOML a key belongs to the last table
// header before it, and naming the same table twice is an error. A new section needs a header not
// used above.
std::string full_document() {
  std::string d;
  d += "[discord]\nbot_token = 'discord-token'\nallowed_users = ['1', '2']\nallow_bot_messages = 'mentions'\n"
       "message_processing_mode = 'per-thread'\nmax_buffered_messages = 10\n";
  d += "[slack]\nbot_token = 'xoxb'\napp_token = 'xapp'\nmax_batch_tokens = 1000\n";
  d += "[gateway]\nurl = 'wss://gateway.example/ws'\ntoken = 't'\nmax_buffered_messages = 5\n";
  d += "[telegram]\nbot_token = 'tg'\nallowed_users = ['1']\n[line]\nchannel_secret = 's'\n";
  d += "[lineworks]\nbot_id = 'b'\n[wecom]\ncorp_id = 'c'\ndebounce_secs = 5\n[googlechat]\nenabled = true\n";
  d += "[teams]\napp_id = 'a'\nallowed_tenants = ['t']\n[feishu]\napp_id = 'f'\nmax_bot_turns = 20\n";
  d += "[agentcore]\nruntime_arn = 'arn:aws:bedrock-agentcore:eu-west-1:1:runtime/r'\n";
  d += "[mcp]\nlisten = '127.0.0.1:8848'\n";
  d += "[agent]\ncommand = 'agent'\nargs = ['acp', '--x']\nenv = { A = '1', B = '2' }\ninherit_env = ['PATH']\n";
  d += "[pool]\nmax_sessions = 10\ndefault_config_options = { mode = 'fast' }\n";
  d += "[reactions]\ntool_display = 'compact'\n[reactions.emojis]\ndone = 'ok'\n[reactions.timing]\ndebounce_ms = 1\n";
  d += "[stt]\nenabled = true\napi_key = 'k'\n[markdown]\ntables = 'bullets'\n";
  d += "[hooks.pre_boot]\nscript = '/x'\n[hooks.pre_seed]\nsources = ['s3://b/k']\n";
  d += "[workspace.aliases]\np = '/srv/p'\n[secrets]\nrefs = { T = 'exec:///t' }\n";
  d += "[ambient]\nenabled = true\n[ambient.discord]\nchannels = ['1', '2']\n";
  d += "[filestore]\nbucket = 'b'\nregion = 'r'\n";
  // A sub-table may be opened long after [reactions] itself, since its header is a new name.
  d += "[reactions.mapping]\n";
  // The keys are quoted because a bare TOML key may not hold colons, and numbered because a
  // duplicate key is an error. For i = 7 the line reads ':emoji_name_7:' = 'message number 7 for
  // the thread'.
  for (int i = 0; i < 1000; ++i) d += fmt::format("':emoji_name_{}:' = 'message number {} for the thread'\n", i, i);
  // These keys must come before the first [[cron.jobs]] header; after it they would belong to a
  // job instead of [cron].
  d += "[cron]\nusercron_enabled = true\nusercron_path = 'jobs.toml'\n";
  // Each [[cron.jobs]] header adds one more element to the same array, so the loop leaves 200 jobs
  // with ids job-0 to job-199.
  for (int i = 0; i < 200; ++i) {
    d += fmt::format(
        "[[cron.jobs]]\nid = 'job-{}'\nschedule = '0 9 * * 1-5'\nchannel = '123456789012345678'\n"
        "message = 'Post the daily summary of open pull requests, number {}'\ntimezone = 'Europe/Berlin'\n"
        "platform = 'slack'\nsender_name = 'velmar-cron'\n",
        i, i);
  }
  return d;
}

void BM_ParseFullConfig(benchmark::State& state) {
  const std::string doc = full_document();
  for (auto _ : state) {
    Config c = parse_config_str(doc, "config.toml");
    benchmark::DoNotOptimize(c);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
  state.counters["doc_bytes"] = static_cast<double>(doc.size());
}
BENCHMARK(BM_ParseFullConfig)->Unit(benchmark::kMillisecond);

// Uses the same text as BM_ParseFullConfig, so the difference in time per iteration is what record
// reading and checking add.
void BM_ParseTomlOnly(benchmark::State& state) {
  const std::string doc = full_document();
  for (auto _ : state) {
    auto t = parse_toml(doc);
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_ParseTomlOnly)->Unit(benchmark::kMillisecond);

// Sets the variable that the text refers to, so call it before expanding. A round adds 66 + 41 =
// 107 bytes and one reference; 9,800 rounds reach 1,048,600 bytes, the first total not below 1
// MiB. The value has 20 characters and the reference 21, so substitution hardly changes the
// length.
std::string reference_text() {
  ::setenv("VELMAR_BENCH_VALUE", "a-value-of-twenty-by", 1);
  std::string t;
  while (t.size() < 1048576) {
    t += "some plain configuration text around it = \"${VELMAR_BENCH_VALUE}\"\n";
    t.append(40, 'x').push_back('\n');
  }
  return t;
}

void BM_ExpandEnvVars(benchmark::State& state) {
  const std::string text = reference_text();
  for (auto _ : state) {
    auto out = expand_env_vars(text);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ExpandEnvVars);

void BM_CopyOnly(benchmark::State& state) {
  const std::string text = reference_text();
  // The destination is allocated before the loop, so the timing holds the copy and no allocation.
  std::string out(text.size(), '\0');
  for (auto _ : state) {
    std::memcpy(out.data(), text.data(), text.size());
    // A compiler barrier that makes the copied bytes count as observed in each round.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_CopyOnly);

}  // namespace
