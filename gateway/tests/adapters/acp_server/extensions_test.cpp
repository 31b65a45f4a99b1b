// The "_velmar/session/*" and "_velmar/runtime/*" methods over a real
// connection: the order of each method's refusals, then what each does
// with the hooks and services behind it.
#include <thread>

#include <gtest/gtest.h>

#include "gateway/src/adapters/acp_server/runtime_snapshot.hpp"
#include "gateway/src/adapters/runtime_credentials/store.hpp"
#include "gateway/src/adapters/session_snapshot/session_snapshot.hpp"
#include "gateway/tests/adapters/acp_server/broker.hpp"
#include "test/support/temp_dir.hpp"

namespace velmar::gateway::adapters::acp_server {
namespace {

using namespace testing;

const std::string kExtControlKey = "control-key-of-at-least-thirty-two-bytes";
const std::string kExtSession = "sess_0b7f0d9e-3c1a-4f55-8e2d-7a6b5c4d3e2f";
const std::string kExtChannel = "acp_0b7f0d9e-3c1a-4f55-8e2d-7a6b5c4d3e2f";
const std::string kExtMessageId = "5f0c1f7e-9a61-4f0e-b9a4-2a6f3f1c0d11";

std::vector<base::http::Header> ext_operator() { return {{"Authorization", "Bearer " + kExtControlKey}}; }

// What the fake hooks saw and answer.
struct ExtensionHooks {
  std::mutex mu;
  std::vector<std::string> state_calls;
  std::vector<json::value> steered;
  std::vector<std::string> refreshed;
  json::object state = json::parse(R"({"state":"idle"})").as_object();
  core::acp::RpcResult steer_answer = json::value(json::parse(R"({"outcome":"injected"})"));
  std::optional<std::string> refresh_failure;
  std::vector<std::string> listed;

