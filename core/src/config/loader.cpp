#include "core/src/config/loader.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/log/log.hpp"
#include "base/log/redact.hpp"
#include "core/src/config/emoji.hpp"
#include "core/src/config/reader.hpp"
#include "core/src/config/records.hpp"
#include "base/text/env.hpp"
#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"
#include "core/src/config/log_detail.hpp"

namespace velmar::core::config {

namespace {

using detail::kTarget;

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// How a source appears in messages: URLs without their userinfo and query values.
std::string shown(std::string_view source) {
  if (starts_with(source, "https://") || starts_with(source, "http://")) return base::log::redact_url(source);
  return std::string(source);
}

std::string what_of(std::exception_ptr e) { return base::error_from(std::move(e)).one_line(); }

// Keeps at most limit + 1 bytes and counts the rest.
boost::asio::awaitable<std::pair<std::string, std::size_t>> read_bounded(BodyStream& body) {
  std::string kept;
  std::size_t total = 0;
  while (auto chunk = co_await body.next_chunk()) {
    total += chunk->size();
    if (kept.size() <= kRemoteConfigLimit) {
      const std::size_t room = kRemoteConfigLimit + 1 - kept.size();
      kept.append(*chunk, 0, std::min(room, chunk->size()));
    }
  }
  co_return std::pair{std::move(kept), total};
}

std::string current_exe() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return "velmar";
  // A path that is not UTF-8 is shown with U+FFFD in place of its bad bytes.
  const std::string_view raw(buf, static_cast<std::size_t>(n));
  std::string out;
  for (std::size_t pos = 0; pos < raw.size();) base::text::append_utf8(out, base::text::next_code_point(raw, pos));
  return out;
}

void replace_all(std::string& text, std::string_view what, std::string_view with) {
  if (what.empty()) return;
  std::size_t pos = 0;
  while ((pos = text.find(what, pos)) != std::string::npos) {
    text.replace(pos, what.size(), with);
    pos += with.size();
  }
}

std::string hidden(std::string message, std::span<const std::string> hide) {
  // Longer values first, so a value that contains another is hidden whole.
  std::vector<std::string> forms;
  for (const auto& v : hide) {
    if (v.empty()) continue;
    forms.push_back(v);
    forms.push_back(escape_toml_basic_string(v));
  }
  std::sort(forms.begin(), forms.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  for (const auto& f : forms) replace_all(message, f, "[redacted]");
  return message;
}

void normalise_mapping(StringMap& mapping) {
  StringMap out;
  for (auto& [key, value] : mapping) {
    std::string k = key;
    if (k.size() >= 3 && k.front() == ':' && k.back() == ':') {
      if (auto emoji = emoji_for_shortcode(std::string_view(k).substr(1, k.size() - 2))) k = std::string(*emoji);
    }
    out.insert_or_assign(std::move(k), std::move(value));
  }
  mapping = std::move(out);
}

void check_dispatcher(std::string_view section, std::uint64_t buffered, std::uint64_t tokens) {
  if (buffered == 0) throw ConfigError(fmt::format("{}.max_buffered_messages must be > 0", section));
  if (tokens == 0) throw ConfigError(fmt::format("{}.max_batch_tokens must be > 0", section));
}

Config parse_and_check(std::string_view text, std::string_view label, std::vector<UnknownKey>* skipped) {
  Config config;
  try {
    config = read_config(parse_toml(text), skipped);
  } catch (const ReadError& e) {
    throw ConfigError(fmt::format("failed to parse config from {}: {}", shown(label), e.message()));
  }

  normalise_mapping(config.reactions.mapping);

  if (config.agentcore) {
    const auto& ac = *config.agentcore;
    if (!is_valid_agentcore_runtime_arn(ac.runtime_arn)) {
      throw ConfigError(
          "agentcore.runtime_arn is not a valid AgentCore Runtime ARN (expected "
          "arn:aws:bedrock-agentcore:REGION:ACCOUNT:runtime/ID, got \"" +
          ac.runtime_arn + "\")");
    }
    if (!config.agent.command_explicit) {
      config.agent.command = current_exe();
      config.agent.args = {"agentcore-bridge", "--runtime-arn", ac.runtime_arn, "--region",
                           ac.region(),        "--command",     ac.shell_command};
      config.agent.command_explicit = true;
    }
  }

  if (config.discord) check_dispatcher("discord", config.discord->max_buffered_messages, config.discord->max_batch_tokens);
  if (config.slack) check_dispatcher("slack", config.slack->max_buffered_messages, config.slack->max_batch_tokens);
  if (config.gateway) check_dispatcher("gateway", config.gateway->max_buffered_messages, config.gateway->max_batch_tokens);
  if (config.pool.liveness_check_secs == 0) {
    throw ConfigError("pool.liveness_check_secs must be > 0 (zero would spin the recv loop)");
  }
  if (config.pool.max_turn_text_mib == 0) {
    throw ConfigError("pool.max_turn_text_mib must be > 0 (zero would end every turn that answers)");
  }
  return config;
}

}  // namespace

S3Address parse_s3_uri(std::string_view address) {
  if (!starts_with(address, "s3://")) {
    throw ConfigError(fmt::format("invalid s3:// URI '{}' \u2014 must start with s3://", address));
  }
  const std::string_view rest = address.substr(5);
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) {
    throw ConfigError(fmt::format("invalid s3:// URI '{}' \u2014 expected s3://<bucket>/<key>", address));
  }
  S3Address out{std::string(rest.substr(0, slash)), std::string(rest.substr(slash + 1))};
  if (out.bucket.empty() || out.key.empty()) {
    throw ConfigError(fmt::format("invalid s3:// URI '{}' \u2014 bucket and key must both be non-empty", address));
  }
  return out;
}

