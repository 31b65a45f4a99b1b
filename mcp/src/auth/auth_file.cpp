#include "mcp/src/auth/auth_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/array.hpp>
#include <fmt/format.h>

#include "base/fs/atomic_write.hpp"
#include "base/fs/private_dir.hpp"
#include "base/fs/quarantine.hpp"
#include "base/fs/read_file.hpp"
#include "base/fs/unique_fd.hpp"
#include "base/json/fields.hpp"
#include "base/json/strict.hpp"
#include "base/json/write.hpp"
#include "base/log/log.hpp"
#include "base/text/utf8.hpp"
#include "mcp/src/auth/log_detail.hpp"

namespace velmar::mcp::auth {

namespace bj = boost::json;
using detail::kTarget;

std::atomic<std::uint64_t> TMP_COUNTER{0};

namespace {

[[noreturn]] void form_error(std::string_view member, std::string_view what) {
  throw base::Error(fmt::format("\"{}\": {}", member, what));
}

std::string required_string(const bj::object& o, std::string_view name) {
  const auto* v = o.if_contains(name);
  if (v == nullptr) form_error(name, "missing");
  if (!v->is_string()) form_error(name, "expected a string");
  return std::string(v->get_string());
}

std::optional<std::uint64_t> unsigned_member(const bj::object& o, std::string_view name, bool required) {
  const auto* v = o.if_contains(name);
  if (v == nullptr || (!required && v->is_null())) {
    if (required) form_error(name, "missing");
    return std::nullopt;
  }
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
  form_error(name, "expected an unsigned integer");
}

TokenStore token_store_from(const bj::object& o) {
  TokenStore t;
  t.access_token = required_string(o, "access_token");
  t.refresh_token = required_string(o, "refresh_token");
  t.expires_at = *unsigned_member(o, "expires_at", true);
  t.token_endpoint = required_string(o, "token_endpoint");
  t.provider = required_string(o, "provider");
  return t;
}

PendingPasteLogin pending_from(const bj::object& o) {
  PendingPasteLogin p;
  p.verifier = required_string(o, "verifier");
  p.state = required_string(o, "state");
  p.token_url = required_string(o, "token_url");
  p.provider_name = required_string(o, "provider_name");
  if (const auto* r = o.if_contains("resource"); r != nullptr && !r->is_null()) {
    if (!r->is_string()) form_error("resource", "expected a string or null");
    p.resource = std::string(r->get_string());
  }
  p.created_at = unsigned_member(o, "created_at", false).value_or(0);
  return p;
}

std::uint64_t unix_seconds(base::time::SystemTime t) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  return s > 0 ? static_cast<std::uint64_t>(s) : 0;
}

}  // namespace

std::filesystem::path auth_path(const std::filesystem::path& home) { return home / ".velmar" / "agent" / "auth.json"; }

bj::object entry_to_json(const AuthEntry& entry) {
  if (const auto* t = std::get_if<TokenStore>(&entry)) {
    return bj::object{{"access_token", t->access_token},
                      {"refresh_token", t->refresh_token},
                      {"expires_at", t->expires_at},
                      {"token_endpoint", t->token_endpoint},
                      {"provider", t->provider}};
  }
  if (const auto* p = std::get_if<PendingPasteLogin>(&entry)) {
    bj::object o{{"verifier", p->verifier}, {"state", p->state}, {"token_url", p->token_url},
                 {"provider_name", p->provider_name}};
    o["resource"] = p->resource ? bj::value(*p->resource) : bj::value(nullptr);
    o["created_at"] = p->created_at;
    return o;
  }
  return std::get<StoredOAuthCredentials>(entry).to_json();
}

AuthEntry entry_from_json(const bj::value& v) {
  if (v.is_object()) {
    const auto& o = v.get_object();
    try {
      return token_store_from(o);
    } catch (const base::Error&) {
    }
    try {
      return pending_from(o);
    } catch (const base::Error&) {
    }
    try {
      return StoredOAuthCredentials::from_json(v);
    } catch (const base::Error&) {
    }
  }
  throw base::Error("data did not match any variant of untagged enum AuthEntry");
}

