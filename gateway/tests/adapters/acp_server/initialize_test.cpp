#include "gateway/src/adapters/acp_server/initialize.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "test/support/env.hpp"

namespace velmar::gateway::adapters::acp_server {
namespace {

using test::ScopedEnv;

json::value j(std::string_view t) { return boost::json::parse(t); }

TEST(AcpInitialize, AnswerIsTheAgentsCapabilitiesWithSortedKeys) {
  ScopedEnv sha("VELMAR_BUILD_SHA", std::nullopt), version("VELMAR_ADAPTER_VERSION", std::nullopt);
  for (const bool http : {false, true}) {
    const auto r = handle_initialize(acp_schema::RequestId{7, "7"}, j(R"({"protocolVersion":7})"), http);
    EXPECT_EQ(r.to_text(),
              std::string(R"({"jsonrpc":"2.0","id":7,"result":{"agentCapabilities":{"_meta":{"velmar-ext/permissionRelay":true},)"
                          R"("loadSession":false,"mcpCapabilities":{"_meta":{"velmar-ext/acp":true},"http":)") +
                  (http ? "true" : "false") +
                  R"(,"sse":false},"promptCapabilities":{"audio":false,"embeddedContext":false,"image":false},)"
                  R"("sessionCapabilities":{"resume":{}}},"agentInfo":{"name":"velmar","title":"Velmar","version":"0.5.4"},)"
                  R"("authMethods":[],"protocolVersion":1}})");
  }
}

TEST(AcpInitialize, RefusalsAndBuildEntries) {
  const struct {
    std::optional<const char*> params;
    const char* message;
  } cases[] = {
      {std::nullopt, "Invalid initialize params: invalid type: null, expected struct InitializeRequest"},
      {"{}", "Invalid initialize params: missing field `protocolVersion`"},
      {R"({"protocolVersion":0})", "Unsupported protocolVersion 0; this agent supports 1"},
      {R"({"protocolVersion":70000})",
       "Invalid initialize params: invalid value: integer `70000`, expected an integer from 0 to 65535"},
  };
  for (const auto& c : cases) {
    std::optional<json::value> params;
    if (c.params) params = j(*c.params);
    const auto r = handle_initialize(acp_schema::RequestId{}, params, false);
    ASSERT_TRUE(r.failure);
    EXPECT_FALSE(r.result);
    EXPECT_EQ(r.failure->code, -32602);
    EXPECT_EQ(r.failure->message, c.message);
    EXPECT_FALSE(r.failure->data);
    EXPECT_EQ(r.to_text().find(R"("id":null)"), 17u);
  }
  ScopedEnv sha("VELMAR_BUILD_SHA", "abc"), version("VELMAR_ADAPTER_VERSION", "");
  auto r = handle_initialize(acp_schema::RequestId{}, j(R"({"protocolVersion":1})"), false);
  const auto& meta = r.result->at("agentCapabilities").at("_meta").as_object();
  EXPECT_EQ(meta.at("velmar-ext/buildSha"), "abc");
  EXPECT_FALSE(meta.contains("velmar-ext/adapterVersion")) << "an empty value does not count";

  InitializeFlags flags;
  flags.session_authority = true;
  add_connection_flags(r, flags);
  const auto& with = r.result->at("agentCapabilities").at("_meta").as_object();
  EXPECT_EQ(with.at("velmar-ext/runtimeTerminal"), false);
  EXPECT_EQ(with.at("velmar-ext/sessionAuthority"), 2);
  EXPECT_FALSE(with.contains("velmar-ext/sessionConfig"));
  EXPECT_FALSE(with.contains("velmar-ext/runtimeJobs"));
  flags.runtime_jobs = {"backup"};
  add_connection_flags(r, flags);
  EXPECT_EQ(r.result->at("agentCapabilities").at("_meta").at("velmar-ext/runtimeJobs"), j(R"(["backup"])"));

  EXPECT_TRUE(wants_session_snapshots(j(R"({"clientCapabilities":{"_meta":{"velmar-ext/sessionSnapshots":true}}})")));
  EXPECT_FALSE(wants_session_snapshots(j(R"({"clientCapabilities":{"_meta":{"velmar-ext/sessionSnapshots":"true"}}})")));
  EXPECT_FALSE(wants_session_snapshots(std::nullopt));
}

}  // namespace
}  // namespace velmar::gateway::adapters::acp_server
