// Sign-in, sign-out, setup, the password change and the public URL, through
// their handlers.
#include <gtest/gtest.h>

#include <thread>

#include "base/log/log.hpp"
#include "gateway/tests/adapters/runtime_console/console_support.hpp"
#include "test/support/env.hpp"

namespace velmar::gateway::adapters::runtime_console {
namespace {

using namespace std::chrono_literals;
using testing::body_of;
using testing::ConsoleFixture;
using testing::error_of;
using testing::header_values;
using H = std::vector<Header>;

// Collects log lines while it lives. The log is handed the address of this object's own vector, so
// the object must stay where it is, and the destructor takes the address back before the vector
// goes. Captures must not overlap, since the end of either one switches capturing off. The tests
// often create it after signed_in, so that it holds the lines of the step under test.
struct LogCapture {
  std::vector<std::string> lines;
  LogCapture() { base::log::set_capture(&lines); }
  ~LogCapture() { base::log::set_capture(nullptr); }
  // Looks for the text inside single lines. Two calls joined with && may therefore be satisfied by
  // two different lines.
  bool has(std::string_view text) const {
    for (const auto& l : lines) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
};

// rest is raw JSON members without a leading comma; the comma is added here when rest is not
// empty. The token is read at the moment of the call, and a finished setup leaves none, so tests
// that reuse a body build it beforehand. Without a token the member is sent as an empty string.
std::string setup_body(const ConsoleFixture& f, std::string rest) {
  return "{\"setupToken\":\"" + f.console->setup_token().value_or("") + "\"" + (rest.empty() ? "" : "," + rest) + "}";
}

// The doubled "x" in the first body must not matter: a repeated member is refused when it is one
// the handler reads, as the repeated "password" in the next test shows.
TEST(ConsoleLogin, SignsInWithTheRightPasswordAndSetsTheCookieForTheScheme) {
  ConsoleFixture f;
  f.signed_in("correct horse battery");
  LogCapture log;
  auto r = f.call(&login_handler, ConsoleFixture::request(ConsoleFixture::browser(), R"({"password":"correct horse battery","x":1,"x":2})"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"ok":true})");
  const auto cookies = header_values(r, "set-cookie");
  ASSERT_EQ(cookies.size(), 1u);
  EXPECT_TRUE(cookies[0].starts_with("tarkel_console=")) << cookies[0];
  EXPECT_TRUE(cookies[0].ends_with("; Path=/; HttpOnly; SameSite=Strict; Max-Age=604800")) << cookies[0];
  // "tarkel_console=" is 15 characters long and the session token is the 64 characters after it.
  // The cookie must carry a token the console really knows, which the next line checks.
  const std::string token = cookies[0].substr(15, 64);
  EXPECT_TRUE(f.console->session(ConsoleFixture::browser(token)));
  EXPECT_TRUE(log.has("runtime console: signed in"));
  EXPECT_FALSE(log.has("correct horse battery"));

  // The forwarded scheme alone decides the cookie's form here. Browsers accept a cookie named with
  // the __Host- prefix only when it is Secure, has Path=/ and names no domain, so the name and the
  // Secure attribute have to change together.
  auto https = ConsoleFixture::browser();
  https.push_back({"x-forwarded-proto", "https"});
  r = f.call(&login_handler, ConsoleFixture::request(https, R"({"password":"correct horse battery"})", "10.0.0.9"));
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(header_values(r, "set-cookie")[0].starts_with("__Host-tarkel_console="));
  EXPECT_TRUE(header_values(r, "set-cookie")[0].ends_with("; Max-Age=604800; Secure"));
}

// Each refusal is provoked by a request that would also fail a later check, or by the state of the
// console, so the codes show which check comes first. The cross-origin row carries a body that is
// not JSON and still gets 403 rather than 400.
TEST(ConsoleLogin, RefusalsInTheirOrder) {
  ConsoleFixture f;
  H cross = ConsoleFixture::browser();
  // This relies on the second header of browser() being the one the origin check reads. If the
  // fixture's header order changes, this index has to follow.
  cross[1].value = "https://evil.example";
  struct Case {
    H headers;
    std::string body;
    int status;
    std::string code;
  };
  // These run while no password is set. The second body is well formed and is refused for the
  // state of the console alone.
  const Case before[] = {
      {cross, "broken", 403, "cross_origin"},
      {ConsoleFixture::browser(), R"({"password":"correct horse battery"})", 409, "not_initialized"},
  };
  for (const auto& c : before) {
    const auto r = f.call(&login_handler, ConsoleFixture::request(c.headers, c.body, "10.1.0.1"));
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(error_of(r), c.code) << c.body;
  }
  // From here on the console has a password, so not_initialized can no longer hide the refusals in
  // the second table.
  f.signed_in("correct horse battery");
  LogCapture log;
  // The password of 1025 bytes is answered like any other wrong one; setup answers the same length
  // with password_too_long. The row with "{}" after the object shows that text following the JSON
  // value makes the body invalid.
  const Case cases[] = {
      {ConsoleFixture::browser(), "not json", 400, "invalid_request"},
      {ConsoleFixture::browser(), "{}", 400, "invalid_request"},
      {ConsoleFixture::browser(), R"({"password":1})", 400, "invalid_request"},
      {ConsoleFixture::browser(), R"({"password":"a","password":"b"})", 400, "invalid_request"},
      {ConsoleFixture::browser(), R"({"password":"x"} {})", 400, "invalid_request"},
      {ConsoleFixture::browser(), R"({"password":"wrong password"})", 401, "wrong_password"},
      {ConsoleFixture::browser(), "{\"password\":\"" + std::string(1025, 'a') + "\"}", 401, "wrong_password"},
  };
  int n = 0;
  // There are seven rows and an address is refused after five attempts, so with a shared address
  // the last two would be answered 429.
  for (const auto& c : cases) {
    // Each from its own address: the limiter is tested below.
    const auto r = f.call(&login_handler, ConsoleFixture::request(c.headers, c.body, "10.2.0." + std::to_string(++n)));
    EXPECT_EQ(r.status, c.status) << c.body.substr(0, 40);
    EXPECT_EQ(error_of(r), c.code) << c.body.substr(0, 40);
  }
  EXPECT_TRUE(log.has("WARN") && log.has("runtime console: failed login"));
}

// Login and password change draw on one count per client address. Four logins and one password
// change use up the five, and the sixth attempt is refused although its password is right. Two of
// the logins fail on their body alone and count all the same.
TEST(ConsoleLogin, TheLimiterCountsEveryAttemptAndIsSharedWithThePasswordChange) {
  ConsoleFixture f;
  const auto [token, csrf] = f.signed_in("correct horse battery");
  // Five attempts from one client (bad bodies count), then the right password.
  for (const char* body : {"junk", "{}", R"({"password":"no"})", R"({"password":"no"})"}) {
    // The check is that none of the four is limited yet; which refusal each one gets is covered by
    // the test above.
    EXPECT_NE(f.call(&login_handler, ConsoleFixture::request(ConsoleFixture::browser(), body, "192.0.2.1")).status, 429);
  }
  // The fifth: a password change with a wrong current password, from the same client.
  auto r = f.call(&password_handler,
                  ConsoleFixture::request(ConsoleFixture::browser(token, csrf),
                                          R"({"current":"not it at all","next":"a new password!"})", "192.0.2.1"));
  // The fifth attempt is still judged on its password, so the limit strikes after five attempts
  // and not at the fifth.
  EXPECT_EQ(error_of(r), "wrong_password");
  r = f.call(&login_handler,
             ConsoleFixture::request(ConsoleFixture::browser(), R"({"password":"correct horse battery"})", "192.0.2.1"));
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(error_of(r), "rate_limited");
  // Another client still gets in; after the window the first one does too.
  r = f.call(&login_handler,
             ConsoleFixture::request(ConsoleFixture::browser(), R"({"password":"correct horse battery"})", "192.0.2.2"));
  EXPECT_EQ(r.status, 200);
  // Only the fixture's clock moves, so the window passes without any real waiting.
  f.clock.advance(60s);
  r = f.call(&login_handler,
             ConsoleFixture::request(ConsoleFixture::browser(), R"({"password":"correct horse battery"})", "192.0.2.1"));
  EXPECT_EQ(r.status, 200);
}

// Past 30 attempts in a window every attempt is slowed, but an address that
// has not used its own five is never refused: a flood of wrong passwords
// from ten addresses, then the right one from an eleventh.
TEST(ConsoleLogin, AFloodFromOtherAddressesSlowsButNeverLocksOutAFreshOne) {
  ConsoleFixture f;
  f.signed_in("correct horse battery");
  int slowed = 0;
  for (int address = 0; address < 10; ++address) {
    for (int i = 0; i < 5; ++i) {
      // moved is how far the fixture's clock went during the call, which makes a delay inside the
      // handler visible without waiting for it.
      const auto [r, moved] = f.call_moving_clock(
          &login_handler, ConsoleFixture::request(ConsoleFixture::browser(), R"({"password":"a wrong one!"})",
                                                  "198.51.100." + std::to_string(address)));
      // Each address makes exactly five attempts, its full allowance, so every one of them is
      // still answered for its password and none with rate_limited.
      EXPECT_EQ(error_of(r), "wrong_password");
      slowed += moved > 0ns ? 1 : 0;
    }
  }
  // Ten addresses with five attempts each make 50. The first 30 pass at full speed and the other
  // 20 are slowed.
  EXPECT_EQ(slowed, 20) << "the attempts past the overall count are not slowed";
  const auto [r, moved] = f.call_moving_clock(
      &login_handler,
      ConsoleFixture::request(ConsoleFixture::browser(), R"({"password":"correct horse battery"})", "203.0.113.1"));
  EXPECT_EQ(r.status, 200) << "a fresh address was locked out by the others' flood: " << r.body;
  // This is the 51st attempt of the window, so it is delayed once by the fixed slowdown and then
  // let in.
  EXPECT_EQ(moved, std::chrono::nanoseconds(runtime_credentials::RateLimiter::kSlowdown));
  const auto [again, unused] = f.call_moving_clock(
      &login_handler,
      ConsoleFixture::request(ConsoleFixture::browser(), R"({"password":"correct horse battery"})", "198.51.100.0"));
  // The first address has used its five, so it is refused even with the right password. The
  // slowdowns also move the clock, so its attempts must still lie inside the window at this point.
  EXPECT_EQ(error_of(again), "rate_limited") << "an address past its own five was let in";
}

// A password check that could not run is the server's failure: logged,
// answered 500 "verify_failed", never "wrong_password", and not counted.
TEST(ConsoleLogin, ACheckThatCouldNotRunIsAFailureNotAWrongPassword) {
  ConsoleFixture f;
  f.blocking = [](std::function<void()>) -> boost::asio::awaitable<void> {
    throw base::Error("no thread for the check");
    // This is never reached, but it is what makes the lambda a coroutine. The exception is then
    // raised when the handler awaits the job, not when it calls the function.
    co_return;
  };
  // The hook is replaced first, then open() is called, and the password is set last. Keep that
  // order, here and in the other test that replaces the hook.
  f.open();
  // This works although the hook throws on every job, so the fixture does not set its password
  // through it.
  f.signed_in("correct horse battery");
  LogCapture log;
  // Six attempts from one address are one more than the limit allows. If a check that failed to
  // run were counted, the sixth would be answered 429 instead of 500.
  for (int i = 0; i < 6; ++i) {
    const auto r = f.call(&login_handler, ConsoleFixture::request(ConsoleFixture::browser(),
                                                                  R"({"password":"correct horse battery"})", "192.0.2.9"));
    EXPECT_EQ(r.status, 500) << "attempt " << i << " answered " << r.body << " (a failed check counted)";
    EXPECT_EQ(error_of(r), "verify_failed");
  }
  EXPECT_TRUE(log.has("ERROR") && log.has("runtime console: could not check the password") &&
              log.has("no thread for the check"));
  EXPECT_FALSE(log.has("failed login")) << "a check that did not run logged as a wrong password";
}

// A session alone is not enough to sign out; the CSRF token must come with it. Both cookie names
// are cleared whatever scheme the request used, and each clearing cookie repeats the attributes of
// the cookie it replaces, with Max-Age=0.
TEST(ConsoleLogout, NeedsTheWriteGuardThenEndsTheSessionAndClearsBothCookies) {
  ConsoleFixture f;
  const auto [token, csrf] = f.signed_in();
  auto r = f.call(&logout_handler, ConsoleFixture::request(ConsoleFixture::browser(token)));
  EXPECT_EQ(error_of(r), "csrf");
  EXPECT_TRUE(f.console->session(ConsoleFixture::browser(token))) << "a refused sign-out ends nothing";
  r = f.call(&logout_handler, ConsoleFixture::request(ConsoleFixture::browser(token, csrf)));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"ok":true})");
  EXPECT_EQ(header_values(r, "set-cookie"),
            (std::vector<std::string>{"__Host-tarkel_console=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0; Secure",
                                      "tarkel_console=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0"}));
  EXPECT_FALSE(f.console->session(ConsoleFixture::browser(token)));
  // The same request as before, now with a session that has ended. The answer is login_required
  // and not csrf, so the session is looked up before the CSRF token is compared.
  r = f.call(&logout_handler, ConsoleFixture::request(ConsoleFixture::browser(token, csrf)));
  EXPECT_EQ(error_of(r), "login_required");
}

// "twelve chars" is exactly 12 characters, the shortest length that passes; the 11 of "eleven
// char" are refused further down. The answer's password is null because the client chose it and
// already knows it.
TEST(ConsoleSetup, AChosenPasswordInitializesAndSignsIn) {
  ConsoleFixture f;
  LogCapture log;
  auto r = f.call(&setup_handler,
                  ConsoleFixture::request(ConsoleFixture::browser(), setup_body(f, R"("password":"twelve chars")")));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"initializedAt":"2025-03-04T05:06:07Z","password":null})");
  const auto cookie = header_values(r, "set-cookie");
  ASSERT_EQ(cookie.size(), 1u);
  // A plain HTTP request gets the cookie without the prefix, so the token again starts at position
  // 15. Setup signs the browser in at once, with no separate login.
  EXPECT_TRUE(f.console->session(ConsoleFixture::browser(cookie[0].substr(15, 64))));
  EXPECT_EQ(f.console->phase(), Phase::Login);
  // The token is gone as soon as setup has succeeded.
  EXPECT_FALSE(f.console->setup_token());
  // The file is read back from disk, so these checks cover what a restart would find and not just
  // the state in memory. The password is stored as a hash, hence verify_password instead of a
  // comparison.
  const auto file = read_console_file(test::read_file(f.dir / "console.json"));
  EXPECT_EQ(file.initialized_at, f.clock.now_system());
  EXPECT_TRUE(verify_password("twelve chars", file.password_hash));
  EXPECT_TRUE(log.has("Runtime console password set at 2025-03-04T05:06:07Z"));
  EXPECT_FALSE(log.has("twelve chars"));
  // Once set, setup is refused, also after the window.
  f.clock.advance(2h);
  // The token "x" is wrong and the window is over, yet the answer is already_initialized: that
  // state is checked before both of them.
  r = f.call(&setup_handler,
             ConsoleFixture::request(ConsoleFixture::browser(), R"({"setupToken":"x","password":"twelve chars"})"));
  EXPECT_EQ(error_of(r), "already_initialized");
}