  void install(lib::AppState& app) {
    app.session_snapshots = std::make_shared<lib::SessionSnapshots>();
    app.session_state_hook = [this](std::string channel) -> asio::awaitable<json::object> {
      std::lock_guard lock(mu);
      state_calls.push_back(std::move(channel));
      co_return state;
    };
    app.steer_hook = [this](std::string, json::value prompt) -> asio::awaitable<core::acp::RpcResult> {
      std::lock_guard lock(mu);
      steered.push_back(std::move(prompt));
      co_return steer_answer;
    };
    app.credentials_hook = [this](std::string channel, json::value, json::value) -> asio::awaitable<std::optional<std::string>> {
      std::lock_guard lock(mu);
      refreshed.push_back(std::move(channel));
      co_return refresh_failure;
    };
    app.list_sessions_hook = [this]() -> asio::awaitable<std::vector<std::string>> {
      std::lock_guard lock(mu);
      co_return listed;
    };
  }
  std::size_t refresh_count() {
    std::lock_guard lock(mu);
    return refreshed.size();
  }
};

AcpConfig ext_operator_settings() {
  AcpConfig s;
  s.control_key = kExtControlKey;
  return s;
}

Broker::Options with_hooks(ExtensionHooks* hooks, AcpConfig settings = ext_operator_settings()) {
  return Broker::Options{false, [hooks, settings](lib::AppState& app, AcpEndpoint& e) {
                           if (hooks) hooks->install(app);
                           e.settings = std::make_shared<const AcpConfig>(settings);
                         }};
}

json::value ext_params(std::string_view text) { return json::parse(text); }

std::string ext_text(std::string_view text) {
  std::string out(text);
  for (auto at = out.find("$S"); at != std::string::npos; at = out.find("$S")) out.replace(at, 2, kExtSession);
  for (auto at = out.find("$M"); at != std::string::npos; at = out.find("$M")) out.replace(at, 2, kExtMessageId);
  return out;
}

// A request without a params member, and its answer.
json::value bare_request(Client& c, std::string_view method) {
  const auto id = c.next_id++;
  c.send(json::serialize(json::object{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}}));
  return c.answer_of(id);
}

const std::vector<std::string_view> kExtOperatorMethods = {
    "_velmar/session/steer",         "_velmar/session/requests",        "_velmar/session/credentials",
    "_velmar/runtime/state",         "_velmar/runtime/login",           "_velmar/runtime/login/input",
    "_velmar/runtime/login/cancel",  "_velmar/runtime/job",             "_velmar/runtime/job/cancel",
    "_velmar/runtime/terminal/start", "_velmar/runtime/terminal/input", "_velmar/runtime/terminal/resize",
    "_velmar/runtime/terminal/ack",  "_velmar/runtime/terminal/close",
};

TEST(AcpExtensions, TheOperatorRightComesFirstThenInitialization) {
  ExtensionHooks hooks;
  Broker b(with_hooks(&hooks));
  // Keyless: not an operator, and not yet initialized.
  Client plain(b);
  for (const auto method : kExtOperatorMethods) {
    EXPECT_EQ(plain.call(method, json::object()).at("error"), error_of(-32003, "Runtime operator credential required"))
        << method;
  }
  EXPECT_EQ(plain.call("_velmar/session/state", json::object()).at("error"), error_of(-32002, "Not initialized"));
  Client op(b, ext_operator());
  for (const auto method : kExtOperatorMethods) {
    EXPECT_EQ(op.call(method, json::object()).at("error"), error_of(-32002, "Not initialized")) << method;
  }
  EXPECT_EQ(op.call("_velmar/session/state", json::object()).at("error"), error_of(-32002, "Not initialized"));
  EXPECT_EQ(hooks.refresh_count(), 0u);
  plain.close();
  op.close();
  b.wait_for_no_connections();
}

struct ExtRefusal {
  const char* method;
  const char* params;  // null: no params member
  std::int32_t code;
  const char* message;
};

TEST(AcpExtensions, EachMethodRefusesBadParamsInItsOrder) {
  ExtensionHooks hooks;
  Broker b(with_hooks(&hooks));
  Client op(b, ext_operator());
  op.initialize();
  const std::vector<ExtRefusal> cases = {
      {"_velmar/session/steer", nullptr, -32602, "Missing params"},
      {"_velmar/session/steer", R"({"sessionId":"$S","messageId":"not-a-uuid","prompt":[{"type":"text","text":"x"}]})",
       -32602, "Invalid or unsupported steering request"},
      {"_velmar/session/steer", R"({"sessionId":"sess_x","messageId":"$M","prompt":[{"type":"text","text":"x"}]})", -32602,
       "Invalid or unsupported steering request"},
      {"_velmar/session/steer", R"({"sessionId":"$S","messageId":"$M","prompt":[{"type":"image","data":""}]})", -32602,
       "Invalid or unsupported steering request"},
      {"_velmar/session/steer", R"({"sessionId":"$S","messageId":"$M","prompt":[{"type":"text","text":"x"}]})", -32004,
       "Runtime cannot accept steering now"},  // an idle session
      {"_velmar/session/state", R"({"sessionId":"sess_nope"})", -32602, "Invalid sessionId"},
      {"_velmar/session/state", nullptr, -32602, "Invalid sessionId"},
      {"_velmar/session/requests", nullptr, -32602, "Missing params"},
      {"_velmar/session/requests", R"({"sessionId":7})", -32602, "Invalid sessionId"},
      {"_velmar/session/requests", R"({"sessionId":"$S","operation":"register"})", -32001,
       "No active runtime operation owns this request"},
      {"_velmar/session/requests", R"({"sessionId":"$S","operation":"list"})", -32602, "Invalid userId"},
      {"_velmar/session/credentials", nullptr, -32602, "Invalid credentials request"},
      {"_velmar/session/credentials", R"({"sessionId":"$S","expected":[],"credentials":{}})", -32602,
       "Invalid credentials request"},
      {"_velmar/session/credentials", R"({"sessionId":"$S","credentials":{}})", -32602, "Invalid credentials request"},
      {"_velmar/session/credentials", R"({"sessionId":"bad","expected":{},"credentials":{}})", -32602,
       "Invalid credentials request"},
      {"_velmar/runtime/login", nullptr, -32602, "Invalid attemptId"},
      {"_velmar/runtime/login", R"({"attemptId":"has space"})", -32602, "Invalid attemptId"},
      {"_velmar/runtime/login", R"({"attemptId":"a-1"})", -32601, "This runtime has no sign-in command configured"},
      {"_velmar/runtime/login/input", R"({"attemptId":"a-1"})", -32602, "Invalid input"},
      {"_velmar/runtime/login/input", R"({"attemptId":"a-1","text":"y"})", -32008,
       "No runtime sign-in with this attemptId is running"},
      {"_velmar/runtime/login/input", R"({"text":"y"})", -32008, "No runtime sign-in with this attemptId is running"},
      {"_velmar/runtime/job/cancel", R"({"jobId":7})", -32602, "Invalid jobId"},
      {"_velmar/runtime/job", R"({"jobId":"j1","job":"nope"})", -32007, "Unknown runtime job: nope"},
      {"_velmar/runtime/terminal/start", nullptr, -32006, "Interactive terminal is not enabled on this runtime"},
      {"_velmar/runtime/terminal/close", R"({"terminalId":"t"})", -32006,
       "Interactive terminal is not enabled on this runtime"},
  };
  for (const auto& c : cases) {
    const auto id = op.next_id++;
    json::object frame{{"jsonrpc", "2.0"}, {"id", id}, {"method", c.method}};
    if (c.params) frame["params"] = ext_params(ext_text(c.params));
    op.send(json::serialize(frame));
    EXPECT_EQ(op.answer_of(id).at("error"), error_of(c.code, c.message)) << c.method << " " << (c.params ? c.params : "-");
  }
  {
    std::lock_guard lock(hooks.mu);
    EXPECT_TRUE(hooks.steered.empty()) << "a refused steer never reaches the agent";
  }
  EXPECT_EQ(hooks.refresh_count(), 0u);
  // A job parse failure is the parser's own text.
  const auto bad_job = op.call("_velmar/runtime/job", json::object{{"jobId", 5}});
  EXPECT_EQ(bad_job.at("error").at("code"), -32602);
  // The cancels with nothing running.
  EXPECT_EQ(op.call("_velmar/runtime/job/cancel", ext_params(R"({"jobId":"j9"})")).at("result"),
            ext_params(R"({"cancelled":false})"));
  EXPECT_EQ(op.call("_velmar/runtime/login/cancel", json::object()).at("result"), ext_params(R"({"cancelled":false})"));
  op.close();
  b.wait_for_no_connections();
}

TEST(AcpExtensions, ABindingIsRefusedSessionsItDoesNotOwnBeforeItsParamsAreRead) {
  base::time::ManualClock clock;
  AcpConfig settings;
  settings.credentials = runtime_credentials::CredentialStore::in_memory(std::nullopt, std::nullopt,
                                                                         runtime_credentials::StoreOptions{&clock, {}});
  const auto binding = settings.credentials->create_pending("team", {});
  ExtensionHooks hooks;
  hooks.listed = {kExtChannel};
  Broker b(with_hooks(&hooks, settings));
  Client op(b, {{"Authorization", "Bearer " + binding.control_key}});
  op.initialize();
  const auto foreign = error_of(-32003, "Session belongs to another runtime binding");
  EXPECT_EQ(bare_request(op, "_velmar/session/steer").at("error"), foreign);
  EXPECT_EQ(op.call("_velmar/session/state", ext_params(ext_text(R"({"sessionId":"$S"})"))).at("error"), foreign);
  EXPECT_EQ(op.call("_velmar/session/requests", ext_params(ext_text(R"({"sessionId":"$S","operation":"list"})")))
                .at("error"),
            foreign);
  EXPECT_EQ(op.call("_velmar/session/credentials",
                    ext_params(ext_text(R"({"sessionId":"$S","expected":{},"credentials":{}})")))
                .at("error"),
            foreign);
  // The runtime's inventory leaves out what the binding does not own.
  EXPECT_EQ(bare_request(op, "_velmar/runtime/state").at("result").at("sessions"), json::array());
  EXPECT_EQ(hooks.refresh_count(), 0u);
  op.close();
  b.wait_for_no_connections();
}

TEST(AcpExtensions, SessionStateGivesTheRecordOrTheSnapshotAsTheClientAsked) {
  ExtensionHooks hooks;
  hooks.state = json::parse(R"({"state":"idle","epoch":"p1"})").as_object();
  Broker b(with_hooks(&hooks));
  // Without the capability: the pool's record as it is.
  Client plain(b);
  plain.initialize();
  EXPECT_EQ(plain.call("_velmar/session/state", ext_params(ext_text(R"({"sessionId":"$S"})"))).at("result"),
            ext_params(R"({"state":"idle","epoch":"p1"})"));
  // An upper-case id addresses the channel written as the client wrote it.
  std::string upper = kExtSession;
  for (std::size_t i = 5; i < upper.size(); ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
  (void)plain.call("_velmar/session/state", json::object{{"sessionId", upper}});
  {
    std::lock_guard lock(hooks.mu);
    ASSERT_EQ(hooks.state_calls.size(), 2u);
    EXPECT_EQ(hooks.state_calls[1], "acp_" + upper.substr(5));
  }
  // With it, a non-operator reads only sessions it attached, as snapshots.
  Client watcher(b);
  EXPECT_TRUE(watcher
                  .call("initialize",
                        ext_params(R"({"protocolVersion":1,"clientCapabilities":{"_meta":{"velmar-ext/sessionSnapshots":true}}})"))
                  .as_object()
                  .contains("result"));
  EXPECT_EQ(watcher.call("_velmar/session/state", ext_params(ext_text(R"({"sessionId":"$S"})"))).at("error"),
            error_of(-32003, "Session is not attached to this connection"));
  const auto mine = watcher.new_session();
  const auto snapshot = watcher.call("_velmar/session/state", json::object{{"sessionId", mine}}).at("result");
  EXPECT_EQ(snapshot.at("schemaVersion"), 2);
  EXPECT_EQ(snapshot.at("phase"), "idle");
  EXPECT_EQ(snapshot.at("providerEpoch"), "p1");
  // An operator with the capability is never asked for attachment.
  Client op(b, ext_operator());
  (void)op.call("initialize",
                ext_params(R"({"protocolVersion":1,"clientCapabilities":{"_meta":{"velmar-ext/sessionSnapshots":true}}})"));
  EXPECT_EQ(op.call("_velmar/session/state", ext_params(ext_text(R"({"sessionId":"$S"})"))).at("result").at("phase"),
            "idle");
  plain.close();
  watcher.close();
  op.close();
  b.wait_for_no_connections();
}

TEST(AcpExtensions, SessionStateWithoutTheHookIsUnavailable) {
  Broker b(with_hooks(nullptr));
  Client plain(b);
  plain.initialize();
  EXPECT_EQ(plain.call("_velmar/session/state", ext_params(ext_text(R"({"sessionId":"$S"})"))).at("error"),
            error_of(-32601, "Runtime state unavailable"));
  Client op(b, ext_operator());
  op.initialize();
  EXPECT_EQ(bare_request(op, "_velmar/runtime/state").at("error"), error_of(-32601, "Runtime inventory unavailable"));
  plain.close();
  op.close();
  b.wait_for_no_connections();
}

TEST(AcpExtensions, SteeringReachesTheAgentAndTheReceiptPrecedesTheResult) {
  ExtensionHooks hooks;
  hooks.state = json::parse(R"({"state":"active","steeringSupported":true})").as_object();
  Broker b(with_hooks(&hooks));
  Client holder(b);
  holder.initialize();
  const auto session = holder.new_session();
  Client op(b, ext_operator());
  op.initialize();
  const auto steer = [&](std::string_view prompt) {
    json::object p{{"sessionId", session}, {"messageId", kExtMessageId}, {"prompt", json::parse(prompt)}};
    return op.call("_velmar/session/steer", std::move(p));
  };
  EXPECT_EQ(steer(R"([{"type":"resource_link","name":"f","uri":"file:///x"},{"type":"text","text":"also this"}])")
                .at("result"),
            ext_params(R"({"outcome":"injected"})"));
  // The receipt goes to the connection that holds the session.
  const auto receipt = holder.next();
  EXPECT_EQ(receipt.at("method"), "session/update");
  EXPECT_EQ(receipt.at("params").at("sessionId"), session.c_str());
  EXPECT_EQ(receipt.at("params").at("update"),
            json::parse(R"({"_meta":{"velmar-ext/steeringMessage":{"id":")" + kExtMessageId +
                        R"(","text":"also this"}},"sessionUpdate":"session_info_update"})"));
  {
    std::lock_guard lock(hooks.mu);
    ASSERT_EQ(hooks.steered.size(), 1u);
    EXPECT_EQ(hooks.steered[0].as_array().size(), 2u);
    hooks.steer_answer = json::value(json::parse(R"({"outcome":"promptRequired"})"));
  }
  EXPECT_EQ(steer(R"([{"type":"text","text":"x"}])").at("result"), ext_params(R"({"outcome":"promptRequired"})"));
  {
    std::lock_guard lock(hooks.mu);
    hooks.steer_answer = core::acp::RpcFailure{-32004, "This session does not support native steering"};
  }
  EXPECT_EQ(steer(R"([{"type":"text","text":"x"}])").at("error"),
            error_of(-32004, "This session does not support native steering"));
  // The steering operation ended with each answer.
  EXPECT_EQ(b.app->session_operations->snapshot(channel_of(session)).at("steering"), 0);
  // Only the injected one had a receipt: the holder's next frame answers its own request.
  EXPECT_EQ(holder.call("x/none", json::object()).at("error").at("code"), -32601);
  holder.close();
  op.close();
  b.wait_for_no_connections();
}

