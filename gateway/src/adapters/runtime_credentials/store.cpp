/*
 * Authenticates callers by deployment keys or by the keys of a binding, and keeps the bindings in
 * memory with a full copy in bindings.json. A store starts in open, which reads that file or
 * imports the legacy password, and falls back to memory alone when from_env cannot open the
 * directory. create_pending adds a binding, its first successful authentication makes it active,
 * and revoke removes it and then wakes those waiting in revoked. Creating and revoking undo the
 * change in memory when the write fails, while activation, pruning and last-use times stay in
 * memory and only log the failure.
 */
#include "gateway/src/adapters/runtime_credentials/store.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "base/async/runtime.hpp"
#include "base/crypto/hash.hpp"
#include "base/crypto/random.hpp"
#include "base/error/error.hpp"
#include "base/fs/private_dir.hpp"
#include "base/log/log.hpp"
#include "base/time/rfc3339.hpp"
#include "base/json/write.hpp"
#include "gateway/src/adapters/runtime_credentials/pretty_json.hpp"
#include "gateway/src/adapters/runtime_credentials/state.hpp"

namespace velmar::gateway::adapters::runtime_credentials {

namespace {

namespace json = boost::json;
using base::log::kv;

constexpr std::string_view kBindingsFile = "bindings.json";

std::string digest(std::string_view key) { return base::crypto::sha256_hex(base::crypto::ByteView(key.data(), key.size())); }

// Constant-time, so the duration does not tell how many leading characters of a guessed key or
// digest were right.
bool same(std::string_view a, std::string_view b) {
  return base::crypto::constant_time_equal(base::crypto::ByteView(a.data(), a.size()),
                                           base::crypto::ByteView(b.data(), b.size()));
}

// An empty configured key counts as no key, so has_deployment_auth_key does not report a key that
// authenticate_at would refuse anyway.
std::optional<std::string> non_empty(std::optional<std::string> key) {
  if (key && key->empty()) return std::nullopt;
  return key;
}

// HMAC-SHA256 with the password as key and the fixed label as message, in hex. Whoever knows the
// password can compute the same control key. A changed label would give a key that no longer
// matches the digest stored by an earlier import.
std::string legacy_control_key(std::string_view password) {
  const auto mac = base::crypto::hmac_sha256(base::crypto::ByteView(password.data(), password.size()),
                                             base::crypto::ByteView(kLegacyControlKeyLabel.data(),
                                                                    kLegacyControlKeyLabel.size()));
  return hex(base::crypto::ByteView(mac.data(), mac.size()));
}

// ---- bindings.json ----

std::string_view source_text(BindingSource s) { return s == BindingSource::Pairing ? "pairing" : "legacy-password"; }
// These words are file format: read_bindings accepts exactly them, so a changed spelling makes
// existing files unreadable.
std::string_view state_text(BindingState s) { return s == BindingState::Pending ? "pending" : "active"; }

// A JSON null fails here as not a string; an empty string passes.
std::string need_string(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (!v) throw base::Error("missing field `" + std::string(key) + "`");
  if (!v->is_string()) throw base::Error("`" + std::string(key) + "` is not a string");
  return std::string(v->get_string());
}

// Absent and null both mean no value, but another type throws instead of being dropped silently.
std::optional<std::string> maybe_string(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) throw base::Error("`" + std::string(key) + "` is not a string");
  return std::string(v->get_string());
}

std::optional<base::time::SystemTime> maybe_time(const json::object& o, std::string_view key) {
  const auto s = maybe_string(o, key);
  if (!s) return std::nullopt;
  return base::time::parse_rfc3339(*s);
}

}  // namespace

// Unset optional fields are left out, not written as null, and maybe_string reads both the same
// way. `client` is written even when it has no members.
std::string write_bindings(const std::vector<Binding>& bindings) {
  json::array list;
  for (const auto& b : bindings) {
    json::object o;
    o["id"] = b.id;
    o["label"] = b.label;
    o["source"] = source_text(b.source);
    o["state"] = state_text(b.state);
    o["createdAt"] = base::time::format_rfc3339_fewest(b.created_at);
    if (b.activated_at) o["activatedAt"] = base::time::format_rfc3339_fewest(*b.activated_at);
    if (b.last_used_at) o["lastUsedAt"] = base::time::format_rfc3339_fewest(*b.last_used_at);
    o["transportKeySha256"] = b.transport_key_sha256;
    o["controlKeySha256"] = b.control_key_sha256;
    json::object client;
    // Pointers, so that the optionals are read in place and not copied into the table.
    const std::pair<std::string_view, const std::optional<std::string>*> fields[] = {
        {"backendOrigin", &b.client.backend_origin}, {"teamId", &b.client.team_id},
        {"teamName", &b.client.team_name},           {"pairedBy", &b.client.paired_by},
        {"runtimeRecordId", &b.client.runtime_record_id},
    };
    for (const auto& [key, value] : fields) {
      if (*value) client[key] = **value;
    }
    o["client"] = std::move(client);
    list.push_back(std::move(o));
  }
  return write_pretty_json(list);
}

