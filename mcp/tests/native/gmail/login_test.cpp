// The paste-back login against a loopback token endpoint, with a "user"
// thread that reads the printed prompt and pastes a redirect URL built from
// the state it printed.
#include "mcp/src/native/gmail/serve.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <mutex>
#include <thread>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/url/parse.hpp>

#include "base/async/runtime.hpp"
#include "base/crypto/encoding.hpp"
#include "base/crypto/hash.hpp"
#include "mcp/tests/native/gmail/support.hpp"
#include "test/support/env.hpp"
#include "test/support/http/client_fixture.hpp"
#include "test/support/temp_dir.hpp"

namespace velmar::mcp::native::gmail {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;

// A query parameter of a URL, decoded; "" when absent.
std::string param_of(const std::string& url, std::string_view key) {
  // A URL that does not parse also gives "", so callers cannot tell it from a missing parameter.
  // With a repeated key the first one wins.
  auto u = boost::urls::parse_uri(url);
  if (!u) return "";
  for (const auto& p : u->params())
    if (p.key == key) return p.value;
  return "";
}

// What the user saw and what came of it.
struct Dialogue {
  std::string out, err;
  std::string url;    // the authorization URL printed
  std::string error;  // the login's failure, "(no error)" on success
};

// Drives the real login against a temporary home and a loopback token endpoint. A test sets
// token_status_ and token_body_, calls login_with, then looks at the Dialogue, the posted forms
// and auth.json.
class GmailLoginTest : public ::testing::Test {
 protected:
  GmailLoginTest()
      : server_([this](const test::http::Req& req, test::http::Conn& conn) -> asio::awaitable<void> {
          std::string reply;
          {
            // One lock covers recording the form and building the reply. Its scope ends before the
            // co_await, so the mutex is not held while the coroutine is suspended.
            std::lock_guard lock(mu_);
            forms_.push_back(req.body());
            reply = test::http::response(token_status_, token_body_);
          }
          co_await conn.write(reply);
        }) {}