TEST(AcpExtensions, TheCredentialsRefreshAnswersOnlyARequest) {
  ExtensionHooks hooks;
  Broker b(with_hooks(&hooks));
  Client op(b, ext_operator());
  op.initialize();
  const auto refresh = ext_params(ext_text(R"({"sessionId":"$S","expected":{"a":1},"credentials":{"a":2}})"));
  EXPECT_EQ(op.call("_velmar/session/credentials", refresh).at("result"), json::object());
  {
    std::lock_guard lock(hooks.mu);
    hooks.refresh_failure = "No session to refresh";
  }
  EXPECT_EQ(op.call("_velmar/session/credentials", refresh).at("error"), error_of(-32004, "No session to refresh"));
  // Without an id the refresh is carried out, and neither its failure nor a
  // refusal is answered.
  op.notify("_velmar/session/credentials", refresh);
  op.notify("_velmar/session/credentials", ext_params(R"({"sessionId":"bad"})"));
  ASSERT_TRUE(test::eventually([&] { return hooks.refresh_count() == 3; }));
  std::vector<json::value> before;
  EXPECT_EQ(op.call("x/none", json::object(), &before).at("error").at("code"), -32601);
  (void)op.call("_velmar/session/credentials", refresh, &before);
  EXPECT_TRUE(before.empty()) << json::serialize(json::value_from(before));
  // Other methods sent without an id do nothing at all.
  op.notify("_velmar/runtime/job/cancel", ext_params(R"({"jobId":7})"));
  EXPECT_EQ(op.call("x/none", json::object(), &before).at("error").at("code"), -32601);
  EXPECT_TRUE(before.empty());
  op.close();
  b.wait_for_no_connections();
}

