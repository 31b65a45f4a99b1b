// Pairing codes, revocation, the state view, and the router on a real
// server (its 405 and 413 carry the security headers).
#include <gtest/gtest.h>

#include "base/http/client.hpp"
#include "base/net/address.hpp"
#include "gateway/tests/adapters/runtime_console/console_support.hpp"
#include "test/support/env.hpp"

namespace velmar::gateway::adapters::runtime_console {
namespace {

using namespace std::chrono_literals;
using testing::body_of;
using testing::ConsoleFixture;
using testing::error_of;
using H = std::vector<Header>;
namespace json = boost::json;

// Values are encoded for use inside a query, so the "+" in the code becomes %2B and cannot be read
// back as a space. A placeholder is replaced wherever it occurs, and a template without one is
// returned as it is. The expiry is written in whole Unix seconds: 05:16:07.900 gives 1741065367,
// with the fraction dropped.
TEST(ConsoleDeepLink, PlaceholdersArePercentEncodedAndRepeated) {
  const auto exp = base::time::parse_rfc3339("2025-03-04T05:16:07.900Z");
  const std::tuple<std::string, std::string> cases[] = {
      {"https://app.example/connect", "https://app.example/connect"},
      {"https://app.example/c?u={url}&c={code}&e={exp}",
       "https://app.example/c?u=wss%3A%2F%2Fagent.example%3A8443%2Facp&c=AB%2BC&e=1741065367"},
      {"{code}{code}-{exp}", "AB%2BCAB%2BC-1741065367"},
  };
  for (const auto& [tpl, want] : cases) {
    EXPECT_EQ(deep_link(tpl, "wss://agent.example:8443/acp", "AB+C", exp), want) << tpl;
  }
  // A time before 1970 keeps its minus sign.
  EXPECT_EQ(deep_link("{exp}", "u", "c", base::time::SystemTime(std::chrono::seconds(-1))), "-1");
}

// The steps share one fixture and one count of active codes, and the clock never moves, so no code
// expires along the way. Adding or removing a successful mint shifts the point at which the limit
// of five is reached.
TEST(ConsolePairingCodes, MintingAnswersTheCodeItsExpiryAndTheDeepLink) {
  ConsoleFixture f;
  const auto [token, csrf] = f.signed_in();
  test::ScopedEnv url("VELMAR_RUNTIME_PUBLIC_URL", std::string("wss://agent.example/acp"));
  {
    test::ScopedEnv tpl("VELMAR_RUNTIME_CONNECT_URL_TEMPLATE", std::string("https://app.example/c?u={url}&e={exp}"));
    const auto r = f.call(&pairing_code_handler, ConsoleFixture::request(ConsoleFixture::browser(token, csrf)));
    ASSERT_EQ(r.status, 200) << r.body;
    const auto v = body_of(r).as_object();
    EXPECT_EQ(v.at("code").as_string().size(), 26u);
    // Ten minutes after the fixture's start time of 05:06:07. The exp in the deep link is the same
    // instant in Unix seconds.
    EXPECT_EQ(v.at("expiresAt"), "2025-03-04T05:16:07Z");
    EXPECT_EQ(v.at("url"), "wss://agent.example/acp");
    EXPECT_EQ(v.at("deepLink"), "https://app.example/c?u=wss%3A%2F%2Fagent.example%2Facp&e=1741065367");
    // Parsing would hide the order of the keys, so the raw text is checked to see that the code
    // comes first.
    EXPECT_TRUE(r.body.starts_with("{\"code\":")) << r.body;
  }
  // An unset template and an empty one both give a null deepLink, yet the request succeeds and
  // mints a code. These two bring the active count to three.
  for (const auto& tpl : {std::optional<std::string>(), std::optional<std::string>("")}) {
    test::ScopedEnv t("VELMAR_RUNTIME_CONNECT_URL_TEMPLATE", tpl);
    const auto r = f.call(&pairing_code_handler, ConsoleFixture::request(ConsoleFixture::browser(token, csrf)));
    EXPECT_TRUE(body_of(r).at("deepLink").is_null());
  }
  {
    // A template but no public URL: neither.
    test::ScopedEnv t("VELMAR_RUNTIME_CONNECT_URL_TEMPLATE", std::string("x{url}"));
    test::ScopedEnv no_url("VELMAR_RUNTIME_PUBLIC_URL", std::nullopt);
    // Cookie and CSRF token are valid and only the host is absent, so the write guard refuses the
    // request before a code is minted. The count stays at three, and the next two mints fill the
    // limit.
    H no_host{{"origin", "http://h"}, {"cookie", "tarkel_console=" + token}, {"x-csrf-token", csrf}};
    const auto r = f.call(&pairing_code_handler, ConsoleFixture::request(no_host));
    EXPECT_EQ(error_of(r), "cross_origin") << "a request without a host is never same-origin";
  }
  // Five active: the sixth is refused until one is spent.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(f.call(&pairing_code_handler, ConsoleFixture::request(ConsoleFixture::browser(token, csrf))).status, 200);
  }
  const auto r = f.call(&pairing_code_handler, ConsoleFixture::request(ConsoleFixture::browser(token, csrf)));
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(error_of(r), "too_many_codes");
  // With the limit still reached, the answer is "csrf" and not "too_many_codes": the guard runs
  // before codes are counted.
  EXPECT_EQ(error_of(f.call(&pairing_code_handler, ConsoleFixture::request(ConsoleFixture::browser(token)))), "csrf");
}

// A binding goes from pending to active on its first authentication, and from there to gone when
// it is revoked.
TEST(ConsoleBindings, TheViewShowsNoDigestsAndRevokingTwiceIsNotFound) {
  ConsoleFixture f;
  const auto [token, csrf] = f.signed_in();
  runtime_credentials::BindingClient client;
  client.team_name = "Platform";
  const auto issued = f.store->create_pending("Platform", client);
  const auto b = *f.store->get(issued.binding_id);
  // Comparing the full text means that any field added to the view fails here, a digest included.
  // It also shows the pending deadline, 15 minutes after creation.
  EXPECT_EQ(json::serialize(binding_view(b)),
            "{\"activatedAt\":null,\"client\":{\"teamName\":\"Platform\"},\"createdAt\":\"2025-03-04T05:06:07Z\","
            "\"id\":\"" + b.id + "\",\"label\":\"Platform\",\"lastUsedAt\":null,\"pendingUntil\":\"2025-03-04T05:21:07Z\","
            "\"source\":\"pairing\",\"state\":\"pending\"}");
  // Authenticating with the transport key is what activates the binding, which clears pendingUntil
  // and sets activatedAt.
  EXPECT_TRUE(f.store->authenticate(issued.transport_key));
  const auto active = binding_view(*f.store->get(issued.binding_id)).as_object();
  EXPECT_TRUE(active.at("pendingUntil").is_null());
  EXPECT_FALSE(active.at("activatedAt").is_null());
  EXPECT_EQ(json::serialize(binding_view(runtime_credentials::Binding{})).find("sha256"), std::string::npos);

  auto req = ConsoleFixture::request(ConsoleFixture::browser(token, csrf));
  // The handler is called directly, without the router that would take the id from the path, so
  // the test supplies it.
  req.path_params.push_back({"id", issued.binding_id});
  auto r = f.call(&revoke_handler, req);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"revoked":true})");
  r = f.call(&revoke_handler, req);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(error_of(r), "not_found");
}

