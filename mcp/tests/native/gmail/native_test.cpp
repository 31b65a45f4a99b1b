// The Gmail server's bearer token and its requests, against a loopback token
// endpoint and Gmail stand-in that record what they were sent.
#include "mcp/src/native/gmail/native.hpp"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "base/crypto/encoding.hpp"
#include "mcp/src/native/gmail/tokens.hpp"
#include "mcp/src/protocol/errors.hpp"
#include "mcp/tests/native/gmail/support.hpp"
#include "test/support/env.hpp"
#include "test/support/http/client_fixture.hpp"

namespace velmar::mcp::native::gmail {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
using namespace std::chrono_literals;

// The login in memory; `fail_save` makes save throw as a full disk would.
class MemoryStore final : public protocol::CredentialStore {
 public:
  // No coroutine here suspends while it holds the lock, so the mutex is released on the thread
  // that took it.
  asio::awaitable<std::optional<protocol::StoredOAuthCredentials>> load() override {
    std::lock_guard lock(mu_);
    co_return creds_;
  }
  asio::awaitable<void> save(protocol::StoredOAuthCredentials c) override {
    std::lock_guard lock(mu_);
    // The throw comes before the assignment, so a failed save leaves the old login in place, and
    // the error reaches whoever awaits save.
    if (fail_save) throw protocol::CredentialStoreError("disk full");
    creds_ = std::move(c);
    co_return;
  }
  asio::awaitable<void> clear() override {
    std::lock_guard lock(mu_);
    creds_.reset();
    co_return;
  }
  // put and get let the test thread set and read the login without running a coroutine. put
  // ignores fail_save, so a row can store its login whatever the flag says.
  void put(std::optional<protocol::StoredOAuthCredentials> c) {
    std::lock_guard lock(mu_);
    creds_ = std::move(c);
  }
  std::optional<protocol::StoredOAuthCredentials> get() {
    std::lock_guard lock(mu_);
    return creds_;
  }
  bool fail_save = false;

 private:
  std::mutex mu_;
  std::optional<protocol::StoredOAuthCredentials> creds_;
};

// One request as the server received it; a header that was not sent is recorded as "".
struct Seen {
  std::string method, target, authorization, content_type, body;
};

// Joins the real GmailNative to a memory store and a loopback server that plays both the token
// endpoint and Gmail. Tests set the answers, call through run, and then compare the list of
// requests.
class GmailNativeTest : public test::http::ClientTest {
 protected:
  // The token endpoint answers `token_status` / `token_body` after
  // `token_delay`; every other path answers `api_status` / `api_body`.
  GmailNativeTest()
      : server_([this](const test::http::Req& req, test::http::Conn& conn) -> asio::awaitable<void> {
          // Everything is copied into strings before the first suspension, so the record does not
          // depend on the request's lifetime.
          Seen seen{std::string(req.method_string()), std::string(req.target()),
                    std::string(req[boost::beast::http::field::authorization]),
                    std::string(req[boost::beast::http::field::content_type]), req.body()};
          const bool token = seen.target == "/token";
          {
            // The request is recorded before the delay, so a second refresh is counted as soon as
            // it arrives. The lock is released before the wait, or other connections would be
            // stuck behind it.
            std::lock_guard lock(mu_);
            seen_.push_back(seen);
          }
          if (token && token_delay_.count() > 0) co_await test::http::sleep_for(token_delay_);
          std::string reply;
          {
            std::lock_guard lock(mu_);
            // The key is the whole target with its query, so a request with a wrong query falls
            // through to the default answer and the test's expectation fails.
            const auto it = answers_.find(seen.target);
            reply = token                   ? test::http::response(token_status_, token_body_)
                    : it != answers_.end() ? test::http::response(it->second.first, it->second.second)
                                           : test::http::response(api_status_, api_body_);
          }
          co_await conn.write(reply);
        }) {}