TEST(AcpExtensions, RuntimeStateListsOwnedSessionsWithUsageAndSignIn) {
  test::TempDir dir;
  test::write_file(dir / "auth.json", R"({"expiresAt":"2999-01-01T00:00:00Z"})");
  ExtensionHooks hooks;
  const std::string other = "acp_11111111-2222-4333-8444-555555555555";
  hooks.listed = {kExtChannel, other, kExtChannel};
  AcpConfig settings = ext_operator_settings();
  settings.auth_file = (dir / "auth.json").string();
  settings.disk_paths = {dir.path().string()};
  Broker b(with_hooks(&hooks, settings));
  auto operation = b.app->session_operations->prompt("acp_00000000-0000-4000-8000-000000000000");
  Client op(b, ext_operator());
  op.initialize();
  const auto state = bare_request(op, "_velmar/runtime/state").at("result").as_object();
  std::vector<std::string> keys;
  for (const auto& kv : state) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"authenticated", "credentialExpiresAt", "sessions", "usage"}));
  EXPECT_EQ(state.at("authenticated"), true);
  EXPECT_EQ(state.at("credentialExpiresAt"), "2999-01-01T00:00:00Z");
  EXPECT_TRUE(state.at("usage").at("diskTotalBytes").is_number());
  EXPECT_TRUE(state.at("usage").as_object().contains("cpuMillicores"));
  const auto& sessions = state.at("sessions").as_array();
  ASSERT_EQ(sessions.size(), 3u) << json::serialize(sessions);
  // Sorted by channel, once each, the pool's list and the broker's operations together.
  EXPECT_EQ(sessions[0].at("sessionId"), "sess_00000000-0000-4000-8000-000000000000");
  EXPECT_EQ(sessions[0].at("state"), "active") << "its operation makes it busy";
  EXPECT_EQ(sessions[1].at("sessionId"), kExtSession.c_str());
  EXPECT_EQ(sessions[2].at("sessionId"), "sess_11111111-2222-4333-8444-555555555555");
  EXPECT_EQ(sessions[1].at("schemaVersion"), 2);
  operation.release();
  op.close();
  b.wait_for_no_connections();
}

