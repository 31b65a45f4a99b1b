// The facade's hot paths, each beside its yardstick in the same run:
// validate_args of a compiled 2020-12 schema (ten properties, one pattern,
// one $ref) beside ajv's compiled validator on the same instance
// (bench/peers/ajv_validate_bench.mjs); a search_capabilities tools/call
// through the facade's handler over 10 servers of 100 cached tools each
// with 10,000 registered tokens, beside building and writing the same answer
// once from the same records; build_mime and the "raw" encoding of a 1 MiB
// body, beside two plain base64 passes over the same bytes.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "base/async/runtime.hpp"
#include "base/json/write.hpp"
#include "mcp/src/mcp/facade.hpp"
#include "mcp/src/mcp/meta_tool.hpp"
#include "mcp/src/native/gmail/mime.hpp"
#include "base/crypto/encoding.hpp"
#include "mcp/src/schema/validator.hpp"

namespace {

namespace bj = boost::json;
using namespace velmar;

// Compares code paths of the library with cheaper or outside baselines, and reports the results as
// benchmark counters and rates. Fixtures are prepared before each timed loop, except the shared
// mail body, which is built on first use. The two search benchmarks each construct the same
// fixture, so the handler and the hand-built answer read identical tool records. The two encoding
// benchmarks share one body and credit the same byte count per iteration, which makes their rates
// directly comparable.
const std::string kFacadePeers = VELMAR_BENCH_SOURCE_DIR "/test/peers";
const std::string kAjvBench = VELMAR_BENCH_SOURCE_DIR "/bench/peers/ajv_validate_bench.mjs";

constexpr const char* kTenProperties =
    R"({"type":"object","$defs":{"id":{"type":"string","minLength":1}},"properties":{)"
    R"("a":{"type":"string","pattern":"^[a-z0-9_-]+$"},"b":{"type":"integer","minimum":0},"c":{"type":"boolean"},)"
    R"("d":{"$ref":"#/$defs/id"},"e":{"type":"number"},"f":{"type":"array","items":{"type":"string"}},)"
    R"("g":{"type":"string","maxLength":64},"h":{"enum":["x","y","z"]},"i":{"type":"object"},"j":{"type":"null"}},)"
    R"("required":["a","b"],"additionalProperties":false})";
// Carries all ten properties with valid values, so no subschema goes unused: "repo_main-1" fits
// the pattern, "abc" goes through the $ref, and "hello" is 5 characters against a limit of 64.
constexpr const char* kTenValues =
    R"({"a":"repo_main-1","b":42,"c":true,"d":"abc","e":1.5,"f":["x","y"],"g":"hello","h":"y","i":{},"j":null})";

// ajv's validations per second on the same schema and instance, 0 without node.
double ajv_ops_per_s() {
  if (!std::filesystem::exists(kFacadePeers + "/node_modules/ajv")) return 0;
  // Single quotes keep the shell from expanding "$defs" and "$ref" or splitting the JSON, so
  // neither the schema nor the instance may contain a single quote.
  const std::string cmd = "node '" + kAjvBench + "' '" + kFacadePeers + "' '" + kTenProperties + "' '" + kTenValues +
                          "' 3000000";
  std::FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return 0;
  char buf[512];
  // Each read replaces the previous one, leaving only the last line of output. That line must fit
  // the buffer, or only its tail would remain to be parsed.
  std::string line;
  while (std::fgets(buf, sizeof buf, p) != nullptr) line = buf;
  ::pclose(p);
  // Covers a shell that cannot find node: popen still succeeds, but nothing arrives on standard
  // output.
  if (line.empty()) return 0;
  return bj::parse(line).at("ops_per_s").to_number<double>();
}

void BM_ValidateArgs2020(benchmark::State& state) {
  const auto schema = bj::parse(kTenProperties);
  const auto validator = mcp::schema::Validator::compile(schema);
  const auto instance = bj::parse(kTenValues);
  // An empty result means no errors. Checking once up front ensures the loop times a full
  // successful validation, not an early rejection.
  if (!validator.validate(instance).empty()) return state.SkipWithError("the instance should be valid");
  for (auto _ : state) benchmark::DoNotOptimize(validator.validate(instance));
  state.counters["validations_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  // Runs after the loop has stopped the timer, so the child process does not count towards the
  // validation rate.
  const double ajv = ajv_ops_per_s();
  state.counters["ajv_validations_per_s"] = ajv;
}
BENCHMARK(BM_ValidateArgs2020)->Unit(benchmark::kNanosecond);

// Ten configured servers whose tool lists are cached: nothing is spawned.
struct SearchSetup {
  // Declared first so that it is destroyed last: the manager is given its executor, and the
  // destructor still needs it to run the shutdown.
  base::async::Runtime rt{1};
  std::optional<mcp::mcp::McpRuntimeManager> manager;
  mcp::mcp::SessionTokens tokens;
  std::string token;

  SearchSetup() {
    bj::object servers;
    for (int s = 0; s < 10; ++s) servers["srv" + std::to_string(s)] = bj::object{{"type", "stdio"}, {"command", "/bin/false"}};
    mcp::mcp::RuntimeOptions options;
    options.executor = rt.executor();
    manager = mcp::mcp::McpRuntimeManager::from_config(
        mcp::mcp::McpConfig::parse(bj::serialize(bj::object{{"mcpServers", servers}})), "/nonexistent-home", options);
    for (int s = 0; s < 10; ++s) {
      std::vector<bj::object> tools;
      // Every tenth tool keeps the same name on all servers, while the others get a server suffix:
      // tool_10 exists ten times, tool_11_s3 once. That makes 910 distinct names among 1,000
      // tools. Even numbers are marked read-only.
      for (int t = 0; t < 100; ++t)
        tools.push_back(bj::object{{"name", "tool_" + std::to_string(t) + (t % 10 == 0 ? "" : "_s" + std::to_string(s))},
                                   {"description", "does thing number " + std::to_string(t)},
                                   {"inputSchema", bj::parse(R"({"type":"object","properties":{"q":{"type":"string"}}})")},
                                   {"annotations", bj::object{{"readOnlyHint", t % 2 == 0}}}});
      manager->store_tools("srv" + std::to_string(s), std::move(tools));
    }
    // These 9,999 tokens only fill the registry; the one minted next, which the benchmark
    // presents, brings it to 10,000.
    for (int i = 0; i < 9'999; ++i) (void)tokens.mint("acp_other" + std::to_string(i));
    token = tokens.mint("acp_bench");
  }
  // Waits for the shutdown to finish while the manager and runtime are both still alive, since
  // members are destroyed only after this body.
  ~SearchSetup() { rt.block_on(manager->shutdown()); }
};

void BM_SearchCapabilities10x100(benchmark::State& state) {
  SearchSetup setup;
  mcp::mcp::McpFacade facade(*setup.manager, std::make_shared<const mcp::mcp::Sources>(), setup.tokens);
  auto head = std::make_shared<mcp::protocol::RequestHead>();
  head->method = "POST";
  head->target = "/mcp";
  head->headers = {{"Authorization", "Bearer " + setup.token}};
  std::size_t bytes = 0;
  for (auto _ : state) {
    // The request head is shared by all iterations, but each call gets a fresh context.
    mcp::protocol::RequestContext context{head};
    auto answer = setup.rt.block_on(facade.handle_request(
        "tools/call", bj::object{{"name", "search_capabilities"}, {"arguments", bj::object{}}}, context));
    bytes = answer.at("content").at(0).at("text").as_string().size();
    benchmark::DoNotOptimize(answer);
  }
  state.counters["answer_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_SearchCapabilities10x100)->Unit(benchmark::kMicrosecond);

// The floor of that work: the same capability objects and answer, built and
// written once straight from the cached records.
void BM_SearchAnswerFloor(benchmark::State& state) {
  SearchSetup setup;
  for (auto _ : state) {
    bj::array found;
    for (const auto& entry : setup.manager->catalog()) {
      // Dereferenced without a check, which relies on the fixture having stored a list for each
      // configured server.
      const auto list = *setup.manager->cached_tools(entry.name);
      for (const auto& t : *list)
        found.push_back(bj::object{{"availability", "ready"},
                                   {"description", t.at("description")},
                                   {"input_schema", t.at("inputSchema")},
                                   {"name", t.at("name")},
                                   {"provider", entry.name},
                                   {"risk", t.at("annotations").at("readOnlyHint").as_bool() ? "read" : "write"}});
    }
    auto text = base::json::to_sorted_json(bj::object{{"capabilities", std::move(found)}, {"unavailable", bj::array{}}});
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_SearchAnswerFloor)->Unit(benchmark::kMicrosecond);

const std::string& mime_body() {
  static const std::string body = [] {
    std::string b;
    while (b.size() < (1u << 20)) b += "Dear team, the quarterly figures are attached below. \u00fcber alles.\n";
    // The loop overshoots, so the excess is cut. A line is 66 bytes in UTF-8, so 15,888 lines give
    // 1,048,608 bytes and 32 are dropped. The cut falls in the ASCII word "are", so no two-byte
    // character is split.
    b.resize(1u << 20);
    return b;
  }();
  return body;
}

void BM_BuildMimeRaw1MiB(benchmark::State& state) {
  for (auto _ : state) {
    auto message = mcp::native::gmail::build_mime({"a@x.example"}, {"c@x.example"}, {}, "R\u00e9sum\u00e9", mime_body(),
                                                  std::string("<id@x.example>"));
    auto request = mcp::native::gmail::draft_request_body(message, std::nullopt);
    benchmark::DoNotOptimize(request);
  }
  // Counts the unencoded body, not the larger encoded output.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (1 << 20));
}
BENCHMARK(BM_BuildMimeRaw1MiB)->Unit(benchmark::kMillisecond);

void BM_TwoBase64Passes1MiB(benchmark::State& state) {
  for (auto _ : state) {
    auto once = base::crypto::base64_encode(mime_body());
    // Encodes the first pass's output, not the body again, so it reads about a third more: 1 MiB
    // becomes roughly 1.40 million characters, then 1.86 million.
    auto twice = base::crypto::base64_encode(once, base::crypto::Base64Variant::UrlSafeNoPad);
    benchmark::DoNotOptimize(twice);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (1 << 20));
}
BENCHMARK(BM_TwoBase64Passes1MiB)->Unit(benchmark::kMillisecond);

}  // namespace