// Without a password the phase depends on the clock: setup while the window is open, locked
// afterwards. With one, a request that has no live session gets the login view.
TEST(ConsoleState, ThePublicViewByPhase) {
  test::ScopedEnv label("VELMAR_RUNTIME_LABEL", std::nullopt);
  test::ScopedEnv version("VELMAR_RUNTIME_VERSION", std::nullopt);
  // A setup window of 60 seconds, which puts its end at 05:07:07.
  ConsoleFixture f(std::nullopt, 60s);
  auto r = f.call(&state_handler, ConsoleFixture::request(ConsoleFixture::browser()));
  EXPECT_EQ(r.body,
            R"({"label":null,"minPasswordLength":12,"phase":"setup","setupWindowEndsAt":"2025-03-04T05:07:07Z","version":null})");
  // Exactly at the end of the window setup is already closed, and setupWindowEndsAt leaves the
  // view.
  f.clock.advance(60s);
  r = f.call(&state_handler, ConsoleFixture::request(ConsoleFixture::browser()));
  EXPECT_EQ(r.body, R"({"label":null,"minPasswordLength":12,"phase":"locked","version":null})");
  // A password, a dead or missing cookie: the login view.
  const auto [token, csrf] = f.signed_in();
  // The label is shown as configured, with its outer spaces kept.
  test::ScopedEnv l2("VELMAR_RUNTIME_LABEL", std::string(" Build box "));
  r = f.call(&state_handler, ConsoleFixture::request(ConsoleFixture::browser(std::string("dead"))));
  EXPECT_EQ(r.body, R"({"label":" Build box ","minPasswordLength":12,"phase":"login","version":null})");
}