// The response is the one place where the generated password appears in clear: the log must not
// contain it, and the login at the end proves that the stored hash belongs to it.
TEST(ConsoleSetup, AGeneratedPasswordIsAnsweredOnceAndSignsIn) {
  ConsoleFixture f;
  LogCapture log;
  auto r = f.call(&setup_handler, ConsoleFixture::request(ConsoleFixture::browser(), setup_body(f, R"("generate":true)")));
  ASSERT_EQ(r.status, 200) << r.body;
  const auto password = std::string(body_of(r).at("password").as_string());
  EXPECT_EQ(password.size(), 43u);
  EXPECT_FALSE(log.has(password));
  EXPECT_TRUE(log.has("Runtime console password set at "));
  r = f.call(&login_handler, ConsoleFixture::request(ConsoleFixture::browser(), "{\"password\":\"" + password + "\"}"));
  EXPECT_EQ(r.status, 200);
}

// The body's shape comes before the token: "{}" has no token and is still answered
// invalid_request. "generate" and "password" exclude each other even when the password is empty,
// and one of them must really ask for something, so "generate":false alone is refused. A token of
// the wrong type is a shape error, while a null or absent one is a wrong token. Twelve blanks
// satisfy the length rule and fail as password_blank. A token with a space in front is not
// trimmed.
TEST(ConsoleSetup, BodiesTokensAndWindowInTheirOrder) {
  // The second argument sets the setup window to 60 seconds, which the end of the test lets run
  // out.
  ConsoleFixture f(std::nullopt, 60s);
  H cross = ConsoleFixture::browser();
  cross[1].value = "https://evil.example";
  struct Case {
    H headers;
    std::string body;
    std::string code;
  };
  // The token is kept as a bare JSON member without braces so that the rows can put other members
  // beside it. It stays valid through all of them, since no refusal uses it up.
  const std::string token = "\"setupToken\":\"" + *f.console->setup_token() + "\"";
  const Case cases[] = {
      {cross, "broken", "cross_origin"},
      {ConsoleFixture::browser(), "{}", "invalid_request"},
      {ConsoleFixture::browser(), "not json", "invalid_request"},
      {ConsoleFixture::browser(), "{" + token + ",\"generate\":false}", "invalid_request"},
      {ConsoleFixture::browser(), "{" + token + ",\"password\":null}", "invalid_request"},
      {ConsoleFixture::browser(), "{" + token + ",\"generate\":true,\"password\":\"\"}", "invalid_request"},
      {ConsoleFixture::browser(), "{" + token + ",\"generate\":\"true\"}", "invalid_request"},
      {ConsoleFixture::browser(), "{" + token + ",\"generate\":true,\"generate\":true}", "invalid_request"},
      {ConsoleFixture::browser(), R"({"setupToken":7,"generate":true})", "invalid_request"},
      {ConsoleFixture::browser(), "{" + token + ",\"password\":\"eleven char\"}", "password_too_short"},
      {ConsoleFixture::browser(), "{" + token + ",\"password\":\"" + std::string(1025, 'a') + "\"}", "password_too_long"},
      {ConsoleFixture::browser(), "{" + token + ",\"password\":\"" + std::string(12, ' ') + "\"}", "password_blank"},
      {ConsoleFixture::browser(), R"({"generate":true})", "invalid_setup_token"},
      {ConsoleFixture::browser(), R"({"setupToken":null,"generate":true})", "invalid_setup_token"},
      {ConsoleFixture::browser(), "{\"setupToken\":\" " + *f.console->setup_token() + "\",\"generate\":true}",
       "invalid_setup_token"},
  };
  LogCapture log;
  // All 15 requests leave the client address at its default and none is answered rate_limited, so
  // setup does not share the limit of five that login has.
  for (const auto& c : cases) {
    const auto r = f.call(&setup_handler, ConsoleFixture::request(c.headers, c.body));
    EXPECT_EQ(error_of(r), c.code) << c.body.substr(0, 60);
  }
  EXPECT_TRUE(log.has("runtime console: setup refused: wrong setup token"));
  // After all the refusals the console still has no configuration.
  EXPECT_FALSE(f.console->config());
  // The clock moves by exactly the length of the window, and the window is closed at that moment:
  // the right token with a good body now gets setup_locked.
  f.clock.advance(60s);
  const auto r = f.call(&setup_handler, ConsoleFixture::request(ConsoleFixture::browser(), "{" + token + ",\"generate\":true}"));
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(error_of(r), "setup_locked");
}

