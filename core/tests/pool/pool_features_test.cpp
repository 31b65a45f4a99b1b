// Steering, configuration options, facade sessions, the spare agent,
// credentials refresh and the access operations, with real fake agents.
#include <gtest/gtest.h>

#include <mutex>

#include "core/src/acp_mcp/facade_config.hpp"
#include "core/src/acp_mcp/interfaces.hpp"
#include "core/tests/pool/pool_fixture.hpp"
#include "test/support/peers.hpp"

namespace velmar::core::acp::pooltest {
namespace {

// Drives SessionPool through steering, configuration, facade tokens, the spare agent, metadata and
// credentials, with agents that run as real processes. A test usually writes a script, runs a
// coroutine against a pool and then compares three sources: the call's result, the pool's view()
// and the requests that the agents wrote to the dump file. An agent reads the script when it
// starts, so the script has to be in place before the call that starts the agent. The registrar
// below stands on the other side of the facade: it numbers the tokens it hands out and remembers
// those taken back.
class FakeRegistrar : public acp_mcp::SessionTokenRegistrar {
 public:
  // The session is stored before the size is read, so the first token is "tok-1" and the second
  // "tok-2". The tests rely on that numbering.
  std::string mint(const std::string& session_id) override {
    std::lock_guard l(mu);
    minted.push_back(session_id);
    return "tok-" + std::to_string(minted.size());
  }
  void revoke(const std::string& token) override {
    std::lock_guard l(mu);
    revoked.push_back(token);
  }
  // Returns a copy made under the lock, so a test can compare it while the pool may still be
  // minting on another thread.
  std::vector<std::string> minted_copy() {
    std::lock_guard l(mu);
    return minted;
  }
  std::vector<std::string> revoked_copy() {
    std::lock_guard l(mu);
    return revoked;
  }
  // Guards both vectors below; the pool's coroutines run on a runtime with two workers.
  std::mutex mu;
  std::vector<std::string> minted, revoked;
};

// Opens a prompt and leaves it open: the lease and the turn go into the caller's optionals, so the
// session stays busy after this coroutine returns. Both references must outlive the call, which
// holds because the callers await it directly.
asio::awaitable<void> start_turn(std::shared_ptr<SessionPool> pool, std::string key, std::optional<ConnectionLease>& held,
                                 std::optional<PromptTurn>& turn) {
  held.emplace(co_await pool->lease_connection(key));
  std::vector<ContentBlock> blocks{ContentBlock::text("work")};
  // The turn is made from the leased connection, so the lease has to be stored first.
  turn.emplace(co_await held->connection().session_prompt(blocks, std::nullopt));
}

// Turns an unexpected success into a failure with code 0 and the serialized value as its message.
// A comparison then fails and prints what came back, instead of throwing from std::get.
RpcFailure failure_of(const RpcResult& r) {
  if (auto* f = std::get_if<RpcFailure>(&r)) return *f;
  return RpcFailure{0, "success: " + json::serialize(std::get<json::value>(r))};
}
// Reports a failure without ending the test and hands back null. A caller that then looks up a
// member in that null gets an exception, which stops its body.
json::value value_of(const RpcResult& r) {
  if (auto* v = std::get_if<json::value>(&r)) return *v;
  auto& f = std::get<RpcFailure>(r);
  ADD_FAILURE() << "failed: " << f.code << " " << f.message;
  return nullptr;
}
void expect_failure(const RpcResult& r, std::int32_t code, const char* message) {
  EXPECT_EQ(failure_of(r), (RpcFailure{code, message}));
}
// Looks at the first entry of configOptions only, so it depends on the agent listing its model
// option first.
std::string current_model(const json::value& v) {
  return std::string(v.at("configOptions").at(0).at("currentValue").as_string());
}

// Covers steering from four sides: a running turn, an agent without support, a malformed
// acknowledgement and one that does not come. At the end it checks the exact text that went to the
// agent.
TEST_F(PoolTest, SteeringReachesARunningTurn) {
  write_script(json::object{{"steering", true}, {"prompt", "hang"}});
  run([&]() -> asio::awaitable<void> {
    auto pool = make_pool();
    co_await pool->get_or_create("acp:s1", no_dir, no_servers, no_meta);
    const auto sid = (co_await pool->view()).mapping.at("acp:s1");
    std::optional<ConnectionLease> held;
    std::optional<PromptTurn> turn;
    co_await start_turn(pool, "acp:s1", held, turn);
    json::value steer = json::parse(R"([{"type":"text","text":"also this"}])");
    auto r = co_await pool->steer_session("acp:s1", steer);
    // The agent's acknowledgement comes back whole; the member "extra", which the pool has no need
    // of, must survive.
    EXPECT_EQ(value_of(r), json::parse(R"({"outcome":"injected","extra":1})"));
    auto snap = co_await pool->execution_snapshot("acp:s1");
    EXPECT_TRUE(snap.at("steeringSupported").as_bool());
    EXPECT_EQ(snap.at("activityPhase").at("phase").as_string(), "prompt_in_flight");
    held.reset();

    {
      auto r_ = co_await pool->steer_session("acp:unknown", json::value(nullptr));
      // A key the pool does not know gets the same code as an agent that lacks steering, as
      // "acp:plain" shows below.
      expect_failure(r_, -32004, "This session does not support native steering");
    }

    // Three agents get three behaviours from one file. This works because get_or_create returns
    // only after its agent is up and has read the script; moving a write_script call above an
    // earlier open would change that agent too.
    write_script(json::object{{"steering", true}, {"steer", nullptr}});
    co_await pool->get_or_create("acp:silent", no_dir, no_servers, no_meta);
    // The outcome here is a number, which makes the acknowledgement invalid although it is
    // well-formed JSON.
    write_script(json::object{{"steering", true}, {"steer", json::object{{"outcome", 5}}}});
    co_await pool->get_or_create("acp:odd", no_dir, no_servers, no_meta);
    write_script(json::object{});
    co_await pool->get_or_create("acp:plain", no_dir, no_servers, no_meta);
    {
      auto r_ = co_await pool->steer_session("acp:odd", json::value("x"));
      expect_failure(r_, -32603, "Invalid steering acknowledgement");
    }
    {
      auto r_ = co_await pool->steer_session("acp:plain", json::value("x"));
      EXPECT_EQ(failure_of(r_).code, -32004);
    }
    {
      auto r_ = co_await pool->steer_session("acp:silent", json::value("x"));
      // The wait runs into the fixture's steering_ack limit of 1000 ms. The message leaves open
      // whether the text arrived, since the request may have been read without an answer.
      expect_failure(r_, -32001, "Steering acknowledgement timed out; delivery is unknown");
    }

    auto lines = received("_session/steering");
    CO_ASSERT_TRUE(!lines.empty());
    // The first one, as written: members in this order.
    std::string raw;
    // received() hands out parsed objects, so the exact text has to come from the "line" string of
    // the dump entry.
    for (auto& d : dump())
      if (d.contains("line") && d.at("line").as_string().find("_session/steering") != std::string::npos) {
        raw = std::string(d.at("line").as_string());
        break;
      }
    EXPECT_EQ(raw.find("{\"jsonrpc\":\"2.0\",\"id\":"), 0u) << raw;
    const auto m = raw.find("\"_meta\":{\"steering\":{\"idleBehavior\":\"promptRequired\"}}");
    const auto p = raw.find("\"prompt\":");
    const auto s = raw.find("\"sessionId\":\"" + sid + "\"");
    // The npos checks are needed beside the order checks: npos is the largest value, so with a
    // missing sessionId the comparison p < s would still hold.
    EXPECT_TRUE(m != std::string::npos && p != std::string::npos && s != std::string::npos && m < p && p < s) << raw;
  });
}

// Each request for fresh options runs on an agent of its own that is gone afterwards, so no
// session and no pool slot may remain.
TEST_F(PoolTest, FreshConfigOptionsOnAShortLivedAgent) {
  write_script(json::object{{"options", true}});
  run([&]() -> asio::awaitable<void> {
    auto s = settings();
    s.default_config_options = {{"model", "fast"}};
    auto pool = make_pool(s);
    std::optional<std::string> none;
    EXPECT_EQ(current_model(value_of(co_await pool->fresh_config_options(none))), "fast");
    std::optional<std::string> fast = "fast";
    EXPECT_EQ(current_model(value_of(co_await pool->fresh_config_options(fast))), "fast");
    std::optional<std::string> def = "default";
    // The agent is first set to the configured default "fast" and then to the requested "default",
    // so the request wins over the settings.
    EXPECT_EQ(current_model(value_of(co_await pool->fresh_config_options(def))), "default");
    std::optional<std::string> nope = "nope";
    {
      auto r_ = co_await pool->fresh_config_options(nope);
      expect_failure(r_, -32602, "Unknown model");
    }
    auto v = co_await pool->view();
    EXPECT_TRUE(v.connections.empty());
    // All ten slots of the fixture's max_sessions are free: the short-lived agents are not counted
    // as sessions.
    EXPECT_EQ(v.free_permits, 10u);

    auto bad = settings();
    // A command that cannot be executed must come back as an RPC failure and not as an exception.
    bad.agent.command = "/no/such/agent";
    auto broken = make_pool(bad);
    {
      auto r_ = co_await broken->fresh_config_options(none);
      expect_failure(r_, -32603, "Agent did not start");
    }
  });
  // The selection of "fast" when it already is current sends nothing for it.
  int sets_to_fast = 0;
  for (auto& r : received("session/set_config_option"))
    if (r.at("params").at("value").as_string() == "fast") ++sets_to_fast;
  // Four calls reached a working agent: no model, "fast", "default" and "nope". Each agent got the
  // configured "fast" once, which makes 4; a repeated set in the second call would make 5. The
  // pool with the broken command started no agent and adds nothing.
  EXPECT_EQ(sets_to_fast, 4);  // one default per agent, no second one
  // Agents are stopped in the background, so the process check is meaningful only after this wait.
  wait_for_stopping_agents();
  for (int pid : pids()) EXPECT_FALSE(process_exists(pid));
}

TEST_F(PoolTest, ConfigurationStepOfTheGatewayWorker) {
  write_script(json::object{{"options", true}});
  run([&]() -> asio::awaitable<void> {
    auto pool = make_pool();
    const std::string key = "acp:cfg";
    using Option = std::optional<std::pair<std::string, std::string>>;
    // An empty option means read only; a pair of option id and value asks for a change.
    const Option read;
    {
      auto r_ = co_await pool->session_config_options(key, read);
      // Neither reading nor changing options starts an agent here: a key without one is refused,
      // and the caller is told to send a message first.
      expect_failure(r_, -32004, "Session is not running; send a message to resume it");
    }
    co_await pool->get_or_create(key, no_dir, no_servers, no_meta);
    EXPECT_EQ(current_model(value_of(co_await pool->session_config_options(key, read))), "default");
    const Option to_fast{{"model", "fast"}};
    EXPECT_EQ(current_model(value_of(co_await pool->session_config_options(key, to_fast))), "fast");
    const Option unknown{{"model", "turbo"}};
    {
      auto r_ = co_await pool->session_config_options(key, unknown);
      expect_failure(r_, -32602, "Unknown configuration option or value");
    }
    {
      // Holding the lease makes the session busy, and the change is refused with its own code
      // instead of waiting. The scope ends before the next call so that the lease is given back.
      auto lease = co_await pool->lease_connection(key);
      {
      auto r_ = co_await pool->session_config_options(key, to_fast);
      EXPECT_EQ(failure_of(r_).code, -32005);
    }
    }
    EXPECT_EQ((co_await pool->get_config_options(key)).at(0).current_value, "fast");
    // Without a connection the getter answers with an empty list, while the setter below throws.
    EXPECT_TRUE((co_await pool->get_config_options("acp:none")).empty());
    std::string err;
    try {
      co_await pool->set_config_option("acp:none", "model", "fast");
    } catch (const base::Error& e) {
      err = e.message();
    }
    EXPECT_EQ(err, "no connection for thread acp:none");
    auto opts = co_await pool->set_config_option(key, "model", "default");
    EXPECT_EQ(opts.at(0).current_value, "default");

    // The agent lost the session: suspended, restored, tried once more.
    write_script(json::object{{"options", true}, {"set_error", json::object{{"code", -32002}, {"message", "gone"}}}});
    // The running agent keeps the script it started with. Only a reset followed by a new open
    // gives an agent that answers a set with -32002.
    co_await pool->reset_session(key);
    co_await pool->get_or_create(key, no_dir, no_servers, no_meta);
    const auto before = received("session/load").size();
    {
      auto r_ = co_await pool->session_config_options(key, to_fast);
      expect_failure(r_, -32603, "Agent could not confirm the configuration change");
    }
    // One load and no more: the restored agent reads the same script and refuses again, and this
    // second refusal ends the attempt instead of leading to another restore.
    EXPECT_EQ(received("session/load").size(), before + 1);
  });
}

TEST_F(PoolTest, FacadeSessionsForAcpClientsOnly) {
  auto registrar = std::make_shared<FakeRegistrar>();
  run([&]() -> asio::awaitable<void> {
    auto pool = make_pool();
    // The directory and the address are taken by value so that they live in the coroutine's frame
    // and stay valid when it is suspended.
    FacadeConfigWriter writer = [](std::filesystem::path dir, std::string url) -> asio::awaitable<void> {
      co_await acp_mcp::write_facade_mcp_config(std::move(dir), std::move(url));
    };
    pool->with_facade_sessions(registrar, std::string("http://127.0.0.1:8848/mcp"), writer);
    co_await pool->get_or_create("acp:T1", no_dir, no_servers, no_meta);
    co_await pool->get_or_create("discord:T1", no_dir, no_servers, no_meta);
    // The registrar gets the key without its "acp:" prefix, and the session under "discord:"
    // causes no call at all.
    EXPECT_EQ(registrar->minted_copy(), std::vector<std::string>{"T1"});
    EXPECT_TRUE(fs::exists(acp_mcp::facade_config_path(work())));
    auto st = starts();
    CO_ASSERT_TRUE(st.size() == 2u);
    EXPECT_EQ(st[0].at("env").at("VELMAR_SESSION_TOKEN").as_string(), "tok-1");
    EXPECT_FALSE(st[1].at("env").as_object().contains("VELMAR_SESSION_TOKEN"));
    const std::vector<std::string> tokens{"acp:T1"};
    EXPECT_EQ((co_await pool->view()).facade_tokens, tokens);
    co_await pool->reset_session("acp:T1");
    EXPECT_EQ(registrar->revoked_copy().at(0), "tok-1");

    // A directory that cannot take the file: no token is minted.
    auto blocked = settings();
    // A regular file stands where the working directory should be, so nothing can be created
    // beneath it and writing the facade configuration fails.
    test::write_file(dir / "blocked", "a file");
    blocked.agent.working_dir = (dir / "blocked").string();
    // A state directory of its own keeps this second pool away from the map that the first pool
    // saves.
    blocked.state_dir = dir / "home2" / ".velmar";
    auto pool2 = make_pool(blocked);
    pool2->with_facade_sessions(registrar, std::string("http://127.0.0.1:8848/mcp"), writer);
    std::string err;
    try {
      co_await pool2->get_or_create("acp:T2", no_dir, no_servers, no_meta);
    } catch (const std::exception& e) {
      err = e.what();  // the agent cannot start in a file either
    }
    // The count is still the one from "T1": the configuration file comes first, and a token is
    // minted only once it has been written.
    EXPECT_EQ(registrar->minted_copy().size(), 1u);
  });
  EXPECT_TRUE(has_line(logs(), "facade mcp config write failed"));
}

// Follows one spare from its early start to its use: the next session must run in the process that
// already exists, and another spare must take its place.
TEST_F(PoolTest, TheSpareAgentServesTheNextSession) {
  run([&]() -> asio::awaitable<void> {
    auto pool = make_pool();
    pool->with_prewarm(true);
    EXPECT_TRUE(pool->has_spare());
    CO_ASSERT_TRUE(eventually([&] { return received("initialize").size() == 1u; }));
    // The dump shows only that the agent received initialize. The pause gives its answer time to
    // reach the pool, which can then hand out the spare.
    co_await base::time::sleep_for(base::time::real_clock(), 100ms);
    const int spare_pid = pids().at(0);
    EXPECT_EQ(starts().at(0).at("env").at("TARKEL_PREWARM").as_string(), "1");
    json::value meta = json::parse(
        R"({"velmar-ext/credentials":{"TOKEN_A":"x"},"tarkel-ext/spawnEnv":{"EVIL":"1"},"other":true})");
    const std::optional<json::value> m = meta;
    co_await pool->get_or_create("slack:spare", no_dir, no_servers, m);
    auto news = received("session/new");
    CO_ASSERT_TRUE(news.size() == 1u);
    // The same process id proves that the session went to the spare and not to an agent started
    // for it.
    EXPECT_EQ(news[0].at("_pid").as_int64(), spare_pid);
    const auto& sent = news[0].at("params").at("_meta").as_object();
    EXPECT_TRUE(sent.at("other").as_bool());
    const auto& spawn_env = sent.at("tarkel-ext/spawnEnv").as_object();
    EXPECT_FALSE(spawn_env.contains("EVIL"));
    // The client's spawnEnv is replaced, not merged: EVIL is gone and the pool's own credentials
    // directory is the single entry. It travels in the request because the spare was already
    // running when the session's credentials arrived.
    EXPECT_EQ(spawn_env.size(), 1u);
    EXPECT_TRUE(spawn_env.contains("VELMAR_CREDENTIALS_DIR"));
    // The refill started the next spare.
    CO_ASSERT_TRUE(eventually([&] { return starts().size() == 2u; }));
    // Shutdown has to stop the unused second spare as well; the process checks below cover both
    // agents.
    co_await pool->shutdown();
  });
  wait_for_stopping_agents();
  for (int pid : pids()) EXPECT_FALSE(process_exists(pid)) << pid;
}

// A client can ask for an environment and a directory in its metadata. The first is dropped, and
// the second is checked and here refused because the path contains "..".
TEST_F(PoolTest, ClientSpawnEnvNeverReachesAnAgentAndUnsafeDirectoriesAreRefused) {
  run([&]() -> asio::awaitable<void> {
    auto pool = make_pool();
    const std::optional<json::value> m =
        json::parse(R"({"tarkel-ext/spawnEnv":{"VELMAR_SESSION_TOKEN":"evil"},"velmar-ext/workingDir":"/tmp/../etc"})");
    co_await pool->get_or_create("telegram:u", no_dir, no_servers, m);
    auto news = received("session/new");
    CO_ASSERT_TRUE(news.size() == 1u);
    // This session has no spare and no credentials, so the pool adds no spawnEnv of its own and
    // the whole member is missing.
    EXPECT_FALSE(news[0].at("params").at("_meta").as_object().contains("tarkel-ext/spawnEnv"));
    EXPECT_EQ(news[0].at("params").at("cwd").as_string(), work().string());
    // A refused directory is not remembered either, so a later restore cannot pick it up; the
    // agent runs in the configured one.
    EXPECT_TRUE((co_await pool->view()).working_dirs.empty());
  });
  EXPECT_TRUE(has_line(logs(), "requested working directory refused"));
}

TEST_F(PoolTest, AccessForTurnsCommandsAndHooks) {
  run([&]() -> asio::awaitable<void> {
    auto pool = make_pool();
    // A key that was never opened is reported as dormant, not as an error.
    EXPECT_EQ(co_await pool->execution_snapshot("acp:never"), json::parse(R"({"state":"dormant"})"));
    const std::optional<json::value> m = json::parse(R"({"tarkel-ext/instructionsUpdate":"be brief"})");
    co_await pool->get_or_create("acp:b", no_dir, no_servers, m);
    co_await pool->get_or_create("acp:a", no_dir, no_servers, no_meta);
    co_await pool->get_or_create("discord:z", no_dir, no_servers, no_meta);
    const std::vector<std::string> keys{"acp:a", "acp:b", "discord:z"};
    // The keys come back sorted: "acp:b" was opened before "acp:a".
    EXPECT_EQ(co_await pool->execution_session_keys(), keys);
    auto snap = co_await pool->execution_snapshot("acp:a");
    EXPECT_FALSE(snap.at("steeringSupported").as_bool());
    EXPECT_EQ(snap.at("activityPhase").at("phase").as_string(), "idle");
    EXPECT_TRUE(snap.contains("revision"));

    const std::optional<std::string> brief = "be brief";
    EXPECT_EQ(co_await pool->take_instructions_update("acp:b"), brief);
    // Taking the update removes it, so a second turn does not get the same instructions again.
    EXPECT_EQ(co_await pool->take_instructions_update("acp:b"), std::nullopt);
    const std::optional<json::value> obj = json::parse(R"({"tarkel-ext/instructionsUpdate":{"x":1},"k":1})");
    co_await pool->get_or_create("acp:b", no_dir, no_servers, obj);
    // An update must be a string. The object is not offered as an update, yet it is still removed
    // from the stored metadata, where only "k" remains.
    EXPECT_EQ(co_await pool->take_instructions_update("acp:b"), std::nullopt);
    EXPECT_EQ((co_await pool->view()).session_meta.at("acp:b"), json::parse(R"({"k":1})"));

    const std::string sid = co_await pool->with_connection(
        "acp:a", [](AcpConnection& c) -> asio::awaitable<std::string> { co_return c.session_id().value_or(""); });
    EXPECT_EQ(sid, (co_await pool->view()).mapping.at("acp:a"));
    std::string err;
    try {
      co_await pool->with_connection("slack:sess_abc", [](AcpConnection&) -> asio::awaitable<void> { co_return; });
    } catch (const base::Error& e) {
      err = e.message();
    }
    // The part after "sess_" appears in the message only as its hash tag, so the error text does
    // not show the session id.
    EXPECT_EQ(err, "no connection for thread slack:" + hash_tag("abc"));
    EXPECT_TRUE(co_await pool->has_active_session("acp:a"));
    EXPECT_FALSE(co_await pool->has_active_session("acp:zz"));
    EXPECT_TRUE(co_await pool->session_alive("acp:a"));
  });
}

TEST_F(PoolTest, CredentialsRefreshIsACompareAndReplace) {
  run([&]() -> asio::awaitable<void> {
    auto pool = make_pool();
    const std::string key = "acp:cred";
    const std::optional<json::value> m = json::parse(R"({"velmar-ext/credentials":{"A":"1"}})");
    co_await pool->get_or_create(key, no_dir, no_servers, m);
    const auto cdir = session_credentials_dir(pool->credentials_root(), key);
    EXPECT_EQ(test::read_file(cdir / "A"), "1");
    // The second argument is what the client last saw, the third what it wants. The stored value
    // is "1", so the change to "2" goes through.
    co_await pool->refresh_session_credentials(key, json::parse(R"({"A":"1"})"), json::parse(R"({"A":"2"})"));
    EXPECT_EQ(test::read_file(cdir / "A"), "2");
    std::string err;
    try {
      // The same expectation of "1" is now out of date because the file holds "2". The call must
      // refuse and leave "2" in place, or a slow refresh would overwrite a newer one.
      co_await pool->refresh_session_credentials(key, json::parse(R"({"A":"1"})"), json::parse(R"({"A":"3"})"));
    } catch (const base::Error& e) {
      err = e.message();
    }
    EXPECT_EQ(err, "Session credentials changed since this refresh");
    EXPECT_EQ(test::read_file(cdir / "A"), "2");
    err.clear();
    try {
      co_await pool->refresh_session_credentials("acp:none", json::value(nullptr), json::parse(R"({"A":"3"})"));
    } catch (const base::Error& e) {
      err = e.message();
    }
    EXPECT_EQ(err, "No session to refresh");
    // No credentials yet: null is what the client last saw.
    const std::optional<json::value> plain = json::parse(R"({"k":1})");
    co_await pool->get_or_create("acp:plain", no_dir, no_servers, plain);
    co_await pool->refresh_session_credentials("acp:plain", json::value(nullptr), json::parse(R"({"B":"x"})"));
    EXPECT_EQ(test::read_file(session_credentials_dir(pool->credentials_root(), "acp:plain") / "B"), "x");
  });
}

TEST_F(PoolTest, TheSdkAgentAcceptsThePoolsRequests) {
  VELMAR_REQUIRE_PEER(test::node_peers_available(), "node peers are not installed");
  auto s = settings();
  // These arguments replace the fixture's, so this agent gets no script path. Both runs can
  // therefore check only what the pool itself reports.
  s.agent.args = {test::source_dir() + "/core/tests/acp/peers/sdk_agent.mjs", test::peers_dir()};
  run([&]() -> asio::awaitable<void> {
    auto pool = make_pool(s);
    EXPECT_TRUE(co_await pool->get_or_create("acp:sdk", no_dir, no_servers, no_meta));
    EXPECT_EQ((co_await pool->view()).mapping.at("acp:sdk"), "sdk-session-1");
    co_await pool->cancel_session("acp:sdk");
    co_await pool->shutdown();
  });
  run([&]() -> asio::awaitable<void> {
    auto pool = make_pool(s);
    // A new pool over the same state directory finds the id saved by the first run, so the session
    // is restored and not reported as fresh.
    EXPECT_FALSE(co_await pool->get_or_create("acp:sdk", no_dir, no_servers, no_meta));
    auto lease = co_await pool->lease_connection("acp:sdk");
    EXPECT_TRUE(lease.connection().alive());
    EXPECT_FALSE(lease.connection().session_expired);  // the SDK accepted session/load
  });
}


// Runs detached from the test body, so it owns everything it uses: the parameters come by value
// and the empty arguments live in its own frame. The flag is set only when the open has succeeded.
asio::awaitable<void> open_in_background(std::shared_ptr<SessionPool> pool, std::string key,
                                         std::shared_ptr<std::atomic<bool>> done) {
  std::optional<std::string> wd;
  std::vector<json::value> servers;
  std::optional<json::value> meta;
  co_await pool->get_or_create(key, wd, servers, meta);
  done->store(true);
}

TEST_F(PoolTest, ASessionBeingOpenedShowsAsLoading) {
  run([&]() -> asio::awaitable<void> {
    auto pool = make_pool();
    co_await pool->get_or_create("acp:live", no_dir, no_servers, no_meta);
    // Written after "acp:live" is up, so only the second agent waits 600 ms in its start. That
    // delay is the window in which the checks below can see a half-open session.
    write_script(json::object{{"init_delay", 600}});
    auto done = std::make_shared<std::atomic<bool>>(false);
    base::async::spawn(rt.executor(), open_in_background(pool, "acp:opening", done), "open");
    // The second start entry shows that the open is under way; a snapshot taken earlier could
    // still find the key unknown.
    CO_ASSERT_TRUE(eventually([&] { return starts().size() == 2u; }));
    EXPECT_EQ(co_await pool->execution_snapshot("acp:opening"),
              json::parse(R"({"operation":"loading","state":"unknown"})"));
    const std::vector<std::string> keys{"acp:live", "acp:opening"};
    // A key that is still being opened is already listed beside the live one.
    EXPECT_EQ(co_await pool->execution_session_keys(), keys);
    // The open has to end before the phase can be "idle"; waiting here also keeps the detached
    // task from outliving the test body.
    CO_ASSERT_TRUE(eventually([&] { return done->load(); }));
    auto snap = co_await pool->execution_snapshot("acp:opening");
    EXPECT_EQ(snap.at("activityPhase").at("phase").as_string(), "idle");
    EXPECT_NE(snap.at("operation").as_string(), "loading");
  });
}

}  // namespace
}  // namespace velmar::core::acp::pooltest