// One bad entry rejects the whole text. Skipping it would lose it for good, since the next save
// rewrites the file from the list in memory. Unknown members are ignored here, and so disappear at
// that save.
std::vector<Binding> read_bindings(std::string_view text) {
  json::error_code ec;
  // The overload with an error code does not throw on bad syntax; the failure becomes a
  // base::Error, the one type from_env catches to fall back to memory.
  const auto v = json::parse(json::string_view(text.data(), text.size()), ec);
  if (ec) throw base::Error("bindings.json is not JSON: " + ec.message());
  if (!v.is_array()) throw base::Error("bindings.json is not an array");
  std::vector<Binding> out;
  for (const auto& e : v.get_array()) {
    if (!e.is_object()) throw base::Error("a binding is not an object");
    const auto& o = e.get_object();
    Binding b;
    b.id = need_string(o, "id");
    b.label = need_string(o, "label");
    const auto source = need_string(o, "source");
    if (source == "pairing") {
      b.source = BindingSource::Pairing;
    } else if (source == "legacy-password") {
      b.source = BindingSource::LegacyPassword;
    } else {
      throw base::Error("unknown binding source");
    }
    const auto state = need_string(o, "state");
    if (state == "pending") {
      b.state = BindingState::Pending;
    } else if (state == "active") {
      b.state = BindingState::Active;
    } else {
      throw base::Error("unknown binding state");
    }
    b.created_at = base::time::parse_rfc3339(need_string(o, "createdAt"));
    b.activated_at = maybe_time(o, "activatedAt");
    b.last_used_at = maybe_time(o, "lastUsedAt");
    b.transport_key_sha256 = need_string(o, "transportKeySha256");
    b.control_key_sha256 = need_string(o, "controlKeySha256");
    // A missing or null `client` leaves the optionals of the default BindingClient unset.
    if (const auto* c = o.if_contains("client"); c && !c->is_null()) {
      if (!c->is_object()) throw base::Error("`client` is not an object");
      const auto& co = c->get_object();
      b.client.backend_origin = maybe_string(co, "backendOrigin");
      b.client.team_id = maybe_string(co, "teamId");
      b.client.team_name = maybe_string(co, "teamName");
      b.client.paired_by = maybe_string(co, "pairedBy");
      b.client.runtime_record_id = maybe_string(co, "runtimeRecordId");
    }
    out.push_back(std::move(b));
  }
  return out;
}

// The view points into this principal's binding_id, so it must not outlive the principal.
std::optional<std::string_view> Principal::session_scope() const {
  if (kind == Kind::Deployment || binding_id == kLegacyBindingId) return std::nullopt;
  return std::string_view(binding_id);
}

// Members are initialised in the order of their declaration: dir_ must come before instance_id_,
// and options_ before pairing_codes_ and last_flush_, which use its clock. The clock is held by
// pointer and must outlive the store. last_flush_ starts at construction, so last-use times alone
// cause no write in the first 300 seconds.
CredentialStore::CredentialStore(Tag, std::optional<std::filesystem::path> dir, std::optional<std::string> auth_key,
                                 std::optional<std::string> control_key, std::vector<Binding> bindings,
                                 SessionOwners owners, StoreOptions options)
    : dir_(std::move(dir)),
      auth_key_(non_empty(std::move(auth_key))),
      control_key_(non_empty(std::move(control_key))),
      options_(std::move(options)),
      instance_id_(dir_ ? load_instance_id(*dir_) : base::crypto::uuid_v4()),
      owners_(std::move(owners)),
      pairing_codes_(PairingCodes::from_env(*options_.clock)),
      bindings_(std::move(bindings)),
      last_flush_(options_.clock->now_steady()) {
  // Its temporaries are named as the state directory's are: a dot, the
  // file's name, a dot and 12 hex digits.
  if (!options_.writer) options_.writer = [](const std::filesystem::path& p, std::string_view b) {
    write_private_atomic(p, b);
  };
}