// Two ways a password can exist without this setup: a deployment password given at start, and a
// console.json that appeared while the console was waiting for setup. The first is refused even
// though the request carries no token.
TEST(ConsoleSetup, ConsolesWithAPasswordFromElsewhereAnswerAlreadyInitialized) {
  ConsoleFixture f(std::string("deployment key"));
  auto r = f.call(&setup_handler, ConsoleFixture::request(ConsoleFixture::browser(), R"({"generate":true})"));
  EXPECT_EQ(error_of(r), "already_initialized");

  ConsoleFixture g;
  // The body has the real token, so the refusal below can come from the file alone.
  const auto body = setup_body(g, R"("generate":true)");
  // The file is written behind the console's back. Setup must notice it when it writes and leave
  // it as it is, which the comparison of its contents below confirms.
  test::write_file(g.dir / "console.json", R"({"version":1,"passwordHash":"someone else's"})");
  r = g.call(&setup_handler, ConsoleFixture::request(ConsoleFixture::browser(), body));
  EXPECT_EQ(error_of(r), "already_initialized");
  EXPECT_EQ(g.console->phase(), Phase::Setup) << "until the process restarts";
  EXPECT_EQ(test::read_file(g.dir / "console.json"), R"({"version":1,"passwordHash":"someone else's"})");
  // The names of unfinished files begin with a dot. The refused setup must have removed its own,
  // so none may remain in the directory.
  std::size_t temporaries = 0;
  for (const auto& e : std::filesystem::directory_iterator(g.dir.path())) temporaries += e.path().filename().string().starts_with(".");
  EXPECT_EQ(temporaries, 0u);
}

// A failed write must leave the console as it was: no configuration, and a setup token that still
// works. The body is built once and sent twice, so the second request really uses the same token.
TEST(ConsoleSetup, AFailedWriteIsLoggedAndALaterSetupSucceedsWithTheSameToken) {
  ConsoleFixture f;
  const auto body = setup_body(f, R"("password":"twelve chars")");
  // While this is set, writes through the gate fail with this text, and the same text must turn up
  // in the log as the cause.
  f.gate.fail = "No space left on device";
  {
    LogCapture log;
    const auto r = f.call(&setup_handler, ConsoleFixture::request(ConsoleFixture::browser(), body));
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(error_of(r), "setup_failed");
    EXPECT_TRUE(log.has("runtime console: could not write console.json") && log.has("No space left on device"));
  }
  // The configuration in memory must not run ahead of the file, so it is still empty after the
  // failed write.
  EXPECT_FALSE(f.console->config());
  f.gate.fail.reset();
  EXPECT_EQ(f.call(&setup_handler, ConsoleFixture::request(ConsoleFixture::browser(), body)).status, 200);
}

// Both requests carry the same valid token. The gate stops the first writer in the middle of its
// work so that the second request arrives before the first is done. One must then win and the
// other be told 409.
TEST(ConsoleSetup, TwoSetupsAtOnceGiveOneSuccessAndOneConflict) {
  ConsoleFixture f;
  const auto body = setup_body(f, R"("password":"twelve chars")");
  f.gate.pause();
  // Each thread writes its own element and the vector is read after both have been joined, so no
  // lock is needed.
  std::vector<int> statuses(2);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      // Every thread drives its handler on a runtime of its own, while both share the console
      // through f.context. That sharing is what the test is about.
      base::async::Runtime rt{1};
      statuses[i] = rt.block_on(setup_handler(f.context, ConsoleFixture::request(ConsoleFixture::browser(), body))).status;
    });
  }
  ASSERT_TRUE(f.gate.held(1));
  f.gate.release();
  for (auto& t : threads) t.join();
  // Either thread may win, so the statuses are sorted before they are compared.
  std::sort(statuses.begin(), statuses.end());
  EXPECT_EQ(statuses, (std::vector<int>{200, 409}));
}