TEST(AcpExtensions, WithoutCredentialSourcesTheSignInIsUnknown) {
  ExtensionHooks hooks;
  Broker b(with_hooks(&hooks));
  Client op(b, ext_operator());
  op.initialize();
  const auto state = bare_request(op, "_velmar/runtime/state").at("result");
  EXPECT_TRUE(state.at("authenticated").is_null());
  EXPECT_TRUE(state.at("credentialExpiresAt").is_null());
  EXPECT_EQ(state.at("sessions"), json::array());
  EXPECT_TRUE(state.at("usage").at("diskTotalBytes").is_null()) << "no disk paths";
  op.close();
  b.wait_for_no_connections();
}

TEST(AcpExtensions, ARegisterOnADormantSessionCancelsItsWaitsFirst) {
  ExtensionHooks hooks;
  hooks.state = json::parse(R"({"state":"dormant"})").as_object();
  Broker b(with_hooks(&hooks));
  b.app->session_requests->insert_wait(kExtChannel, "w1", json::object{{"kind", "plan"}});
  Client op(b, ext_operator());
  op.initialize();
  EXPECT_EQ(op.call("_velmar/session/requests", ext_params(ext_text(R"({"sessionId":"$S","operation":"register"})")))
                .at("error"),
            error_of(-32001, "No active runtime operation owns this request"));
  EXPECT_TRUE(b.app->session_requests->pending(kExtChannel).empty());
  EXPECT_TRUE(b.app->session_requests->is_closed(kExtChannel));
  op.close();
  b.wait_for_no_connections();
}

