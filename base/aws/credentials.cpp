/*
 * Works out which AWS credentials and region the process uses, and keeps temporary credentials
 * renewed. plan_credentials picks one source from the environment and the shared files without
 * touching the network, and fetch then carries out that plan through STS, a child process or a
 * metadata endpoint. Chain joins the two behind the provider interface and holds the one piece of
 * shared state, the cached credentials under a mutex. The plan must come from the same environment
 * and files that fetch is given, because fetch dereferences values the plan has already checked.
 * resolve_region walks its own list of sources and shares just the instance metadata helpers.
 */
#include "base/aws/credentials.hpp"

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/async/runtime.hpp"
#include "base/aws/service.hpp"
#include "base/aws/sts.hpp"
#include "base/http/client.hpp"
#include "base/log/log.hpp"
#include "base/process/child.hpp"
#include "base/aws/log_detail.hpp"

// POSIX leaves this declaration to the program. It has to stand at global scope, since inside the
// namespace it would name a different variable.
extern char** environ;

namespace velmar::base::aws {
namespace {

using detail::kTarget;
// Neither base ends in "/", because the paths appended to them begin with one.
constexpr std::string_view kImdsDefault = "http://169.254.169.254";
constexpr std::string_view kContainerHost = "http://169.254.170.2";

// A null section, a missing key and an empty value all give nullopt. Callers can therefore pass
// the result of find() straight in, and "key =" in a file counts as unset, as an empty environment
// variable does.
std::optional<std::string> get(const IniSection* p, std::string_view key) {
  if (!p) return std::nullopt;
  auto it = p->find(key);
  if (it == p->end() || it->second.empty()) return std::nullopt;
  return it->second;
}

// Strips newlines, carriage returns and spaces from the end alone, so "abc\r\n" gives "abc" and
// leading or inner blanks stay. The result goes into headers and STS calls, where a trailing
// newline from an editor would spoil it. A file holding nothing else is an error, and the messages
// carry the path but not the contents.
std::string read_secret_file(const std::string& path, std::string_view what) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw CredentialsError(fmt::format("cannot read the {} file {}", what, path));
  std::ostringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  if (s.empty()) throw CredentialsError(fmt::format("the {} file {} is empty", what, path));
  return s;
}

// Plain http is only trusted for the link-local container agents and loopback.
bool container_url_allowed(std::string_view url) {
  if (url.starts_with("https://")) return true;
  if (!url.starts_with("http://")) return false;
  auto rest = url.substr(7);
  auto host = rest.substr(0, rest.find_first_of("/?"));
  // A bracketed IPv6 host contains colons itself, so it is cut at "]" before the port rule can
  // apply: "[::1]:8080" becomes "[::1]". Cutting at the last colon first would turn a bare "[::1]"
  // into "[:".
  if (host.starts_with("[")) {
    host = host.substr(0, host.find(']') + 1);
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  return host == "localhost" || host.starts_with("127.") || host == "[::1]" || host == "169.254.170.2" ||
         host == "169.254.170.23" || host == "[fd00:ec2::23]";
}

// Used when no session name is configured. The suffix is the current Unix time in seconds, so two
// calls within one second give the same name.
std::string session_name() { return fmt::format("velmar-{}", std::time(nullptr)); }

// Hands out a copy of fixed credentials. It serves callers with their own keys, and also wraps the
// source credentials that sign an assume-role call.
class StaticProvider final : public CredentialsProvider {
 public:
  explicit StaticProvider(Credentials c) : c_(std::move(c)) {}
  boost::asio::awaitable<Credentials> credentials() override { co_return c_; }

 private:
  Credentials c_;
};

// What every source may need: the executor starts credential_process, the client reaches STS and
// the metadata endpoints, and the options carry the environment lookup and the process time limit.
struct Context {
  boost::asio::any_io_executor executor;
  std::shared_ptr<http::Client> http;
  ChainOptions options;
};

http::Request metadata_request(std::string method, std::string url) {
  http::Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  // Off EC2 nothing answers: give up quickly so start-up never hangs.
  r.connect_timeout = std::chrono::seconds(1);
  // This limit covers instance metadata; the container branch of fetch raises it and keeps the
  // short connect limit.
  r.timeout = std::chrono::seconds(1);
  return r;
}

// `operation` names the call in errors, after what the caller puts before it.
boost::asio::awaitable<http::Response> metadata_fetch(http::Client& client, http::Request req, std::string operation) {
  detail::Call c{.operation = std::move(operation), .service = Service::Sts, .region = "", .request = std::move(req)};
  c.cap = http::BodyCap{64 * 1024};
  // Two attempts allow for one lost answer. More would multiply the one-second waits on machines
  // where no metadata service exists.
  const RetryPolicy policy{.max_attempts = 2};
  co_return co_await detail::send(client, nullptr, std::move(c), policy);
}

std::string imds_endpoint(const EnvLookup& env) {
  auto e = env("AWS_EC2_METADATA_SERVICE_ENDPOINT").value_or(std::string(kImdsDefault));
  while (!e.empty() && e.back() == '/') e.pop_back();
  return e;
}

// IMDSv2 wants a session token, obtained by PUT, before any read. The requested lifetime of 21600
// seconds is 6 hours, far longer than the few reads that follow; the token is not kept between
// fetches.
boost::asio::awaitable<std::string> imds_token(http::Client& client, const std::string& base) {
  auto req = metadata_request("PUT", base + "/latest/api/token");
  req.headers = {{"x-aws-ec2-metadata-token-ttl-seconds", "21600"}};
  std::string operation = "instance metadata";
  auto resp = co_await metadata_fetch(client, std::move(req), std::move(operation));
  co_return resp.body;
}

boost::asio::awaitable<std::string> imds_get(http::Client& client, const std::string& base, const std::string& token,
                                             std::string path) {
  auto req = metadata_request("GET", base + path);
  req.headers = {{"x-aws-ec2-metadata-token", token}};
  std::string operation = "instance metadata";
  auto resp = co_await metadata_fetch(client, std::move(req), std::move(operation));
  co_return resp.body;
}

boost::asio::awaitable<Credentials> fetch(Context& ctx, const SourcePlan& plan, const SharedConfig& shared);

boost::asio::awaitable<std::string> run_credential_process(Context& ctx, const std::string& command) {
  process::Command cmd;
  // The profile's owner wrote this command line for a shell, as every AWS tool runs it.
  cmd.program = "/bin/sh";
  cmd.args = {"-c", command};
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    // Splits at the first "=", so "A=b=c" gives the name "A" and the value "b=c". Entries without
    // "=" are dropped.
    auto eq = kv.find('=');
    if (eq != std::string_view::npos) cmd.env.emplace_back(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
  }
  cmd.out = process::Stdio::Pipe;
  // The command's error output is discarded, so a failure is reported by its exit status alone.
  cmd.err = process::Stdio::Null;
  auto child = process::Child::spawn(ctx.executor, cmd);
  auto out = child.take_stdout();
  std::string text;
  auto read_all = [&]() -> boost::asio::awaitable<void> {
    char buf[4096];
    for (;;) {
      auto [ec, n] = co_await out->async_read_some(boost::asio::buffer(buf),
                                                   boost::asio::as_tuple(boost::asio::use_awaitable));
      // Append before looking at ec: a read can deliver its last bytes together with the
      // end-of-file error, and breaking first would lose them.
      text.append(buf, n);
      if (ec) break;
      if (text.size() > 1024 * 1024) throw CredentialsError("credential_process printed more than 1 MiB");
    }
  };
  // C++ does not allow co_await inside a catch handler, so the handler just sets this flag and the
  // child is stopped after it.
  bool timed_out = false;
  try {
    co_await async::with_timeout(read_all(), ctx.options.process_timeout);
  } catch (const async::TimeoutError&) {
    timed_out = true;
  }
  if (timed_out) {
    co_await child.stop(std::chrono::milliseconds(500));
    throw CredentialsError(fmt::format("credential_process did not finish within {} s",
                                       ctx.options.process_timeout.count()));
  }
  // Output has ended by now, but a child can close stdout and keep running, so the wait for its
  // exit has a limit of its own.
  auto status = co_await async::with_timeout(child.wait(), std::chrono::seconds(5));
  if (!status.success()) throw CredentialsError(fmt::format("credential_process failed ({})", status.to_string()));
  co_return text;
}

// Resolves one profile, calling itself for source_profile. The branches run in a fixed order: role
// with a source, static keys, web identity, then credential_process. plan_credentials tests for
// the same four combinations, so a new kind of profile must be added in both places or the chain
// will skip it.
boost::asio::awaitable<Credentials> profile_credentials(Context& ctx, const SharedConfig& shared,
                                                        const std::string& name, std::set<std::string>& seen) {
  const std::string label = fmt::format("profile {}", name);
  const IniSection* p = shared.find(name);
  if (!p) throw CredentialsError(fmt::format("the AWS profile \"{}\" does not exist", name));
  // `seen` is shared by the whole recursion and stops loops: with a naming b and b naming a, the
  // second visit to a fails to insert and throws instead of recursing without end.
  if (!seen.insert(name).second) throw CredentialsError(fmt::format("the AWS profile \"{}\" names itself as its source", name));

  auto role = get(p, "role_arn");
  auto source_profile = get(p, "source_profile");
  if (role && (source_profile || get(p, "credential_source"))) {
    // plan_credentials accepts credential_source as well, so such a profile ends the search with
    // this message rather than falling through to a later source.
    if (!source_profile)
      throw CredentialsError(fmt::format("{}: credential_source is not supported; use source_profile", label));
    Credentials src;
    // A source profile's own keys are used even when it also names a role.
    const IniSection* sp = shared.find(*source_profile);
    if (sp && *source_profile != name && get(sp, "aws_access_key_id") && get(sp, "aws_secret_access_key") &&
        !get(sp, "role_arn")) {
      src = Credentials{*get(sp, "aws_access_key_id"), log::Secret(*get(sp, "aws_secret_access_key")),
                        log::Secret(get(sp, "aws_session_token").value_or("")), std::nullopt,
                        fmt::format("profile {}", *source_profile)};
    } else {
      // Role chains resolve from the far end. If a names b, and b names c, which holds plain keys,
      // c's keys assume b's role and the result then assumes a's role.
      src = co_await profile_credentials(ctx, shared, *source_profile, seen);
    }
    auto region = get(p, "region").value_or(ctx.options.env("AWS_REGION").value_or("us-east-1"));
    auto endpoint = resolve_endpoint(Service::Sts, std::nullopt, ctx.options.env, region);
    StsClient sts(ctx.http, region, endpoint);
    // Lives in this coroutine's frame, so it stays valid while assume_role is suspended.
    StaticProvider source(std::move(src));
    std::string role_session = get(p, "role_session_name").value_or(session_name());
    std::optional<std::string> external_id = get(p, "external_id");
    auto c = co_await sts.assume_role(source, *role, std::move(role_session), std::move(external_id));
    c.source = label + " (assumed role)";
    co_return c;
  }
  // Reached with a role_arn too, when the profile names no source for it; the keys are then used
  // directly and the role is ignored.
  if (auto key = get(p, "aws_access_key_id"), secret = get(p, "aws_secret_access_key"); key && secret)
    co_return Credentials{*key, log::Secret(*secret), log::Secret(get(p, "aws_session_token").value_or("")),
                          std::nullopt, label};
  if (auto token_file = get(p, "web_identity_token_file"); token_file && role) {
    auto region = get(p, "region").value_or(ctx.options.env("AWS_REGION").value_or("us-east-1"));
    StsClient sts(ctx.http, region, resolve_endpoint(Service::Sts, std::nullopt, ctx.options.env, region));
    std::string role_session = get(p, "role_session_name").value_or(session_name());
    log::Secret token(read_secret_file(*token_file, "web identity token"));
    auto c = co_await sts.assume_role_with_web_identity(*role, std::move(role_session), std::move(token));
    c.source = label + " (web identity)";
    co_return c;
  }
  if (auto command = get(p, "credential_process")) {
    auto out = co_await run_credential_process(ctx, *command);
    // The label passed here appears in parse errors; the line below replaces it with the name
    // shown for working credentials.
    auto c = detail::parse_credentials_json(out, label + " credential_process");
    c.source = label + " (credential_process)";
    co_return c;
  }
  throw CredentialsError(fmt::format("{} has no usable credentials", label));
}

// Turns a plan into credentials. Once a source has been chosen, its failure is a CredentialsError
// and no later source is tried. Instance metadata is the exception, because it is chosen by
// default and not by any setting.
boost::asio::awaitable<Credentials> fetch(Context& ctx, const SourcePlan& plan, const SharedConfig& shared) {
  const auto& env = ctx.options.env;
  switch (plan.kind) {
    case SourceKind::Environment:
      // Both dereferences rely on plan_credentials having seen these two variables set.
      co_return Credentials{*env("AWS_ACCESS_KEY_ID"), log::Secret(*env("AWS_SECRET_ACCESS_KEY")),
                            log::Secret(env("AWS_SESSION_TOKEN").value_or("")), std::nullopt, "environment"};
    case SourceKind::Profile: {
      // Each fetch starts with an empty set, so a renewal does not mistake the profiles of the
      // previous run for a loop.
      std::set<std::string> seen;
      co_return co_await profile_credentials(ctx, shared, plan.detail, seen);
    }
    case SourceKind::WebIdentity: {
      auto region = env("AWS_REGION").value_or(env("AWS_DEFAULT_REGION").value_or("us-east-1"));
      StsClient sts(ctx.http, region, resolve_endpoint(Service::Sts, std::nullopt, env, region));
      std::string role = *env("AWS_ROLE_ARN");
      std::string role_session = env("AWS_ROLE_SESSION_NAME").value_or(session_name());
      // The file is read again on every fetch, so a token that has been replaced on disk is picked
      // up at the next renewal.
      log::Secret token(read_secret_file(*env("AWS_WEB_IDENTITY_TOKEN_FILE"), "web identity token"));
      auto c = co_await sts.assume_role_with_web_identity(std::move(role), std::move(role_session), std::move(token));
      c.source = "web identity";
      co_return c;
    }
    case SourceKind::Container: {
      if (!container_url_allowed(plan.detail))
        throw CredentialsError("container credentials: the full URI must be https, loopback or the container agent");
      auto req = metadata_request("GET", plan.detail);
      req.timeout = std::chrono::seconds(5);
      // The token variable wins over the token file, which is not opened when both are set.
      if (auto t = env("AWS_CONTAINER_AUTHORIZATION_TOKEN")) {
        req.headers.push_back({"authorization", *t});
      } else if (auto f = env("AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE")) {
        req.headers.push_back({"authorization", read_secret_file(*f, "container authorization token")});
      }
      http::Response resp;
      try {
        std::string operation = "request";
        resp = co_await metadata_fetch(*ctx.http, std::move(req), std::move(operation));
      } catch (const std::exception& e) {
        throw CredentialsError(error_from(e).context("container credentials").one_line());
      }
      auto c = detail::parse_credentials_json(resp.body, "container credentials");
      c.source = "container";
      co_return c;
    }
    case SourceKind::InstanceMetadata: {
      const std::string base = plan.detail;
      std::string token, roles;
      // Failure of these first two calls means there may be no metadata service at all. Once a
      // role name is known, the service has answered, and the later request reports its failure as
      // CredentialsError.
      try {
        token = co_await imds_token(*ctx.http, base);
        const std::string list_path = "/latest/meta-data/iam/security-credentials/";
        roles = co_await imds_get(*ctx.http, base, token, list_path);
      } catch (const std::exception& e) {
        // Outside EC2 nothing answers: that is "no credentials", not a failure.
        auto tried = plan.skipped;
        tried.push_back("instance metadata: " + error_from(e).one_line());
        throw NoCredentialsError(std::move(tried));
      }
      // The listing has one role per line and the first is used: "app\nother" gives "app". Without
      // a newline, find returns npos and substr keeps the whole text.
      auto role = roles.substr(0, roles.find('\n'));
      if (role.empty()) {
        auto tried = plan.skipped;
        tried.push_back("instance metadata: no role is attached to the instance");
        throw NoCredentialsError(std::move(tried));
      }
      std::string body;
      try {
        const std::string role_path = "/latest/meta-data/iam/security-credentials/" + role;
        body = co_await imds_get(*ctx.http, base, token, role_path);
      } catch (const std::exception& e) {
        throw CredentialsError(error_from(e).context("instance metadata credentials").one_line());
      }
      auto c = detail::parse_credentials_json(body, "instance metadata");
      c.source = "instance metadata";
      co_return c;
    }
    // No source applied, so the reasons collected in the plan become the causes of the error
    // below.
    case SourceKind::None:
      break;
  }
  throw NoCredentialsError(plan.skipped);
}

// Caches what fetch returns and renews it on demand; there is no background timer. mutex_ guards
// cached_ alone and is not held across the co_await on fetch, since the coroutine may resume on
// another thread and a std::mutex must be unlocked by the thread that locked it.
class Chain final : public CredentialsProvider {
 public:
  explicit Chain(Context ctx) : ctx_(std::move(ctx)) {}

  // The coroutine uses `this` after suspending, so the provider must stay alive until the await
  // finishes.
  boost::asio::awaitable<Credentials> credentials() override {
    auto now = std::chrono::system_clock::now();
    {
      std::lock_guard lock(mutex_);
      // Credentials without an expiration are kept for the life of the chain. With expiry at 12:00
      // and the five-minute margin, a call at 11:54 gets the cached copy, while one at 11:55
      // renews, because 12:00 is not less than 12:00.
      if (cached_ && (!cached_->expiration || now + kRefreshMargin < *cached_->expiration)) co_return *cached_;
    }
    std::optional<Credentials> stale;
    {
      std::lock_guard lock(mutex_);
      // A copy, so the fallback below needs no lock and does not change if another caller replaces
      // cached_ meanwhile.
      stale = cached_;
    }
    try {
      // Files and environment are read again for each renewal, so edited keys take effect then,
      // and the chain may even move to another source.
      auto shared = load_shared_config(ctx_.options.env);
      auto plan = plan_credentials(ctx_.options.env, shared);
      auto fresh = co_await fetch(ctx_, plan, shared);
      // Checked before caching. The throw lands in the handler below, so older credentials that
      // still hold are preferred to new ones that are already dead.
      if (fresh.expiration && *fresh.expiration <= std::chrono::system_clock::now())
        throw CredentialsError(fmt::format("the credentials from {} have already expired", fresh.source));
      VLOG_DEBUG(kTarget, "AWS credentials loaded", log::kv("source", fresh.source));
      std::lock_guard lock(mutex_);
      cached_ = fresh;
      co_return fresh;
    } catch (const std::exception& e) {
      // Renewal failed but the old ones still hold: keep working and retry next time.
      if (stale && stale->expiration && std::chrono::system_clock::now() < *stale->expiration) {
        VLOG_WARN(kTarget, "AWS credentials renewal failed, using the current ones", log::kv("error", e.what()));
        co_return *stale;
      }
      throw;
    }
  }

 private:
  Context ctx_;
  std::mutex mutex_;
  std::optional<Credentials> cached_;
};

}  // namespace

std::shared_ptr<CredentialsProvider> static_provider(Credentials credentials) {
  // A source the caller has set is kept; the default just gives messages something to show.
  if (credentials.source.empty()) credentials.source = "static keys";
  return std::make_shared<StaticProvider>(std::move(credentials));
}

// There is no default label, so a compiler that warns about unhandled enumerators can point here
// when one is added. The final return covers values outside the enum.
std::string_view source_name(SourceKind kind) {
  switch (kind) {
    case SourceKind::Environment: return "environment";
    case SourceKind::Profile: return "profile";
    case SourceKind::WebIdentity: return "web identity";
    case SourceKind::Container: return "container";
    case SourceKind::InstanceMetadata: return "instance metadata";
    case SourceKind::None: return "none";
  }
  return "";
}

// The first source with complete settings wins, and each one passed over leaves a line in
// `skipped` for the final error. Nothing is checked beyond the settings being present: a wrong key
// or a dead endpoint shows up in fetch.
SourcePlan plan_credentials(const EnvLookup& env, const SharedConfig& shared) {
  SourcePlan plan;
  // Both are required; a lone key id is passed over and the search goes on.
  if (env("AWS_ACCESS_KEY_ID") && env("AWS_SECRET_ACCESS_KEY")) {
    plan.kind = SourceKind::Environment;
    return plan;
  }
  plan.skipped.push_back("environment: AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY are not both set");

  const IniSection* p = shared.selected();
  // An absent profile is not an error here, even when AWS_PROFILE names it; the later sources
  // still get their turn.
  if (!p) {
    plan.skipped.push_back(fmt::format("shared files: no profile \"{}\" in {} or {}", shared.profile,
                                       shared.config_path, shared.credentials_path));
  } else if ((get(p, "role_arn") && (get(p, "source_profile") || get(p, "credential_source"))) ||
             (get(p, "aws_access_key_id") && get(p, "aws_secret_access_key")) ||
             (get(p, "web_identity_token_file") && get(p, "role_arn")) || get(p, "credential_process")) {
    plan.kind = SourceKind::Profile;
    plan.detail = shared.profile;
    return plan;
  } else if (get(p, "sso_start_url") || get(p, "sso_session")) {
    // SSO settings are reported separately so the user learns why a filled-in profile was passed
    // over. The search continues.
    plan.skipped.push_back(fmt::format("shared files: profile \"{}\" uses SSO, which is not supported", shared.profile));
  } else {
    plan.skipped.push_back(fmt::format("shared files: profile \"{}\" holds no credentials", shared.profile));
  }

  if (env("AWS_WEB_IDENTITY_TOKEN_FILE") && env("AWS_ROLE_ARN")) {
    plan.kind = SourceKind::WebIdentity;
    return plan;
  }
  plan.skipped.push_back("web identity: AWS_WEB_IDENTITY_TOKEN_FILE and AWS_ROLE_ARN are not both set");

  if (auto rel = env("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI")) {
    plan.kind = SourceKind::Container;
    plan.detail = std::string(kContainerHost) + (rel->starts_with("/") ? "" : "/") + *rel;
    return plan;
  }
  if (auto full = env("AWS_CONTAINER_CREDENTIALS_FULL_URI")) {
    plan.kind = SourceKind::Container;
    plan.detail = *full;
    return plan;
  }
  plan.skipped.push_back("container: AWS_CONTAINER_CREDENTIALS_RELATIVE_URI and _FULL_URI are not set");

  if (instance_metadata_disabled(env)) {
    plan.skipped.push_back("instance metadata: disabled by AWS_EC2_METADATA_DISABLED");
    // `kind` is still None here, which makes fetch throw NoCredentialsError with the whole list.
    return plan;
  }
  plan.kind = SourceKind::InstanceMetadata;
  plan.detail = imds_endpoint(env);
  return plan;
}

std::shared_ptr<CredentialsProvider> default_chain(boost::asio::any_io_executor executor,
                                                   std::shared_ptr<http::Client> http, ChainOptions options) {
  return std::make_shared<Chain>(Context{std::move(executor), std::move(http), std::move(options)});
}

// The parameters are taken by value because a coroutine may outlive the caller's temporaries;
// references could dangle after the first suspension.
boost::asio::awaitable<std::string> resolve_region(std::optional<std::string> configured,
                                                   std::shared_ptr<http::Client> http, EnvLookup env) {
  // Filled in before the lookup, which is correct because the list is used just when static_region
  // has found nothing in any of them.
  std::vector<std::string> tried{"the configuration", "AWS_REGION", "AWS_DEFAULT_REGION"};
  SharedConfig shared = load_shared_config(env);
  if (auto r = static_region(configured, env, shared)) co_return *r;
  tried.push_back(fmt::format("profile \"{}\"", shared.profile));
  if (instance_metadata_disabled(env)) {
    tried.push_back("instance metadata (disabled)");
  } else {
    try {
      auto base = imds_endpoint(env);
      auto token = co_await imds_token(*http, base);
      const std::string region_path = "/latest/meta-data/placement/region";
      auto region = co_await imds_get(*http, base, token, region_path);
      if (!region.empty()) co_return region;
      tried.push_back("instance metadata (empty answer)");
    } catch (const std::exception& e) {
      // A metadata failure becomes one more entry in the list, so the caller sees a NoRegionError
      // and not a bare network error.
      tried.push_back("instance metadata (" + error_from(e).one_line() + ")");
    }
  }
  throw NoRegionError("no AWS region found; set AWS_REGION or the configuration's region", std::move(tried));
}

namespace detail {

// Accepts "Z", a numeric offset or no zone at all, which is read as UTC; any other ending gives
// nullopt.
std::optional<std::chrono::system_clock::time_point> parse_iso8601(std::string_view text) {
  int y, mo, d, h, mi, s;
  char tail[32] = {};
  std::string t(text.substr(0, 64));
  // Six conversions are the date and time; the seventh, the tail, may be absent. The width of 31
  // leaves room for the terminating zero in `tail`.
  if (std::sscanf(t.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%31s", &y, &mo, &d, &h, &mi, &s, tail) < 6) return std::nullopt;
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // timegm reads the fields as UTC, whereas mktime would apply the machine's local zone and shift
  // the expiry.
  std::time_t secs = timegm(&tm);
  std::string_view rest(tail);
  // Drops the fraction and keeps what follows: ".123Z" becomes "Z", and ".123" becomes empty.
  if (!rest.empty() && rest.front() == '.') {
    auto end = rest.find_first_not_of("0123456789", 1);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  }
  if (rest.size() >= 6 && (rest[0] == '+' || rest[0] == '-')) {
    int oh = 0, om = 0;
    std::sscanf(std::string(rest.substr(1)).c_str(), "%2d:%2d", &oh, &om);
    // An offset says how far local time is ahead of UTC, so it is subtracted: "03:04:05+02:00"
    // loses 7200 seconds and gives 01:04:05 UTC. "+0200" without the colon is five characters,
    // misses the size test above and is rejected.
    secs -= (rest[0] == '+' ? 1 : -1) * (oh * 3600 + om * 60);
  } else if (!rest.empty() && rest != "Z" && rest != "z") {
    return std::nullopt;
  }
  return std::chrono::system_clock::from_time_t(secs);
}

Credentials parse_credentials_json(std::string_view body, std::string_view source) {
  boost::system::error_code ec;
  auto v = boost::json::parse(body, ec);
  if (ec || !v.is_object()) throw CredentialsError(fmt::format("{}: the answer is not a JSON object", source));
  const auto& o = v.as_object();
  // Returns the first key that holds a non-empty string. Order matters for the session token:
  // "Token" is tried before "SessionToken", so one parser serves both spellings.
  auto text = [&](std::initializer_list<std::string_view> keys) -> std::optional<std::string> {
    for (auto k : keys)
      if (auto* f = o.if_contains(k); f && f->is_string() && !f->as_string().empty()) return std::string(f->as_string());
    return std::nullopt;
  };
  // The field may be missing, but when present it must be the integer 1; the string "1" is
  // refused.
  if (auto* version = o.if_contains("Version"); version && !(version->is_int64() && version->as_int64() == 1))
    throw CredentialsError(fmt::format("{}: unsupported Version (expected 1)", source));
  auto key = text({"AccessKeyId"});
  auto secret = text({"SecretAccessKey"});
  if (!key || !secret) throw CredentialsError(fmt::format("{}: AccessKeyId or SecretAccessKey is missing", source));
  Credentials c{*key, log::Secret(*secret), log::Secret(text({"Token", "SessionToken"}).value_or("")), std::nullopt,
                std::string(source)};
  if (auto exp = text({"Expiration"})) {
    c.expiration = parse_iso8601(*exp);
    // An unreadable time must not pass as "no expiration", because Chain would then cache
    // temporary credentials for good.
    if (!c.expiration) throw CredentialsError(fmt::format("{}: Expiration is not a valid time", source));
  }
  return c;
}

}  // namespace detail
}  // namespace velmar::base::aws
