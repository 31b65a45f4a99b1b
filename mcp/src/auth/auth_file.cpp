/*
 * Converts between auth.json and an in-memory map of logins, and supplies the file and lock
 * operations around it. Reading goes from size-limited bytes through a UTF-8 check and strict
 * parsing to entries matched against the known forms, and a failure comes out as missing,
 * unreadable or corrupt. Writing turns the whole map back into JSON and replaces the file through
 * a temporary. The read, write and quarantine functions take no lock themselves, so a caller that
 * reads, changes and writes back must hold lock_global across all of it.
 */
#include "mcp/src/auth/auth_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/array.hpp>
#include <fmt/format.h>

#include "base/fs/atomic_write.hpp"
#include "base/fs/private_dir.hpp"
#include "base/fs/quarantine.hpp"
#include "base/fs/small_file.hpp"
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

// Reads the members of one entry form without throwing: an entry is tried
// against each form in turn, and most entries are not of the first form. The
// first failure is kept; later reads then do nothing.
class FormReader {
 public:
  explicit FormReader(const bj::object& o) : o_(o) {}

  // The empty string returned after a failure is only a placeholder. The form functions check ok()
  // before they hand out what they built.
  std::string string(std::string_view name) {
    const auto* v = member(name, true);
    if (v == nullptr) return {};
    if (!v->is_string()) return fail(name, "expected a string"), std::string();
    return std::string(v->get_string());
  }
  // A missing member and an explicit null give the same nullopt and are no error. Another type
  // fails the form.
  std::optional<std::string> string_or_null(std::string_view name) {
    const auto* v = member(name, false);
    if (v == nullptr || v->is_null()) return std::nullopt;
    if (!v->is_string()) return fail(name, "expected a string or null"), std::nullopt;
    return std::string(v->get_string());
  }
  // With `required` false a null counts as absent; with it true a null is a type error, just as a
  // string would be.
  std::optional<std::uint64_t> unsigned_number(std::string_view name, bool required) {
    const auto* v = member(name, required);
    if (v == nullptr || (!required && v->is_null())) return std::nullopt;
    // A Boost.JSON value can hold a non-negative integer as uint64 or as int64, so both are
    // accepted: 5 held as int64 passes, while -5 and the double 5.0 fail.
    if (v->is_uint64()) return v->get_uint64();
    if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
    fail(name, "expected an unsigned integer");
    return std::nullopt;
  }

  bool ok() const noexcept { return error_.empty(); }
  const std::string& error() const noexcept { return error_; }

 private:
  // Null means either that the member is absent or that an earlier read failed, so callers return
  // at once without reporting anything more.
  const bj::value* member(std::string_view name, bool required) {
    if (!ok()) return nullptr;
    const auto* v = o_.if_contains(name);
    if (v == nullptr && required) fail(name, "missing");
    return v;
  }
  void fail(std::string_view member, std::string_view what) {
    if (ok()) error_ = fmt::format("\"{}\": {}", member, what);
  }

  // Borrowed, not copied: the object must outlive the reader.
  const bj::object& o_;
  std::string error_;
};

// The entry in the form, or nullopt with `error` set.
std::optional<TokenStore> token_store_from(const bj::object& o, std::string& error) {
  FormReader r(o);
  TokenStore t;
  t.access_token = r.string("access_token");
  t.refresh_token = r.string("refresh_token");
  // The 0 is never seen by a caller: a missing or mistyped expires_at has already failed the
  // reader, and the form is rejected below.
  t.expires_at = r.unsigned_number("expires_at", true).value_or(0);
  t.token_endpoint = r.string("token_endpoint");
  t.provider = r.string("provider");
  if (!r.ok()) return error = r.error(), std::nullopt;
  return t;
}

std::optional<PendingPasteLogin> pending_from(const bj::object& o, std::string& error) {
  FormReader r(o);
  PendingPasteLogin p;
  p.verifier = r.string("verifier");
  p.state = r.string("state");
  p.token_url = r.string("token_url");
  p.provider_name = r.string("provider_name");
  p.resource = r.string_or_null("resource");
  // Here the 0 does reach the entry, since created_at may be missing or null. Such a login counts
  // as created in 1970, so gc_stale_pending drops it by the real time.
  p.created_at = r.unsigned_number("created_at", false).value_or(0);
  if (!r.ok()) return error = r.error(), std::nullopt;
  return p;
}

// Clamps times before 1970 to 0; a plain cast to unsigned would turn them into huge values.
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
    // An absent resource is written as an explicit null, which string_or_null reads back as
    // nullopt.
    o["resource"] = p->resource ? bj::value(*p->resource) : bj::value(nullptr);
    o["created_at"] = p->created_at;
    return o;
  }
  // The two other alternatives have returned above, so this get cannot throw for a wrong
  // alternative.
  return std::get<StoredOAuthCredentials>(entry).to_json();
}

