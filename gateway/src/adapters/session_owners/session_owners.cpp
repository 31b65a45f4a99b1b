/*
 * Decides which binding a session belongs to and keeps the answer in two maps that must change
 * together: session to binding for lookups, and binding to its claims in the order they were made,
 * which picks the eviction candidate and is what gets written out. `open` fills both from the
 * file; `claim` and `release_binding` change both under the mutex and then rewrite the file whole.
 * A failed write rolls a claim back but leaves a release in place.
 */
#include "gateway/src/adapters/session_owners/session_owners.hpp"

#include <boost/json.hpp>

#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "base/error/error.hpp"
#include "base/fs/atomic_write.hpp"
#include "base/log/log.hpp"
#include "base/json/write.hpp"

namespace velmar::gateway::adapters::session_owners {

namespace {

constexpr std::string_view kTarget = "velmar_gateway::adapters::runtime_credentials";
constexpr std::string_view kFileName = "session-owners.json";

// `at` is steady-clock time and is not written to the file, so a loaded claim is stamped with the
// load time and gets the full grace period again.
struct Claimed {
  std::string session;
  base::time::SteadyTime at;
};

}  // namespace

// Sits behind a pointer because a mutex cannot move while `SessionOwners` can. `owners` and
// `by_binding` hold the same sessions, each in exactly one queue.
struct SessionOwners::State {
  const base::time::Clock* clock = &base::time::real_clock();
  std::optional<std::filesystem::path> path;
  FileWriter writer;
  mutable std::mutex mu;
  std::map<std::string, std::string, std::less<>> owners;  // session -> binding
  std::map<std::string, std::deque<Claimed>, std::less<>> by_binding;

  // Entries of one binding together, oldest claim first; compact.
  std::string serialize() const {
    std::string out = "[";
    bool first = true;
    for (const auto& [binding, queue] : by_binding) {
      for (const auto& c : queue) {
        if (!first) out.push_back(',');
        first = false;
        out += "{\"session\":";
        base::json::append_json_string(out, c.session);
        out += ",\"binding\":";
        base::json::append_json_string(out, binding);
        out.push_back('}');
      }
    }
    out.push_back(']');
    return out;
  }

