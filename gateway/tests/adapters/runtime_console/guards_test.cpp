/*
 * Pins down the request guards and the session store of the runtime console: which headers count
 * as https or as same-origin, which cookies yield a session token, and when a session stops being
 * answered. The header tests pass literal header lists to free functions and compare whole
 * results, so a change in trimming or letter case shows at once. The session tests run on a
 * ConsoleFixture, whose hand-driven clock lets days pass without waiting. The write guard test
 * joins both halves, since authorize_write needs a good origin, a live session and that session's
 * CSRF token.
 */
#include "gateway/src/adapters/runtime_console/guards.hpp"

#include <gtest/gtest.h>

#include "base/crypto/hash.hpp"
#include "base/text/unicode.hpp"
#include "gateway/tests/adapters/runtime_console/console_support.hpp"

namespace velmar::gateway::adapters::runtime_console {
namespace {

using namespace std::chrono_literals;
using testing::ConsoleFixture;
using H = std::vector<Header>;

// The value is cut at the first comma, trimmed and compared without regard to case, so " https ,
// http" is https and "http, https" is not. Of two headers the first decides, and a control
// character makes the answer false. The cookie follows the same answer: the __Host- prefix and
// Secure come and go together, because browsers reject a __Host- cookie that lacks Secure.
TEST(ConsoleGuards, HttpsIsWhatTheFirstForwardedProtoSays) {
  const std::pair<H, bool> cases[] = {
      {{}, false},
      {{{"X-Forwarded-Proto", "HTTPS"}}, true},
      {{{"x-forwarded-proto", " https , http"}}, true},
      {{{"x-forwarded-proto", "http"}, {"x-forwarded-proto", "https"}}, false},
      {{{"x-forwarded-proto", "http, https"}}, false},
      {{{"x-forwarded-proto", "https\x01"}}, false},
  };
  for (const auto& [headers, https] : cases) {
    EXPECT_EQ(forwarded_https(headers), https) << (headers.empty() ? "" : headers[0].value);
    const auto cookie = session_cookie(headers, "ab12", 604800);
    if (https) {
      EXPECT_EQ(cookie, "__Host-tarkel_console=ab12; Path=/; HttpOnly; SameSite=Strict; Max-Age=604800; Secure");
    } else {
      EXPECT_EQ(cookie, "tarkel_console=ab12; Path=/; HttpOnly; SameSite=Strict; Max-Age=604800");
    }
  }
}

// Letter case is folded but the port counts: agent.example:444 does not match agent.example. A ws
// scheme and a path in the origin do no harm. Referer decides only when Origin is absent, and with
// neither the answer is false. The first entry of X-Forwarded-Host outranks Host; if that header
// is present but empty or holds a control character, there is no host at all rather than a fall
// back to Host.
TEST(ConsoleGuards, RequestHostAndSameOrigin) {
  struct Case {
    H headers;
    std::optional<std::string> host;
    bool same;
  };
  const Case cases[] = {
      {{{"host", "Agent.Example:8080"}, {"origin", "https://agent.example:8080"}}, "agent.example:8080", true},
      {{{"host", "agent.example:8080"}, {"origin", "ws://AGENT.example:8080/x"}}, "agent.example:8080", true},
      {{{"host", "agent.example"}, {"origin", "null"}}, "agent.example", false},
      {{{"host", "agent.example"}, {"origin", "https://agent.example:444"}}, "agent.example", false},
      {{{"host", "agent.example"}, {"origin", "https://agent.example.evil"}}, "agent.example", false},
      {{{"host", "agent.example"}, {"origin", "https://evil.example"}, {"referer", "https://agent.example/"}},
       "agent.example",
       false},
      {{{"host", "agent.example"}, {"referer", "https://agent.example/page?q=1"}}, "agent.example", true},
      {{{"host", "agent.example"}}, "agent.example", false},
      {{{"x-forwarded-host", "front.example, inner"}, {"host", "inner"}, {"origin", "https://front.example"}},
       "front.example",
       true},
      {{{"x-forwarded-host", ""}, {"host", "agent.example"}, {"origin", "https://agent.example"}}, std::nullopt, false},
      {{{"x-forwarded-host", "bad\x7f"}, {"host", "agent.example"}, {"origin", "https://agent.example"}},
       std::nullopt,
       false},
      {{{"origin", "https://agent.example"}}, std::nullopt, false},
  };
  for (const auto& c : cases) {
    // Printing headers[0] requires every case to hold at least one header.
    EXPECT_EQ(request_host(c.headers), c.host) << c.headers[0].value;
    EXPECT_EQ(same_origin(c.headers), c.same) << c.headers[0].value;
  }
}

// Tokens come back in header order, with empty values skipped. A pair is split at its first equals
// sign, so "a=b" survives as a value, and quotes stay part of the value. Cookie names are
// case-sensitive, and a pair with spaces around its equals sign is not taken. A control character
// spoils its own header only: the "ok" in the next one is still found.
TEST(ConsoleGuards, SessionTokensAreTheValuesOfEitherCookieName) {
  const std::pair<H, std::vector<std::string>> cases[] = {
      {{{"cookie", "theme=dark; tarkel_console=; __Host-tarkel_console=; tarkel_console=abc"}}, {"abc"}},
      {{{"Cookie", "__Host-tarkel_console=one"}, {"cookie", " tarkel_console = two ;x=y"}}, {"one"}},
      {{{"cookie", "tarkel_console=a=b"}, {"cookie", "tarkel_console=c"}}, {"a=b", "c"}},
      {{{"cookie", "tarkel_console=\"q\""}}, {"\"q\""}},
      {{{"cookie", "tarkel_console=x\x01"}, {"cookie", "tarkel_console=ok"}}, {"ok"}},
      {{{"cookie", "Tarkel_console=x; tarkel_console"}}, {}},
  };
  for (const auto& [headers, tokens] : cases) EXPECT_EQ(session_tokens(headers), tokens) << headers[0].value;
}

TEST(ConsoleSessions, LookupsKeepASessionAliveUntilItsAgeLimit) {
  ConsoleFixture f;
  auto [token, csrf] = f.console->create_session();
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(csrf.size(), 64u);
  // The session id is the SHA-256 of the token's 64 characters as text, not of bytes decoded from
  // them.
  const auto id = base::crypto::sha256_hex(base::crypto::ByteView(token.data(), token.size()));
  const auto cookie = ConsoleFixture::browser(token);
  // Used every 11 hours it lives 7 days, then is refused.
  for (int i = 0; i < 15; ++i) {
    // Each successful lookup restarts the 12 hour idle limit, so steps of 11 hours never reach it.
    // Fifteen steps make 165 hours, still inside the 168 hour age limit.
    f.clock.advance(11h);
    const auto s = f.console->session(cookie);
    ASSERT_TRUE(s) << i;
    EXPECT_EQ(s->id, id);
    EXPECT_EQ(s->csrf_token, csrf);
  }
  f.clock.advance(3h);  // 168 hours since creation
  EXPECT_FALSE(f.console->session_alive(id));
  EXPECT_FALSE(f.console->session(cookie));

  // Left alone for 12 hours it is refused; session_alive does not mark it used.
  auto second = f.console->create_session();
  const auto second_id = base::crypto::sha256_hex(base::crypto::ByteView(second.first.data(), second.first.size()));
  f.clock.advance(11h);
  // If this check counted as use, the session would have idled only 1 hour at the next one and
  // would still be alive.
  EXPECT_TRUE(f.console->session_alive(second_id));
  f.clock.advance(1h);
  EXPECT_FALSE(f.console->session_alive(second_id));
  EXPECT_FALSE(f.console->session(ConsoleFixture::browser(second.first)));
}

// A browser may present both cookie names at once. The lookup must go on past a token that no
// longer works instead of refusing the request on the first one.
TEST(ConsoleSessions, ADeadFirstCookieIsDroppedAndTheLiveSecondAnswered) {
  ConsoleFixture f;
  const auto old = f.console->create_session();
  f.clock.advance(12h);
  const auto fresh = f.console->create_session();  // also drops the dead one
  const auto old_again = f.console->create_session();
  // One second short of the idle limit, so fresh can still be renewed here. Two seconds later
  // old_again has passed 12 hours unused, while fresh has idled for just 2 seconds.
  f.clock.advance(12h - 1s);
  (void)f.console->session(ConsoleFixture::browser(fresh.first));  // keep fresh alive
  f.clock.advance(2s);  // old_again has idled 12 h
  H headers{{"cookie", "tarkel_console=" + old_again.first + "; __Host-tarkel_console=" + fresh.first}};
  const auto s = f.console->session(headers);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->csrf_token, fresh.second);
  EXPECT_FALSE(f.console->session(ConsoleFixture::browser(old.first)));
}

// The store holds 64 sessions. Use, not creation, sets the eviction order: the third session was
// last used at second 2 and the others at second 64, so it goes although the first two are older.
TEST(ConsoleSessions, The65thSignInEvictsTheLeastRecentlyUsed) {
  ConsoleFixture f;
  std::vector<std::pair<std::string, std::string>> sessions;
  for (int i = 0; i < 64; ++i) {
    sessions.push_back(f.console->create_session());
    f.clock.advance(1s);
  }
  // Touch all but the third, so it is the least recently used.
  for (int i = 0; i < 64; ++i) {
    if (i == 2) continue;
    ASSERT_TRUE(f.console->session(ConsoleFixture::browser(sessions[i].first)));
  }
  f.clock.advance(1s);
  (void)f.console->create_session();
  for (int i = 0; i < 64; ++i) {
    EXPECT_EQ(f.console->session(ConsoleFixture::browser(sessions[i].first)).has_value(), i != 2) << i;
  }
}

// Subscribers see a counter that creating sessions leaves alone: after two sign-ins and one ending
// call it reads 1. Each ending call adds one, whether or not it removed a session.
TEST(ConsoleSessions, EndingSessionsRaisesTheCounterAfterRemoving) {
  ConsoleFixture f;
  auto rx = f.console->subscribe_sessions_changed();
  const auto a = f.console->create_session();
  const auto b = f.console->create_session();
  f.console->end_presented_sessions(H{{"cookie", "tarkel_console=unknown"}});
  EXPECT_TRUE(rx.has_changed()) << "raised even when nothing was removed";
  EXPECT_EQ(rx.get(), 1u);
  const auto keep = f.console->session(ConsoleFixture::browser(a.first));
  ASSERT_TRUE(keep);
  // Takes the session id, not the token, and removes b while a stays usable.
  f.console->end_other_sessions(keep->id);
  EXPECT_EQ(rx.get(), 2u);
  EXPECT_TRUE(f.console->session(ConsoleFixture::browser(a.first)));
  EXPECT_FALSE(f.console->session(ConsoleFixture::browser(b.first)));
  f.console->end_presented_sessions(ConsoleFixture::browser(a.first));
  EXPECT_EQ(rx.get(), 3u);
  EXPECT_FALSE(f.console->session(ConsoleFixture::browser(a.first)));
}

TEST(ConsoleGuards, TheWriteGuardChecksOriginThenSessionThenCsrf) {
  ConsoleFixture f;
  const auto [token, csrf] = f.console->create_session();
  struct Case {
    H headers;
    std::optional<ApiError> refusal;
  };
  // Token and CSRF value stay valid here, so the origin is the only thing wrong. The index relies
  // on browser() placing the origin header second.
  H cross = ConsoleFixture::browser(token, csrf);
  cross[1].value = "https://evil.example";
  // Each refusal spoils one thing, so the error names the check that failed. The wrong CSRF values
  // cover one character too few, one too many, and the right length of 64 with other content.
  const Case cases[] = {
      {cross, ApiError{"cross_origin", 403}},
      {ConsoleFixture::browser(std::nullopt, csrf), ApiError{"login_required", 401}},
      {ConsoleFixture::browser(std::string("f00d"), csrf), ApiError{"login_required", 401}},
      {ConsoleFixture::browser(token), ApiError{"csrf", 403}},
      {ConsoleFixture::browser(token, csrf.substr(1)), ApiError{"csrf", 403}},
      {ConsoleFixture::browser(token, csrf + "0"), ApiError{"csrf", 403}},
      {ConsoleFixture::browser(token, std::string(64, '0')), ApiError{"csrf", 403}},
      {ConsoleFixture::browser(token, csrf), std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = authorize_write(*f.console, c.headers);
    if (c.refusal) {
      ASSERT_TRUE(std::holds_alternative<ApiError>(got));
      EXPECT_EQ(std::get<ApiError>(got), *c.refusal);
    } else {
      ASSERT_TRUE(std::holds_alternative<SessionInfo>(got));
      EXPECT_EQ(std::get<SessionInfo>(got).csrf_token, csrf);
    }
  }
}

// The two earlier cache-control headers, spelled in different case, must both give way to a single
// no-store, while the unrelated content-type stays. The comparison also fixes the order of the
// headers.
TEST(ConsoleGuards, NoStoreSetsFiveHeadersReplacingEarlierOnes) {
  auto r = base::http::ServerResponse::json(200, "{}");
  r.headers.push_back({"Cache-Control", "max-age=60"});
  r.headers.push_back({"cache-control", "public"});
  no_store(r);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"content-type", "application/json"},
      {"cache-control", "no-store"},
      {"content-security-policy", "default-src 'self'; frame-ancestors 'none'"},
      {"x-frame-options", "DENY"},
      {"referrer-policy", "no-referrer"},
      {"x-content-type-options", "nosniff"},
  };
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& h : r.headers) got.emplace_back(base::text::to_lower(h.name), h.value);
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace velmar::gateway::adapters::runtime_console