// The change must replace the hash and the time of the change and leave the rest of the file
// alone. Fields with recognisable values are installed first so that a lost one would show.
TEST(ConsolePassword, AChangeStoresTheNewHashAndEndsOtherSessions) {
  ConsoleFixture f;
  const auto [token, csrf] = f.signed_in("correct horse battery");
  // The lambda copies the current file, sets a public URL on the copy and returns it, so the hash
  // written by signed_in stays in place. LegacyPassword is checked again at the end to show that
  // the change does not alter where the first password came from.
  f.console->install(Config{
      [&] {
        auto file = f.console->config()->file;
        file.public_url = "wss://agent.example/acp";
        return file;
      }(),
      InitializedBy::LegacyPassword});
  const auto other = f.console->create_session();
  const auto initialized = f.console->config()->file.initialized_at;
  // 90 seconds after 05:06:07 is 05:07:37, the time expected in the answer and the log. The step
  // also makes the time of the change differ from initialized_at, so a mix-up of the two would be
  // seen.
  f.clock.advance(90s);
  LogCapture log;
  auto r = f.call(&password_handler, ConsoleFixture::request(ConsoleFixture::browser(token, csrf),
                                                             R"({"current":"correct horse battery","next":"another fine pass"})"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"passwordChangedAt":"2025-03-04T05:07:37Z"})");
  EXPECT_TRUE(log.has("Runtime console password changed at 2025-03-04T05:07:37Z"));
  EXPECT_FALSE(log.has("another fine pass"));
  const auto file = read_console_file(test::read_file(f.dir / "console.json"));
  EXPECT_TRUE(verify_password("another fine pass", file.password_hash));
  EXPECT_EQ(file.initialized_at, initialized);
  EXPECT_EQ(file.password_changed_at, f.clock.now_system());
  EXPECT_EQ(file.public_url, "wss://agent.example/acp");
  EXPECT_EQ(f.console->config()->initialized_by, InitializedBy::LegacyPassword);
  // The session that made the change survives; the one created beside it ends.
  EXPECT_TRUE(f.console->session(ConsoleFixture::browser(token)));
  EXPECT_FALSE(f.console->session(ConsoleFixture::browser(other.first)));
  // The two logins come from different addresses, so neither can be affected by the other's
  // attempts. The old password must fail and the new one work.
  EXPECT_EQ(f.call(&login_handler, ConsoleFixture::request(ConsoleFixture::browser(), R"({"password":"correct horse battery"})", "10.9.0.1")).status, 401);
  EXPECT_EQ(f.call(&login_handler, ConsoleFixture::request(ConsoleFixture::browser(), R"({"password":"another fine pass"})", "10.9.0.2")).status, 200);
}

