/*
 * Hides secrets in text in two ways: by value, replacing registered strings wherever they occur,
 * and by position, dropping the parts of URLs and option lists that may hold one.
 * register_secret() fills a process-wide list that redact_secrets() reads under a shared lock, and
 * an atomic flag lets callers skip that lock while nothing is registered. The tag functions put a
 * short hash in place of an id, so lines about the same id can still be matched.
 */
#include "base/log/redact.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <shared_mutex>
#include <vector>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

namespace velmar::base::log {
namespace {

struct Registry {
  std::shared_mutex mu;
  std::vector<std::string> values;  // longest first, so a longer value wins over its prefix
  // Changed with mu held but read without it.
  std::atomic<bool> any{false};
};

Registry& registry() {
  static Registry r;
  return r;
}

std::string json_escaped(std::string_view v) {
  std::string out;
  // Unsigned, so that bytes from 0x80 up do not turn negative and pass for control characters.
  for (unsigned char c : v) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      out += fmt::format("\\u{:04x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Letters, digits and "-._~" stay; any other byte becomes '%' and two hex digits, so "a b/c" gives
// "a%20b%2Fc".
std::string percent_encoded(std::string_view v) {
  std::string out;
  for (unsigned char c : v) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// value must not be empty, or find() would match at every position and the text would grow without
// end; the minimum length in register_secret() rules that out. The search resumes behind the
// inserted mark, so the mark is not searched for the same value.
void replace_all(std::string& text, std::string_view value) {
  static constexpr std::string_view kMark = "[redacted]";
  std::size_t at = 0;
  while ((at = text.find(value, at)) != std::string::npos) {
    text.replace(at, value.size(), kMark);
    at += kMark.size();
  }
}

// Whether an option name names a secret ("--api-key", "--authToken").
bool secret_option_name(std::string_view name) {
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // A word counts anywhere in the name, so "max-tokens" matches as well.
  for (const std::string_view word : {"token", "key", "secret", "password", "auth", "credential"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

std::string url_origin(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  // A scheme alone is not enough: a "mailto:" text parses but has no authority.
  if (!parsed || !parsed->has_authority() || parsed->encoded_host().empty()) return "<invalid url>";
  std::string out = std::string(parsed->scheme()) + "://" + std::string(parsed->encoded_host_and_port());
  return out;
}

std::vector<std::string> redact_secret_args(const std::vector<std::string>& args) {
  static constexpr std::string_view kMark = "[redacted]";
  std::vector<std::string> out;
  out.reserve(args.size());
  bool value_next = false;
  for (const auto& arg : args) {
    // The previous argument was a secret option without '=', so this one is its value and is
    // hidden even if it starts with '-'.
    if (value_next) {
      out.emplace_back(kMark);
      value_next = false;
      continue;
    }
    const std::string_view a = arg;
    const auto name_at = a.find_first_not_of('-');
    // No leading dash, or nothing but dashes: not an option, so it is kept.
    if (name_at == 0 || name_at == std::string_view::npos) {
      out.push_back(arg);
      continue;
    }
    const auto eq = a.find('=');
    // For "--api-key=x", eq is 9 and name_at is 2, which gives "api-key". name_at never exceeds
    // eq, because '=' is itself not a dash, so substr stays in range.
    const std::string_view name = a.substr(0, eq).substr(name_at);
    if (!secret_option_name(name)) {
      out.push_back(arg);
    } else if (eq == std::string_view::npos) {
      out.push_back(arg);
      value_next = true;
    } else {
      out.push_back(std::string(a.substr(0, eq + 1)) + std::string(kMark));
    }
  }
  return out;
}

void register_secret(std::string_view value) {
  if (value.size() < kMinRegisteredSecret) return;
  auto& r = registry();
  std::unique_lock lock(r.mu);
  // A value without special characters has three equal forms and is stored once.
  for (std::string form : {std::string(value), json_escaped(value), percent_encoded(value)}) {
    if (std::find(r.values.begin(), r.values.end(), form) == r.values.end()) r.values.push_back(std::move(form));
  }
  // With "abcd" and "abcdef" registered, trying the shorter one first would turn "abcdef" into
  // "[redacted]ef".
  std::stable_sort(r.values.begin(), r.values.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  r.any.store(true, std::memory_order_release);
}

bool has_registered_secrets() noexcept { return registry().any.load(std::memory_order_acquire); }

std::string redact_secrets(std::string_view text) {
  std::string out(text);
  if (!has_registered_secrets()) return out;
  auto& r = registry();
  std::shared_lock lock(r.mu);
  for (const auto& v : r.values) {
    if (out.size() >= v.size()) replace_all(out, v);
  }
  return out;
}

void clear_registered_secrets() {
  auto& r = registry();
  std::unique_lock lock(r.mu);
  r.values.clear();
  r.any.store(false, std::memory_order_release);
}

std::string redact_url(std::string_view text) {
  auto parsed = boost::urls::parse_uri_reference(text);
  if (!parsed) return "<invalid url>";
  boost::urls::url u(*parsed);
  u.remove_userinfo();
  if (!u.has_query()) return std::string(u.buffer());
  // "…" is not a valid URL character, so the query is rebuilt as text.
  std::string query;
  bool first = true;
  for (auto param : u.encoded_params()) {
    if (!first) query += '&';
    first = false;
    query += std::string_view(param.key);
    // A name without '=' stays bare: "a=1&b&c=" becomes "a=…&b&c=…".
    if (param.has_value) query += "=\xE2\x80\xA6";
  }
  // Copied before it is removed, since it has to follow the rebuilt query.
  std::string fragment = u.has_fragment() ? "#" + std::string(u.encoded_fragment()) : std::string();
  u.remove_query();
  u.remove_fragment();
  return std::string(u.buffer()) + "?" + query + fragment;
}

std::string short_tag(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 4; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 0xF];
  }
  return out;
}

std::string tag_id(std::string_view id, std::span<const std::string_view> prefixes, IdTagging tagging) {
  for (const auto prefix : prefixes) {
    if (!id.starts_with(prefix)) continue;
    // The first matching prefix decides. For an id that is just "sess_", Every hashes the empty
    // rest, while PrefixedOnly leaves the loop and returns the id unchanged.
    if (id.size() > prefix.size() || tagging == IdTagging::Every) return "#" + short_tag(id.substr(prefix.size()));
    break;
  }
  if (tagging == IdTagging::Every) return "#" + short_tag(id);
  return std::string(id);
}

// Empty parts are kept, so "a::b" comes back with both colons.
std::string tag_id_parts(std::string_view key, std::span<const std::string_view> prefixes) {
  std::string out;
  out.reserve(key.size());
  std::size_t pos = 0;
  for (;;) {
    const auto colon = key.find(':', pos);
    const auto part = key.substr(pos, colon == std::string_view::npos ? std::string_view::npos : colon - pos);
    out += tag_id(part, prefixes, IdTagging::PrefixedOnly);
    if (colon == std::string_view::npos) break;
    out += ':';
    pos = colon + 1;
  }
  return out;
}

}  // namespace velmar::base::log
