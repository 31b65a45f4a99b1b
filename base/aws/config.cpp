/*
 * Works out the AWS settings a client needs: profile, region, endpoint and S3 object URLs.
 * Variables are read through an EnvLookup, so the same code runs on the real environment or on a
 * fixed map. load_shared_config() parses and merges the two settings files, static_region() falls
 * back on the result, and the endpoint chosen by resolve_endpoint() then decides how
 * s3_object_url() places the bucket.
 */
#include "base/aws/config.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>
#include <filesystem>

#include <fmt/format.h>

#include "base/aws/sigv4.hpp"
#include "base/text/uri.hpp"

namespace velmar::base::aws {
namespace {

// Returns a view into `s`, so the caller's text must outlive it. The casts matter because
// std::isspace is undefined for negative char values.
std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A missing file reads as empty text, since both settings files are optional; one that exists but
// cannot be opened throws.
std::string read_optional_file(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return {};
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Error(fmt::format("cannot read AWS settings file {}", path));
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string home_dir(const EnvLookup& env) {
  if (auto h = env("HOME")) return *h;
  return ".";
}

}  // namespace

// A variable set to the empty string counts as unset, so fallbacks apply to it too; env_from()
// keeps the same rule.
EnvLookup process_env() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (!v || !*v) return std::nullopt;
    return std::string(v);
  };
}

EnvLookup env_from(std::map<std::string, std::string, std::less<>> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end() || it->second.empty()) return std::nullopt;
    return it->second;
  };
}

bool instance_metadata_disabled(const EnvLookup& env) {
  auto v = env("AWS_EC2_METADATA_DISABLED");
  return v && lower(trim(*v)) == "true";
}

// Malformed lines are skipped, not reported. Nested settings are flattened: "s3 =" followed by an
// indented "max = 5" gives the keys "s3" (empty) and "s3.max" = "5".
IniFile parse_ini(std::string_view text, bool config_file) {
  IniFile out;
  IniSection* current = nullptr;
  std::string parent;  // the key whose indented sub-properties follow
  std::size_t pos = 0;
  while (pos <= text.size()) {
    auto nl = text.find('\n', pos);
    std::string_view raw = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    // One past the end stops the loop after a last line that has no newline.
    pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    bool indented = !raw.empty() && (raw.front() == ' ' || raw.front() == '\t');
    auto line = trim(raw);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[') {
      parent.clear();
      auto close = line.find(']');
      // Cleared before the name is checked, so that keys under a skipped section are dropped
      // instead of landing in the previous profile.
      current = nullptr;
      if (close == std::string_view::npos) continue;
      auto name = trim(line.substr(1, close - 1));
      if (config_file) {
        if (name.starts_with("profile ") || name.starts_with("profile\t")) {
          name = trim(name.substr(8));
        } else if (name != "default") {
          continue;  // sso-session and services sections are not profiles
        }
      } else if (name.starts_with("profile ")) {
        continue;  // the credentials file has no "profile " prefix
      }
      // A section that appears twice continues the same map, later keys replacing earlier ones.
      current = &out[std::string(name)];
      continue;
    }
    if (!current) continue;
    // Splits at the first '=', so a value may itself contain that character.
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    auto key = lower(trim(line.substr(0, eq)));
    auto value = trim(line.substr(eq + 1));
    if (indented && !parent.empty()) {
      (*current)[parent + "." + key] = std::string(value);
      continue;
    }
    // Only a key with an empty value opens a nested block; any other value closes it, and indented
    // lines after that are read as ordinary keys.
    parent = value.empty() ? key : std::string{};
    (*current)[key] = std::string(value);
  }
  return out;
}

// The result points into `profiles` and is valid only while that entry exists.
const IniSection* SharedConfig::find(std::string_view name) const {
  auto it = profiles.find(name);
  return it == profiles.end() ? nullptr : &it->second;
}