// The rows with the body "broken" show that origin, session and CSRF token are checked in that
// order, all before the body is parsed. The rest of the test counts attempts: a new password
// outside the rule costs nothing, and a wrong current password costs one.
TEST(ConsolePassword, RefusalsInTheirOrderAndTheRuleDoesNotCount) {
  ConsoleFixture f;
  const auto [token, csrf] = f.signed_in("correct horse battery");
  H cross = ConsoleFixture::browser(token, csrf);
  cross[1].value = "https://evil.example";
  struct Case {
    H headers;
    std::string body;
    std::string code;
  };
  const Case cases[] = {
      {cross, "broken", "cross_origin"},
      {ConsoleFixture::browser(std::nullopt, csrf), "broken", "login_required"},
      {ConsoleFixture::browser(token, std::string("x")), "broken", "csrf"},
      {ConsoleFixture::browser(token, csrf), R"({"current":"correct horse battery"})", "invalid_request"},
      {ConsoleFixture::browser(token, csrf), R"({"current":5,"next":"another fine pass"})", "invalid_request"},
      {ConsoleFixture::browser(token, csrf), R"({"current":"a","current":"a","next":"another fine pass"})", "invalid_request"},
  };
  // These refusals must not use up attempts either. That differs from login, where a bad body
  // counts.
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(f.call(&password_handler, ConsoleFixture::request(c.headers, c.body))), c.code) << c.body;
  }
  // Six new passwords outside the rule: all 400, none counted.
  const std::pair<std::string, const char*> outside[] = {
      {"eleven char", "password_too_short"},         {std::string(12, ' '), "password_blank"},
      {std::string(1025, 'a'), "password_too_long"}, {"eleven char", "password_too_short"},
      {std::string(12, ' '), "password_blank"},      {std::string(1025, 'a'), "password_too_long"},
  };
  // The current password is right in all six, so the rule for the new one is the sole reason for
  // refusal. If they counted, the wrong_password answers below would turn into rate_limited.
  for (const auto& [next, code] : outside) {
    const auto r = f.call(&password_handler,
                          ConsoleFixture::request(ConsoleFixture::browser(token, csrf),
                                                  R"({"current":"correct horse battery","next":")" + next + "\"}"));
    EXPECT_EQ(error_of(r), code) << next.size() << " bytes";
  }
  const std::string long_current = "{\"current\":\"" + std::string(1025, 'a') + "\",\"next\":\"another fine pass\"}";
  // An overlong current password is simply wrong and is the first attempt that counts.
  EXPECT_EQ(error_of(f.call(&password_handler, ConsoleFixture::request(ConsoleFixture::browser(token, csrf), long_current))),
            "wrong_password");
  // Four more wrong ones bring the count to five, so the request after the loop is refused
  // although its current password is right.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(error_of(f.call(&password_handler, ConsoleFixture::request(ConsoleFixture::browser(token, csrf),
                                                                         R"({"current":"nope nope nope","next":"another fine pass"})"))),
              "wrong_password");
  }
  EXPECT_EQ(error_of(f.call(&password_handler, ConsoleFixture::request(ConsoleFixture::browser(token, csrf),
                                                                       R"({"current":"correct horse battery","next":"another fine pass"})"))),
            "rate_limited");
}