std::shared_ptr<CredentialStore> CredentialStore::with_bindings(std::optional<std::filesystem::path> dir,
                                                                std::optional<std::string> auth_key,
                                                                std::optional<std::string> control_key,
                                                                std::vector<Binding> bindings, SessionOwners owners,
                                                                StoreOptions options) {
  // make_shared needs a public constructor; the private Tag parameter marks it as meant for these
  // factories.
  return std::make_shared<CredentialStore>(Tag{}, std::move(dir), std::move(auth_key), std::move(control_key),
                                           std::move(bindings), std::move(owners), std::move(options));
}

std::shared_ptr<CredentialStore> CredentialStore::in_memory(std::optional<std::string> auth_key,
                                                            std::optional<std::string> control_key,
                                                            StoreOptions options) {
  // Built before `options` is moved away, because it needs the clock.
  SessionOwners owners(*options.clock);
  return with_bindings(std::nullopt, std::move(auth_key), std::move(control_key), {}, std::move(owners),
                       std::move(options));
}

// The legacy file is looked at only while bindings.json does not exist. Once the file is there,
// even as an empty list, a revoked legacy password is not imported again at the next start.
std::shared_ptr<CredentialStore> CredentialStore::open(const std::filesystem::path& dir,
                                                       const std::optional<std::filesystem::path>& legacy_file,
                                                       std::optional<std::string> auth_key,
                                                       std::optional<std::string> control_key, StoreOptions options) {
  base::fs::create_private_dir(dir);
  const auto file = dir / kBindingsFile;
  remove_stale_private_temporaries(file);
  remove_stale_private_temporaries(dir / "instance-id");
  std::vector<Binding> bindings;
  bool imported = false;
  std::error_code ec;
  // An absent file is no error here; `ec` is set when its presence cannot be determined. Treating
  // that case as absent would import the password and write over bindings that may exist.
  const bool exists = std::filesystem::exists(file, ec);
  if (ec) throw base::Error("cannot read " + file.string() + ": " + ec.message());
  if (exists) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream buf;
    buf << in.rdbuf();
    // Catches a file that could not be opened. An empty file passes, and read_bindings then
    // refuses it as not JSON.
    if (!in) throw base::Error("cannot read " + file.string());
    bindings = read_bindings(buf.str());
  } else if (legacy_file) {
    // Without a readable, non-empty password the store starts with no bindings and writes no file,
    // so a later start looks at the legacy file again.
    if (auto legacy = read_legacy_key(*legacy_file)) {
      Binding b;
      b.id = std::string(kLegacyBindingId);
      b.label = "Runtime password";
      b.source = BindingSource::LegacyPassword;
      b.state = BindingState::Active;
      // The password file's modification time stands in for the creation and activation times,
      // which were not recorded.
      b.created_at = legacy->second;
      b.activated_at = legacy->second;
      b.transport_key_sha256 = digest(legacy->first);
      // The password itself serves as the transport key, and only the key derived from it gives
      // control.
      b.control_key_sha256 = digest(legacy_control_key(legacy->first));
      bindings.push_back(std::move(b));
      imported = true;
    }
  }
  // Computed before `bindings` is moved into the store. It also holds for a legacy binding read
  // from the file, so the warning below comes at each open and not only at the import.
  const bool has_legacy =
      std::any_of(bindings.begin(), bindings.end(), [](const Binding& b) { return b.id == kLegacyBindingId; });
  // Chosen on a copy, so options.writer stays empty when the caller gave none; the ledger then
  // uses its own default and the constructor picks write_private_atomic for bindings.json.
  auto writer = options.writer ? options.writer : session_owners::default_file_writer();
  auto owners = SessionOwners::open(dir, *options.clock, writer);
  auto store = with_bindings(dir, std::move(auth_key), std::move(control_key), std::move(bindings), std::move(owners),
                             std::move(options));
  // Writes the import at once, so the next start finds bindings.json. A failed write throws out of
  // open. Nobody else has the store yet, but save_locked expects mu_ to be held.
  if (imported) {
    std::lock_guard lock(store->mu_);
    store->save_locked();
    VLOG_INFO(kLogTarget, "runtime credentials: imported the legacy runtime password as a binding");
  }
  if (has_legacy) {
    VLOG_WARN(kLogTarget,
              "runtime credentials: the legacy binding's keys are stored as fast SHA-256 digests; revoke it and pair "
              "the team again");
  }
  return store;
}