TEST(ConsoleState, TheSignedInViewHasEveryKeyAndACsrfTokenTheGuardAccepts) {
  test::ScopedEnv label("VELMAR_RUNTIME_LABEL", std::nullopt);
  test::ScopedEnv version("VELMAR_RUNTIME_VERSION", std::string("1.2.3"));
  // A template of a single space still counts as configured, so deepLinks is true below, whereas
  // an empty one gives no deep link when a code is minted.
  test::ScopedEnv tpl("VELMAR_RUNTIME_CONNECT_URL_TEMPLATE", std::string(" "));
  test::ScopedEnv url("VELMAR_RUNTIME_PUBLIC_URL", std::nullopt);
  ConsoleFixture f;
  const auto [token, csrf] = f.signed_in();
  (void)f.store->pairing_codes().mint();
  (void)f.store->create_pending("Team", {});
  f.context->login_command = runtime_login::LoginCommand{"/bin/true", {}};
  const auto r = f.call(&state_handler, ConsoleFixture::request(ConsoleFixture::browser(token)));
  ASSERT_EQ(r.status, 200);
  const auto v = body_of(r).as_object();
  std::vector<std::string> keys;
  for (const auto& e : v) keys.emplace_back(e.key());
  // The list is compared in order, so a new key must also be added here at its alphabetical place.
  EXPECT_EQ(keys, (std::vector<std::string>{"bindings", "csrfToken", "deploymentKeys", "initializedAt", "initializedBy",
                                            "label", "minPasswordLength", "pairing", "passwordChangedAt", "phase",
                                            "provider", "publicUrl", "publicUrlSource", "version"}));
  EXPECT_EQ(v.at("phase"), "console");
  EXPECT_EQ(v.at("csrfToken").as_string(), csrf);
  EXPECT_EQ(v.at("initializedBy"), "console");
  EXPECT_EQ(v.at("initializedAt"), "2025-03-04T05:06:07Z");
  EXPECT_TRUE(v.at("passwordChangedAt").is_null());
  EXPECT_EQ(v.at("version"), "1.2.3");
  EXPECT_EQ(v.at("bindings").as_array().size(), 1u);
  EXPECT_EQ(json::serialize(v.at("deploymentKeys")), R"({"control":false,"transport":false})");
  EXPECT_EQ(json::serialize(v.at("pairing")), R"({"activeCodes":1,"deepLinks":true})");
  // A login command alone makes sign-in supported. Whether the provider is authenticated stays
  // null, since neither a status command nor an auth file is set.
  EXPECT_EQ(json::serialize(v.at("provider")), R"({"authenticated":null,"signInSupported":true})");
  // With no public URL configured, the address is built from the request's own host, and ws is
  // used because no forwarded header says https.
  EXPECT_EQ(v.at("publicUrl"), "ws://agent.example:8080/acp");
  EXPECT_EQ(v.at("publicUrlSource"), "request");
  // Closes the loop a browser depends on: the token read from the state view must pass the guard
  // on a later write.
  EXPECT_TRUE(std::holds_alternative<SessionInfo>(
      authorize_write(*f.console, ConsoleFixture::browser(token, std::string(v.at("csrfToken").as_string())))));
}

// A configured command settles the answer alone. Its output is trimmed and must read true or
// false; other output, a failing exit or a timeout gives null, even when the auth file exists. The
// file is consulted only when there is no command, and with neither the answer is null.
TEST(ConsoleState, AuthenticatedFollowsTheStatusCommandThenTheAuthFile) {
  ConsoleFixture f;
  const auto [token, csrf] = f.signed_in();
  const auto shell = [](std::string script) { return runtime_login::LoginCommand{"/bin/sh", {"-c", std::move(script)}}; };
  test::write_file(f.dir / "creds.json", R"({"token":"x"})");
  struct Case {
    std::optional<runtime_login::LoginCommand> command;
    std::optional<std::string> file;
    std::string want;
  };
  const Case cases[] = {
      {shell("echo true"), std::nullopt, "true"},
      {shell("echo ' false '"), (f.dir / "creds.json").string(), "false"},
      {shell("echo yes"), (f.dir / "creds.json").string(), "null"},
      {shell("echo true; exit 1"), std::nullopt, "null"},
      {shell("sleep 20"), std::nullopt, "null"},
      {std::nullopt, (f.dir / "creds.json").string(), "true"},
      {std::nullopt, (f.dir / "missing.json").string(), "false"},
      {std::nullopt, std::nullopt, "null"},
  };
  // Must stay well below the 20 seconds that the sleeping script takes, yet leave the echo scripts
  // time to finish.
  f.context->status_limit = 500ms;
  for (const auto& c : cases) {
    f.context->status.auth_command = c.command;
    f.context->status.auth_file = c.file;
    const auto r = f.call(&state_handler, ConsoleFixture::request(ConsoleFixture::browser(token)));
    // args[0] is "-c", so args[1] is the script that names the failing case.
    EXPECT_EQ(json::serialize(body_of(r).at("provider").at("authenticated")), c.want)
        << (c.command ? c.command->args[1] : "no command");
  }
}