SharedConfig load_shared_config(const EnvLookup& env) {
  SharedConfig c;
  c.profile = env("AWS_PROFILE").value_or("default");
  auto home = home_dir(env);
  c.config_path = env("AWS_CONFIG_FILE").value_or(home + "/.aws/config");
  c.credentials_path = env("AWS_SHARED_CREDENTIALS_FILE").value_or(home + "/.aws/credentials");
  c.profiles = parse_ini(read_optional_file(c.config_path), true);
  // Credentials are merged key by key and win over the config file: a region set only in the
  // config file survives, while a key present in both takes the credentials value.
  for (auto& [name, section] : parse_ini(read_optional_file(c.credentials_path), false)) {
    auto& merged = c.profiles[name];
    for (auto& [k, v] : section) merged[k] = v;
  }
  return c;
}

// The first non-empty source wins: explicit configuration, AWS_REGION, AWS_DEFAULT_REGION, then
// the selected profile.
std::optional<std::string> static_region(const std::optional<std::string>& configured, const EnvLookup& env,
                                         const SharedConfig& shared) {
  if (configured && !configured->empty()) return configured;
  if (auto r = env("AWS_REGION")) return r;
  if (auto r = env("AWS_DEFAULT_REGION")) return r;
  if (const auto* p = shared.selected()) {
    if (auto it = p->find("region"); it != p->end() && !it->second.empty()) return it->second;
  }
  return std::nullopt;
}

std::string_view signing_name(Service s) {
  switch (s) {
    case Service::S3: return "s3";
    case Service::SecretsManager: return "secretsmanager";
    case Service::Sts: return "sts";
  }
  return "";
}

Endpoint resolve_endpoint(Service service, const std::optional<std::string>& configured, const EnvLookup& env,
                          std::string_view region) {
  auto custom = [](std::string url, std::string_view from) {
    auto l = lower(url);
    if (!l.starts_with("http://") && !l.starts_with("https://"))
      throw Error(fmt::format("invalid AWS endpoint from {}: it must start with http:// or https://", from));
    while (url.size() > 8 && url.back() == '/') url.pop_back();
    return Endpoint{std::move(url), true};
  };
  if (configured && !configured->empty()) return custom(*configured, "the configuration");
  std::string_view suffix = service == Service::S3 ? "S3" : service == Service::SecretsManager ? "SECRETS_MANAGER" : "STS";
  auto var = fmt::format("AWS_ENDPOINT_URL_{}", suffix);
  if (auto v = env(var)) return custom(*v, var);
  if (auto v = env("AWS_ENDPOINT_URL")) return custom(*v, "AWS_ENDPOINT_URL");
  std::string_view domain = region.starts_with("cn-") ? "amazonaws.com.cn" : "amazonaws.com";
  return Endpoint{fmt::format("https://{}.{}.{}", signing_name(service), region, domain), false};
}

// A dotted bucket name would add extra labels to the host, which a wildcard TLS certificate does
// not match, so the bucket goes into the path.
bool s3_path_style(const Endpoint& endpoint, std::string_view bucket) {
  return endpoint.custom || bucket.find('.') != std::string_view::npos;
}

std::string s3_object_url(const Endpoint& endpoint, std::string_view bucket, std::string_view key,
                          std::string_view query) {
  std::string url;
  const std::string encoded_key = text::uri_encode(key, true);
  if (s3_path_style(endpoint, bucket)) {
    url = fmt::format("{}/{}", endpoint.url, text::uri_encode(bucket, false));
  } else {
    auto scheme_end = endpoint.url.find("://") + 3;
    url = fmt::format("{}{}.{}", endpoint.url.substr(0, scheme_end), bucket, endpoint.url.substr(scheme_end));
  }
  url += '/';
  url += encoded_key;
  // Appended as given, so the caller must pass a query that is already encoded and has no leading
  // '?'.
  if (!query.empty()) {
    url += '?';
    url += query;
  }
  return url;
}

}  // namespace velmar::base::aws