std::shared_ptr<CredentialStore> CredentialStore::from_env(const std::filesystem::path& home,
                                                           const std::optional<std::string>& auth_key,
                                                           const std::optional<std::string>& control_key) {
  // A null store means the console is off; callers must check for it.
  if (!console_enabled()) return nullptr;
  const auto dir = state_dir(home);
  try {
    auto store = open(dir, legacy_key_file(dir), auth_key, control_key, StoreOptions{});
    VLOG_INFO(kLogTarget, "runtime credentials enabled", kv("dir", dir.string()));
    return store;
  } catch (const base::Error& e) {
    VLOG_ERROR(kLogTarget, "runtime credentials unavailable; /acp accepts only deployment keys",
               kv("dir", dir.string()), kv("error", e.message()));
    // The deployment keys still work, but the bindings on disk are not loaded, and those paired
    // from now on last only as long as the process.
    return in_memory(auth_key, control_key, StoreOptions{});
  }
}

// The caller holds mu_. The whole list is rewritten each time; without a directory this does
// nothing and counts as success.
void CredentialStore::save_locked() const {
  if (!dir_) return;
  options_.writer(*dir_ / kBindingsFile, write_bindings(bindings_));
}

// For changes that must not fail the caller. After a failure memory is ahead of the file until
// some later save succeeds, and last_flush_ stays put, so an overdue last-use flush is tried again
// at the next use of an active binding.
void CredentialStore::save_logged_locked() {
  try {
    save_locked();
    last_flush_ = options_.clock->now_steady();
  } catch (const base::Error& e) {
    VLOG_ERROR(kLogTarget, "runtime credentials: could not write bindings", kv("error", e.message()));
  }
}

// The caller holds mu_. The limit is inclusive: a binding created at 12:00:00 is gone at 12:15:00
// exactly. No revocation is announced, since a binding still pending has not authenticated anyone.
// If the write fails, the stored createdAt lets the next start prune it again.
bool CredentialStore::prune_locked(base::time::SystemTime now) {
  const auto before = bindings_.size();
  std::erase_if(bindings_, [&](const Binding& b) {
    return b.state == BindingState::Pending && now >= b.created_at + kPendingLifetime;
  });
  if (bindings_.size() == before) return false;
  save_logged_locked();
  return true;
}

IssuedBinding CredentialStore::create_pending(std::string label, BindingClient client) {
  const auto now = options_.clock->now_system();
  // A generated id is hex, so it cannot equal kLegacyBindingId. The id is also part of both keys,
  // but authentication compares digests and does not look it up from there.
  const std::string id = random_hex(12);
  IssuedBinding issued{id, std::string(kTransportKeyPrefix) + id + "_" + random_hex(32),
                       std::string(kControlKeyPrefix) + id + "_" + random_hex(32), now + kPendingLifetime};
  Binding b;
  b.id = id;
  b.label = std::move(label);
  b.source = BindingSource::Pairing;
  b.state = BindingState::Pending;
  b.created_at = now;
  b.transport_key_sha256 = digest(issued.transport_key);
  b.control_key_sha256 = digest(issued.control_key);
  b.client = std::move(client);
  std::lock_guard lock(mu_);
  prune_locked(now);
  bindings_.push_back(std::move(b));
  // The push_back is undone under the same lock, so the last element is still the new one. The
  // rethrow keeps the caller from handing out keys that would stop working after a restart.
  try {
    save_locked();
  } catch (const base::Error& e) {
    bindings_.pop_back();
    VLOG_ERROR(kLogTarget, "runtime credentials: could not write bindings", kv("error", e.message()));
    throw;
  }
  // The save wrote the last-use times too, so their interval starts anew.
  last_flush_ = options_.clock->now_steady();
  VLOG_INFO(kLogTarget, "runtime credentials: pending binding created", kv("binding", id));
  return issued;
}

// Returns a copy, valid after the lock is gone. Expired pending bindings are pruned first, which
// may write the file and block.
std::vector<Binding> CredentialStore::list() {
  std::lock_guard lock(mu_);
  prune_locked(options_.clock->now_system());
  return bindings_;
}

std::optional<Binding> CredentialStore::get(std::string_view id) {
  std::lock_guard lock(mu_);
  prune_locked(options_.clock->now_system());
  for (const auto& b : bindings_) {
    if (b.id == id) return b;
  }
  return std::nullopt;
}

// Does not prune, so it does no file I/O, and an expired pending binding counts until another call
// removes it.
bool CredentialStore::contains(std::string_view id) const {
  std::lock_guard lock(mu_);
  return std::any_of(bindings_.begin(), bindings_.end(), [&](const Binding& b) { return b.id == id; });
}