// The file has to be written before anything in memory changes. With the write failing, the old
// hash must still be in force and the other session must still be alive, because sessions are
// ended by a change that succeeded.
TEST(ConsolePassword, AFailedWriteChangesNothing) {
  ConsoleFixture f;
  const auto [token, csrf] = f.signed_in("correct horse battery");
  const auto other = f.console->create_session();
  f.gate.fail = "Input/output error";
  LogCapture log;
  const auto r = f.call(&password_handler, ConsoleFixture::request(ConsoleFixture::browser(token, csrf),
                                                                   R"({"current":"correct horse battery","next":"another fine pass"})"));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(error_of(r), "write_failed");
  EXPECT_TRUE(log.has("runtime console: could not write console.json") && log.has("Input/output error"));
  EXPECT_TRUE(verify_password("correct horse battery", f.console->config()->file.password_hash));
  EXPECT_TRUE(f.console->session(ConsoleFixture::browser(other.first)));
}

// A failed check of the current password or a failed hash of the new one
// is logged with its cause and answered as the server's failure.
TEST(ConsolePassword, AFailedCheckOrHashIsLoggedAndAnsweredAsAFailure) {
  const struct {
    int failing_job;  // 1: the check of the current password, 2: the hash of the new one
    const char* code;
    const char* line;
  } cases[] = {
      {1, "verify_failed", "runtime console: could not check the password"},
      {2, "hash_failed", "runtime console: could not hash the new password"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    ConsoleFixture f;
    // The counter sits behind a shared pointer so that every copy of the callable counts on the
    // same number; an atomic cannot be copied along with the lambda.
    auto jobs = std::make_shared<std::atomic<int>>(0);
    f.blocking = [jobs, failing = c.failing_job](std::function<void()> job) -> boost::asio::awaitable<void> {
      // The count is raised before it is compared, so jobs are numbered from 1. With failing set
      // to 2, the first job runs and the current password is accepted, then the second throws
      // without having run.
      if (++*jobs == failing) throw base::Error("the blocking pool is gone");
      job();
      co_return;
    };
    f.open();
    // Signing in must not pass through the hook, or its job would take the number 1 meant for the
    // check of the current password.
    const auto [token, csrf] = f.signed_in("correct horse battery");
    LogCapture log;
    const auto r = f.call(&password_handler, ConsoleFixture::request(ConsoleFixture::browser(token, csrf),
                                                                     R"({"current":"correct horse battery","next":"another fine pass"})"));
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(error_of(r), c.code);
    EXPECT_TRUE(log.has("ERROR") && log.has(c.line) && log.has("the blocking pool is gone")) << "not logged";
    EXPECT_TRUE(verify_password("correct horse battery", f.console->config()->file.password_hash));
  }
}

// The password of a deployment console comes from its start and not from a file, so the first
// change has to create console.json. Both times in it are the moment of the change, since there is
// no earlier one to keep.
TEST(ConsolePassword, OnADeploymentConsoleTheFirstChangeWritesTheFile) {
  ConsoleFixture f(std::string("deployment key"));
  // The session is created directly, because signed_in would give the console a different
  // password.
  const auto [token, csrf] = f.console->create_session();
  const auto r = f.call(&password_handler, ConsoleFixture::request(ConsoleFixture::browser(token, csrf),
                                                                   R"({"current":"deployment key","next":"deployment key"})"));
  // The new password equals the current one and is accepted: reusing it is no error.
  ASSERT_EQ(r.status, 200) << r.body;
  const auto file = read_console_file(test::read_file(f.dir / "console.json"));
  EXPECT_EQ(file.initialized_at, f.clock.now_system());
  EXPECT_EQ(file.password_changed_at, f.clock.now_system());
  // Writing a file does not change the recorded origin of the password.
  EXPECT_EQ(f.console->config()->initialized_by, InitializedBy::Deployment);
}

TEST(ConsolePublicUrl, NormalisingAcceptsWebSocketAndHttpSchemesOnly) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"https://Agent.Example/", "wss://agent.example/acp"},
      {"  ws://agent.example:8443/custom/Path/?q=1#frag  ", "ws://agent.example:8443/custom/Path"},
      {"HTTP://h", "ws://h/acp"},
      {"wss://[2001:db8::1]:443/acp", "wss://[2001:db8::1]:443/acp"},
      {"wss://h//", "wss://h/acp"},
      {"wss://user@h/acp", std::nullopt},
      {"ftp://h/acp", std::nullopt},
      {"agent.example/acp", std::nullopt},
      {"wss://h/a%20b", std::nullopt},
      {"wss://h/a b", std::nullopt},
      {"wss:///acp", std::nullopt},
      {"wss://h\xC3\xA9/acp", std::nullopt},
      {"wss://h/" + std::string(255, 'p'), "wss://h/" + std::string(255, 'p')},
      {"wss://h/" + std::string(256, 'p'), std::nullopt},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_public_url(in), out) << in;
}

