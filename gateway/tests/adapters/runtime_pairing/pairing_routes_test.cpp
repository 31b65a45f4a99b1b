/*
 * Calls the pairing handlers directly, without a server, and checks the status, body and headers
 * they answer along with what they leave in the credential store and the log. A fixture joins a
 * manual clock, a runtime and a store, and hands the store to the handlers through the shared
 * context. Codes are minted straight from the store, then exchanged for bindings whose keys
 * authorize the later calls. Time moves only when a test advances the clock, so expiry, rate
 * windows and slowdowns are exact.
 */
#include "gateway/src/adapters/runtime_pairing/routes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include "base/async/runtime.hpp"
#include "base/log/log.hpp"
#include "base/time/rfc3339.hpp"
#include "gateway/src/adapters/runtime_credentials/state.hpp"
#include "test/support/env.hpp"
#include "test/support/temp_dir.hpp"

namespace velmar::gateway::adapters::runtime_pairing {
namespace {

using namespace std::chrono_literals;
using base::http::Header;
using runtime_credentials::BindingClient;
namespace json = boost::json;

// The clock is declared first because the store is given its address: members are destroyed in
// reverse order, so the clock outlives both the store and the context that shares it.
struct PairingFixture {
  base::time::ManualClock clock{base::time::parse_rfc3339("2025-03-04T12:00:00Z"), base::time::SteadyTime(1h)};
  base::async::Runtime rt{2};
  std::shared_ptr<runtime_credentials::CredentialStore> store;
  std::shared_ptr<runtime_console::ConsoleContext> context = std::make_shared<runtime_console::ConsoleContext>();

  PairingFixture() {
    runtime_credentials::StoreOptions so;
    so.clock = &clock;
    store = runtime_credentials::CredentialStore::in_memory(std::string("deployment-auth-key"),
                                                            std::string(40, 'c'), std::move(so));
    context->credentials = store;
  }