  std::unique_ptr<GmailNative> make(std::optional<std::string> secret = std::nullopt) {
    // The adapter shares store_ with the fixture, so a login stored after make is seen by the next
    // call.
    GmailEndpoints endpoints{server_.url("/gmail/v1/users/me"), server_.url("/token")};
    return std::make_unique<GmailNative>(OauthApp{"cid", std::move(secret)}, store_, std::move(endpoints),
                                         pool_.get_executor());
  }
  // A login received `age` ago with the lifetime `expires_in`.
  void login(std::optional<std::string> refresh, std::optional<std::uint64_t> expires_in, std::chrono::seconds age) {
    // Moving the time of receipt back takes the place of waiting: a lifetime of 3600 s received
    // 3540 s ago has 60 s left.
    store_->put(build_gmail_credentials("cid", "old-at", std::move(refresh), expires_in, std::nullopt,
                                        std::chrono::system_clock::now() - age));
  }
  std::string error_of(GmailNative& g) {
    // The token itself is dropped; callers want only the failure's text.
    return support::error_of([&] { (void)run(g.access_token()); });
  }
  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

  std::shared_ptr<MemoryStore> store_ = std::make_shared<MemoryStore>();
  int token_status_ = 200;
  std::string token_body_ = R"({"access_token":"new-at","expires_in":3599,"scope":"s1 s2","token_type":"Bearer"})";
  std::chrono::milliseconds token_delay_{0};
  int api_status_ = 200;
  std::string api_body_ = R"({"labels":[]})";
  std::map<std::string, std::pair<int, std::string>> answers_;  // by request target
  std::mutex mu_;
  std::vector<Seen> seen_;
  // Declared last, so it is destroyed first, before the lock, the answers and the record its
  // handler uses.
  test::http::FakeServer server_;
};

// The first login has 3600 - 3530 = 70 s left, which puts the renewal margin at 60 s. The second
// has no lifetime and counts as usable even ten years after it was received.
TEST_F(GmailNativeTest, AUsableTokenIsTakenAsStoredWithoutARequest) {
  // Ten seconds inside the margin: the login keeps whole seconds, so a login
  // one second from the edge turns expiring when a second boundary passes
  // before the read (the edge itself is tested with a fixed clock).
  login("rt", 3600, 3530s);
  auto g = make();
  EXPECT_EQ(run(g->access_token()), "old-at");
  login("rt", std::nullopt, std::chrono::hours(24 * 3650));
  EXPECT_EQ(run(g->access_token()), "old-at") << "a login without a lifetime expired";
  EXPECT_TRUE(seen().empty());
}

TEST_F(GmailNativeTest, AnExpiringTokenIsRenewedSavedAndKeepsTheStoredRefreshToken) {
  // 60 s left is already inside the margin, so this token is renewed although it has not run out.
  // The slash in the refresh token makes missing form encoding visible in the body.
  login("rt/1", 3600, 3540s);
  auto g = make("s&cret");
  EXPECT_EQ(run(g->access_token()), "new-at");
  const auto s = seen();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].method, "POST");
  EXPECT_EQ(s[0].content_type, "application/x-www-form-urlencoded");
  EXPECT_EQ(s[0].authorization, "") << "the client identified by a header";
  EXPECT_EQ(s[0].body, "grant_type=refresh_token&refresh_token=rt%2F1&client_id=cid&client_secret=s%26cret");
  const auto stored = store_->get();
  ASSERT_TRUE(stored);
  // The answer carried no refresh token, so rt/1 must come from the old login. Losing it would
  // make this the last renewal possible without a new login by the user.
  EXPECT_EQ(bj::serialize(stored->token_response->to_json()),
            R"({"access_token":"new-at","token_type":"bearer","expires_in":3599,"refresh_token":"rt/1","scope":"s1 s2"})");
  // The renewed token is used as stored from now on.
  EXPECT_EQ(run(g->access_token()), "new-at");
  EXPECT_EQ(seen().size(), 1u);
}