  // Runs the login; `paste` turns the printed state into the line the user
  // types (without its line end; nullopt types nothing and ends the input).
  Dialogue login_with(const std::function<std::optional<std::string>(const std::string&)>& paste,
                      std::optional<std::string> secret = std::nullopt) {
    test::ScopedEnv id("GMAIL_OAUTH_CLIENT_ID", "cid.apps");
    test::ScopedEnv sec("GMAIL_OAUTH_CLIENT_SECRET", secret);
    // The user's line goes over a socket pair, so that a login that stops
    // reading leaves the user's write failing instead of stuck.
    int to_user[2], from_user[2];
    // to_user carries the login's output to the user thread, from_user carries the pasted line
    // back.
    EXPECT_EQ(::pipe(to_user), 0);
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, from_user), 0);
    // fdopen hands the descriptor to the stream, so the fclose calls below close these two ends.
    // The user thread closes the other two.
    std::FILE* out = ::fdopen(to_user[1], "w");
    std::FILE* in = ::fdopen(from_user[0], "r");
    std::FILE* err = std::tmpfile();
    Dialogue d;
    // The descriptors are copied into the closure, while d is shared by reference. The thread
    // writes d.url and d.out, and this function writes d.error; the join below comes before anyone
    // reads them together.
    std::thread user([&, read_fd = to_user[0], write_fd = from_user[1]] {
      std::string seen;
      char buf[4096];
      bool answered = false;
      for (;;) {
        const auto n = ::read(read_fd, buf, sizeof buf);
        if (n <= 0) break;
        seen.append(buf, static_cast<std::size_t>(n));
        // The match runs on everything seen so far, so a prompt split over several reads is still
        // found. It needs the login to flush the prompt before it waits for input. The flag makes
        // the user answer once, since the loop goes on reading the rest of the output.
        if (!answered && seen.ends_with("Paste the FULL redirect URL: ")) {
          answered = true;
          // The URL stands on its own line, indented by four blanks. The pattern is five
          // characters long with its line break, so + 5 lands on the first character of the URL.
          const auto at = seen.find("\n    ") + 5;
          d.url = seen.substr(at, seen.find('\n', at) - at);
          if (auto line = paste(param_of(d.url, "state"))) {
            *line += "\n";
            // send may take only part of a long line, hence the loop. MSG_NOSIGNAL turns a write
            // to a closed peer into an error return instead of a SIGPIPE that would end the test
            // program.
            for (std::size_t sent = 0; sent < line->size();) {
              const auto n = ::send(write_fd, line->data() + sent, line->size() - sent, MSG_NOSIGNAL);
              if (n <= 0) break;
              sent += static_cast<std::size_t>(n);
            }
          }
          ::close(write_fd);
        }
      }
      // Without a prompt the branch above never ran, so the write end is still open here. The flag
      // ensures it is closed exactly once on either path.
      if (!answered) ::close(write_fd);
      ::close(read_fd);
      d.out = seen;
    });
    LoginOptions options;
    options.home = home_.path();
    // The token URL is the one that points at the loopback server. The authorization URL is there
    // to be printed and taken apart by the user thread.
    options.endpoints = GmailEndpoints{"", server_.url("/token"), "https://accounts.example/o/oauth2/v2/auth", ""};
    options.in = in;
    options.out = out;
    options.err = err;
    // block_on holds this thread until the login ends, and error_of turns a thrown failure into
    // its text.
    d.error = support::error_of([&] { rt_.block_on(login("http://localhost:53692/callback", options)); });
    // Both streams must be closed before the join. Closing in makes a send that is still blocked
    // fail, and closing out gives the user thread's read its end of file; without either, the join
    // could wait forever.
    std::fclose(in);
    std::fclose(out);
    user.join();
    // The login left the position at the end of what it wrote, so the file is rewound before it is
    // read back.
    std::rewind(err);
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, err)) > 0;) d.err.append(buf, n);
    std::fclose(err);
    return d;
  }

  // The callback URL the browser would land on.
  static std::string callback(std::string_view state, std::string_view extra = "") {
    // The code is pasted percent-encoded: 4%2F0Ab-c stands for 4/0Ab-c. The login has to decode it
    // and encode it again for the form, and encoding it twice would show up as %252F.
    return fmt::format("http://localhost:53692/callback?code=4%2F0Ab-c&scope=x&state={}{}", state, extra);
  }
  std::filesystem::path auth_file() const { return home_.path() / ".velmar" / "agent" / "auth.json"; }
  std::vector<std::string> forms() {
    std::lock_guard lock(mu_);
    return forms_;
  }

  test::TempDir home_;
  base::async::Runtime rt_{2};
  int token_status_ = 200;
  std::string token_body_ =
      R"({"access_token":"ya29.a","expires_in":3599,"refresh_token":"1//r","scope":"s1 s2","token_type":"Bearer"})";
  std::mutex mu_;
  std::vector<std::string> forms_;
  // Declared last, so it is destroyed first, while the mutex, the forms and the reply fields that
  // its handler reaches through this still exist.
  test::http::FakeServer server_;
};