// The store's answers reach the client as results and -32602 errors; a
// gateway state without the store answers an internal error.
TEST(AcpExtensions, TheRequestsMethodAnswersWithTheStore) {
  ExtensionHooks hooks;
  hooks.state = json::parse(R"({"state":"active"})").as_object();
  Broker b(with_hooks(&hooks));
  Client op(b, ext_operator());
  op.initialize();
  const auto call = [&](std::string_view params) {
    return op.call("_velmar/session/requests", ext_params(ext_text(params)));
  };
  const auto wait = ext_params(R"({"kind":"plan","ref":1,"userId":"u","waitId":"w"})");
  EXPECT_EQ(call(R"({"sessionId":"$S","operation":"register","userId":"u","waitId":"w",)"
                 R"("wait":{"kind":"plan","ref":1,"userId":"u","waitId":"w"}})")
                .at("result"),
            json::value(json::object{{"wait", wait}}));
  EXPECT_EQ(call(R"({"sessionId":"$S","operation":"resolve","userId":"u","waitId":"w","decision":[]})").at("error"),
            error_of(-32602, "Invalid decision"));
  EXPECT_EQ(call(R"({"sessionId":"$S","operation":"list","userId":"u"})").at("result"),
            json::value(json::object{{"waits", json::array{wait}}}));
  EXPECT_EQ(b.app->session_requests->pending(kExtChannel), std::vector<json::value>{wait});
  op.close();
  b.wait_for_no_connections();

  Broker bare(Broker::Options{false, [&hooks](lib::AppState& app, AcpEndpoint& e) {
                                hooks.install(app);
                                app.session_requests.reset();
                                e.settings = std::make_shared<const AcpConfig>(ext_operator_settings());
                              }});
  Client other(bare, ext_operator());
  other.initialize();
  EXPECT_EQ(other.call("_velmar/session/requests", ext_params(ext_text(R"({"sessionId":"$S","operation":"list","userId":"u"})")))
                .at("error"),
            error_of(-32603, "Internal error"));
  other.close();
  bare.wait_for_no_connections();
}