  // Callers hold `mu`. Without a path the ledger lives in memory only, and `writer`, which is
  // empty then, must not be called.
  void save() const {
    if (!path) return;
    writer(*path, serialize());
  }
};

FileWriter default_file_writer() {
  return [](const std::filesystem::path& path, std::string_view bytes) { base::fs::write_private_atomic(path, bytes); };
}

SessionOwners::SessionOwners() : state_(std::make_unique<State>()) {}
SessionOwners::SessionOwners(const base::time::Clock& clock) : state_(std::make_unique<State>()) {
  // Kept as a pointer, so the clock must outlive the ledger.
  state_->clock = &clock;
}
SessionOwners::~SessionOwners() = default;
SessionOwners::SessionOwners(SessionOwners&&) noexcept = default;
SessionOwners& SessionOwners::operator=(SessionOwners&&) noexcept = default;

SessionOwners SessionOwners::open(const std::filesystem::path& dir) {
  return open(dir, base::time::real_clock(), default_file_writer());
}

SessionOwners SessionOwners::open(const std::filesystem::path& dir, const base::time::Clock& clock,
                                  FileWriter writer) {
  SessionOwners owners(clock);
  auto& st = *owners.state_;
  st.path = dir / kFileName;
  st.writer = std::move(writer);
  base::fs::remove_stale_temporaries(*st.path);
  std::error_code ec;
  // A missing file leaves `ec` clear. A set `ec` means its presence could not be determined, which
  // must not pass for an empty ledger.
  if (!std::filesystem::exists(*st.path, ec)) {
    if (ec) throw base::Error("cannot read " + st.path->string() + ": " + ec.message());
    return owners;
  }
  std::ifstream in(*st.path, std::ios::binary);
  std::stringstream buf;
  buf << in.rdbuf();
  if (!in) throw base::Error("cannot read " + st.path->string());
  boost::json::error_code jec;
  // A zero-byte file is a parse error here; an empty ledger is saved as `[]`.
  const auto v = boost::json::parse(buf.str(), jec);
  if (jec) throw base::Error(st.path->string() + ": " + jec.message());
  if (!v.is_array()) throw base::Error(st.path->string() + ": not an array of session owners");
  const auto now = clock.now_steady();
  for (const auto& e : v.get_array()) {
    const auto* obj = e.if_object();
    const auto* session = obj ? obj->if_contains("session") : nullptr;
    const auto* binding = obj ? obj->if_contains("binding") : nullptr;
    if (!session || !binding || !session->is_string() || !binding->is_string()) {
      throw base::Error(st.path->string() + ": an entry needs the strings \"session\" and \"binding\"");
    }
    const std::string s(session->get_string()), b(binding->get_string());
    if (st.owners.contains(s)) continue;  // the first entry for a session wins
    st.owners.emplace(s, b);
    st.by_binding[b].push_back(Claimed{s, now});
  }
  return owners;
}

std::optional<std::string> SessionOwners::owner(std::string_view session) const {
  std::lock_guard lock(state_->mu);
  const auto it = state_->owners.find(session);
  if (it == state_->owners.end()) return std::nullopt;
  return it->second;
}

ClaimOutcome SessionOwners::claim(std::string_view session, std::string_view binding,
                                  const std::function<bool(std::string_view)>& in_use) {
  auto& st = *state_;
  std::lock_guard lock(st.mu);
  // A repeated claim by the owner moves neither its time nor its place in the queue, so eviction
  // goes by first claim and not by last use.
  if (const auto it = st.owners.find(session); it != st.owners.end()) {
    return it->second == binding ? ClaimOutcome::Owned : ClaimOutcome::Foreign;
  }
  auto qit = st.by_binding.find(binding);
  if (qit == st.by_binding.end()) qit = st.by_binding.emplace(std::string(binding), std::deque<Claimed>{}).first;
  auto& queue = qit->second;
  const auto now = st.clock->now_steady();
  std::optional<std::pair<std::size_t, Claimed>> evicted;
  // Scans from the oldest claim. With 4096 sessions, the first claimed 500 s ago but in use and
  // the second 100 s ago and idle, index 1 is evicted. A claim exactly 60 s old is already
  // eligible. `in_use` runs before anything is changed, so a throw from it leaves the ledger as it
  // was.
  if (queue.size() >= kMaxSessionsPerBinding) {
    for (std::size_t i = 0; i < queue.size(); ++i) {
      if (now - queue[i].at < kClaimGrace) continue;
      if (in_use(queue[i].session)) continue;
      evicted.emplace(i, std::move(queue[i]));
      queue.erase(queue.begin() + static_cast<std::ptrdiff_t>(i));
      st.owners.erase(evicted->second.session);
      break;
    }
    // A binding new to the map has an empty queue and cannot get here, so this return leaves no
    // empty queue behind.
    if (!evicted) return ClaimOutcome::Full;
  }
  // Memory changes before the write because `save` serializes `by_binding`.
  queue.push_back(Claimed{std::string(session), now});
  st.owners.emplace(std::string(session), std::string(binding));
  try {
    st.save();
  } catch (const base::Error& e) {
    // Undo in reverse: the new claim leaves the back first, so the saved index fits again. An
    // index of 4095 then equals the queue's size and inserts at the end. Only base::Error leads
    // here, so a writer has to report failure with that type.
    st.owners.erase(std::string(session));
    queue.pop_back();
    if (evicted) {
      st.owners.emplace(evicted->second.session, std::string(binding));
      queue.insert(queue.begin() + static_cast<std::ptrdiff_t>(evicted->first), std::move(evicted->second));
    }
    // Last, because `queue` refers into the entry being erased. It is empty when this was the
    // binding's first claim.
    if (queue.empty()) st.by_binding.erase(qit);
    VLOG_ERROR(kTarget, "runtime credentials: could not write session owners; claim undone",
               base::log::kv("error", e.message()));
    throw;
  }
  return ClaimOutcome::Owned;
}

void SessionOwners::release_binding(std::string_view binding) {
  auto& st = *state_;
  std::lock_guard lock(st.mu);
  const auto it = st.by_binding.find(binding);
  if (it == st.by_binding.end()) return;
  // Before the queue is erased, since the session names are read from it.
  for (const auto& c : it->second) st.owners.erase(c.session);
  st.by_binding.erase(it);
  try {
    // After a failed write the sessions stay released in memory, and the next successful save
    // drops them from the file too.
    st.save();
  } catch (const base::Error& e) {
    VLOG_ERROR(kTarget, "runtime credentials: could not write session owners", base::log::kv("error", e.message()));
  }
}

std::vector<std::string> SessionOwners::sessions_of(std::string_view binding) const {
  std::lock_guard lock(state_->mu);
  std::vector<std::string> out;
  if (const auto it = state_->by_binding.find(binding); it != state_->by_binding.end()) {
    for (const auto& c : it->second) out.push_back(c.session);
  }
  return out;
}

}  // namespace velmar::gateway::adapters::session_owners