  using Handler = boost::asio::awaitable<ServerResponse> (*)(ContextPtr, ServerRequest);
  // Blocks without moving the clock, so it suits only requests that do not sleep on it; a slowed
  // exchange has to go through exchange_moving_clock.
  ServerResponse call(Handler h, std::string body, std::vector<Header> headers = {}, std::string peer = "127.0.0.1") {
    ServerRequest r;
    r.body = std::move(body);
    r.headers = std::move(headers);
    r.peer_address = std::move(peer);
    return rt.block_on(h(context, std::move(r)));
  }
  // The client argument is raw JSON pasted into the body, and an empty one leaves the member out
  // altogether. The code is not escaped, so it must not hold quotes or backslashes.
  ServerResponse exchange_code(const std::string& code, std::string client = {}, std::string peer = "127.0.0.1") {
    return call(&exchange, "{\"code\":\"" + code + "\"" + (client.empty() ? "" : ",\"client\":" + client) + "}", {},
                std::move(peer));
  }
  // An exchange that may sleep on the clock (a slowed attempt): the clock is
  // moved to each sleep's end. Answers the time moved too.
  std::pair<ServerResponse, std::chrono::nanoseconds> exchange_moving_clock(const std::string& code, std::string peer) {
    ServerRequest r;
    r.body = "{\"code\":\"" + code + "\"}";
    r.peer_address = std::move(peer);
    auto answer = boost::asio::co_spawn(rt.executor(), runtime_pairing::exchange(context, std::move(r)), boost::asio::use_future);
    // Reading the start time after the spawn loses nothing, since the clock is moved only by the
    // loop below, on this thread.
    const auto from = clock.now_steady();
    // The handler runs on the runtime's threads and may not have reached its sleep yet, so the
    // loop waits 1 ms of real time per round and advances only once a sleeper is registered.
    while (answer.wait_for(1ms) != std::future_status::ready) {
      if (clock.pending() > 0) clock.advance_to_next();
    }
    return {answer.get(), clock.now_steady() - from};
  }
  static std::vector<Header> bearer(const std::string& token) { return {{"authorization", "Bearer " + token}}; }
};

// Captures log lines for the length of a scope. The logger holds the address of the vector, so the
// destructor detaches it before the member is destroyed, also when a failed assertion leaves the
// scope early.
struct LogLines {
  std::vector<std::string> lines;
  LogLines() { base::log::set_capture(&lines); }
  ~LogLines() { base::log::set_capture(nullptr); }
  bool has(std::string_view text) const {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
  }
};

std::optional<std::string_view> cache_control(const ServerResponse& r) {
  return base::http::find_header(r.headers, "cache-control");
}

std::string error_code(const ServerResponse& r) { return std::string(json::parse(r.body).at("error").as_string()); }

TEST(PairingClean, ControlCharactersGoThenTwoHundredCharactersThenTrim) {
  // The order of the steps decides these results. In the sixth row 2 blanks and 198 x fill the 200
  // characters, y and z are cut, and the trim then leaves 198. In the last row the two-byte first
  // letter counts as one character, so 199 more fit. Whatever ends up empty becomes nullopt.
  const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {" \t\x01\x7f \xC2\x85", std::nullopt},  // blanks and C0/C1 controls only
      {"  Team\x07 A  ", "Team A"},
      {std::string(300, 'x'), std::string(200, 'x')},
      {"  " + std::string(199, 'x') + "yz", std::string(198, 'x')},  // leading blanks count toward 200
      {"\xC3\xA9" + std::string(250, 'e'), "\xC3\xA9" + std::string(199, 'e')},  // characters, not bytes
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(clean(in), out) << in.value_or("absent").substr(0, 20);
}

TEST(PairingLabel, TeamNameElseTheOriginsHostElseTarkel) {
  const auto client = [](std::optional<std::string> team, std::optional<std::string> origin) {
    BindingClient c;
    c.team_name = std::move(team);
    c.backend_origin = std::move(origin);
    return c;
  };
  // The host keeps its port but loses scheme, path and query, and an origin without a scheme is
  // accepted. An origin whose host is empty falls through to the fixed name, as an absent one
  // does.
  const std::pair<BindingClient, std::string> cases[] = {
      {client("Platform", "https://x.example"), "Platform"},
      {client(std::nullopt, "https://backend.example:8443/path?q"), "backend.example:8443"},
      {client(std::nullopt, "backend.example/x"), "backend.example"},
      {client(std::nullopt, "https:///x"), "Tarkel"},
      {client(std::nullopt, std::nullopt), "Tarkel"},
  };
  for (const auto& [c, label] : cases) EXPECT_EQ(binding_label(c), label);
}

TEST(PairingProvider, ReadFromTheAdapterVersion) {
  // The version may follow the adapter's name after a blank or a slash; an unset variable and an
  // unknown adapter both give no provider.
  const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
      {std::nullopt, std::nullopt},
      {"claude-agent-acp 0.4.1", "claude-code"},
      {"dever-acp/2", "dever"},
      {"other", std::nullopt},
  };
  for (const auto& [value, want] : cases) {
    test::ScopedEnv e("VELMAR_ADAPTER_VERSION", value);
    EXPECT_EQ(provider(), want);
  }
}

TEST(PairingExchange, ACodeBecomesAPendingBindingWithItsKeysOnce) {
  PairingFixture f;
  // Without this, a value in the environment of the test run could decide the provider, which is
  // expected to be null below.
  test::ScopedEnv version("VELMAR_ADAPTER_VERSION", std::nullopt);
  const auto code = f.store->pairing_codes().mint()->first;
  std::string lower = code;
  // The cast to unsigned char matters because std::tolower is undefined for negative values other
  // than EOF.
  for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  std::vector<std::string> lines;
  base::log::set_capture(&lines);
  // The code is sent in lower case with blanks around it, so the exchange has to normalize it. The
  // raw string ends in a blank, which makes the team name one blank followed by 300 T.
  auto r = f.exchange_code("  " + lower + " ", R"({"teamName":" )" + std::string(300, 'T') + R"(","teamId":null})");
  // Detached before the first ASSERT, which returns from the test on failure and would leave the
  // logger pointing at a dead vector.
  base::log::set_capture(nullptr);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(cache_control(r), "no-store");
  const auto v = json::parse(r.body).as_object();
  std::vector<std::string> keys;
  for (const auto& e : v) keys.emplace_back(e.key());
  // Compares the exact members in the order they were written, so an added, missing or moved
  // member fails.
  EXPECT_EQ(keys, (std::vector<std::string>{"bindingId", "controlKey", "pendingUntil", "provider", "runtimeInstanceId",
                                            "transportKey"}));
  // The clock stands at 12:00:00 and has not moved, so a pending binding lasts 15 minutes.
  EXPECT_EQ(v.at("pendingUntil"), "2025-03-04T12:15:00Z");
  EXPECT_TRUE(v.at("provider").is_null());
  EXPECT_EQ(v.at("runtimeInstanceId").as_string(), f.store->instance_id());
  const auto binding = f.store->get(std::string(v.at("bindingId").as_string()));
  ASSERT_TRUE(binding);
  // The leading blank counted toward the 200 characters before it was trimmed.
  EXPECT_EQ(binding->label, std::string(199, 'T'));
  EXPECT_EQ(binding->client.team_name, std::string(199, 'T'));
  EXPECT_EQ(binding->state, runtime_credentials::BindingState::Pending);
  bool logged = false;
  for (const auto& l : lines) {
    logged |= l.find("pairing code exchanged for a pending binding") != std::string::npos;
    // Neither the transport key nor the code may appear in any captured line, whatever its level.
    EXPECT_EQ(l.find(std::string(v.at("transportKey").as_string())), std::string::npos) << l;
    EXPECT_EQ(l.find(code), std::string::npos) << l;
  }
  EXPECT_TRUE(logged);
  // The original spelling of the code is refused too: the normalized exchange above used it up.
  r = f.exchange_code(code);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(error_code(r), "invalid_code");
}

TEST(PairingExchange, BadBodiesAndTheLimiter) {
  PairingFixture f;
  const auto code = f.store->pairing_codes().mint()->first;
  // Repeated members are refused at both levels, and a null client is an error although a null
  // teamId inside one was accepted above.
  const char* bad[] = {
      "not json", "{}", R"({"code":5})", R"({"code":"A","code":"A"})", R"({"code":"A","client":null})",
      R"({"code":"A","client":{"teamId":5}})", R"({"code":"A","client":{"x":1,"x":2}})",
  };
  int n = 0;
  for (const char* body : bad) {
    // Each body comes from an address of its own, so the per-client limit cannot be what refuses
    // it; the seven still add up in the overall count.
    const auto r = f.call(&exchange, body, {}, "10.0.0." + std::to_string(++n));
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(error_code(r), "invalid_request") << body;
    EXPECT_EQ(cache_control(r), "no-store");
  }
  // Ten in all per window: the next ones are slowed, never refused while
  // their own client has attempts left; a real code from an eleventh
  // client is exchanged.
  EXPECT_EQ(f.call(&exchange, "junk", {}, "10.0.1.1").status, 400);
  EXPECT_EQ(f.call(&exchange, "junk", {}, "10.0.1.2").status, 400);
  EXPECT_EQ(f.call(&exchange, "junk", {}, "10.0.1.3").status, 400);
  // The 7 bad bodies and 3 junk ones make ten, so this is the eleventh attempt and sleeps on the
  // clock.
  const auto [slowed, moved] = f.exchange_moving_clock(code, "10.0.1.4");
  EXPECT_EQ(slowed.status, 200) << "a flood from other clients refused a real code: " << slowed.body;
  EXPECT_EQ(moved, std::chrono::nanoseconds(runtime_credentials::RateLimiter::kSlowdown))
      << "an attempt past the overall count was not slowed";
  const auto fresh = f.store->pairing_codes().mint()->first;
  // Starts a new window. Without it the next attempts would be slowed too, and call would block on
  // a clock nobody moves.
  f.clock.advance(60s);
  const auto& code_for_the_window = fresh;
  // Five attempts per client in a window, whatever their bodies; then 429.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(f.call(&exchange, "junk", {}, "192.0.2.7").status, 400);
  // The sixth attempt carries a valid code and is refused all the same. The same code works a
  // window later, so the refusal did not use it up.
  auto r = f.exchange_code(code_for_the_window, {}, "192.0.2.7");
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(error_code(r), "rate_limited");
  f.clock.advance(60s);
  EXPECT_EQ(f.exchange_code(code_for_the_window, {}, "192.0.2.7").status, 200);
}

// A store that cannot write is the server's failure: logged at ERROR with
// its cause and answered 500 "store_failed", for the exchange and for the
// self-revocation.
TEST(PairingExchange, AStoreThatCannotWriteIsLoggedAndAnswered) {
  PairingFixture f;
  velmar::test::TempDir dir;
  // Shared with the writer lambda and atomic, because the test thread sets it while the handlers
  // run on the runtime's threads.
  auto failing = std::make_shared<std::atomic<bool>>(false);
  runtime_credentials::StoreOptions so;
  so.clock = &f.clock;
  so.writer = [failing](const std::filesystem::path& path, std::string_view bytes) {
    if (failing->load()) throw base::Error("cannot write " + path.string() + ": No space left on device");
    runtime_credentials::write_private_atomic(path, bytes);
  };
  f.store = runtime_credentials::CredentialStore::with_bindings(dir.path(), std::string("deployment-auth-key"),
                                                                std::nullopt, {}, {}, std::move(so));
  // The handlers reach the store through the context, so replacing f.store alone would leave them
  // on the in-memory one.
  f.context->credentials = f.store;
  // Must come before the writer starts to fail: the revocation below needs a binding that was
  // really stored.
  const auto issued = f.store->create_pending("Tarkel", BindingClient{});
  failing->store(true);
  {
    LogLines log;
    const auto r = f.exchange_code(f.store->pairing_codes().mint()->first);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(error_code(r), "store_failed");
    EXPECT_TRUE(log.has("ERROR") && log.has("pairing exchange: the pending binding could not be stored") &&
                log.has("No space left on device"))
        << "a failed exchange was not logged with its cause";
  }
  {
    // A capture of its own, so the lines of the failed exchange cannot satisfy the checks on the
    // revocation.
    LogLines log;
    const auto r = f.call(&revoke_self, "", PairingFixture::bearer(issued.control_key));
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(error_code(r), "store_failed");
    EXPECT_TRUE(log.has("ERROR") && log.has("binding revocation by its holder could not be stored") &&
                log.has("No space left on device"))
        << "a failed revocation was not logged with its cause";
  }
}

TEST(PairingSelf, WhoAmIAndSelfRevocation) {
  PairingFixture f;
  BindingClient client;
  const auto issued = f.store->create_pending("Tarkel", client);
  struct Case {
    std::vector<Header> headers;
    int status;
    std::string body;
  };
  // The scheme is matched by case, so "bearer" is refused even with a valid key, while blanks
  // around the token are dropped. The binding was created pending, yet its transport key is
  // answered with the state active.
  const Case who[] = {
      {{}, 401, R"({"error":"unauthorized"})"},
      {{{"authorization", "bearer " + issued.transport_key}}, 401, R"({"error":"unauthorized"})"},
      {{{"authorization", "Bearer"}}, 401, R"({"error":"unauthorized"})"},
      {PairingFixture::bearer("nope"), 401, R"({"error":"unauthorized"})"},
      {PairingFixture::bearer("deployment-auth-key"), 200, R"({"bindingId":null,"source":"deployment","state":"active"})"},
      {PairingFixture::bearer(" " + issued.transport_key + " "), 200,
       "{\"bindingId\":\"" + issued.binding_id + "\",\"state\":\"active\"}"},
  };
  for (const auto& c : who) {
    const auto r = f.call(&binding_self, "", c.headers);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(cache_control(r), "no-store");
  }
  // The rows share one store and depend on their order. The 40 c are the control key given to the
  // fixture's store, which authorizes but has no binding to revoke. The binding's own control key
  // works once and is unknown afterwards.
  const Case revoke[] = {
      {PairingFixture::bearer(issued.transport_key), 403, R"({"error":"control_key_required"})"},
      {PairingFixture::bearer("deployment-auth-key"), 403, R"({"error":"control_key_required"})"},
      {PairingFixture::bearer(std::string(40, 'c')), 409, R"({"error":"not_revocable"})"},
      {PairingFixture::bearer(issued.control_key), 200, R"({"revoked":true})"},
      {PairingFixture::bearer(issued.control_key), 401, R"({"error":"unauthorized"})"},
  };
  for (const auto& c : revoke) {
    const auto r = f.call(&revoke_self, "", c.headers);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.body);
  }
  // Revoking through the control key ends the transport key as well, which was answered 200 above.
  EXPECT_EQ(f.call(&binding_self, "", PairingFixture::bearer(issued.transport_key)).status, 401);
}

TEST(PairingRoutes, WithoutAStoreEveryRouteIsNotFound) {
  PairingFixture f;
  f.context->credentials = nullptr;
  // The body has no code and no request carries a token, so 404 rather than 400 or 401 shows that
  // the store is checked first.
  for (const auto h : {&exchange, &binding_self, &revoke_self}) {
    const auto r = f.call(h, "{}");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, R"({"error":"not_found"})");
    EXPECT_EQ(cache_control(r), "no-store");
  }
}

}  // namespace
}  // namespace velmar::gateway::adapters::runtime_pairing