TEST(AcpExtensions, TheSignInAndJobsRunTheOperatorsCommands) {
  AcpConfig settings = ext_operator_settings();
  settings.login_command = LoginCommand{"/bin/sh", {"-c", R"(echo '{"type":"prompt","text":"code?"}'; read line; exit 3)"}};
  settings.jobs.jobs["hello"] = LoginCommand{"/bin/sh", {"-c", "cat; echo done"}};
  Broker b(with_hooks(nullptr, settings));
  Client op(b, ext_operator());
  op.initialize();
  std::vector<json::value> frames;
  EXPECT_EQ(op.call("_velmar/runtime/login", ext_params(R"({"attemptId":"a-1"})"), &frames).at("result"),
            ext_params(R"({"started":true})"));
  const auto frame = frames.empty() ? op.next() : frames.front();
  EXPECT_EQ(frame.at("method"), "_velmar/runtime/login/frame");
  EXPECT_EQ(frame.at("params"), ext_params(R"({"attemptId":"a-1","frame":{"type":"prompt","text":"code?"}})"));
  EXPECT_EQ(op.call("_velmar/runtime/login/input", ext_params(R"({"attemptId":"a-1","text":"1234"})")).at("result"),
            ext_params(R"({"delivered":true})"));
  json::value exited;
  for (int i = 0; i < 10 && exited.is_null(); ++i) {
    auto f = op.next();
    if (f.is_object() && f.as_object().contains("method") && f.at("params").at("frame").at("type") == "exited") exited = f;
  }
  ASSERT_FALSE(exited.is_null());
  EXPECT_EQ(exited.at("params").at("frame"), ext_params(R"({"exitCode":3,"type":"exited"})"));

  const auto job = op.call("_velmar/runtime/job", ext_params(R"({"jobId":"j1","job":"hello","stdin":"hi\n"})"));
  EXPECT_EQ(job.at("result"), ext_params(R"({"exitCode":0,"stdout":"hi\ndone\n","timedOut":false,"truncated":false})"));
  op.close();
  b.wait_for_no_connections();
}

TEST(AcpExtensions, SnapshotsReachOnlyClientsThatAskedForThem) {
  ExtensionHooks hooks;
  auto [reset_tx, reset_rx] = lib::PoolKeySet::create();
  Broker b(Broker::Options{false, [&hooks, tx = reset_tx](lib::AppState& app, AcpEndpoint& e) {
                             hooks.install(app);
                             app.pool_reset_tx = tx;
                             e.timings.snapshot_tick = 20ms;
                           }});
  Client plain(b);
  plain.initialize();
  const auto plain_session = plain.new_session();
  Client watcher(b);
  (void)watcher.call("initialize",
                     ext_params(R"({"protocolVersion":1,"clientCapabilities":{"_meta":{"velmar-ext/sessionSnapshots":true}}})"));
  // The first snapshot may come before the answer to session/new.
  std::vector<json::value> early;
  const auto opened = watcher.call("session/new", ext_params(R"({"cwd":"/tmp","mcpServers":[]})"), &early);
  const std::string session(opened.at("result").at("sessionId").as_string());
  const auto update = early.empty() ? watcher.next() : early.front();
  EXPECT_EQ(update.at("method"), "session/update");
  EXPECT_EQ(update.at("params").at("sessionId"), session.c_str());
  EXPECT_EQ(update.at("params").at("update").at("sessionUpdate"), "session_info_update");
  EXPECT_EQ(update.at("params").at("update").at("_meta").at("velmar-ext/runtimeState").at("revision"), 0);
  // Nothing changed: nothing more is sent to it.
  std::vector<json::value> before;
  {
    std::lock_guard lock(hooks.mu);
    hooks.state = json::parse(R"({"state":"dormant"})").as_object();
  }
  const auto next = watcher.next();
  EXPECT_EQ(next.at("params").at("update").at("_meta").at("velmar-ext/runtimeState").at("revision"), 1);
  EXPECT_EQ(next.at("params").at("update").at("_meta").at("velmar-ext/runtimeState").at("phase"), "dormant");
  // The other client's first frame after its own session is the answer to its request.
  EXPECT_EQ(plain.call("x/none", json::object(), &before).at("error").at("code"), -32601);
  EXPECT_TRUE(before.empty()) << plain_session;
  // Closed, then resumed on the same connection: the unchanged state is told
  // again (the record of the last push went with the closed session).
  const std::string sid = R"("sessionId":")" + session + R"(")";
  EXPECT_EQ(watcher.call("session/close", ext_params("{" + sid + "}")).at("result"), json::object());
  std::this_thread::sleep_for(100ms);  // a few ticks without the session
  std::vector<json::value> around;
  const auto resumed = watcher.call("session/resume", ext_params(R"({"cwd":"/tmp","mcpServers":[],)" + sid + "}"), &around);
  ASSERT_TRUE(resumed.as_object().contains("result")) << resumed;
  const auto told = around.empty() ? watcher.next() : around.front();
  EXPECT_EQ(told.at("params").at("sessionId"), session.c_str()) << told;
  EXPECT_EQ(told.at("params").at("update").at("_meta").at("velmar-ext/runtimeState").at("phase"), "dormant") << told;
  plain.close();
  watcher.close();
  b.wait_for_no_connections();
}

}  // namespace
}  // namespace velmar::gateway::adapters::acp_server
