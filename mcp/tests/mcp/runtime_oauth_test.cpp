// OAuth dials against the scripted SDK server over HTTPS behind the SDK's
// bearer middleware, with the authorization-server fake beside it: a usable
// stored token, a refresh and what it stores, refusals, a refresh lock held
// by another process, two processes refreshing one login, and a refresh
// during a connection.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <boost/json/parse.hpp>

#include "base/log/log.hpp"
#include "mcp/src/auth/auth_file.hpp"
#include "mcp/tests/mcp/runtime_peer_support.hpp"
#include "test/support/tls.hpp"

namespace velmar::mcp::mcp {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;

// Whole seconds since the Unix epoch, the unit in which a login keeps token_received_at, so the
// two can be subtracted and compared directly.
std::uint64_t unix_now() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// Holds the peer process for as long as a test needs the server. The constructor does all the
// work, so `url` can go straight into a configuration once the object exists.
class OAuthServer {
 public:
  OAuthServer(const std::filesystem::path& record, const std::string& as_mode) {
    const auto& pki = test::test_pki();
    // "seed-token" is also the access token that seeded_login writes, so a stored login is
    // accepted as it stands until a test makes it expire. The peer writes both its "http" and its
    // "as" entries to the one record file, which token_requests and bearers later tell apart.
    peer_ = std::make_unique<::velmar::mcp::testing::NodePeer>(
        testing::scripted_server(),
        std::vector<std::string>{test::peers_dir(), "--transport", "http", "--tls", pki.server_cert + "," + pki.server_key,
                                 "--oauth", "--valid-token", "seed-token", "--as-mode", as_mode, "--record",
                                 record.string()});
    // The port is asked of the running peer, so tests need no fixed number and cannot collide over
    // one.
    url = "https://127.0.0.1:" + std::to_string(peer_->port()) + "/mcp";
  }
  std::string url;

 private:
  std::unique_ptr<::velmar::mcp::testing::NodePeer> peer_;
};

// The stored login of "docs": the seed token, received `age` seconds ago,
// living an hour, with a refresh token unless `refresh` is empty.
std::string seeded_login(std::uint64_t age, const std::string& refresh = "seed-refresh") {
  bj::object tr{{"access_token", "seed-token"}, {"token_type", "bearer"}, {"expires_in", 3600}};
  // An empty `refresh` leaves the member out altogether, which is how a login without a refresh
  // token looks in the file.
  if (!refresh.empty()) tr["refresh_token"] = refresh;
  // The age is taken off the present time: seeded_login(10) leaves 3590 of the 3600 seconds,
  // seeded_login(3600) leaves none and makes the next dial refresh. The values are unsigned, so
  // `age` must not exceed the current time.
  bj::object login{{"client_id", "cid"}, {"token_response", tr}, {"granted_scopes", bj::array{"mcp"}},
                   {"token_received_at", unix_now() - age}};
  return bj::serialize(bj::object{{"docs", login}});
}

// The order in a test is server, seed, make_docs, connect: the configuration needs the server's
// URL, and the login has to be in auth.json before the dial looks for it.
class RuntimeOAuthTest : public testing::RuntimeFixture {
 protected:
  RuntimeOptions options() override {
    auto o = RuntimeFixture::options();
    // The server presents the test PKI's certificate, which no system store knows, so the client
    // has to be given that CA for the TLS handshake to succeed.
    o.http.ca_file = test::test_pki().ca_cert;
    // make() calls options() when it builds the manager, so a test that changes refresh_wait_ must
    // do so before make_docs.
    o.refresh_lock_wait = refresh_wait_;
    return o;
  }
  std::filesystem::path auth_file() { return auth::auth_path(home_.path()); }
  void seed(const std::string& text) {
    // The home starts as an empty temporary directory, so the directory of auth.json has to be
    // made before the file can be written.
    std::filesystem::create_directories(auth_file().parent_path());
    test::write_file(auth_file(), text);
  }
  // The oauth object is present but empty: the declaration asks for OAuth and names no client, and
  // the client id seen in the refresh form is the "cid" of the stored login.
  void make_docs(const std::string& url) {
    make(R"({"mcpServers":{"docs":{"type":"http","url":")" + url + R"(","oauth":{}}}})");
  }
  // Keeps just the token endpoint's entries. Discovery requests are recorded under "as" too, so a
  // test that wants no contact with the authorization server at all checks record_of instead.
  std::vector<bj::object> token_requests() {
    std::vector<bj::object> out;
    for (auto& r : testing::record_of(record_, "as"))
      if (r.at("as") == "token") out.push_back(r);
    return out;
  }
  // The Authorization values sent to /mcp, in the order recorded, so back() is the token used
  // last. Requests that carried no such header are left out.
  std::vector<std::string> bearers() {
    std::vector<std::string> out;
    for (auto& r : testing::record_of(record_, "http"))
      if (r.at("path") == "/mcp" && r.at("authorization").is_string())
        out.emplace_back(r.at("authorization").as_string());
    return out;
  }
  // Reads the file afresh on each call, so it shows what the manager has stored by then; it throws
  // if the "docs" login is gone.
  bj::object stored_docs() { return bj::parse(test::read_file(auth_file())).as_object().at("docs").as_object(); }