// The login ran out 400 s ago, so both calls need a new token. The second has to wait for the
// first and then read the store again, not act on the expired login it might have read before.
TEST_F(GmailNativeTest, CallsQueuedBehindARefreshTakeItsToken) {
  login("rt", 3600, 4000s);
  // The delay keeps the first refresh open long enough for the second call to arrive while it is
  // in flight.
  token_delay_ = 200ms;
  auto g = make();
  using namespace asio::experimental::awaitable_operators;
  // The && operator runs both calls together and completes when both have. The closure is a
  // temporary, but it lasts until the end of the full expression, so its captures stay valid while
  // run drives the coroutine.
  const auto [a, b] = run([&]() -> asio::awaitable<std::tuple<std::string, std::string>> {
    co_return co_await (g->access_token() && g->access_token());
  }());
  EXPECT_EQ(a, "new-at");
  EXPECT_EQ(b, "new-at");
  EXPECT_EQ(seen().size(), 1u) << "the second caller refreshed again";
  EXPECT_EQ(seen()[0].body, "grant_type=refresh_token&refresh_token=rt&client_id=cid") << "an unset secret sent";
}

// Each row breaks the refresh at another point, from no login at all to a failed save, and expects
// the exact text along with an unchanged store.
TEST_F(GmailNativeTest, FailuresReadAsTheTextsTheAgentSees) {
  struct Row {
    const char* fault;
    bool stored;
    std::optional<std::string> refresh;
    int status;
    std::string body;
    bool fail_save;
    std::string error;
  };
  // This advice is appended when the token endpoint refuses with a readable JSON body. A body that
  // cannot be parsed is reported without it, even with status 500, because parsing comes before
  // the status.
  const std::string relogin = " \u2014 if the grant was revoked, re-run `velmar mcp gmail-native login`";
  const Row rows[] = {
      {"nothing stored not named", false, std::nullopt, 200, "{}", false,
       "no gmail-native credentials \u2014 run `velmar mcp gmail-native login` first"},
      {"an empty refresh token sent", true, "", 200, "{}", false,
       "gmail-native token expired and no refresh token is stored \u2014 re-run `velmar mcp gmail-native login` "
       "(the login flow requests access_type=offline, so this normally does not recur)"},
      {"Google's error word left out", true, "rt", 400, R"({"error":"invalid_grant"})", false,
       "gmail-native token refresh failed (400 Bad Request): invalid_grant" + relogin},
      {"a non-string error shown", true, "rt", 401, R"({"error":{"x":1}})", false,
       "gmail-native token refresh failed (401 Unauthorized): unknown error" + relogin},
      {"the status judged before the body", true, "rt", 500, "<html>", false, "gmail-native token refresh response"},
      {"an empty access token taken", true, "rt", 200, R"({"access_token":""})", false,
       "token refresh response missing access_token"},
      {"a failed save ignored", true, "rt", 200, R"({"access_token":"x"})", true,
       "persist refreshed gmail-native credentials: Internal error: disk full"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.fault);
    // The store is shared by all rows, so the login of the previous one is removed first.
    store_->put(std::nullopt);
    // A lifetime of 60 s leaves at most 60, which is inside the margin, so every stored login goes
    // on to the refresh path.
    if (row.stored) login(row.refresh, 60, 0s);
    const auto before = store_->get();
    token_status_ = row.status;
    token_body_ = row.body;
    store_->fail_save = row.fail_save;
    auto g = make();
    EXPECT_EQ(error_of(*g), row.error);
    const auto after = store_->get();
    // "" stands for no login, so the row with nothing stored also checks that none was created.
    EXPECT_EQ(after ? bj::serialize(after->to_json()) : "", before ? bj::serialize(before->to_json()) : "")
        << "a failure changed the stored login";
  }
}

