/*
 * Turns the secret references of the configuration into values, puts them into the configuration
 * text and registers them for redaction in logs. resolve walks the references one after another,
 * fetching from AWS Secrets Manager or running a program, and returns a map. parse_with_secrets
 * uses such a map to fill in the text before parsing, and register_for_redaction takes it together
 * with the parsed config. A failure ends resolve with an exception and no partial map.
 */
#include "core/src/secrets/secrets.hpp"

#include <cerrno>

#include <boost/asio/this_coro.hpp>
#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/aws/config.hpp"
#include "base/aws/credentials.hpp"
#include "base/aws/secrets_manager.hpp"
#include "base/http/client.hpp"
#include "base/json/strict.hpp"
#include "base/log/log.hpp"
#include "base/process/run.hpp"
#include "base/text/utf8.hpp"
#include "core/src/config/loader.hpp"
#include "core/src/hooks/environment.hpp"
#include "core/src/hooks/hooks.hpp"

namespace velmar::core::secrets {

namespace asio = boost::asio;
namespace log = base::log;

namespace {

constexpr std::string_view kTarget = "velmar_core::secrets";
constexpr std::string_view kAwsPrefix = "aws-sm://";
constexpr std::string_view kExecPrefix = "exec://";
constexpr std::string_view kRefOpen = "${secrets.";

bool base64_or_hex(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
         c == '=';
}

asio::awaitable<std::shared_ptr<base::aws::SecretsManagerClient>> make_client(const config::AwsSecretsConfig& aws) {
  auto ex = co_await asio::this_coro::executor;
  auto http = std::make_shared<base::http::Client>(ex);
  const base::aws::EnvLookup env = base::aws::process_env();
  std::string region;
  try {
    region = co_await base::aws::resolve_region(aws.region, http, env);
  } catch (const base::Error& e) {
    throw SecretError(fmt::format("cannot configure the AWS Secrets Manager client: {}", e.one_line()));
  }
  // Takes the region found above, so it has to run before region is moved into the client.
  auto endpoint = base::aws::resolve_endpoint(base::aws::Service::SecretsManager, aws.endpoint_url, env, region);
  base::aws::ChainOptions chain;
  chain.env = env;
  auto credentials = base::aws::default_chain(ex, http, std::move(chain));
  co_return std::make_shared<base::aws::SecretsManagerClient>(http, std::move(credentials), std::move(region),
                                                              std::move(endpoint));
}

}  // namespace

std::optional<std::pair<std::string, std::string>> parse_aws_sm_uri(std::string_view address) {
  if (!address.starts_with(kAwsPrefix)) return std::nullopt;
  const std::string_view rest = address.substr(kAwsPrefix.size());
  const auto hash = rest.rfind('#');
  if (hash == std::string_view::npos || hash == 0 || hash + 1 == rest.size()) return std::nullopt;
  return std::make_pair(std::string(rest.substr(0, hash)), std::string(rest.substr(hash + 1)));
}

ExecCommand split_exec_uri(std::string_view rest) {
  ExecCommand out;
  const auto first = rest.find(' ');
  // Without a space, substr takes the whole rest as the script. A leading space leaves the script
  // empty, which resolve_exec rejects.
  out.script = std::string(rest.substr(0, first));
  if (first == std::string_view::npos) return out;
  rest.remove_prefix(first + 1);
  const auto second = rest.find(' ');
  const std::string_view arg1 = rest.substr(0, second);
  if (!arg1.empty()) out.args.emplace_back(arg1);
  if (second == std::string_view::npos) return out;
  // Everything after the second space is one argument: "/bin/get a b c" gives "a" and "b c".
  // Quotes have no meaning here, and an empty piece is dropped, so two spaces before a single "b"
  // give "b" alone.
  const std::string_view arg2 = rest.substr(second + 1);
  if (!arg2.empty()) out.args.emplace_back(arg2);
  return out;
}

// One pass from left to right. Values go straight to the output and are not searched again, so a
// value that itself contains "${secrets.x}" is not expanded. A name missing from the map keeps its
// reference text unchanged.
std::string substitute(std::string_view text, const SecretMap& secrets) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto start = text.find(kRefOpen, pos);
    if (start == std::string_view::npos) break;
    const auto name_at = start + kRefOpen.size();
    const auto close = text.find('}', name_at);
    if (close == std::string_view::npos) break;  // no "}" anywhere after: no further match
    if (close == name_at) {
      // "${secrets.}" is no reference; a match may still begin inside it.
      out.append(text.substr(pos, start + 1 - pos));
      pos = start + 1;
      continue;
    }
    out.append(text.substr(pos, start - pos));
    const std::string name(text.substr(name_at, close - name_at));
    // Escaped as for a TOML basic string, so a reference belongs between double quotes: the value
    // x"y turns "${secrets.a}" into "x\"y", where a bare quote would end the string early.
    if (auto it = secrets.find(name); it != secrets.end())
      out += config::escape_toml_basic_string(it->second.expose());
    else
      out.append(text.substr(start, close + 1 - start));
    pos = close + 1;
  }
  out.append(text.substr(std::min(pos, text.size())));
  return out;
}