  std::chrono::milliseconds refresh_wait_{20'000};
};

TEST_F(RuntimeOAuthTest, UsableTokenDialsWithoutTheNetworkOrALock) {
  // Catches: a discovery or token request for a token that is still good,
  // a refresh lock taken on every dial, the token not put on the requests.
  OAuthServer server(record_, "normal");
  // Ten seconds old, 3590 left: far outside the 60 s margin within which a token counts as
  // expiring.
  seed(seeded_login(10));
  make_docs(server.url);
  rt_.block_on(manager_->connect("docs"));
  EXPECT_EQ(status("docs"), "connected");
  EXPECT_TRUE(testing::record_of(record_, "as").empty());
  // A refresh leaves its lock file behind, as RefreshDuringAConnectionTakesTheLock relies on, so a
  // missing file shows that the lock was not taken.
  EXPECT_FALSE(std::filesystem::exists(auth_file().parent_path() / "auth.json.refresh.docs.lock"));
  const auto sent = bearers();
  // Without this the loop below would pass on an empty list.
  ASSERT_FALSE(sent.empty());
  for (const auto& b : sent) EXPECT_EQ(b, "Bearer seed-token");
  // One connect on a live session and one after a disconnect: both have to reuse the authorized
  // client of the first dial, which leaves a single entry in the map.
  rt_.block_on(manager_->connect("docs"));
  rt_.block_on(manager_->disconnect("docs"));
  rt_.block_on(manager_->connect("docs"));
  EXPECT_EQ(manager_->state()->auth_clients.size(), 1u) << "the authorized client made again";
}

TEST_F(RuntimeOAuthTest, ExpiringTokenIsRefreshedAndStored) {
  struct Case {
    const char* fault;
    const char* as_mode;
    const char* stored_refresh;
  };
  const Case cases[] = {
      {"the stored refresh token lost when the answer brings none", "normal", "seed-refresh"},
      {"a rotated refresh token not stored", "rotate", "refresh-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    // The record is a file shared by the cases; removing it keeps the first case's token request
    // out of the second one's count.
    std::filesystem::remove(record_);
    OAuthServer server(record_, c.as_mode);
    seed(seeded_login(3600));
    make_docs(server.url);
    rt_.block_on(manager_->connect("docs"));
    const auto requests = token_requests();
    // Fatal, because the next line indexes the first request.
    ASSERT_EQ(requests.size(), 1u);
    const auto& form = requests[0].at("form").as_object();
    EXPECT_EQ(form.at("grant_type"), "refresh_token");
    EXPECT_EQ(form.at("refresh_token"), "seed-refresh");
    EXPECT_EQ(form.at("client_id"), "cid");
    EXPECT_EQ(form.at("resource").as_string(), server.url);
    const auto docs = stored_docs();
    const auto& tr = docs.at("token_response").as_object();
    EXPECT_EQ(tr.at("access_token"), "access-1");
    EXPECT_EQ(tr.at("token_type"), "bearer");
    EXPECT_EQ(tr.at("id_token"), "extra-member") << "the token endpoint's own member dropped";
    EXPECT_EQ(tr.at("refresh_token"), c.stored_refresh);
    // The seeded time lies an hour back, so a refresh that kept the old stamp fails here; the five
    // seconds allow for a slow run.
    EXPECT_GE(docs.at("token_received_at").to_number<std::uint64_t>(), unix_now() - 5);
    EXPECT_EQ(bearers().back(), "Bearer access-1");
    // TearDown shuts down just the manager still held at the end, so each case has to end its own
    // before the next make().
    rt_.block_on(manager_->shutdown());
    manager_.reset();
  }
}

TEST_F(RuntimeOAuthTest, LoginsThatCannotDialSayWhatToDo) {
  struct Case {
    const char* fault;
    std::string seeded;  // empty: no auth.json
    const char* as_mode;
    std::string error;
    const char* status;
  };
  const std::string login_hint = " — run `mcp login docs`";
  const Case cases[] = {
      {"no stored login dialled anyway", "", "normal", "mcp server \"docs\" needs oauth login" + login_hint, "needs_auth"},
      {"an expiring token without a refresh token dialled anyway", seeded_login(3600, ""), "normal",
       "mcp server \"docs\" needs oauth login" + login_hint, "needs_auth"},
      {"a revoked refresh token not reported as a failed refresh", seeded_login(3600), "invalid_grant",
       "mcp server \"docs\" oauth refresh failed: the token endpoint refused the refresh: invalid_grant (refresh "
       "token revoked)" + login_hint,
       "needs_auth"},
      {"a token endpoint answering text taken as a token", seeded_login(3600), "non_json",
       "mcp server \"docs\" oauth refresh failed: the token endpoint's answer (HTTP 200) is not JSON" + login_hint,
       "needs_auth"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    std::filesystem::remove(record_);
    // A case without a seed must find no auth.json, whatever the case before it left in the shared
    // home.
    std::filesystem::remove(auth_file());
    OAuthServer server(record_, c.as_mode);
    if (!c.seeded.empty()) seed(c.seeded);
    // The whole text is kept, so the later comparison notices a rewrite that changes nothing but
    // the formatting.
    const auto before = c.seeded.empty() ? std::string() : test::read_file(auth_file());
    make_docs(server.url);
    EXPECT_EQ(connect_error("docs"), c.error);
    EXPECT_EQ(status("docs"), c.status);
    EXPECT_FALSE(manager_->breaker().is_tripped("docs"));
    if (!c.seeded.empty()) {
      EXPECT_EQ(test::read_file(auth_file()), before) << "a failed refresh changed the login";
    }
    rt_.block_on(manager_->shutdown());
    manager_.reset();
  }
}

TEST_F(RuntimeOAuthTest, RefreshLockHeldElsewhereDefersTheDial) {
  // Catches: a refresh without the lock (racing the holder), a wait without
  // bound, a busy lock marking the server as needing a login.
  if (::system("command -v flock >/dev/null 2>&1") != 0) GTEST_SKIP() << "flock(1) missing";
  // Set ahead of make_docs, which reads it. Half a second is far less than the 4 s the holder
  // sleeps, so the wait must end by its own limit.
  refresh_wait_ = 500ms;
  testing::LogLines log;
  OAuthServer server(record_, "normal");
  seed(seeded_login(3600));
  make_docs(server.url);
  const auto lock = auth_file().parent_path() / "auth.json.refresh.docs.lock";
  // The shell puts flock in the background and prints its process id, which is read back through
  // the pipe so that the holder can be ended later. flock creates the lock file if it is not
  // there.
  const std::string cmd = "flock -x '" + lock.string() + "' sleep 4 & echo $!";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  int holder = 0;
  ASSERT_EQ(std::fscanf(p, "%d", &holder), 1);
  ::pclose(p);
  ASSERT_TRUE(test::eventually([&] { return std::filesystem::exists(lock); }));
  // The file appears when flock opens it, a moment before the lock itself is held; the pause
  // covers that gap.
  std::this_thread::sleep_for(200ms);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(connect_error("docs"), R"(mcp server "docs" oauth refresh busy (lock contended); retry shortly)");
  // A dial that waited for the holder would take nearly 4 s and miss this bound, while one that
  // gives up after 500 ms keeps it with room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_EQ(status("docs"), "idle");
  // Deferring means that the refresh token was not spent, so the holder of the lock can still use
  // it.
  EXPECT_TRUE(token_requests().empty());
  EXPECT_EQ(log.count("ERROR velmar_mcp::mcp::runtime: timed out waiting for refresh lock; failing closed (refresh "
                      "deferred) tenant=docs"),
            1u);
  ::kill(holder, SIGTERM);
}

TEST_F(RuntimeOAuthTest, RefreshDuringAConnectionTakesTheLock) {
  // Catches: a token getter that refreshes without the refresh lock, or
  // that never refreshes once connected.
  OAuthServer server(record_, "normal");
  // 63 s to live: usable for the dial, expiring (60 s or less left) 3 s later.
  // Real time: the request's and the standing stream's token getters meet at
  // the refresh lock, whose wait polls on the runtime's clock.
  auto text = seeded_login(0);
  auto doc = bj::parse(text).as_object();
  // Only the lifetime is changed; the received time stays at now, so the token's remaining life is
  // counted from this point.
  doc["docs"].as_object()["token_response"].as_object()["expires_in"] = 63;
  seed(bj::serialize(doc));
  make_docs(server.url);
  rt_.block_on(manager_->connect("docs"));
  // The dial itself must still see more than 60 s left. A request here would mean that the refresh
  // happened before the connection and the rest of the test showed nothing.
  EXPECT_TRUE(token_requests().empty());
  // After 3.5 s the age in whole seconds is at least 3, so 63 - 3 = 60 s or less remain and the
  // next token getter has to refresh.
  std::this_thread::sleep_for(3500ms);
  EXPECT_EQ(text_of(call("docs", "echo", bj::object{{"text", "after"}})), "after");
  // Exactly one, although more than one getter may find the token expiring: whoever gets the lock
  // second has to use the token the first one stored.
  EXPECT_EQ(token_requests().size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(auth_file().parent_path() / "auth.json.refresh.docs.lock"));
  EXPECT_EQ(bearers().back(), "Bearer access-1");
}

// A plain TEST without RuntimeFixture, whose Runtime would already exist in the parent. Only the
// thread that calls fork lives on in the child, so each child builds its own Runtime after the
// fork.
TEST(RuntimeOAuthProcesses, TwoProcessesRefreshingOneLoginSendOneTokenRequest) {
  // Catches: a refresh that does not read the login again under the lock,
  // so the second process spends the refresh token a second time.
  VELMAR_REQUIRE_PEER(test::node_peers_available(), "node peers not installed");
  test::TempDir home;
  const auto record = home.path() / "record.jsonl";
  OAuthServer server(record, "rotate");
  const auto path = auth::auth_path(home.path());
  std::filesystem::create_directories(path.parent_path());
  test::write_file(path, seeded_login(3600));
  const std::string config = R"({"mcpServers":{"docs":{"type":"http","url":")" + server.url + R"(","oauth":{}}}})";
  const auto ca = test::test_pki().ca_cert;
  std::vector<pid_t> children;
  for (int i = 0; i < 2; ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      // Stays 1 until connect and shutdown have both returned, so an exception on the way shows up
      // as a failed exit. The child leaves through _exit, which keeps it from running the rest of
      // the tests or the parent's destructors for the server and the temporary directory.
      int rc = 1;
      try {
        base::async::Runtime rt(2);
        RuntimeOptions o;
        o.executor = rt.executor();
        o.http.ca_file = ca;
        auto m = McpRuntimeManager::from_config(McpConfig::parse(config), home.path(), o);
        rt.block_on(m.connect("docs"));
        rt.block_on(m.shutdown());
        rc = 0;
      } catch (...) {
      }
      ::_exit(rc);
    }
    children.push_back(pid);
  }
  for (const pid_t pid : children) {
    int st = 0;
    ::waitpid(pid, &st, 0);
    // Both must connect, including the process that came second and has to dial with the token the
    // other one stored.
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  }
  int token_requests = 0;
  for (auto& r : testing::record_of(record, "as")) token_requests += r.at("as") == "token";
  EXPECT_EQ(token_requests, 1);
  const auto stored = bj::parse(test::read_file(path)).at("docs").at("token_response");
  // "refresh-1" is the token of the first rotation, so the stored login is the outcome of that
  // single request.
  EXPECT_EQ(stored.at("refresh_token"), "refresh-1");
}

}  // namespace
}  // namespace velmar::mcp::mcp