TEST_F(GmailNativeTest, GmailRequestsCarryTheBearerTokenAndTheirContext) {
  // A login without a lifetime never asks the token endpoint, so only the Gmail requests show up
  // in the record.
  login("rt", std::nullopt, 0s);
  auto g = make();
  EXPECT_EQ(bj::serialize(run(g->api_get("threads?maxResults=25"))), R"({"labels":[]})");
  bj::value body = bj::parse(R"({"message":{"raw":"eA"}})");
  (void)run(g->api_post("drafts", body));
  auto s = seen();
  ASSERT_EQ(s.size(), 2u);
  // The caller's path is appended to the base URL with its query intact.
  EXPECT_EQ(s[0].method + " " + s[0].target, "GET /gmail/v1/users/me/threads?maxResults=25");
  EXPECT_EQ(s[0].authorization, "Bearer old-at");
  EXPECT_EQ(s[1].method + " " + s[1].target, "POST /gmail/v1/users/me/drafts");
  EXPECT_EQ(s[1].authorization, "Bearer old-at");
  EXPECT_EQ(s[1].content_type, "application/json");
  EXPECT_EQ(s[1].body, R"({"message":{"raw":"eA"}})");

  api_status_ = 404;
  api_body_ = R"({"error":{"message":"Requested entity was not found."}})";
  // The text combines the HTTP status with the message from Gmail's JSON error object.
  EXPECT_EQ(support::error_of([&] { (void)run(g->api_get("messages/x?format=metadata")); }),
            "Gmail API error (404 Not Found): Requested entity was not found.");

  // Nothing listens there any more: the path, not the URL, names the request.
  GmailNative gone(OauthApp{"cid", std::nullopt}, store_, GmailEndpoints{"http://127.0.0.1:1/gmail/v1/users/me", ""},
                   pool_.get_executor());
  // A transport failure gets a short message with method and path; the underlying error is kept as
  // a cause.
  try {
    (void)run(gone.api_get("labels"));
    ADD_FAILURE() << "no error";
  } catch (const base::Error& e) {
    EXPECT_EQ(e.message(), "gmail GET labels");
    EXPECT_FALSE(e.causes().empty());
  }
}

TEST_F(GmailNativeTest, AnUnknownToolIsAnRpcErrorAndSendsNothing) {
  login("rt", std::nullopt, 0s);
  auto g = make();
  // One name outside the profile and one that differs from a tool only in case, which shows that
  // names are matched exactly.
  for (const char* name : {"send_draft", "Search_Threads"}) {
    SCOPED_TRACE(name);
    try {
      (void)run(g->call_tool(name, {}));
      ADD_FAILURE() << "no error";
    } catch (const protocol::RpcError& e) {
      // -32602 is JSON-RPC's code for invalid params. An unknown tool is thrown as a protocol
      // error, unlike a tool that fails, which returns a result with isError set.
      EXPECT_EQ(e.code(), -32602);
      EXPECT_EQ(e.message(), fmt::format("unknown tool \"{}\" \u2014 this adapter serves the six-tool Gmail profile", name));
    }
  }
  EXPECT_TRUE(seen().empty());
}