config::Config parse_with_secrets(std::string_view text, std::string_view label, const SecretMap& secrets) {
  std::vector<std::string> hide;
  hide.reserve(secrets.size());
  // The text handed to the parser already contains the values, so the parser also gets them,
  // unescaped, as a separate list.
  for (const auto& [name, value] : secrets) hide.push_back(value.expose());
  const std::string substituted = substitute(text, secrets);
  return config::parse_config_str(substituted, label, hide);
}

namespace {

// Text that still holds a reference was not filled in: it is a name and not a secret, and
// registering it would redact the reference itself.
void hide(const base::log::Secret& s) {
  if (s.expose().find("${secrets.") == std::string::npos) base::log::register_secret(s.expose());
}
void hide(const std::optional<base::log::Secret>& s) {
  if (s) hide(*s);
}
template <class... S>
void hide_all(const S&... s) {
  (hide(s), ...);
}

}  // namespace

// Covers both the resolved values and tokens written straight into the config. The fields are
// listed by hand, so a new field that can hold a literal token has to be added here.
void register_for_redaction(const config::Config& c, const SecretMap& secrets) {
  for (const auto& [name, value] : secrets) base::log::register_secret(value.expose());
  if (c.discord) hide_all(c.discord->bot_token);
  if (c.slack) hide_all(c.slack->bot_token, c.slack->app_token);
  if (c.gateway) hide_all(c.gateway->token);
  if (c.telegram) hide_all(c.telegram->bot_token, c.telegram->secret_token);
  if (c.line) hide_all(c.line->channel_secret, c.line->channel_access_token);
  if (c.lineworks) hide_all(c.lineworks->bot_secret, c.lineworks->client_secret, c.lineworks->private_key);
  if (c.wecom) hide_all(c.wecom->secret, c.wecom->token, c.wecom->encoding_aes_key);
  if (c.googlechat) hide_all(c.googlechat->sa_key_json, c.googlechat->access_token);
  if (c.teams) hide_all(c.teams->app_secret);
  if (c.feishu) hide_all(c.feishu->app_secret, c.feishu->verification_token, c.feishu->encrypt_key);
  if (c.filestore) hide_all(c.filestore->secret_access_key);
  hide_all(c.stt.api_key);
}

std::string stderr_for_log(std::string_view captured) {
  // Lossy decoding first, so that the cut below sees whole characters.
  std::string decoded;
  decoded.reserve(captured.size());
  for (std::size_t i = 0; i < captured.size();) base::text::append_utf8(decoded, base::text::next_code_point(captured, i));

  // Long tokens (keys, passwords, hashes) are what a failing secret program
  // tends to echo: replace every long run before anything is cut, so no part
  // of one survives at the cut.
  std::string redacted;
  redacted.reserve(decoded.size());
  for (std::size_t i = 0; i < decoded.size();) {
    std::size_t j = i;
    while (j < decoded.size() && base64_or_hex(static_cast<unsigned char>(decoded[j]))) ++j;
    // "=" belongs to a run, so "key=abcdefghijklmnop", 20 characters, is replaced whole; with one
    // letter fewer it is copied as it stands.
    if (j - i >= 20) {
      redacted += "[redacted]";
      i = j;
    } else if (j > i) {
      redacted.append(decoded, i, j - i);
      i = j;
    } else {
      redacted.push_back(decoded[i]);
      ++i;
    }
  }
  if (redacted.size() <= kLoggedStderr) return redacted;
  // redacted[cut] is the first byte to drop. If it is a continuation byte, the cut lies inside a
  // character and moves back to that character's first byte, so the character is dropped whole.
  std::size_t cut = kLoggedStderr;
  while (cut > 0 && (static_cast<unsigned char>(redacted[cut]) & 0xC0) == 0x80) --cut;
  return redacted.substr(0, cut);
}

asio::awaitable<log::Secret> resolve_aws_sm(std::string name, std::string address,
                                            std::shared_ptr<base::aws::SecretsManagerClient> client) {
  auto parsed = parse_aws_sm_uri(address);
  if (!parsed)
    throw SecretError(fmt::format(
        "secret '{}': invalid aws-sm:// URI '{}' \u2014 expected aws-sm://<secret-id>#<json-key>", name, address));
  const auto& [secret_id, json_key] = *parsed;
  std::optional<base::Error> failure;
  base::aws::SecretValue value;
  try {
    value = co_await client->get_secret_value(secret_id);
  } catch (const std::exception& e) {
    failure = base::error_from(e);
  }
  if (failure) {
    VLOG_ERROR(kTarget, "AWS Secrets Manager error", log::kv("secret", name), log::kv("secret_id", secret_id));
    throw SecretError(fmt::format("secret '{}': failed to fetch '{}' from AWS Secrets Manager: {}", name, secret_id,
                                  failure->one_line()));
  }
  if (!value.secret_string)
    throw SecretError(
        fmt::format("secret '{}': '{}' has no string value (binary secrets not supported)", name, secret_id));
  boost::json::value doc;
  try {
    doc = base::json::parse_strict(value.secret_string->expose());
  } catch (const base::json::ParseError& e) {
    throw SecretError(fmt::format("secret '{}': '{}' is not valid JSON: {}", name, secret_id, e.message()));
  }
  if (const auto* obj = doc.if_object()) {
    // A member that is not a string, such as 42, is reported like a missing key, and so is a
    // document that is not an object.
    if (const auto* member = obj->if_contains(json_key); member && member->is_string())
      co_return log::Secret(std::string(member->as_string()));
  }
  throw SecretError(fmt::format("secret '{}': JSON key '{}' not found in '{}'", name, json_key, secret_id));
}