bool CredentialStore::revoke(std::string_view id) {
  {
    std::lock_guard lock(mu_);
    const auto it = std::find_if(bindings_.begin(), bindings_.end(), [&](const Binding& b) { return b.id == id; });
    if (it == bindings_.end()) return false;
    // The erase invalidates the iterator, so the index is kept to put the binding back in its
    // place: the second of three has index 1 and returns there.
    const auto pos = it - bindings_.begin();
    Binding removed = std::move(*it);
    bindings_.erase(it);
    try {
      save_locked();
    } catch (const base::Error& e) {
      bindings_.insert(bindings_.begin() + pos, std::move(removed));
      VLOG_ERROR(kLogTarget, "runtime credentials: could not write the revoke; binding kept",
                 kv("binding", std::string(id)), kv("error", e.message()));
      throw;
    }
    last_flush_ = options_.clock->now_steady();
  }
  // Reached only after the removal was written, and with mu_ released.
  owners_.release_binding(id);
  VLOG_WARN(kLogTarget, "runtime credentials: binding revoked", kv("binding", std::string(id)));
  // Sent last, so a receiver that wakes up finds the binding gone and its ledger entries already
  // released.
  revocations_.send(std::string(id));
  return true;
}

// The control key is tested first, so if both keys have the same value the caller gets control. No
// lock is needed: both are set in the constructor and not changed afterwards.
std::optional<Principal> CredentialStore::deployment_principal(std::string_view key) const {
  if (control_key_ && same(key, *control_key_)) return Principal::deployment(true);
  if (auth_key_ && same(key, *auth_key_)) return Principal::deployment(false);
  return std::nullopt;
}

std::optional<Principal> CredentialStore::authenticate(std::string_view key) {
  return authenticate_at(key, options_.clock->now_system());
}

std::optional<Principal> CredentialStore::authenticate_at(std::string_view key, base::time::SystemTime now) {
  if (key.empty()) return std::nullopt;
  if (auto p = deployment_principal(key)) return p;
  // Hashed before the lock is taken, to keep the locked part short.
  const std::string d = digest(key);
  std::lock_guard lock(mu_);
  // Must come before the scan, or a pending key used after its 900 seconds would still be
  // activated.
  prune_locked(now);
  for (auto& b : bindings_) {
    bool control = false;
    if (same(d, b.transport_key_sha256)) {
      control = false;
    } else if (same(d, b.control_key_sha256)) {
      control = true;
    } else {
      continue;
    }
    // Kept in memory until the next save.
    b.last_used_at = now;
    if (b.state == BindingState::Active) {
      // Avoids a file write per request: 299 seconds after the last save nothing is written, at
      // 300 it is. A killed process can therefore lose recent last-use times. The monotonic clock
      // makes the interval immune to changes of the system time.
      if (options_.clock->now_steady() - last_flush_ >= kLastUseFlushInterval) save_logged_locked();
    } else {
      // Activation ends the 900-second limit and is written at once; otherwise a restart would
      // read the binding as pending and prune it. If the write fails, the caller is still
      // admitted.
      b.state = BindingState::Active;
      b.activated_at = now;
      VLOG_INFO(kLogTarget, "runtime credentials: binding activated on first use", kv("binding", b.id));
      save_logged_locked();
    }
    return Principal::binding(b.id, control);
  }
  return std::nullopt;
}

boost::asio::awaitable<std::optional<Principal>> CredentialStore::authenticate_async(std::string key) {
  if (key.empty()) co_return std::nullopt;
  if (auto p = deployment_principal(key)) co_return p;
  // The job holds a bare `this`, so the store must stay alive until it has run. The key is moved
  // into the job and does not depend on the caller's string.
  auto job = [this, k = std::move(key)] { return authenticate(k); };
  co_return co_await base::async::run_blocking(std::move(job));
}

CredentialStore::Revocations CredentialStore::subscribe() { return revocations_.subscribe(); }

// `receiver` is held by reference, so it must outlive the returned awaitable.
boost::asio::awaitable<void> CredentialStore::revoked(std::optional<Revocations>& receiver,
                                                      std::optional<std::string> binding_id) {
  if (receiver && binding_id) {
    while (true) {
      auto notice = co_await receiver->receive();
      if (const auto* id = std::get_if<0>(&notice)) {
        // The channel carries the revocations of all bindings; other ids are passed over.
        if (*id == *binding_id) co_return;
      } else if (std::holds_alternative<base::async::Lagged>(notice)) {
        // The missed notices may have included this one, so the store itself is asked; if the
        // binding is still there, listening goes on.
        if (!contains(*binding_id)) co_return;
      } else {
        break;  // closed: never again
      }
    }
  }
  // A timer at the latest possible time point does not fire in practice, so only cancellation ends
  // this wait.
  boost::asio::steady_timer forever(co_await boost::asio::this_coro::executor,
                                    boost::asio::steady_timer::time_point::max());
  co_await forever.async_wait(boost::asio::use_awaitable);
}

}  // namespace velmar::gateway::adapters::runtime_credentials