AuthMap parse_auth_data(std::string_view text) {
  bj::value doc;
  try {
    base::json::StrictOptions options;
    options.max_depth = 128;
    // A store key given twice keeps its later entry; a member of an entry given twice is an error.
    options.last_value_paths = std::vector<std::vector<std::string>>{{}};
    doc = base::json::parse_strict(text, options);
  } catch (const base::Error& e) {
    throw base::Error("Invalid auth.json: " + e.message());
  }
  if (!doc.is_object()) {
    throw base::Error(fmt::format("Invalid auth.json: invalid type: {}, expected a map of logins", base::json::kind_name(doc)));
  }
  const auto& top = doc.get_object();
  AuthMap map;
  if (top.contains("access_token")) {
    try {
      map.emplace(kLegacyKey, token_store_from(top));
    } catch (const base::Error& e) {
      throw base::Error("Invalid auth.json (legacy format): " + e.message());
    }
    return map;
  }
  for (const auto& [key, value] : top) {
    try {
      map.insert_or_assign(std::string(key), entry_from_json(value));
    } catch (const base::Error& e) {
      throw base::Error(fmt::format("Invalid auth.json: \"{}\": {}", std::string_view(key), e.message()));
    }
  }
  return map;
}

AuthMap read_auth_file(const std::filesystem::path& path) {
  std::string text;
  try {
    text = base::fs::read_file_capped(path, kMaxAuthFileBytes);
  } catch (const base::fs::ReadFileError& e) {
    throw AuthReadError(e.missing() ? AuthReadError::Kind::Missing : AuthReadError::Kind::Unreadable,
                        fmt::format("cannot read {}: {}", path.string(), e.message()));
  }
  if (auto bad = base::text::utf8_error(text)) {
    throw AuthReadError(AuthReadError::Kind::Unreadable,
                        fmt::format("cannot read {}: not UTF-8 ({})", path.string(), bad->describe()));
  }
  try {
    return parse_auth_data(text);
  } catch (const base::Error& e) {
    throw AuthReadError(AuthReadError::Kind::Corrupt, e.message());
  }
}

void quarantine_corrupt_auth(const std::filesystem::path& path, const std::string& error,
                             const base::time::Clock& clock) {
  const auto name = [](const std::filesystem::path& p, base::time::SystemTime now) {
    return (p.parent_path() / fmt::format("auth.json.corrupt-{}", unix_seconds(now))).string();
  };
  std::filesystem::path target;
  try {
    target = base::fs::quarantine_corrupt(path, clock, name);
  } catch (const base::Error& e) {
    target = name(path, clock.now_system());
  }
  VLOG_WARN(kTarget, "auth.json is corrupt; quarantining and continuing with an empty store",
            base::log::kv("path", path.string()), base::log::kv("quarantine", target.string()),
            base::log::kv("error", error));
}

void write_auth_file(const std::filesystem::path& path, const AuthMap& map) {
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  std::error_code ec;
  if (!std::filesystem::exists(dir, ec)) base::fs::create_private_dir(dir);
  bj::object doc;
  for (const auto& [key, entry] : map) doc[key] = entry_to_json(entry);
  const std::string text = base::json::to_pretty_json(doc);
  const auto temp_name = [] { return fmt::format("auth.json.tmp.{}.{}", ::getpid(), TMP_COUNTER.fetch_add(1)); };
  base::fs::write_private_atomic_named(path, text, temp_name);
}

void gc_stale_pending(AuthMap& map, std::uint64_t now) {
  std::erase_if(map, [now](const auto& item) {
    const auto* p = std::get_if<PendingPasteLogin>(&item.second);
    if (p == nullptr) return false;
    const std::uint64_t age = now > p->created_at ? now - p->created_at : 0;
    return age > kPendingLoginSeconds;
  });
}

std::filesystem::path lock_path_for(const std::filesystem::path& path, std::string_view name) {
  if (name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos) {
    throw base::Error("a lock name must not hold \"/\" or NUL");
  }
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  return dir / fmt::format("auth.json.{}.lock", name);
}

void open_lock_file(const std::filesystem::path& lock_path) {
  const std::filesystem::path dir =
      lock_path.has_parent_path() ? lock_path.parent_path() : std::filesystem::path(".");
  std::error_code ec;
  if (!std::filesystem::exists(dir, ec)) base::fs::create_private_dir(dir);
  base::fs::UniqueFd fd(::open(lock_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) throw base::os_error(fmt::format("cannot open {}", lock_path.string()), errno);
}

boost::asio::awaitable<AuthFileLock> lock_global(const std::filesystem::path& path, std::chrono::milliseconds wait) {
  const auto lock_path = lock_path_for(path, "global");
  open_lock_file(lock_path);
  try {
    co_return co_await base::fs::FileLock::lock(lock_path, wait);
  } catch (const base::fs::LockTimeoutError&) {
    throw base::Error("timed out waiting for the auth.json lock");
  }
}

}  // namespace velmar::mcp::auth
