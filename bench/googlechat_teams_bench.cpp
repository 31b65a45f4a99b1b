// Google Chat and Teams, each figure beside its yardstick in the same run:
// - BM_GchatVerify: GoogleChatJwtVerifier::verify of one RS256 token (2048-bit
//   key, key set cached) on one core, beside jose's jwtVerify and
//   google-auth-library's verifySignedJwtWithCertsAsync of the same token and
//   key in Node (bench/peers/jwt_verify_bench.mjs; aim at least 1.5× jose);
// - BM_TeamsValidate/{256,384}: validate_jwt of an RS256 and an RS384 token
//   with its activity, beside botframework-connector's authenticateRequest
//   with its keys cached (aim at least 2×);
// - BM_WebhookIntake/{googlechat,teams,bare}: `wrk -t2 -c64 -d10s` posting a
//   valid token and a 1 KiB message to each route of a server over a test
//   AppState on two threads (key sets cached, one draining receiver), beside
//   the verification alone on the same two threads (aim at least 80 %) and
//   the foundation's server answering 200 with an empty body (ratio reported);
// - BM_GchatText: markdown_to_gchat and split_text of 1 MiB of mixed Markdown
//   beside a plain copy of the same bytes (aim 100 MB/s); on 1 MiB and 2 MiB
//   of "[", of nested links and of "**" runs the larger takes at most 2.2×
//   the smaller, and the 2 MiB conversion runs on a 256 KiB stack;
// - BM_GchatReply / BM_TeamsReply: handle_reply of a 10,000-byte text (three
//   parts) to a loopback peer that answers at once, beside three bare client
//   POSTs of the same bodies (aim at most 1.2×); Teams' with a cached token
//   beside one bare POST (at most 1.1×);
// - BM_TokenCache/{googlechat,teams,shared_mutex}: get_token of a fresh token
//   from 8 concurrent readers (aim p50 under 1 µs), beside a std::shared_mutex
//   read of a string on 8 threads.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <pthread.h>

#include <benchmark/benchmark.h>
#include <boost/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <shared_mutex>
#include <thread>

#include "base/async/runtime.hpp"
#include "base/crypto/encoding.hpp"
#include "base/crypto/jws.hpp"
#include "base/http/server.hpp"
#include "bench/loopback_server.hpp"
#include "bench/sampling.hpp"
#include "gateway/src/adapters/googlechat/adapter.hpp"
#include "gateway/src/adapters/googlechat/reply.hpp"
#include "gateway/src/adapters/googlechat/text.hpp"
#include "gateway/src/adapters/googlechat/webhook.hpp"
#include "gateway/src/adapters/teams/config.hpp"
#include "gateway/src/adapters/teams/records.hpp"
#include "gateway/src/adapters/teams/reply.hpp"
#include "gateway/src/adapters/teams/webhook.hpp"
#include "gateway/src/lib/split_text.hpp"

namespace velmar::bench::googlechat_teams {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace http = base::http;
namespace gc = gateway::adapters::googlechat;
namespace tm = gateway::adapters::teams;
using namespace std::chrono_literals;

// Used both as the aud claim of google_token and as the audience given to the Google Chat adapter,
// so changing it here keeps the two in step.
constexpr std::string_view kAudience = "https://bot.example/googlechat";
constexpr std::string_view kAppId = "11111111-2222-3333-4444-555555555555";
// Goes into the token's serviceurl claim and into the activity's serviceUrl; both come from this
// one constant so that the token and the activity it is validated with agree.
constexpr std::string_view kServiceUrl = "https://smba.trafficmanager.net/amer/";
const std::string kPeers = VELMAR_BENCH_SOURCE_DIR "/test/peers";
const std::string kJwtBench = VELMAR_BENCH_SOURCE_DIR "/bench/peers/jwt_verify_bench.mjs";

std::string b64(const base::crypto::Bytes& b) {
  return base::crypto::base64_encode(b, base::crypto::Base64Variant::UrlSafeNoPad);
}

// One signing key for every token of the run, and its JWK members.
struct Signer {
  // Must stay declared before n and e: members are initialised in declaration order, and both of
  // those read this key through component().
  base::crypto::PrivateKey key = base::crypto::PrivateKey::generate_rsa(2048);
  std::string n = component(OSSL_PKEY_PARAM_RSA_N), e = component(OSSL_PKEY_PARAM_RSA_E);