// The plus in the client id must become %2B, because form decoding reads a bare plus as a blank.
// Blanks in the scope become %20, and the unreserved characters ~ _ - . stay as they are.
TEST(GmailLoginUrl, KeysInOrderAndValuesPercentEncoded) {
  EXPECT_EQ(authorization_url("https://a.example/o/oauth2/v2/auth", "id+1", "http://localhost:53692/callback",
                              "https://x/auth/gmail.readonly https://x/auth/gmail.compose", "st~_-.", "ch"),
            "https://a.example/o/oauth2/v2/auth?response_type=code&client_id=id%2B1"
            "&redirect_uri=http%3A%2F%2Flocalhost%3A53692%2Fcallback"
            "&scope=https%3A%2F%2Fx%2Fauth%2Fgmail.readonly%20https%3A%2F%2Fx%2Fauth%2Fgmail.compose&state=st~_-."
            "&code_challenge=ch&code_challenge_method=S256&access_type=offline&prompt=consent");
  // RFC 7636's own example.
  EXPECT_EQ(code_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

// Follows one login through all it leaves behind: the printed dialogue, the single form sent and
// the merged credentials file.
TEST_F(GmailLoginTest, ALoginExchangesTheCodeWithItsVerifierAndStoresTheCredentials) {
  // Another server's login and an older Gmail one share the file.
  std::filesystem::create_directories(auth_file().parent_path());
  test::write_file(auth_file(), R"({"other":{"client_id":"o","token_response":{"access_token":"oa","token_type":"bearer"},)"
                                R"("granted_scopes":[],"token_received_at":1}})");
  // The pasted line has blanks in front and a blank and a carriage return behind. They must be
  // trimmed before the URL is parsed.
  const auto d = login_with([](const std::string& state) { return "  " + callback(state) + " \r"; }, "s&cret");
  ASSERT_EQ(d.error, "(no error)") << d.out;
  // The success line follows the prompt directly, since the user's line end goes into the input
  // and is not echoed to this pipe.
  EXPECT_EQ(d.out, "Open this URL in a browser to authorize (Gmail read + drafts):\n\n    " + d.url +
                       "\n\nAfter approving, the browser lands on http://localhost:53692/callback (a dead page \u2014 "
                       "expected).\nPaste the FULL redirect URL: \u25cf logged in: gmail-native (refresh token: yes)\n");
  EXPECT_EQ(d.err, "");
  EXPECT_TRUE(d.url.starts_with("https://accounts.example/o/oauth2/v2/auth?response_type=code&client_id=cid.apps&"))
      << d.url;
  EXPECT_EQ(param_of(d.url, "scope"),
            "https://www.googleapis.com/auth/gmail.readonly https://www.googleapis.com/auth/gmail.compose");
  EXPECT_EQ(param_of(d.url, "state").size(), 22u);
  const auto challenge = param_of(d.url, "code_challenge");
  // An S256 challenge is a SHA-256 digest; its 32 bytes take 43 characters in unpadded base64url.
  EXPECT_EQ(challenge.size(), 43u);

  const auto sent = forms();
  ASSERT_EQ(sent.size(), 1u);
  const std::string prefix = "grant_type=authorization_code&code=4%2F0Ab-c&redirect_uri=http%3A%2F%2Flocalhost%3A53692%2F"
                             "callback&client_id=cid.apps&code_verifier=";
  ASSERT_TRUE(sent[0].starts_with(prefix)) << sent[0];
  // The verifier differs on every run, so it is cut out at the next & and checked by hashing. What
  // remains must be exactly the secret, whose own & is sent as %26 and so does not split the
  // field.
  const auto rest = sent[0].substr(prefix.size());
  const auto verifier = rest.substr(0, rest.find('&'));
  EXPECT_EQ(verifier.size(), 43u);
  EXPECT_EQ(code_challenge(verifier), challenge) << "the verifier does not answer the printed challenge";
  EXPECT_EQ(rest.substr(verifier.size()), "&client_secret=s%26cret");

  const auto stored = bj::parse(test::read_file(auth_file())).as_object();
  EXPECT_TRUE(stored.contains("other")) << "another key lost";
  const auto& entry = stored.at("gmail-native").as_object();
  EXPECT_EQ(entry.at("client_id"), "cid.apps");
  // The entry is rewritten, not copied from the answer: token_type is in lower case and the fields
  // have a fixed order.
  EXPECT_EQ(bj::serialize(entry.at("token_response")),
            R"({"access_token":"ya29.a","token_type":"bearer","expires_in":3599,"refresh_token":"1//r","scope":"s1 s2"})");
  EXPECT_EQ(bj::serialize(entry.at("granted_scopes")), R"(["s1","s2"])");
}

TEST_F(GmailLoginTest, WithoutARefreshTokenItWarnsAndKeepsTheOneStored) {
  std::filesystem::create_directories(auth_file().parent_path());
  test::write_file(auth_file(), R"({"gmail-native":{"client_id":"cid.apps","token_response":{"access_token":"old",)"
                                R"("token_type":"bearer","refresh_token":"1//kept"},"granted_scopes":[],"token_received_at":1}})");
  // An empty refresh_token counts as none. The lifetime 3599.5 is not a whole number, so it is
  // left out of the stored entry instead of failing the login.
  token_body_ = R"({"access_token":"ya29.b","expires_in":3599.5,"refresh_token":"","scope":""})";
  const auto d = login_with([](const std::string& state) { return callback(state); });
  ASSERT_EQ(d.error, "(no error)");
  EXPECT_TRUE(d.out.ends_with("\u25cf logged in: gmail-native (refresh token: NO \u2014 see warning above)\n")) << d.out;
  EXPECT_EQ(d.err,
            "\u26a0 Google returned no refresh token \u2014 headless refresh will not work. This usually means a prior "
            "grant exists; revoke the app at https://myaccount.google.com/permissions and log in again.\n");
  EXPECT_EQ(forms().at(0).find("client_secret"), std::string::npos) << "five fields without a secret";
  const auto entry = bj::parse(test::read_file(auth_file())).at("gmail-native");
  EXPECT_EQ(bj::serialize(entry.at("token_response")),
            R"({"access_token":"ya29.b","token_type":"bearer","refresh_token":"1//kept","scope":""})")
      << "a fractional lifetime stored, or the stored refresh token lost";
  // Splitting an empty scope at blanks gives one empty entry, not an empty list.
  EXPECT_EQ(bj::serialize(entry.at("granted_scopes")), R"([""])");
}

// Each row starts from the same file, makes the login fail at a different step, and expects the
// exact error text, whether a token request went out, and an unchanged file.
TEST_F(GmailLoginTest, AFailedLoginLeavesTheFileByteForByte) {
  std::filesystem::create_directories(auth_file().parent_path());
  const std::string before =
      R"({"gmail-native":{"client_id":"c","token_response":{"access_token":"a","token_type":"bearer"},)"
      R"("granted_scopes":[],"token_received_at":5}})";
  struct Row {
    const char* fault;
    std::function<std::optional<std::string>(const std::string&)> paste;
    int status;
    std::string body;
    std::string error;
    bool exchanged;  // a token request was sent
  };
  // The replacement differs from any last character and keeps the length, so only the comparison
  // of the state can refuse it.
  const auto flip = [](std::string s) {
    s.back() = s.back() == 'A' ? 'B' : 'A';
    return s;
  };
  // The rows that use token_body_ copy its default text here, before the loop overwrites the
  // member.
  const Row rows[] = {
      {"a state one character off accepted", [&](const std::string& s) { return callback(flip(s)); }, 200, token_body_,
       "state mismatch \u2014 possible CSRF or stale login attempt; retry the login", false},
      {"an error of the authorize endpoint read past",
       [](const std::string& s) { return callback(s, "&error=access_denied"); }, 200, token_body_,
       "authorize endpoint returned error: access_denied", false},
      {"the end of input taken for a URL", [](const std::string&) { return std::nullopt; }, 200, token_body_,
       "invalid redirect URL: relative URL without a base", false},
      {"a line past its cap read", [](const std::string&) { return std::string(kRedirectLineCap + 1, 'x'); }, 200,
       token_body_, "read redirect URL", false},
      {"Google's error word left out", [](const std::string& s) { return callback(s); }, 400,
       R"({"error":"invalid_grant"})", "token exchange failed (400 Bad Request): invalid_grant", true},
      {"an absent error word not named", [](const std::string& s) { return callback(s); }, 400, "{}",
       "token exchange failed (400 Bad Request): unknown error", true},
      {"the status judged before the body", [](const std::string& s) { return callback(s); }, 500, "<html>",
       "token exchange response", true},
      {"an answer without a token stored", [](const std::string& s) { return callback(s); }, 200,
       R"({"refresh_token":"r","expires_in":"3600"})", "token response missing access_token", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.fault);
    test::write_file(auth_file(), before);
    token_status_ = row.status;
    token_body_ = row.body;
    // The server and its list of forms live across all rows, so a row's requests are counted as a
    // difference.
    const auto sent_before = forms().size();
    const auto d = login_with(row.paste);
    EXPECT_EQ(d.error, row.error);
    EXPECT_EQ(forms().size() - sent_before, row.exchanged ? 1u : 0u);
    EXPECT_EQ(test::read_file(auth_file()), before);
  }
}

}  // namespace
}  // namespace velmar::mcp::native::gmail