boost::asio::awaitable<std::string> load_config_raw_from_source(std::string source, Fetchers fetchers) {
  if (starts_with(source, "https://")) {
    VLOG_INFO(kTarget, "fetching remote config", base::log::kv("url", shown(source)));
    co_return co_await load_config_raw_from_url(std::move(source), std::move(fetchers));
  }
  if (starts_with(source, "http://")) {
    VLOG_WARN(kTarget, "fetching remote config over plaintext HTTP \u2014 use HTTPS in production",
              base::log::kv("url", shown(source)));
    co_return co_await load_config_raw_from_url(std::move(source), std::move(fetchers));
  }
  if (starts_with(source, "s3://")) {
    VLOG_INFO(kTarget, "fetching config from S3", base::log::kv("uri", shown(source)));
    co_return co_await load_config_raw_from_s3(std::move(source), std::move(fetchers));
  }
  co_return load_config_raw(source);
}

std::string load_config_raw(const std::string& path) {
  const auto fail = [&](std::string_view cause) -> ConfigError {
    return ConfigError(fmt::format("failed to read {}: {}", path, cause));
  };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw fail(std::strerror(errno));
  std::string text;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      throw fail(std::strerror(err));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (auto bad = base::text::utf8_error(text)) throw fail(bad->describe());
  return expand_env_vars(text);
}

boost::asio::awaitable<std::string> load_config_raw_from_url(std::string url, Fetchers fetchers) {
  const std::string label = shown(url);
  auto executor = co_await boost::asio::this_coro::executor;
  // A client that cannot be built fails with its own error.
  std::unique_ptr<UrlFetcher> fetcher = fetchers.url(executor);

  RemoteResponse response;
  std::exception_ptr failed;
  try {
    response = co_await fetcher->get(url, kRemoteFetchTimeout);
  } catch (...) {
    failed = std::current_exception();
  }
  if (failed) throw ConfigError(fmt::format("failed to fetch remote config from {}: {}", label, what_of(failed)));

  if (response.status < 200 || response.status > 299) {
    throw ConfigError(fmt::format("remote config request to {} returned HTTP {:03d} {}", label, response.status,
                                  response.reason.empty() ? "<unknown status code>" : response.reason));
  }

  std::pair<std::string, std::size_t> body;
  try {
    if (response.body) body = co_await read_bounded(*response.body);
  } catch (...) {
    failed = std::current_exception();
  }
  if (failed) throw ConfigError(fmt::format("failed to read response body from {}: {}", label, what_of(failed)));
  co_return finalize_config_bytes(body.first, url, body.second);
}