asio::awaitable<log::Secret> resolve_exec(std::string name, std::string address, std::uint64_t timeout_seconds) {
  const ExecCommand exec = split_exec_uri(std::string_view(address).substr(kExecPrefix.size()));
  if (exec.script.empty()) throw SecretError(fmt::format("secret '{}': exec:// URI has empty script path", name));

  base::process::Command cmd;
  cmd.program = exec.script;
  cmd.args = exec.args;
  cmd.env = hooks::operator_environment(/*hook_names=*/false);
  cmd.out = base::process::Stdio::Pipe;
  cmd.err = base::process::Stdio::Pipe;
  base::process::RunOptions options;
  options.timeout = hooks::limit_from_seconds(timeout_seconds);
  options.max_stdout = kMaxExecOutput;
  options.max_stderr = kMaxExecStderr;
  options.kill_on_stdout_overflow = true;

  base::process::RunResult result;
  try {
    result = co_await base::process::run_with_timeout(cmd, options);
  } catch (const base::process::SpawnError& e) {
    // Told apart from other start failures because the script may be one that the pre-boot hook
    // has to put in place first.
    if (e.code() == ENOENT)
      throw SecretError(fmt::format(
          "secret '{}': exec script '{}' not found \u2014 did [hooks.pre_boot] run successfully?", name, exec.script));
    throw SecretError(fmt::format("secret '{}': failed to execute '{}': {}", name, exec.script, e.message()));
  } catch (const base::Error& e) {
    throw SecretError(fmt::format("secret '{}': failed to execute '{}': {}", name, exec.script, e.one_line()));
  }
  // The captured output may hold the secret: it goes nowhere but the result.
  log::Secret out(std::move(result.out));
  // The order of these checks matters: a program stopped for too much output or for running too
  // long may also show a failing status, and testing that first would report the wrong cause.
  if (result.out_truncated)
    throw SecretError(fmt::format("secret '{}': exec output exceeds {} bytes", name, kMaxExecOutput));
  if (result.timed_out)
    throw SecretError(
        fmt::format("secret '{}': exec script '{}' timed out after {}s", name, exec.script, timeout_seconds));
  if (!result.status.success()) {
    VLOG_ERROR(kTarget, "exec provider failed", log::kv("secret", name), log::kv("script", exec.script),
               log::kv("stderr", stderr_for_log(result.err)));
    throw SecretError(
        fmt::format("secret '{}': exec script '{}' exited with {}", name, exec.script, result.status.to_string()));
  }
  // The value may go into the configuration text, and TOML has to be valid UTF-8.
  if (auto bad = base::text::utf8_error(out.expose()))
    throw SecretError(fmt::format("secret '{}': exec output is not valid UTF-8: {}", name, bad->describe()));
  // Every trailing newline goes, "abc\n\n" giving "abc", while a "\r" or a space before them
  // stays. Output of nothing but newlines gives an empty secret.
  std::string value = out.expose();
  while (!value.empty() && value.back() == '\n') value.pop_back();
  co_return log::Secret(std::move(value));
}

asio::awaitable<SecretMap> resolve(config::SecretsConfig config) {
  std::shared_ptr<base::aws::SecretsManagerClient> client;
  // Builds one client for all AWS references and none when there are none, so a configuration with
  // exec references alone needs no AWS region or credentials.
  for (const auto& [name, address] : config.refs) {
    if (address.starts_with(kAwsPrefix)) {
      client = co_await make_client(config.aws);
      break;
    }
  }
  SecretMap out;
  for (const auto& [name, address] : config.refs) {
    if (address.starts_with(kAwsPrefix)) {
      auto value = co_await resolve_aws_sm(name, address, client);
      out.insert_or_assign(name, std::move(value));
    } else if (address.starts_with(kExecPrefix)) {
      auto value = co_await resolve_exec(name, address, config.exec.timeout_seconds);
      out.insert_or_assign(name, std::move(value));
    } else {
      // Found only when its turn comes, so programs of earlier references may already have run;
      // their values are dropped with the map.
      throw SecretError(fmt::format(
          "secret '{}': unrecognized URI scheme in '{}' (expected aws-sm:// or exec://)", name, address));
    }
  }
  if (!out.empty()) VLOG_INFO(kTarget, "secrets resolved", log::kv("count", out.size()));
  co_return out;
}

}  // namespace velmar::core::secrets