// Runs the console's routes on a real HTTP server and sends requests to it over loopback. The
// fixture is declared first and so destroyed last, because server and client both run on the
// executor of its runtime.
struct Served {
  ConsoleFixture f;
  std::unique_ptr<base::http::Server> server;
  std::unique_ptr<base::http::Client> client;

  explicit Served(bool with_console = true) {
    // Has to happen before the server starts taking requests, so that each of them finds the
    // context without a console.
    if (!with_console) f.context->console = nullptr;
    server = std::make_unique<base::http::Server>(f.rt.executor(), routes(f.context));
    // Port 0 lets the system pick a free port, and send() asks the server for it. Binding is
    // waited for, so the port is known before the first request.
    f.rt.block_on(server->bind(base::net::parse_listen_address("127.0.0.1:0")));
    server->start();
    client = std::make_unique<base::http::Client>(f.rt.executor());
  }
  base::http::Response send(std::string method, std::string path, std::string body = {}) {
    base::http::Request req;
    req.method = std::move(method);
    req.url = "http://127.0.0.1:" + std::to_string(server->port()) + path;
    req.body = std::move(body);
    // Names the server's own address, so that requests pass as same-origin.
    req.headers = {{"origin", "http://127.0.0.1:" + std::to_string(server->port())}};
    req.timeout = 20s;
    return f.rt.block_on(client->fetch(std::move(req)));
  }
};

void expect_security_headers(const base::http::Response& r) {
  const std::pair<const char*, const char*> want[] = {
      {"cache-control", "no-store"},
      {"content-security-policy", "default-src 'self'; frame-ancestors 'none'"},
      {"x-frame-options", "DENY"},
      {"referrer-policy", "no-referrer"},
      {"x-content-type-options", "nosniff"},
  };
  for (const auto& [name, value] : want) EXPECT_EQ(r.header(name), value) << name << " on " << r.status;
  // Looking a header up by name does not reveal a second copy, so cache-control is counted as
  // well.
  int cache = 0;
  for (const auto& h : r.headers) cache += base::text::ascii_iequals(h.name, "cache-control");
  EXPECT_EQ(cache, 1);
}

// The 405 and 413 answers matter most here, since they come without a console handler having
// produced a normal reply.
TEST(ConsoleRoutes, EveryAnswerOnThePathsCarriesTheSecurityHeaders) {
  Served s;
  auto r = s.send("GET", "/_velmar/console/login");
  EXPECT_EQ(r.status, 405);
  expect_security_headers(r);
  // One byte over the limit of 16384.
  r = s.send("POST", "/_velmar/console/login", std::string(16385, ' '));
  EXPECT_EQ(r.status, 413);
  expect_security_headers(r);
  EXPECT_TRUE(s.f.console->limiter().admit("127.0.0.1").first) << "an oversized body is refused before the limiter";
  // JSON allows leading spaces, so 16368 of them before the 16 byte object give a valid body of
  // exactly 16384 bytes. Any status but 413 shows that it got past the size check.
  const std::string fits = R"({"password":"x"})";
  r = s.send("POST", "/_velmar/console/login", std::string(16384 - fits.size(), ' ') + fits);
  EXPECT_EQ(r.status, 409) << "16384 bytes pass the limit";
  expect_security_headers(r);
  r = s.send("GET", "/_velmar/console/state");
  EXPECT_EQ(r.status, 200);
  expect_security_headers(r);
}

TEST(ConsoleRoutes, WithoutAConsoleEveryRouteIsNotFoundAndStoppingIs503) {
  Served s(false);
  // Hides the routes() function within this test; the server already got its router from it in the
  // constructor.
  const std::pair<const char*, const char*> routes[] = {
      {"GET", "/_velmar/console/state"},          {"POST", "/_velmar/console/setup"},
      {"POST", "/_velmar/console/login"},         {"POST", "/_velmar/console/logout"},
      {"POST", "/_velmar/console/password"},      {"POST", "/_velmar/console/public-url"},
      {"POST", "/_velmar/console/pairing-codes"}, {"DELETE", "/_velmar/console/bindings/abc"},
  };
  for (const auto& [method, path] : routes) {
    const auto r = s.send(method, path, "{}");
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, R"({"error":"not_found"})") << path;
    expect_security_headers(r);
  }
  auto stopping = std::make_shared<std::atomic<bool>>(true);
  // Set while the server is already running, so the router has to ask on each request. Shutdown
  // outranks the missing console: the same paths now answer 503 with plain text instead of the
  // JSON 404.
  s.f.context->shutting_down = [stopping] { return stopping->load(); };
  for (const auto& [method, path] : routes) {
    const auto r = s.send(method, path, "{}");
    EXPECT_EQ(r.status, 503) << path;
    EXPECT_EQ(r.body, "shutting down") << path;
  }
}

}  // namespace
}  // namespace velmar::gateway::adapters::runtime_console