boost::asio::awaitable<std::string> load_config_raw_from_s3(std::string address, Fetchers fetchers) {
  const S3Address where = parse_s3_uri(address);
  auto executor = co_await boost::asio::this_coro::executor;

  std::unique_ptr<BodyStream> object;
  std::exception_ptr failed;
  try {
    std::unique_ptr<S3ObjectFetcher> fetcher = fetchers.s3(executor);
    object = co_await fetcher->get_object(where.bucket, where.key, kRemoteFetchTimeout);
  } catch (...) {
    failed = std::current_exception();
  }
  if (failed) throw ConfigError(fmt::format("failed to fetch S3 config from {}: {}", address, what_of(failed)));

  std::pair<std::string, std::size_t> body;
  try {
    if (object) body = co_await read_bounded(*object);
  } catch (...) {
    failed = std::current_exception();
  }
  if (failed) throw ConfigError(fmt::format("failed to read S3 object body from {}: {}", address, what_of(failed)));
  co_return finalize_config_bytes(body.first, address, body.second);
}

std::string finalize_config_bytes(std::string_view body, std::string_view label, std::optional<std::size_t> total_bytes) {
  const std::size_t size = total_bytes.value_or(body.size());
  if (size > kRemoteConfigLimit) {
    throw ConfigError(fmt::format("config from {} exceeds 1 MiB limit ({} bytes)", shown(label), size));
  }
  if (auto bad = base::text::utf8_error(body)) {
    throw ConfigError(fmt::format("config from {} is not valid UTF-8: {}", shown(label), bad->describe()));
  }
  return expand_env_vars(body);
}

std::string expand_env_vars(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  std::size_t pos = 0;
  while (true) {
    const std::size_t dollar = text.find("${", pos);
    if (dollar == std::string_view::npos) break;
    std::size_t p = dollar + 2;
    std::size_t name_end = p;
    while (p < text.size() && text[p] != '}') {
      if (!base::text::is_word_char(base::text::next_code_point(text, p))) break;
      name_end = p;
    }
    if (p < text.size() && text[p] == '}' && name_end > dollar + 2 && name_end == p) {
      out.append(text.substr(copied, dollar - copied));
      const std::string name(text.substr(dollar + 2, name_end - dollar - 2));
      if (auto value = base::text::env_var(name)) out += *value;
      copied = pos = p + 1;
    } else {
      // Not a reference: resume right after the "$", so "$${A}" still finds "${A}".
      pos = dollar + 1;
    }
  }
  out.append(text.substr(copied));
  return out;
}

Config parse_config_str(std::string_view text, std::string_view label, std::span<const std::string> hide,
                        std::vector<UnknownKey>* skipped) {
  try {
    return parse_and_check(text, label, skipped);
  } catch (const ConfigError& e) {
    if (hide.empty()) throw;
    throw ConfigError(hidden(e.message(), hide));
  }
}

void warn_unknown_keys(const std::vector<UnknownKey>& skipped) {
  // A key is the document's text: a control character in it would start a
  // line of its own in the log.
  const auto shown = [](std::string_view text) {
    std::string out;
    for (const char ch : text) {
      const auto c = static_cast<unsigned char>(ch);
      if (c < 0x20 || c == 0x7F) {
        out += fmt::format("\\x{:02X}", c);
      } else {
        out += ch;
      }
    }
    return out;
  };
  for (const auto& k : skipped) {
    std::string line = fmt::format("config: unknown key ignored section={} key={}",
                                   k.section.empty() ? "(top level)" : shown(k.section), shown(k.key));
    if (k.suggestion) line += fmt::format(", did you mean `{}`?", shown(*k.suggestion));
    VLOG_WARN(kTarget, line);
  }
}

std::string escape_toml_basic_string(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{:04X}", c);
        } else {
          out += ch;
        }
    }
  }
  return out;
}

}  // namespace velmar::core::config