// Covers the boundary between errors and results: bad arguments, Gmail errors and unreadable
// answers all come back as an ordinary result with one text item and isError true.
TEST_F(GmailNativeTest, ToolCallsBecomeOneTextResult) {
  login("rt", std::nullopt, 0s);
  // The three prepared answers are an error status, a success status with a body that is not JSON,
  // and an error message that contains a token.
  answers_["/gmail/v1/users/me/messages/m404?format=metadata"] = {404, R"({"error":{"message":"Requested entity was not found."}})"};
  answers_["/gmail/v1/users/me/labels"] = {200, "<html>"};
  answers_["/gmail/v1/users/me/threads/leak?format=metadata"] = {400, R"({"error":{"message":"bad access_token=ya29.secretvalue"}})"};
  struct Row {
    const char* fault;
    const char* tool;
    const char* args;
    const char* request;  // the one request sent, "" for none
    bool is_error;
    const char* text;
  };
  // Rows with "" as the request must fail while the arguments are checked, before anything is
  // sent. The others name the one request expected, including defaults such as maxResults=25 for
  // an empty argument object.
  const Row rows[] = {
      {"Gmail's answer changed or not compact", "search_threads", "{}", "GET /gmail/v1/users/me/threads?maxResults=25",
       false, R"({"labels":[]})"},
      {"a bad argument sent on", "get_thread", R"({"threadId":""})", "", true, "invalid Gmail id: empty or too long"},
      {"an error status a success", "get_message", R"({"messageId":"m404"})",
       "GET /gmail/v1/users/me/messages/m404?format=metadata", true,
       "Gmail API error (404 Not Found): Requested entity was not found."},
      {"a 2xx body that is not JSON a success", "list_labels", "{}", "GET /gmail/v1/users/me/labels", true,
       "Gmail API error (200 OK): non-JSON response"},
      {"no recipient sent", "create_draft", R"({"to":[],"body":"x"})", "", true,
       "create_draft requires at least one `to` recipient"},
      {"a missing body sent", "create_draft", R"({"to":"a@x.example","subject":"s"})", "", true,
       "create_draft requires a `body` string"},
      {"a bad cc sent", "create_draft", R"({"to":"a@x.example","cc":{},"body":""})", "", true,
       "`cc` must be an array of strings, got {}"},
  };
  auto g = make();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.fault);
    // The record grows over the rows, so each row compares its size before and after.
    const auto before = seen().size();
    const auto result = run(g->call_tool(row.tool, bj::parse(row.args).as_object()));
    const auto s = seen();
    EXPECT_EQ(s.size() - before, row.request[0] == '\0' ? 0u : 1u);
    // Without this guard a row that sent nothing would compare against the request of an earlier
    // row.
    if (s.size() > before) {
      EXPECT_EQ(s.back().method + " " + s.back().target, row.request);
    }
    EXPECT_EQ(result.at("isError").as_bool(), row.is_error);
    // This stops the test because the next line reads the first item.
    ASSERT_EQ(result.at("content").as_array().size(), 1u);
    EXPECT_EQ(result.at("content").at(0).at("text").as_string(), row.text);
  }
  // An error text that carries a token reaches the agent masked.
  const auto leak = run(g->call_tool("get_thread", bj::parse(R"({"threadId":"leak"})").as_object()));
  const std::string text(leak.at("content").at(0).at("text").as_string());
  EXPECT_TRUE(leak.at("isError").as_bool());
  // Two checks belong together: the secret must be gone, and the rest of Gmail's message must
  // still be readable around the mask.
  EXPECT_EQ(text.find("ya29.secretvalue"), std::string::npos) << text;
  EXPECT_NE(text.find("Gmail API error (400 Bad Request): bad access_token="), std::string::npos) << text;
}