AuthEntry entry_from_json(const bj::value& v) {
  if (v.is_object()) {
    const auto& o = v.get_object();
    // Each form that fails overwrites this text, and it is not reported: when no form fits, no
    // single form's complaint would be the right one.
    std::string error;
    // The order decides when an object satisfies more than one form, because extra members do not
    // prevent a match.
    if (auto t = token_store_from(o, error)) return std::move(*t);
    if (auto p = pending_from(o, error)) return std::move(*p);
    try {
      // This form reports a mismatch by throwing. The handler swallows it so that the caller gets
      // the common error below.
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
  // A top-level "access_token" marks the whole file as one entry of the older form. The choice is
  // final: if that entry is malformed, the file is not tried as a map of logins.
  if (top.contains("access_token")) {
    std::string error;
    auto legacy = token_store_from(top, error);
    if (!legacy) throw base::Error("Invalid auth.json (legacy format): " + error);
    map.emplace(kLegacyKey, std::move(*legacy));
    return map;
  }
  // One entry that matches no form fails the whole file, with its key in the message, so a caller
  // never works on a partly read map.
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
    text = base::fs::read_small_file(path, kMaxAuthFileBytes);
  } catch (const base::fs::ReadFileError& e) {
    if (e.too_large()) {
      // The limit is held in bytes, and the shift turns it into MiB: 8388608 >> 20 is 8.
      throw AuthReadError(AuthReadError::Kind::Unreadable,
                          fmt::format("cannot read {}: larger than {} MiB", path.string(), kMaxAuthFileBytes >> 20));
    }
    throw AuthReadError(e.missing() ? AuthReadError::Kind::Missing : AuthReadError::Kind::Unreadable, e.message());
  }
  // Bad UTF-8 is reported as Unreadable, not Corrupt, so writers do not quarantine such a file.
  if (auto bad = base::text::utf8_error(text)) {
    throw AuthReadError(AuthReadError::Kind::Unreadable,
                        fmt::format("cannot read {}: not UTF-8 ({})", path.string(), bad->describe()));
  }
  try {
    return parse_auth_data(text);
  } catch (const base::Error& e) {
    // Only text that was read in full and then failed to parse becomes Corrupt, the one kind on
    // which writers move the file aside.
    throw AuthReadError(AuthReadError::Kind::Corrupt, e.message());
  }
}

void quarantine_corrupt_auth(const std::filesystem::path& path, const std::string& error,
                             const base::time::Clock& clock) {
  // Builds the target beside the original, for example auth.json.corrupt-1700000000. It serves
  // both the move and the log line of a failed move.
  const auto name = [](const std::filesystem::path& p, base::time::SystemTime now) {
    return (p.parent_path() / fmt::format("auth.json.corrupt-{}", unix_seconds(now))).string();
  };
  std::filesystem::path target;
  try {
    target = base::fs::quarantine_corrupt(path, clock, name);
  } catch (const base::Error& e) {
    // When the move fails there is no returned target, so the name is built again for the log. The
    // function then returns normally and the caller carries on with an empty map.
    target = name(path, clock.now_system());
  }
  VLOG_WARN(kTarget, "auth.json is corrupt; quarantining and continuing with an empty store",
            base::log::kv("path", path.string()), base::log::kv("quarantine", target.string()),
            base::log::kv("error", error));
}

void write_auth_file(const std::filesystem::path& path, const AuthMap& map) {
  // A bare file name has an empty parent path, so "." stands for the current directory.
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  std::error_code ec;
  // With the error code overload a failed check does not throw but counts as "not there", and
  // creating the directory is then attempted.
  if (!std::filesystem::exists(dir, ec)) base::fs::create_private_dir(dir);
  bj::object doc;
  for (const auto& [key, entry] : map) doc[key] = entry_to_json(entry);
  const std::string text = base::json::to_pretty_json(doc);
  // The process id separates processes and the counter separates writes within one, so concurrent
  // writers do not share a temporary. The first write of process 412 uses auth.json.tmp.412.0.
  const auto temp_name = [] { return fmt::format("auth.json.tmp.{}.{}", ::getpid(), TMP_COUNTER.fetch_add(1)); };
  base::fs::write_private_atomic_named(path, text, temp_name);
}

void gc_stale_pending(AuthMap& map, std::uint64_t now) {
  std::erase_if(map, [now](const auto& item) {
    // Only pending logins age out; the other two forms are kept whatever their times say.
    const auto* p = std::get_if<PendingPasteLogin>(&item.second);
    if (p == nullptr) return false;
    // A created_at in the future gives age 0 instead of wrapping around. At now = 1000, an entry
    // from 1005 has age 0 and one from 100 has age 900, so both stay; one from 99 has age 901 and
    // goes.
    const std::uint64_t age = now > p->created_at ? now - p->created_at : 0;
    return age > kPendingLoginSeconds;
  });
}

std::filesystem::path lock_path_for(const std::filesystem::path& path, std::string_view name) {
  // A slash would move the lock file into another directory, and a NUL would end the path early at
  // the system call.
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
  // There is no O_TRUNC or O_EXCL, so an existing lock file, perhaps locked by another process, is
  // opened and left unchanged. O_NOFOLLOW refuses a symbolic link in its place. The descriptor is
  // closed on return.
  base::fs::UniqueFd fd(::open(lock_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) throw base::os_error(fmt::format("cannot open {}", lock_path.string()), errno);
}

// The path is taken by reference and read once the coroutine runs, so it must stay alive until
// then.
boost::asio::awaitable<AuthFileLock> lock_global(const std::filesystem::path& path, std::chrono::milliseconds wait) {
  const auto lock_path = lock_path_for(path, "global");
  // Runs before the wait, and makes a missing directory too, so the lock can be taken before
  // auth.json has ever been written.
  open_lock_file(lock_path);
  try {
    // Ownership of the lock passes to the caller, who must keep it for the whole update. Only a
    // timeout is reworded; other errors pass through.
    co_return co_await base::fs::FileLock::lock(lock_path, wait);
  } catch (const base::fs::LockTimeoutError&) {
    throw base::Error("timed out waiting for the auth.json lock");
  }
}

}  // namespace velmar::mcp::auth