TEST(ConsolePublicUrl, ResolvesFromTheSettingTheEnvironmentThenTheRequest) {
  ConsoleFixture f;
  const auto [token, csrf] = f.signed_in();
  // A value that cannot be normalised is passed over, so the environment does not block the
  // fallback to the request.
  test::ScopedEnv env("VELMAR_RUNTIME_PUBLIC_URL", std::string("not a url"));
  // The forwarded host and scheme win over the plain host header: "inner" does not appear in the
  // result, and https becomes wss.
  H proxied{{"x-forwarded-proto", "https"}, {"x-forwarded-host", "Front.Example:8443"}, {"host", "inner"}};
  EXPECT_EQ(f.console->public_url(proxied), std::pair(std::optional<std::string>("wss://front.example:8443/acp"),
                                                      std::string_view("request")));
  // With no setting, no usable environment value and no headers there is nothing to build a URL
  // from.
  EXPECT_EQ(f.console->public_url({}).first, std::nullopt);
  // The doubled "url2" is ignored, as the unknown member is at login. The stored URL now comes
  // before both the environment and the request.
  auto r = f.call(&public_url_handler, ConsoleFixture::request(ConsoleFixture::browser(token, csrf),
                                                               R"({"url":"https://Agent.Example/","url2":1,"url2":2})"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"publicUrl":"wss://agent.example/acp","publicUrlSource":"console"})");
  EXPECT_EQ(read_console_file(test::read_file(f.dir / "console.json")).public_url, "wss://agent.example/acp");
  // Cleared with blanks: the environment, when acceptable, else the request.
  test::ScopedEnv good("VELMAR_RUNTIME_PUBLIC_URL", std::string(" https://env.example/x/ "));
  // A blank url clears the setting instead of being refused as invalid. The environment value is
  // normalised like any other: trimmed, https turned into wss and the closing slash dropped.
  r = f.call(&public_url_handler, ConsoleFixture::request(ConsoleFixture::browser(token, csrf), R"({"url":"  "})"));
  EXPECT_EQ(r.body, R"({"publicUrl":"wss://env.example/x","publicUrlSource":"environment"})");
  // With the variable absent the request is the last source, and its host keeps the port 8080.
  test::ScopedEnv none("VELMAR_RUNTIME_PUBLIC_URL", std::nullopt);
  r = f.call(&public_url_handler, ConsoleFixture::request(ConsoleFixture::browser(token, csrf), "{}"));
  EXPECT_EQ(r.body, R"({"publicUrl":"ws://agent.example:8080/acp","publicUrlSource":"request"})");
  EXPECT_FALSE(read_console_file(test::read_file(f.dir / "console.json")).public_url);
}

// The first two rows run without a password on the console. A bad URL is reported before the lack
// of a password, so not_initialized is reached only with an acceptable one.
TEST(ConsolePublicUrl, RefusalsInTheirOrderAndAFailedWriteKeepsTheOldUrl) {
  ConsoleFixture f;
  // A session can exist before any password does, which lets the request get past the write guard
  // and reach the later checks.
  auto [token, csrf] = f.console->create_session();
  const auto body = R"({"url":"wss://agent.example/acp"})";
  struct Case {
    std::string body;
    std::string code;
  };
  const Case before[] = {
      {R"({"url":"ftp://x"})", "invalid_url"},
      {body, "not_initialized"},
      {R"({"url":5})", "invalid_request"},
      {R"({"url":"a","url":"b"})", "invalid_request"},
      {"[]", "invalid_request"},
  };
  for (const auto& c : before) {
    EXPECT_EQ(error_of(f.call(&public_url_handler, ConsoleFixture::request(ConsoleFixture::browser(token, csrf), c.body))),
              c.code)
        << c.body;
  }
  // This gives the console its password; the session created at the top stays valid and is used
  // for the rest of the test.
  f.signed_in();
  ASSERT_EQ(f.call(&public_url_handler, ConsoleFixture::request(ConsoleFixture::browser(token, csrf), body)).status, 200);
  f.gate.fail = "Read-only file system";
  const auto r = f.call(&public_url_handler,
                        ConsoleFixture::request(ConsoleFixture::browser(token, csrf), R"({"url":"wss://new.example"})"));
  EXPECT_EQ(error_of(r), "write_failed");
  // No headers are passed, so the request cannot supply this URL: it is the stored one, unchanged
  // by the failed write.
  EXPECT_EQ(f.console->public_url({}).first, "wss://agent.example/acp");
}

// Both changes rewrite the whole of console.json from the current configuration. If the URL change
// took its copy while the password change was still writing, it would put the old hash back. The
// second change must therefore wait for the first and start from its result.
TEST(ConsoleFileWriter, OverlappingPasswordAndUrlChangesBothSurvive) {
  ConsoleFixture f;
  const auto [token, csrf] = f.signed_in("correct horse battery");
  f.gate.pause();
  std::thread password([&] {
    base::async::Runtime rt{1};
    const auto r = rt.block_on(password_handler(
        f.context, ConsoleFixture::request(ConsoleFixture::browser(token, csrf),
                                           R"({"current":"correct horse battery","next":"another fine pass"})")));
    EXPECT_EQ(r.status, 200) << r.body;
  });
  // The URL change may start only once the password change is held inside its write; otherwise the
  // two might simply run one after the other and prove nothing.
  ASSERT_TRUE(f.gate.held(1));  // the password change is writing
  std::thread url([&] {
    base::async::Runtime rt{1};
    const auto r = rt.block_on(public_url_handler(
        f.context, ConsoleFixture::request(ConsoleFixture::browser(token, csrf), R"({"url":"wss://agent.example"})")));
    EXPECT_EQ(r.status, 200) << r.body;
  });
  std::this_thread::sleep_for(50ms);  // give the URL change a chance to overtake (it must not)
  f.gate.release();
  password.join();
  url.join();
  const auto file = read_console_file(test::read_file(f.dir / "console.json"));
  EXPECT_TRUE(verify_password("another fine pass", file.password_hash));
  EXPECT_EQ(file.public_url, "wss://agent.example/acp");
  // The configuration in memory and the file must agree after both changes, not merely contain the
  // two new values.
  EXPECT_EQ(f.console->config()->file, file);
}

}  // namespace
}  // namespace velmar::gateway::adapters::runtime_console
