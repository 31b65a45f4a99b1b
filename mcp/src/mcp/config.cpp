/*
 * Turns up to two mcp.json layers into one set of server records, checks their OAuth sections, and
 * later prepares a single record for a connection. A failure that concerns one layer costs that
 * layer only, while OAuth checks run after the merge and see just the records that won. Loaded
 * records keep their ${env:NAME} text. Resolving one writes it to JSON, substitutes inside the
 * strings and reads it back through the same reader, so a field known to the reading half but not
 * to the writing half would be lost there.
 */
#include "mcp/src/mcp/config.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "base/error/error.hpp"
#include "base/fs/small_file.hpp"
#include "base/json/fields.hpp"
#include "base/json/strict.hpp"
#include "base/log/log.hpp"
#include "base/text/quote.hpp"
#include "base/text/utf8.hpp"
#include "mcp/src/mcp/log_detail.hpp"

// POSIX leaves this declaration to the program. It has to stand at global scope: inside the
// namespace it would name a different variable.
extern char** environ;

namespace velmar::mcp::mcp {

namespace bj = boost::json;
using base::json::ObjectReader;

namespace {

// One MiB. The message in read_layer gets its number by shifting this right by 20, so a limit that
// is not a whole number of MiB would be reported rounded down.
constexpr std::size_t kMaxLayerBytes = 1 << 20;
constexpr std::size_t kMaxDepth = 128;
// An OAuth section with this provider skips the URL checks, both in validate() and in resolved().
constexpr std::string_view kPreset = "anthropic-mcp";
constexpr std::string_view kEnvRef = "${env:";

// ---------------------------------------------------------------- reading

std::vector<std::string> string_list(const ObjectReader& r, std::string_view key) {
  std::vector<std::string> out;
  // A missing key and an empty array both come out as an empty list. For a filter's "include" that
  // means no restriction.
  if (!r.contains(key)) return out;
  const auto& arr = r.array(key);
  out.reserve(arr.size());
  for (std::size_t i = 0; i < arr.size(); ++i) {
    // The index goes into the error's path, so the message points at the element. One wrong
    // element fails the whole list.
    if (!arr[i].is_string()) throw base::json::type_error(base::json::index_path(r.path_of(key), i), "a string", arr[i]);
    out.emplace_back(arr[i].get_string());
  }
  return out;
}

// Values must be strings: a port written as 8080 without quotes throws, with the path of its key.
std::map<std::string, std::string> string_map(const ObjectReader& r, std::string_view key) {
  std::map<std::string, std::string> out;
  if (!r.contains(key)) return out;
  const ObjectReader m = r.child(key);
  for (const auto& kv : m.object()) {
    if (!kv.value().is_string()) throw base::json::type_error(m.path_of(kv.key()), "a string", kv.value());
    out.insert_or_assign(std::string(kv.key()), std::string(kv.value().get_string()));
  }
  return out;
}

std::optional<std::string> text_or_none(const ObjectReader& r, std::string_view key) {
  if (auto s = r.optional_string(key)) return std::string(*s);
  return std::nullopt;
}

// Missing gives the default; null is not a number and is refused.
std::uint64_t seconds_or(const ObjectReader& r, std::string_view key, std::uint64_t dflt) {
  return r.contains(key) ? r.uint64(key) : dflt;
}

// An empty filter object is kept as a filter with two empty lists, whose allows() accepts every
// name.
std::optional<ToolFilter> read_filter(const ObjectReader& r) {
  auto f = r.optional_child("tool_filter");
  if (!f) return std::nullopt;
  return ToolFilter{string_list(*f, "include"), string_list(*f, "exclude")};
}

// Reads only and checks nothing about the URLs, as they may still hold references. The checks are
// in OAuthConfig::validate and ServerConfig::resolved.
std::optional<OAuthConfig> read_oauth(const ObjectReader& r) {
  auto o = r.optional_child("oauth");
  if (!o) return std::nullopt;
  OAuthConfig c;
  c.provider = text_or_none(*o, "provider");
  c.scopes = string_list(*o, "scopes");
  c.authorize_url = text_or_none(*o, "authorize_url");
  c.token_url = text_or_none(*o, "token_url");
  c.client_id = text_or_none(*o, "client_id");
  c.client_secret = text_or_none(*o, "client_secret");
  c.device_authorization_endpoint = text_or_none(*o, "device_authorization_endpoint");
  c.redirect_uri = text_or_none(*o, "redirect_uri");
  c.discovery = o->contains("discovery") ? o->boolean("discovery") : false;
  c.discovery_allowlist = string_list(*o, "discovery_allowlist");
  return c;
}

// A template because Stdio and Http carry the same field names without a common base. A field
// added here needs its line in write_common too, or resolved() drops it. The default of 60 repeats
// the member initializers in the header.
template <class V>
void read_common(const ObjectReader& r, V& v) {
  v.tool_filter = read_filter(r);
  v.request_timeout_secs = seconds_or(r, "request_timeout_secs", 60);
  v.log_level = text_or_none(r, "log_level");
  v.ping_interval_secs = r.optional_uint64("ping_interval_secs");
  v.ping_timeout_secs = r.optional_uint64("ping_timeout_secs");
}

// Runs on the parsed file and again on the resolved copy. `path` only prefixes messages: parse()
// gives the place in the document, resolved() gives the server's name.
ServerConfig read_server(const bj::value& value, std::string path) {
  const ObjectReader r(value, std::move(path));
  const std::string_view type = r.string("type");
  if (type == "stdio") {
    ServerConfig::Stdio s;
    s.command = std::string(r.string("command"));
    s.args = string_list(r, "args");
    s.env = string_map(r, "env");
    read_common(r, s);
    return ServerConfig{std::move(s)};
  }
  // Both spellings give the same record, and to_json() writes "http" for either, so the spelling
  // used in the file is not kept.
  if (type == "http" || type == "streamable-http") {
    ServerConfig::Http h;
    h.url = std::string(r.string("url"));
    h.oauth = read_oauth(r);
    read_common(r, h);
    return ServerConfig{std::move(h)};
  }
  throw base::Error(fmt::format("{}: unknown server type {}, expected \"stdio\", \"http\" or \"streamable-http\"",
                                r.path_of("type"), base::text::quoted(type)));
}

// ---------------------------------------------------------------- writing

bj::value text_value(const std::optional<std::string>& s) { return s ? bj::value(*s) : bj::value(nullptr); }
bj::value seconds_value(const std::optional<std::uint64_t>& n) { return n ? bj::value(*n) : bj::value(nullptr); }
bj::array text_array(const std::vector<std::string>& v) {
  bj::array a;
  for (const auto& s : v) a.emplace_back(s);
  return a;
}
// Absent becomes null and an empty filter becomes two empty arrays, which keeps the two apart when
// read_filter reads them back.
bj::value filter_value(const std::optional<ToolFilter>& f) {
  if (!f) return nullptr;
  return bj::object{{"include", text_array(f->include)}, {"exclude", text_array(f->exclude)}};
}
// The client secret is written out in full because resolved() rebuilds the record from this
// object.
bj::value oauth_value(const std::optional<OAuthConfig>& o) {
  if (!o) return nullptr;
  bj::object out;
  out["provider"] = text_value(o->provider);
  out["scopes"] = text_array(o->scopes);
  out["authorize_url"] = text_value(o->authorize_url);
  out["token_url"] = text_value(o->token_url);
  out["client_id"] = text_value(o->client_id);
  out["client_secret"] = text_value(o->client_secret);
  out["device_authorization_endpoint"] = text_value(o->device_authorization_endpoint);
  out["redirect_uri"] = text_value(o->redirect_uri);
  out["discovery"] = o->discovery;
  out["discovery_allowlist"] = text_array(o->discovery_allowlist);
  return out;
}
template <class V>
void write_common(bj::object& out, const V& v) {
  out["tool_filter"] = filter_value(v.tool_filter);
  out["request_timeout_secs"] = v.request_timeout_secs;
  out["log_level"] = text_value(v.log_level);
  out["ping_interval_secs"] = seconds_value(v.ping_interval_secs);
  out["ping_timeout_secs"] = seconds_value(v.ping_timeout_secs);
}

// ---------------------------------------------------------------- checks

void require_https(std::string_view server, std::string_view label, const std::optional<std::string>& url,
                   bool skip_references) {
  // An absent URL passes: this tests the form of a URL, not whether one was given.
  if (!url) return;
  // At load time a URL such as "${env:AUTH_URL}" has no known value yet, so validate() passes true
  // and lets it through. After substitution resolved() passes false and the real text has to pass.
  if (skip_references && url->find(kEnvRef) != std::string::npos) return;
  if (!url->starts_with("https://")) {
    throw base::Error(fmt::format("mcp server {}: {} must use https:// for a custom oauth provider (got {})",
                                  base::text::quoted(server), label, base::text::quoted(*url)));
  }
}

// ---------------------------------------------------------------- layers

bool layer_exists(const std::filesystem::path& path) {
  // Any failure of stat counts as absent, not only a missing file, and load_layer then returns
  // without a warning.
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

// The file and its directory must be the operator's own: another user who
// can change them decides what runs.
bool trusted_layer(const std::filesystem::path& path) {
  struct stat file{};
  struct stat dir{};
  if (::stat(path.c_str(), &file) != 0) return false;
  // A bare file name has an empty parent path, on which stat would fail, so the current directory
  // stands in for it.
  const std::filesystem::path parent = path.has_parent_path() ? path.parent_path() : ".";
  if (::stat(parent.c_str(), &dir) != 0) return false;
  // Files owned by root pass as well, which allows a configuration installed by the administrator.
  const bool owner_ok = file.st_uid == ::geteuid() || file.st_uid == 0;
  // S_IWOTH is the write bit for others: a 0644 file in a 0755 directory passes this test, while a
  // 0646 file, or any file in a 0777 directory, is refused.
  return owner_ok && (file.st_mode & S_IWOTH) == 0 && (dir.st_mode & S_IWOTH) == 0;
}

std::string read_layer(const std::filesystem::path& path) {
  // Puts the file's path in front of every cause, so the warning in load_layer says which layer
  // failed and in which step.
  const auto fail = [&](base::Error cause) { return cause.context(fmt::format("read mcp config {}", path.string())); };
  std::string text;
  try {
    text = base::fs::read_small_file(path, kMaxLayerBytes);
  } catch (const base::fs::ReadFileError& e) {
    if (e.too_large()) throw fail(base::Error(fmt::format("larger than {} MiB", kMaxLayerBytes >> 20)));
    throw fail(e);
  }
  // Tested before parsing, so a wrong encoding is reported as that and not as a JSON syntax error.
  if (auto bad = base::text::utf8_error(text)) throw fail(base::Error(bad->describe()));
  return text;
}

// One layer's document, or none after its warning.
std::optional<McpConfig> load_layer(const std::filesystem::path& path) {
  // Having no file is the normal case for a layer and gives no warning.
  if (!layer_exists(path)) return std::nullopt;
  try {
    // Comes before the read, so the contents of a refused file never reach the parser.
    if (!trusted_layer(path)) {
      throw base::Error(fmt::format("refusing mcp config {}: not owned by this user, or writable by others", path.string()));
    }
    const std::string text = read_layer(path);
    // The inner try adds its context to parse errors alone; errors from read_layer already carry
    // their own.
    try {
      return McpConfig::parse(text);
    } catch (const base::Error& e) {
      throw e.context(fmt::format("parse mcp config {}", path.string()));
    }
  } catch (const base::Error& e) {
    // Only base::Error ends as a warning here. Any other exception passes through to the caller of
    // load_layered.
    VLOG_WARN(detail::kConfigTarget, "skipping mcp config layer: failed to load", base::log::kv("path", path.string()),
              base::log::kv("error", e.message()));
    return std::nullopt;
  }
}

void merge(McpConfig& into, McpConfig&& layer) {
  // A server in the later layer replaces the earlier record of that name as a whole. If the first
  // layer gives "a" an env map and the second gives only a command, the merged "a" has no env.
  for (auto& [name, server] : layer.mcp_servers) into.mcp_servers.insert_or_assign(name, std::move(server));
  // Roots add up instead of replacing, in layer order, and a root named in both layers appears
  // twice.
  for (auto& r : layer.roots) into.roots.push_back(std::move(r));
  // An unset limit leaves the earlier one alone: 300 in the first layer and nothing in the second
  // gives 300.
  if (layer.idle_ttl_secs) into.idle_ttl_secs = layer.idle_ttl_secs;
  if (layer.max_concurrent_servers) into.max_concurrent_servers = layer.max_concurrent_servers;
}

std::vector<char32_t> code_points(std::string_view s) {
  std::vector<char32_t> out;
  // A code point takes at least one byte, so the byte count is an upper bound and the vector does
  // not grow in the loop.
  out.reserve(s.size());
  std::size_t pos = 0;
  while (pos < s.size()) out.push_back(base::text::next_code_point(s, pos));
  return out;
}

}  // namespace

// ---------------------------------------------------------------- public

EnvMap process_environment() {
  EnvMap env;
  // `environ` itself may be null, for instance after clearenv(), hence the test before it is read
  // through.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    // Only the first "=" separates, so "A=b=c" gives A the value "b=c".
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    const auto name = entry.substr(0, eq);
    const auto value = entry.substr(eq + 1);
    if (!base::text::is_valid_utf8(name) || !base::text::is_valid_utf8(value)) continue;
    // emplace keeps the first entry when a name occurs twice.
    env.emplace(std::string(name), std::string(value));
  }
  return env;
}

// Greedy matching that goes back only to the latest "*". That suffices, since an earlier "*" with
// the shortest possible run leaves the most text for the rest. With "a*c" on "abcc", the star
// first takes nothing, then "b", then "bc", after which the last "c" matches and the text is used
// up.
bool glob_match(std::string_view pattern_text, std::string_view text_bytes) {
  const auto pattern = code_points(pattern_text);
  const auto text = code_points(text_bytes);
  std::size_t p = 0, t = 0, mark = 0;
  std::optional<std::size_t> star;
  while (t < text.size()) {
    // "*" is tested first: a "*" in the text is an ordinary character, so a
    // pattern's "*" must never be spent matching it as a literal.
    if (p < pattern.size() && pattern[p] == U'*') {
      // The star starts with an empty run; `mark` remembers where in the text that run ends.
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star) {
      // Mismatch: lets the star take one more character and retries the pattern just after it.
      // `mark` only moves forward, so the loop ends.
      p = *star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == U'*') ++p;
  // Stars left over match nothing and were skipped above, so "ab*" matches "ab". Any other
  // remaining character means the text was too short.
  return p == pattern.size();
}

bool ToolFilter::allows(std::string_view tool) const {
  // An exclude pattern wins over an include pattern: with include "git_*" and exclude "git_push",
  // "git_log" is allowed and "git_push" is not.
  if (!include.empty()) {
    bool any = false;
    for (const auto& pat : include) any = any || glob_match(pat, tool);
    if (!any) return false;
  }
  for (const auto& pat : exclude)
    if (glob_match(pat, tool)) return false;
  return true;
}

void check_url_scheme(std::string_view server, std::string_view uri) {
  // The bracketed IPv6 form is tested here because the host cut below stops at the first ":",
  // which lies inside such an address.
  bool ok = uri.starts_with("https://") || uri.starts_with("http://[::1]");
  if (!ok && uri.starts_with("http://")) {
    const std::string_view rest = uri.substr(7);
    const std::string_view host = rest.substr(0, rest.find_first_of(":/"));
    ok = host == "localhost" || host == "127.0.0.1";
  }
  if (!ok) {
    throw base::Error(fmt::format("mcp server {}: oauth.redirect_uri must use https:// or http://localhost (got {})",
                                  base::text::quoted(server), base::text::quoted(uri)));
  }
}

void OAuthConfig::validate(std::string_view server) const {
  // Stands before the preset's early return, so the preset needs an allowlist for discovery as
  // well.
  if (discovery && discovery_allowlist.empty()) {
    throw base::Error(fmt::format(
        "mcp server {}: oauth.discovery=true requires a non-empty oauth.discovery_allowlist (ADR §6.3)",
        base::text::quoted(server)));
  }
  if (provider == kPreset) return;
  require_https(server, "oauth.authorize_url", authorize_url, true);
  require_https(server, "oauth.token_url", token_url, true);
  if (redirect_uri && redirect_uri->find(kEnvRef) == std::string::npos) check_url_scheme(server, *redirect_uri);
}

const std::optional<ToolFilter>& ServerConfig::tool_filter() const noexcept {
  // The return type is spelled out because a plain lambda would return a copy, and the function
  // would then hand out a reference to a temporary.
  return std::visit([](const auto& v) -> const std::optional<ToolFilter>& { return v.tool_filter; }, variant);
}
std::uint64_t ServerConfig::request_timeout_secs() const noexcept {
  return std::visit([](const auto& v) { return v.request_timeout_secs; }, variant);
}
const std::optional<std::string>& ServerConfig::log_level() const noexcept {
  return std::visit([](const auto& v) -> const std::optional<std::string>& { return v.log_level; }, variant);
}
std::optional<std::uint64_t> ServerConfig::ping_interval_secs() const noexcept {
  return std::visit([](const auto& v) { return v.ping_interval_secs; }, variant);
}
std::optional<std::uint64_t> ServerConfig::ping_timeout_secs() const noexcept {
  return std::visit([](const auto& v) { return v.ping_timeout_secs; }, variant);
}

bj::object ServerConfig::to_json() const {
  bj::object out;
  if (const auto* s = stdio()) {
    out["type"] = "stdio";
    out["command"] = s->command;
    out["args"] = text_array(s->args);
    bj::object env;
    for (const auto& [k, v] : s->env) env[k] = v;
    out["env"] = std::move(env);
    write_common(out, *s);
  } else {
    // Not null here: the variant has only two alternatives, and the other was ruled out above.
    const auto& h = *http();
    out["type"] = "http";
    out["url"] = h.url;
    out["oauth"] = oauth_value(h.oauth);
    write_common(out, h);
  }
  return out;
}

ServerConfig ServerConfig::resolved(std::string_view name, const EnvMap& env) const {
  bj::value written;
  try {
    // Works on a fresh JSON copy, so the declaration keeps its references and the next attempt can
    // use another environment.
    written = interpolate_value(to_json(), env);
  } catch (const base::Error& e) {
    throw e.context(fmt::format("resolve env for mcp server {}", base::text::quoted(name)));
  }
  ServerConfig out = read_server(written, std::string(name));
  const auto* h = out.http();
  if (h == nullptr || !h->oauth || h->oauth->provider == kPreset) return out;
  // The text is final now, so no URL is let off for holding "${env:", even when that came out of a
  // variable's value.
  require_https(name, "oauth.authorize_url", h->oauth->authorize_url, false);
  require_https(name, "oauth.token_url", h->oauth->token_url, false);
  if (h->oauth->redirect_uri) check_url_scheme(name, *h->oauth->redirect_uri);
  return out;
}

McpConfig McpConfig::parse(std::string_view text) {
  base::json::StrictOptions options;
  options.max_depth = kMaxDepth;
  // The server map and each env map take a name given twice at its later
  // value; every record refuses a field given twice.
  options.last_value_paths = std::vector<std::vector<std::string>>{{"mcpServers"}, {"mcpServers", "*", "env"}};
  const bj::value doc = base::json::parse_strict(text, options);
  const ObjectReader r(doc);
  McpConfig c;
  // Without this key the layer has no servers and is still valid. One bad record throws for the
  // whole document, so load_layer then drops its other servers too.
  if (r.contains("mcpServers")) {
    const ObjectReader servers = r.child("mcpServers");
    for (const auto& kv : servers.object()) {
      c.mcp_servers.insert_or_assign(std::string(kv.key()), read_server(kv.value(), servers.path_of(kv.key())));
    }
  }
  c.roots = string_list(r, "roots");
  c.idle_ttl_secs = r.optional_uint64("idle_ttl_secs");
  c.max_concurrent_servers = r.optional_uint64("max_concurrent_servers");
  return c;
}

McpConfig McpConfig::load_layered(const std::optional<std::filesystem::path>& first,
                                  const std::optional<std::filesystem::path>& second) {
  McpConfig merged;
  // The order is the precedence, since merge() lets the later layer win.
  for (const auto* path : {&first, &second}) {
    if (!*path) continue;
    if (auto layer = load_layer(**path)) merge(merged, std::move(*layer));
  }
  // std::map order: the first failing server in byte order of its name.
  for (const auto& [name, server] : merged.mcp_servers) {
    // Checking after the merge means a faulty OAuth section that the second layer replaced raises
    // nothing. Nothing catches this throw here, unlike a layer's own failure.
    if (const auto* h = server.http(); h != nullptr && h->oauth) h->oauth->validate(name);
  }
  return merged;
}

McpConfig McpConfig::load(const std::optional<std::filesystem::path>& home,
                          const std::optional<std::filesystem::path>& cwd) {
  const auto layer = [](const std::optional<std::filesystem::path>& base) -> std::optional<std::filesystem::path> {
    if (!base) return std::nullopt;
    return *base / ".velmar" / "agent" / "mcp.json";
  };
  // Home goes first, so the file under the working directory overrides it.
  return load_layered(layer(home), layer(cwd));
}

// With X=1, "a${env:X}b" first gives "a", then `rest` is "X}b"; the name "X" adds "1", and the
// final "b" makes "a1b". Values go to `out` and never to `rest`, which is why they are not scanned
// again.
std::string interpolate_env(std::string_view text, const EnvMap& env) {
  std::string out;
  out.reserve(text.size());
  std::string_view rest = text;
  for (;;) {
    const auto at = rest.find(kEnvRef);
    if (at == std::string_view::npos) {
      out.append(rest);
      return out;
    }
    out.append(rest.substr(0, at));
    rest.remove_prefix(at + kEnvRef.size());
    const auto close = rest.find('}');
    if (close == std::string_view::npos) {
      throw base::Error(fmt::format("unterminated ${{env:..}} in {}", base::text::quoted(text)));
    }
    // The map's default comparison takes only std::string, so the view has to be copied for the
    // lookup.
    const std::string name(rest.substr(0, close));
    const auto it = env.find(name);
    // An unset variable is an error, while one set to an empty text is accepted and adds nothing.
    if (it == env.end()) throw base::Error(fmt::format("env var ${} not set (referenced by mcp config)", name));
    out += it->second;
    rest.remove_prefix(close + 1);
  }
}

bj::value interpolate_value(const bj::value& value, const EnvMap& env) {
  if (const auto* s = value.if_string()) return bj::value(interpolate_env(std::string_view(*s), env));
  if (const auto* a = value.if_array()) {
    bj::array out;
    out.reserve(a->size());
    for (const auto& e : *a) out.push_back(interpolate_value(e, env));
    return out;
  }
  if (const auto* o = value.if_object()) {
    bj::object out;
    out.reserve(o->size());
    for (const auto& kv : *o) out[kv.key()] = interpolate_value(kv.value(), env);
    return out;
  }
  // Numbers, booleans and null hold no references and are copied as they are.
  return value;
}

std::optional<protocol::LoggingLevel> parse_logging_level(std::string_view text) {
  std::string lower(text);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  using L = protocol::LoggingLevel;
  if (lower == "debug") return L::Debug;
  if (lower == "info") return L::Info;
  if (lower == "notice") return L::Notice;
  if (lower == "warn" || lower == "warning") return L::Warning;
  if (lower == "error") return L::Error;
  if (lower == "critical") return L::Critical;
  if (lower == "alert") return L::Alert;
  if (lower == "emergency") return L::Emergency;
  return std::nullopt;
}

}  // namespace velmar::mcp::mcp