// A reply takes two requests in order: the lookup of the original message gives the thread and the
// Message-ID, then the draft is posted with both. A failed lookup must stop before the post.
TEST_F(GmailNativeTest, AReplyDraftJoinsTheThreadAndNamesTheMessage) {
  login("rt", std::nullopt, 0s);
  // The headers hold two Message-ID entries, the first in lower case. <x@y> is expected, so the
  // name is compared without regard to case and the first match wins over <later@y>.
  answers_["/gmail/v1/users/me/messages/r1?format=metadata&metadataHeaders=Message-ID"] = {
      200, R"({"threadId":"t9","payload":{"headers":[{"name":"Subject","value":"x"},{"name":"message-id","value":"<x@y>"},)"
           R"({"name":"Message-ID","value":"<later@y>"}]}})"};
  answers_["/gmail/v1/users/me/messages/gone?format=metadata&metadataHeaders=Message-ID"] = {404, R"({"error":{"message":"Not here"}})"};
  // Gmail's nested answer is not passed on as it is: the result is flat, takes messageId and
  // threadId from the inner message, drops labelIds and adds the status text.
  answers_["/gmail/v1/users/me/drafts"] = {200, R"({"id":"d1","message":{"id":"m1","threadId":"t9","labelIds":["DRAFT"]}})"};
  auto g = make();
  const auto result = run(g->call_tool(
      "create_draft", bj::parse(R"({"to":"a@x.example","body":"","replyToMessageId":"r1","replyAll":true})").as_object()));
  EXPECT_FALSE(result.at("isError").as_bool());
  EXPECT_EQ(std::string(result.at("content").at(0).at("text").as_string()),
            "{\"id\":\"d1\",\"messageId\":\"m1\",\"status\":\"draft created \u2014 NOT sent; the user must review and "
            "send it from Gmail\",\"threadId\":\"t9\"}");
  auto s = seen();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].method + " " + s[0].target, "GET /gmail/v1/users/me/messages/r1?format=metadata&metadataHeaders=Message-ID");
  EXPECT_EQ(s[1].method + " " + s[1].target, "POST /gmail/v1/users/me/drafts");
  const auto posted = bj::parse(s[1].body).as_object();
  const auto& message = posted.at("message").as_object();
  EXPECT_EQ(message.at("threadId").as_string(), "t9");
  // raw is base64url without padding, so the decoder must be given the same variant before the
  // MIME text can be searched.
  const auto raw = base::crypto::base64_decode(message.at("raw").as_string(), base::crypto::Base64Variant::UrlSafeNoPad);
  const std::string mime(raw.begin(), raw.end());
  EXPECT_NE(mime.find("In-Reply-To: <x@y>\r\nReferences: <x@y>\r\n"), std::string::npos)
      << "the first Message-ID header, in any case, not taken: " << mime;

  // A reply id Gmail does not know creates nothing.
  const auto failed = run(g->call_tool(
      "create_draft", bj::parse(R"({"to":"a@x.example","body":"b","replyToMessageId":"gone"})").as_object()));
  EXPECT_TRUE(failed.at("isError").as_bool());
  EXPECT_EQ(failed.at("content").at(0).at("text").as_string(),
            "resolve replyToMessageId: Gmail API error (404 Not Found): Not here");
  // Two requests from the successful reply and the failed lookup make three; a fourth would be the
  // draft.
  EXPECT_EQ(seen().size(), 3u) << "a draft posted after the failed lookup";
}

TEST(GmailOauthApp, TheClientIsReadFromTheEnvironment) {
  struct Row {
    const char* fault;
    std::optional<std::string> id;
    std::optional<std::string> secret;
    const char* result;  // "id|secret" ("-" for none) or the error
  };
  // An unset, an empty and an unreadable client id all give this one text.
  const char* missing =
      "GMAIL_OAUTH_CLIENT_ID is not set \u2014 pass it via the `env` block of the gmail-native entry in mcp.json (and "
      "to `gmail-native login`)";
  // The byte FF occurs nowhere in UTF-8, and C3 opens a two-byte character that never ends. An
  // unusable secret is dropped and the app goes on without one, while an unusable id is an error.
  const Row rows[] = {
      {"the secret not read", "cid", "sec", "cid|sec"},
      {"an empty secret kept", "cid", "", "cid|-"},
      {"a secret that is not UTF-8 kept", "cid", "\xff", "cid|-"},
      {"no client id accepted", std::nullopt, "sec", missing},
      {"an empty client id accepted", "", std::nullopt, missing},
      {"a client id that is not UTF-8 accepted", "\xc3", std::nullopt, missing},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.fault);
    test::ScopedEnv id("GMAIL_OAUTH_CLIENT_ID", row.id);
    test::ScopedEnv secret("GMAIL_OAUTH_CLIENT_SECRET", row.secret);
    std::string got;
    const auto error = support::error_of([&] {
      const auto app = OauthApp::from_env();
      got = app.client_id + "|" + app.client_secret.value_or("-");
    });
    // got is assigned only after from_env returns, and then it contains at least the bar. So an
    // empty got means that from_env threw, and the error is compared instead.
    EXPECT_EQ(got.empty() ? error : got, row.result);
  }
}

}  // namespace
}  // namespace velmar::mcp::native::gmail