  // Reads one public RSA number out of the key and returns it as JWK text: big-endian bytes in
  // unpadded base64url. An exponent of 65537 would be the bytes 01 00 01 and come out as "AQAB".
  std::string component(const char* name) const {
    // Starting from null makes OpenSSL allocate the BIGNUM, which this function then owns and has
    // to free.
    BIGNUM* bn = nullptr;
    EVP_PKEY_get_bn_param(key.public_key().native(), name, &bn);
    // BN_num_bytes counts without leading zero bytes, which is the length a JWK member needs and
    // exactly what BN_bn2bin writes into the buffer.
    base::crypto::Bytes out(static_cast<std::size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, out.data());
    BN_free(bn);
    return b64(out);
  }
  std::string token(std::string_view alg, const bj::object& claims) const {
    // Any alg other than RS384 is signed with SHA-256, while the header below carries the text as
    // passed, so callers should pass RS256 or RS384 only.
    const auto scheme = alg == "RS384" ? base::crypto::SignatureScheme::RsaPkcs1Sha384
                                       : base::crypto::SignatureScheme::RsaPkcs1Sha256;
    // The kid has to equal the one in the peer's key sets, since that is how a verifier picks the
    // key out of a set.
    const std::string header = R"({"alg":")" + std::string(alg) + R"(","kid":"k1","typ":"JWT"})";
    return base::crypto::jws_sign_compact(header, bj::serialize(claims), key, scheme);
  }
};

// Generates the key on the first call and returns the same one afterwards. Tokens and the key sets
// served by Peer must share it, or no signature would match.
const Signer& signer() {
  static const Signer s;
  return s;
}

std::int64_t unix_now() {
  return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Signs anew on each call. The token lasts an hour from that moment, so one made before a
// benchmark loop stays valid throughout it.
std::string google_token() {
  return signer().token("RS256", bj::object{{"aud", kAudience},
                                            {"iss", "https://accounts.google.com"},
                                            {"email", "chat@system.gserviceaccount.com"},
                                            {"iat", unix_now()},
                                            {"exp", unix_now() + 3600}});
}

// The nbf claim lies five seconds back, so the token is already valid when it is checked
// immediately after signing.
std::string teams_token(std::string_view alg) {
  return signer().token(alg, bj::object{{"serviceurl", kServiceUrl},
                                        {"nbf", unix_now() - 5},
                                        {"exp", unix_now() + 3600},
                                        {"iss", "https://api.botframework.com"},
                                        {"aud", kAppId}});
}

// text_bytes sizes the text field alone; the serialized activity is larger by its other fields.
// With 1024 the body is therefore somewhat over 1 KiB.
std::string teams_activity(std::size_t text_bytes) {
  return bj::serialize(bj::object{{"type", "message"},
                                  {"id", "1712345678901"},
                                  {"channelId", "msteams"},
                                  {"serviceUrl", kServiceUrl},
                                  {"from", bj::object{{"id", "29:user"}, {"name", "Ann"}}},
                                  {"conversation", bj::object{{"id", "a:1;messageid=2"}}},
                                  {"text", std::string(text_bytes, 't')}});
}

std::string google_message(std::size_t text_bytes) {
  return bj::serialize(bj::object{
      {"message", bj::object{{"name", "spaces/S/messages/M"},
                             {"text", std::string(text_bytes, 'g')},
                             {"space", bj::object{{"name", "spaces/S"}}},
                             {"sender", bj::object{{"name", "users/1"}, {"displayName", "Ann"}, {"type", "HUMAN"}}}}}});
}

// The loopback peer of every benchmark: the two key sets, the OpenID
// document, the token endpoints, the Chat API, the Connector and a bare
// route, each answering at once.
struct Peer {
  // Declared before the server, hence destroyed after it: the server runs on this runtime's
  // executor.
  base::async::Runtime rt{2};
  std::unique_ptr<http::Server> server;
  std::string base;

  Peer() {
    const bj::object jwk{{"kid", "k1"}, {"kty", "RSA"}, {"alg", "RS256"}, {"n", signer().n}, {"e", signer().e}};
    // The Teams key is the Google one plus an endorsement naming the channel, the same "msteams"
    // that teams_activity puts in channelId. The plain copy in jwk stays without it for /certs.
    bj::object teams_jwk = jwk;
    teams_jwk["endorsements"] = bj::array{"msteams"};
    const std::string certs = bj::serialize(bj::object{{"keys", bj::array{jwk}}});
    const std::string keys = bj::serialize(bj::object{{"keys", bj::array{teams_jwk}}});
    http::Router router;
    // Makes a handler that owns its answer. The body is copied into each response, so the handler
    // can serve any number of requests, and no work beyond that copy adds to the peer's share of
    // the measured time.
    auto fixed = [](std::string body, int status = 200) {
      return [body = std::move(body), status](http::ServerRequest) -> asio::awaitable<http::ServerResponse> {
        co_return http::ServerResponse::json(status, body);
      };
    };
    router.get("/certs", fixed(certs));
    router.get("/keys", fixed(keys));
    // Reads base when a request arrives and not when the route is added, because the port, and
    // with it base, is known only after the server has started. A fixed() answer built here would
    // hold an empty origin.
    router.get("/openid", [this](http::ServerRequest) -> asio::awaitable<http::ServerResponse> {
      co_return http::ServerResponse::json(200, R"({"jwks_uri":")" + base + R"(/keys"})");
    });
    router.post("/token", fixed(R"({"access_token":"bench-token","expires_in":3600,"token_type":"Bearer"})"));
    router.post("/v1/spaces/S/messages", fixed(R"({"name":"spaces/S/messages/1"})"));
    // Answers 201 where the other routes answer 200. The {id} segment lets any conversation match;
    // BM_TeamsReply posts to "conv".
    router.post("/amer/v3/conversations/{id}/activities", fixed(R"({"id":"1"})", 201));
    router.post("/bare", fixed(R"({"name":"spaces/S/messages/1"})"));
    server = std::make_unique<http::Server>(rt.executor(), std::move(router));
    start_loopback(rt, *server);
    // Completes the object: the /openid handler and the option builders below all derive their
    // URLs from this.
    base = "http://127.0.0.1:" + std::to_string(server->port());
  }
  // Stops the server while the runtime is still alive; only then are the members destroyed.
  ~Peer() { stop_server(rt, *server); }
};

// One peer for the whole process, started on first use. Its constructor calls signer(), so the
// signing key is complete before the peer is, and is destroyed after it.
Peer& peer() {
  static Peer p;
  return p;
}

// Points the adapter's three outside addresses at the loopback peer, so neither key set nor token
// nor message leaves the machine.
gc::GoogleChatOptions google_options() {
  gc::GoogleChatOptions o;
  o.endpoints.api_origin = peer().base;
  o.endpoints.token_endpoint = peer().base + "/token";
  o.endpoints.key_set = peer().base + "/certs";
  return o;
}

// The app id equals the aud claim of teams_token. Keys are reached in two steps: the metadata
// document at /openid names /keys as its jwks_uri.
std::shared_ptr<tm::TeamsAdapter> teams_adapter(asio::any_io_executor ex) {
  tm::TeamsConfig c;
  c.app_id = std::string(kAppId);
  c.app_secret = base::log::Secret("secret");
  c.oauth_endpoint = peer().base + "/token";
  c.openid_metadata = peer().base + "/openid";
  return std::make_shared<tm::TeamsAdapter>(std::move(c), std::move(ex));
}

// Node's verifications per second on the same tokens, as a JSON object.
bj::object node_rates() {
  // Runs Node once per process and keeps the result, as the benchmark library may call a benchmark
  // function several times while it settles on an iteration count. Without the jose package, a
  // pipe or any output, the object stays empty and rate_of turns each figure into 0.
  static const bj::object rates = [] {
    bj::object out;
    if (!std::filesystem::exists(kPeers + "/node_modules/jose")) return out;
    const std::string input = (std::filesystem::temp_directory_path() / "velmar-jwt-bench.json").string();
    bj::object teams_entry(bj::object{{"alg", "RS256"}, {"auth", "Bearer " + teams_token("RS256")},
                                      {"activity", bj::parse(teams_activity(16))}});
    bj::object teams_384(bj::object{{"alg", "RS384"}, {"auth", "Bearer " + teams_token("RS384")},
                                    {"activity", bj::parse(teams_activity(16))}});
    const bj::object doc{
        {"google", bj::object{{"token", google_token()},
                              {"audience", kAudience},
                              {"jwk", bj::object{{"kty", "RSA"}, {"kid", "k1"}, {"n", signer().n}, {"e", signer().e}}}}},
        {"teams", bj::array{teams_entry, teams_384}},
        {"app_id", kAppId},
        {"openid", peer().base + "/openid"}};
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before Node opens it.
    std::ofstream(input) << bj::serialize(doc);
    // Error output is discarded so that warnings from Node cannot mix with the result read from
    // the pipe.
    const std::string cmd = "node '" + kJwtBench + "' '" + kPeers + "' '" + input + "' 2 2>/dev/null";
    std::FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    // Each read overwrites the line before it, so the last one printed is what gets parsed. The
    // result has to be a single line of at most 1023 characters, since a longer one would arrive
    // in pieces and only its tail would be kept.
    char buf[1024];
    std::string line;
    while (std::fgets(buf, sizeof buf, p) != nullptr) line = buf;
    ::pclose(p);
    std::filesystem::remove(input);
    // The line must be a JSON object; parse and as_object throw on anything else.
    if (!line.empty()) out = bj::parse(line).as_object();
    return out;
  }();
  return rates;
}

// A missing key gives 0, so a 0 in the counters means that the peer was not measured, not that it
// was slow.
double rate_of(const bj::object& rates, std::string_view key) {
  const auto* v = rates.if_contains(key);
  return v ? v->to_number<double>() : 0;
}

// ----- token verification -----

void BM_GchatVerify(benchmark::State& state) {
  silence_logs();
  // A single thread keeps the figure to one core.
  base::async::Runtime rt{1};
  auto adapter = gc::GoogleChatAdapter::from_parts(std::nullopt, std::nullopt, std::nullopt, std::string(kAudience),
                                                   rt.executor(), google_options());
  const std::string header = "Bearer " + google_token();
  // An engaged result is an error, hence the condition without a negation. This call also gets the
  // key set fetched before timing starts, so the loop measures verification and not a request to
  // the peer.
  if (rt.block_on(adapter->jwt_verifier()->verify(header))) return state.SkipWithError("the token does not verify");
  for (auto _ : state) {
    auto r = rt.block_on(adapter->jwt_verifier()->verify(header));
    benchmark::DoNotOptimize(r);
  }
  // kIsRate divides the count by the elapsed time, which UseRealTime below makes wall time.
  state.counters["verifications_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  // Asked for after the loop, so starting Node does not count towards the timed part.
  const auto rates = node_rates();
  state.counters["jose_per_s"] = rate_of(rates, "jose_per_s");
  state.counters["google_auth_per_s"] = rate_of(rates, "google_auth_per_s");
}
// Wall time is the measure because work done on the runtime's own threads would be missing from
// the CPU time of the calling thread.
BENCHMARK(BM_GchatVerify)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_TeamsValidate(benchmark::State& state) {
  silence_logs();
  base::async::Runtime rt{1};
  const std::string alg = state.range(0) == 384 ? "RS384" : "RS256";
  auto adapter = teams_adapter(rt.executor());
  const std::string header = "Bearer " + teams_token(alg);
  // Parsed once, outside the loop, so that JSON parsing is not part of the validation time.
  const tm::Activity activity = tm::read_activity(teams_activity(16));
  // As in BM_GchatVerify, a value means failure, and this first call takes the metadata and key
  // requests out of the measurement.
  if (rt.block_on(adapter->validate_jwt(header, activity))) return state.SkipWithError("the token does not validate");
  for (auto _ : state) {
    auto r = rt.block_on(adapter->validate_jwt(header, activity));
    benchmark::DoNotOptimize(r);
  }
  state.counters["validations_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  // The algorithm is part of the key, for example "botframework_RS256_per_s", so each argument is
  // set beside the Node figure for the same kind of token.
  state.counters["botframework_per_s"] = rate_of(node_rates(), "botframework_" + alg + "_per_s");
}
BENCHMARK(BM_TeamsValidate)->Arg(256)->Arg(384)->Unit(benchmark::kMicrosecond)->UseRealTime();

// ----- webhook intake -----

// wrk's requests per second against `url` with `headers` and `body`, 0 without wrk.
double wrk_rate(const std::string& url, const std::vector<http::Header>& headers, const std::string& body) {
  // Only this path is checked, although the command itself is found through PATH; with wrk
  // installed elsewhere the rate is reported as 0.
  if (!std::filesystem::exists("/usr/bin/wrk")) return 0;
  const auto dir = std::filesystem::temp_directory_path();
  const std::string script = (dir / "velmar-intake.lua").string();
  {
    // The enclosing block closes the script before wrk is started, otherwise buffered lines could
    // still be unwritten when wrk loads it.
    std::ofstream lua(script);
    lua << "wrk.method = \"POST\"\nwrk.body = " << bj::serialize(bj::value(body)) << "\n";
    lua << "wrk.headers[\"Content-Type\"] = \"application/json\"\n";
    for (const auto& h : headers) lua << "wrk.headers[\"" << h.name << "\"] = " << bj::serialize(bj::value(h.value)) << "\n";
  }
  const std::string cmd = "wrk -t2 -c64 -d10s -s '" + script + "' '" + url + "' 2>&1";
  std::FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return 0;
  char buf[512];
  double rps = 0;
  while (std::fgets(buf, sizeof buf, p) != nullptr) {
    // A line that does not start with this label leaves rps untouched, so the figure survives
    // whatever follows it. The blank in the format matches any run of spaces: "Requests/sec:
    // 45123.45" gives 45123.45.
    std::sscanf(buf, "Requests/sec: %lf", &rps);
  }
  ::pclose(p);
  std::filesystem::remove(script);
  return rps;
}

// The verification alone on the same two threads for `seconds`: calls per second.
template <class Verify>
double verification_rate(base::async::Runtime& rt, Verify verify, std::chrono::seconds seconds) {
  // Both coroutines refer to these two counters on this stack frame, which is why the function
  // waits for done to reach 2 before it reads calls and returns.
  std::atomic<std::uint64_t> calls{0};
  std::atomic<int> done{0};
  const auto until = std::chrono::steady_clock::now() + seconds;
  for (int t = 0; t < 2; ++t) {
    // The lambda captures nothing and takes its data as parameters: parameters are kept in the
    // coroutine's frame, whereas captures would die with the temporary closure at the end of this
    // statement.
    asio::co_spawn(
        rt.executor(),
        [](Verify verify, std::chrono::steady_clock::time_point until, std::atomic<std::uint64_t>& calls,
           std::atomic<int>& done) -> asio::awaitable<void> {
          // The deadline is tested between calls, so the last call of each coroutine may end
          // slightly after it and is still counted.
          while (std::chrono::steady_clock::now() < until) {
            co_await verify();
            ++calls;
          }
          ++done;
        }(verify, until, calls, done),
        asio::detached);
  }
  wait_until([&] { return done == 2; }, seconds + 30s);
  // Divides by the nominal time and sums both coroutines: 400,000 calls in 10 s give 40,000 per
  // second for the two threads together.
  return static_cast<double>(calls.load()) / static_cast<double>(seconds.count());
}

void BM_WebhookIntake(benchmark::State& state) {
  silence_logs();
  const int which = static_cast<int>(state.range(0));  // 0 googlechat, 1 teams, 2 bare
  // Server, drain and the later verification run all share these two threads, which makes the two
  // rates comparable.
  base::async::Runtime rt{2};
  auto events = std::make_shared<base::async::BroadcastChannel<std::string>>(256);
  std::atomic<bool> stop{false};
  // The subscription is made while the arguments are evaluated, so the receiver exists before the
  // server can publish its first event.
  asio::co_spawn(
      rt.executor(),
      [](base::async::BroadcastReceiver<std::string> rx, std::atomic<bool>& stop) -> asio::awaitable<void> {
        while (!stop) {
          // Whatever arrives is dropped, and any result other than a closed channel just goes
          // round again. The flag is tested only between receives, so an idle drain has to be
          // woken by closing the channel.
          auto r = co_await rx.receive();
          if (std::holds_alternative<base::async::BroadcastClosed>(r)) co_return;
        }
      }(events->subscribe(), stop),
      asio::detached);
  auto st = std::make_shared<gateway::lib::AppState>();
  st->event_tx = events;
  st->shutting_down = std::make_shared<std::atomic<bool>>(false);
  st->teams_conversations = std::make_shared<gateway::lib::TeamsConversations>();
  http::Router router;
  std::string path, body;
  std::vector<http::Header> headers;
  // Stays empty for the bare route, and the measuring loop takes that as the sign that there is no
  // verification to compare with.
  std::function<asio::awaitable<void>()> verify;
  const auto inbox = std::filesystem::temp_directory_path() / "velmar-bench-inbox";
  if (which == 0) {
    st->google_chat = gc::GoogleChatAdapter::from_parts(std::nullopt, std::nullopt, std::nullopt,
                                                        std::string(kAudience), rt.executor(), google_options());
    headers = {{"Authorization", "Bearer " + google_token()}};
    body = google_message(1024);
    path = "/webhook/googlechat";
    // A plain pointer is enough: st owns the adapter and outlives every call of verify.
    auto* v = st->google_chat->jwt_verifier();
    const std::string h = headers[0].value;
    // A coroutine lambda reads its captures through the closure, so the closure must live until
    // the coroutine ends. It does, because verification_rate keeps a copy of the std::function in
    // each coroutine's frame.
    verify = [v, h]() -> asio::awaitable<void> { co_await v->verify(h); };
  } else if (which == 1) {
    st->teams = teams_adapter(rt.executor());
    headers = {{"Authorization", "Bearer " + teams_token("RS256")}};
    body = teams_activity(1024);
    path = "/webhook/teams";
    auto* a = st->teams.get();
    const std::string h = headers[0].value;
    // Parsed from the very body wrk posts, and shared by pointer so that copying verify does not
    // copy the activity.
    auto activity = std::make_shared<const tm::Activity>(tm::read_activity(body));
    verify = [a, h, activity]() -> asio::awaitable<void> { co_await a->validate_jwt(h, *activity); };
  } else {
    path = "/bare";
    body = google_message(1024);
    router.post(path, [](http::ServerRequest) -> asio::awaitable<http::ServerResponse> {
      co_return http::ServerResponse::empty(200);
    });
  }
  std::shared_ptr<const gateway::lib::AppState> shared = st;
  if (which == 0) gc::mount_webhook(router, shared, inbox.string());
  if (which == 1) tm::mount_webhook(router, shared);
  // Takes the router over, so every route has to be mounted before this line.
  http::Server server(rt.executor(), std::move(router));
  start_loopback(rt, server);
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + path;
  for (auto _ : state) {
    const double rps = wrk_rate(url, headers, body);
    state.counters["requests_per_s"] = rps;
    if (verify) {
      // Key sets cached by wrk's requests; then the verification alone.
      const double alone = verification_rate(rt, verify, 10s);
      state.counters["verification_alone_per_s"] = alone;
      // Tells how much of the pure verification rate is left once HTTP, parsing and publishing are
      // added: 32,000 requests against 40,000 verifications give 0.8, the aim. Without wrk it is
      // 0.
      state.counters["ratio_to_verification"] = alone > 0 ? rps / alone : 0;
    }
  }
  // The flag goes first, then the close wakes a drain that is waiting in receive; either one ends
  // its loop. The server is stopped last, while its runtime still runs.
  stop = true;
  events->close();
  stop_server(rt, server);
}
// One iteration is enough, as each already contains a ten-second wrk run and, for the first two
// routes, ten seconds of verification.
BENCHMARK(BM_WebhookIntake)->Arg(0)->Arg(1)->Arg(2)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// ----- text -----

std::string mixed_markdown(std::size_t bytes) {
  const std::string block =
      "# Heading of a section\n"
      "Some **bold** text, some *italic* text, ~~gone~~ and __also bold__, with `code` and a "
      "[link](https://example.com/a(b)c) in a line that runs on for a while.\n"
      "- an item with **nested [link](u)** inside\n"
      "```cpp\nint main() { return **0**; }\n```\n"
      "A plain line of prose without any markup at all, just words and spaces to be split.\n\n";
  std::string out;
  while (out.size() < bytes) out += block;
  // Cuts to the exact size, possibly in the middle of a construct. The block is plain ASCII, so no
  // character is split.
  out.resize(bytes);
  return out;
}

// Each argument handles the same 1 MiB, so the three throughputs can be compared directly; the
// copy shows what merely moving the bytes costs.
void BM_GchatText(benchmark::State& state) {
  const std::string text = mixed_markdown(1 << 20);
  const int which = static_cast<int>(state.range(0));  // 0 markdown_to_gchat, 1 split_text, 2 copy
  for (auto _ : state) {
    if (which == 0) benchmark::DoNotOptimize(gc::markdown_to_gchat(text));
    if (which == 1) benchmark::DoNotOptimize(gateway::lib::split_text(text, 4096));
    if (which == 2) {
      std::string copy(text);
      benchmark::DoNotOptimize(copy.data());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_GchatText)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

// Builds input that tempts a converter into rescanning: brackets that are not closed, links nested
// in links, or repeated "**" markers each followed by a letter.
std::string worst_case(int kind, std::size_t bytes) {
  if (kind == 0) return std::string(bytes, '[');
  if (kind == 1) {
    // One level costs five bytes, "[" in front and "](u)" behind; two levels give "[[x](u)](u)".
    // For 1 MiB that is 209,715 levels, and with the "x" exactly 1,048,576 bytes.
    const std::size_t levels = bytes / 5;
    std::string s(levels, '[');
    s += "x";
    for (std::size_t k = 0; k < levels; ++k) s += "](u)";
    return s;
  }
  std::string s;
  while (s.size() < bytes) s += "**a ";
  return s;
}

// Carries input and result through the single pointer that a pthread start routine receives. It
// lives on the caller's stack, which is sound because the caller joins the thread before
// returning.
struct StackRun {
  const std::string* text;
  std::size_t out = 0;
};

// Converts on a thread of 256 KiB of stack: true when it finished.
bool converts_on_small_stack(const std::string& text) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // Makes recursion per nesting level show: 2 MiB of nested links has 419,430 levels, more than
  // the 262,144 bytes of stack. An overflow would end the whole process, not return false.
  pthread_attr_setstacksize(&attr, 256 * 1024);
  StackRun run{&text};
  pthread_t thread;
  const bool started = pthread_create(
                           &thread, &attr,
                           [](void* p) -> void* {
                             auto* r = static_cast<StackRun*>(p);
                             r->out = gc::markdown_to_gchat(*r->text).size();
                             return nullptr;
                           },
                           &run) == 0;
  pthread_attr_destroy(&attr);
  // No thread exists in this case, so there is nothing to join.
  if (!started) return false;
  pthread_join(thread, nullptr);
  // Also demands some output, so a conversion that returned an empty text does not count as
  // finished.
  return run.out > 0;
}

void BM_GchatTextWorst(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));  // 0 "[", 1 nested links, 2 "**" runs
  // The second input is twice the first, so the ratio of their times shows how the cost grows.
  const std::string one = worst_case(kind, 1 << 20), two = worst_case(kind, 2 << 20);
  double t1 = 0, t2 = 0;
  for (auto _ : state) {
    auto a = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(gc::markdown_to_gchat(one));
    auto b = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(gc::markdown_to_gchat(two));
    auto c = std::chrono::steady_clock::now();
    t1 += std::chrono::duration<double, std::milli>(b - a).count();
    t2 += std::chrono::duration<double, std::milli>(c - b).count();
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["ms_1mib"] = t1 / n;
  state.counters["ms_2mib"] = t2 / n;
  // Linear cost gives about 2 and quadratic cost about 4, so the limit of 2.2 leaves room for
  // noise only.
  state.counters["ratio_2x_input"] = t1 > 0 ? t2 / t1 : 0;
  // Done once after the loop, so creating the thread does not disturb the times.
  state.counters["small_stack_ok"] = converts_on_small_stack(two) ? 1 : 0;
}
BENCHMARK(BM_GchatTextWorst)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(5);

// ----- replies -----

gateway::schema::GatewayReply bench_reply(std::string platform, std::string channel, std::string text) {
  gateway::schema::GatewayReply r;
  r.platform = std::move(platform);
  r.channel.id = std::move(channel);
  r.content.text = std::move(text);
  return r;
}

// Sends one body after another, waiting for each answer, so that it has the sequence of a reply in
// parts and not a parallel burst. Client and bodies are held by reference, so the caller must keep
// them until the coroutine ends, as block_on does here.
asio::awaitable<void> bare_posts(http::Client& client, const std::vector<std::string>& bodies, std::string url) {
  for (const auto& b : bodies) {
    http::Request req;
    req.method = "POST";
    req.url = url;
    req.headers = {{"Authorization", "Bearer t"}, {"Content-Type", "application/json"}};
    req.body = b;
    co_await client.fetch(std::move(req));
  }
}

void BM_GchatReply(benchmark::State& state) {
  silence_logs();
  base::async::Runtime rt{1};
  // Argument 0 measures the adapter's handler and 1 the bare client; both use the same peer and a
  // runtime of one thread.
  const bool bare = state.range(0) == 1;
  auto adapter = gc::GoogleChatAdapter::from_parts(std::nullopt, std::nullopt, base::log::Secret("static"),
                                                   std::nullopt, rt.executor(), google_options());
  std::string text;
  while (text.size() < 10000) text += "a line of the answer with **bold** words and more words\n";
  text.resize(10000);
  const auto reply = bench_reply("googlechat", "spaces/S", text);
  // Splits first and converts each part afterwards, with the work done before timing, so the bare
  // run pays for the requests alone.
  std::vector<std::string> bodies;
  for (auto part : gateway::lib::split_text(text, 4096))
    bodies.push_back(bj::serialize(bj::object{{"text", gc::markdown_to_gchat(part)}}));
  // 10,000 bytes at no more than 4,096 a part need at least three. If a change to the splitting
  // gave another number, the bare run would no longer stand for the intended three requests.
  if (bodies.size() != 3) return state.SkipWithError("the text is not three parts");
  http::Client client(rt.executor());
  std::shared_ptr<base::async::BroadcastChannel<std::string>> no_events;
  for (auto _ : state) {
    if (bare) {
      rt.block_on(bare_posts(client, bodies, peer().base + "/v1/spaces/S/messages"));
    } else {
      rt.block_on(gc::handle_reply(*adapter, reply, no_events));
    }
  }
}
BENCHMARK(BM_GchatReply)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_TeamsReply(benchmark::State& state) {
  silence_logs();
  base::async::Runtime rt{1};
  const bool bare = state.range(0) == 1;
  auto adapter = teams_adapter(rt.executor());
  gateway::lib::TeamsConversations conversations;
  // The key is the channel id of the reply below, which is how the handler can find the service
  // URL. With "/amer" as its base the request lands on the same route the bare run posts to.
  conversations.entries["conv"] = {peer().base + "/amer", std::chrono::steady_clock::now()};
  const auto reply = bench_reply("teams", "conv", std::string(1000, 'x'));
  rt.block_on(adapter->get_token());  // cached from here on
  // Written out by hand with the same 1,000-byte text, so the yardstick carries a message of the
  // reply's size without building it in the loop.
  const std::vector<std::string> bodies = {
      R"({"from":{"id":"app"},"text":")" + std::string(1000, 'x') + R"(","textFormat":"markdown","type":"message"})"};
  http::Client client(rt.executor());
  for (auto _ : state) {
    if (bare) {
      rt.block_on(bare_posts(client, bodies, peer().base + "/amer/v3/conversations/conv/activities"));
    } else {
      rt.block_on(tm::handle_reply(reply, *adapter, conversations));
    }
  }
}
BENCHMARK(BM_TeamsReply)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

// ----- token caches -----

constexpr int kCacheReaders = 8;
constexpr int kCacheCalls = 20000;

// Each of the readers calls `get` kCacheCalls times on a runtime of as many
// threads; the duration of every call, in nanoseconds.
template <class Get>
std::vector<double> reader_samples(base::async::Runtime& rt, Get get) {
  // One vector per reader, so recording a sample needs no lock. The outer vector has its full size
  // from the start, which keeps the references handed to the coroutines valid.
  std::vector<std::vector<double>> per(kCacheReaders);
  std::atomic<int> done{0};
  for (int t = 0; t < kCacheReaders; ++t) {
    asio::co_spawn(
        rt.executor(),
        [](Get get, std::vector<double>& out, std::atomic<int>& done) -> asio::awaitable<void> {
          // Room for all samples up front, so that no reallocation falls between the timed calls.
          out.reserve(kCacheCalls);
          for (int i = 0; i < kCacheCalls; ++i) {
            const auto t0 = std::chrono::steady_clock::now();
            auto token = co_await get();
            benchmark::DoNotOptimize(token);
            // The end time is taken while the argument is evaluated, before push_back runs, so
            // storing the sample is not part of it.
            out.push_back(std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count());
          }
          ++done;
        }(get, per[t], done),
        asio::detached);
  }
  // The samples may be read only after every reader has reported done; the result then holds 8 ×
  // 20,000 = 160,000 durations.
  wait_until([&] { return done == kCacheReaders; }, 120s);
  std::vector<double> all;
  for (auto& v : per) all.insert(all.end(), v.begin(), v.end());
  return all;
}

void BM_TokenCache(benchmark::State& state) {
  silence_logs();
  const int which = static_cast<int>(state.range(0));  // 0 googlechat, 1 teams, 2 shared_mutex
  base::async::Runtime rt{kCacheReaders};
  std::vector<double> samples;
  if (which == 0) {
    // A fresh token stored by one refresh at the loopback token endpoint.
    const std::string key = bj::serialize(bj::object{{"client_email", "bench@example.com"},
                                                     {"private_key", signer().key.to_pem()}});
    auto google = gc::GoogleChatAdapter::from_parts(base::log::Secret(key), std::nullopt, std::nullopt, std::nullopt,
                                                    rt.executor(), google_options());
    // Checks that a token can be had and at the same time fills the cache. It is good for 3,600 s,
    // so the readers measure cache hits and not refreshes.
    if (!rt.block_on(google->get_token())) return state.SkipWithError("no token");
    auto* a = google.get();
    for (auto _ : state) samples = reader_samples(rt, [a] { return a->get_token(); });
  } else if (which == 1) {
    auto teams = teams_adapter(rt.executor());
    // Fills the cache before the readers start, for the same reason as in the Google Chat case.
    rt.block_on(teams->get_token());
    auto* a = teams.get();
    for (auto _ : state) samples = reader_samples(rt, [a] { return a->get_token(); });
  } else {
    // The yardstick gets the same number of readers and calls as the two adapters, so the
    // percentiles rest on samples of equal size.
    for (auto _ : state) samples = shared_mutex_read_samples(kCacheReaders, kCacheCalls);
  }
  percentiles(state, samples, "ns");
}
BENCHMARK(BM_TokenCache)->Arg(0)->Arg(1)->Arg(2)->Iterations(1)->UseRealTime();

}  // namespace velmar::bench::googlechat_teams
