// The pool's pure rules and its two state files: what counts as a context
// change, a lost session or an ignored stop, how outside working directories
// and metadata are made safe, and how the maps reach the disk.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>

#include "base/error/error.hpp"
#include "base/fs/atomic_write.hpp"
#include "base/fs/quarantine.hpp"
#include "base/json/strict.hpp"
#include "base/log/log.hpp"
#include "base/text/utf8.hpp"
#include "core/src/acp/agent_env.hpp"
#include "core/src/acp/pool.hpp"
#include "core/src/acp/log_detail.hpp"

namespace velmar::core::acp {

namespace log = base::log;
namespace fs = std::filesystem;

namespace {
using detail::kPoolTarget;

// Folds ASCII letters alone, so the result does not depend on the locale and bytes of multi-byte
// characters pass unchanged.
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}
}  // namespace

// The sum saturates instead of wrapping: 3600 and 60 give 3660, while a timeout within the grace
// of UINT64_MAX gives UINT64_MAX. A wrapped sum would be tiny and make healthy sessions look hung.
std::uint64_t hung_threshold_secs(std::uint64_t prompt_hard_timeout_secs, std::uint64_t hung_grace_secs) noexcept {
  return prompt_hard_timeout_secs > UINT64_MAX - hung_grace_secs ? UINT64_MAX : prompt_hard_timeout_secs + hung_grace_secs;
}

// Fields not assigned here keep the defaults of PoolSettings.
PoolSettings PoolSettings::from_config(const config::AgentConfig& agent, const config::PoolConfig& pool,
                                       const fs::path& home_dir) {
  PoolSettings s;
  s.agent = agent;
  s.max_sessions = pool.max_sessions;
  s.hung_after_secs = hung_threshold_secs(pool.prompt_hard_timeout_secs, pool.hung_grace_secs);
  s.default_config_options = pool.default_config_options;
  s.state_dir = home_dir / ".velmar";
  return s;
}

// Missing, non-text, empty and relative values all come back as nullopt. The path is not resolved
// here; that is what sanitize_working_dir does.
std::optional<std::string> meta_working_dir(const std::optional<json::value>& meta) {
  if (!meta || !meta->is_object()) return std::nullopt;
  const auto* v = meta->as_object().if_contains("velmar-ext/workingDir");
  if (!v || !v->is_string()) return std::nullopt;
  std::string s(v->as_string());
  if (s.empty() || s.front() != '/') return std::nullopt;
  return s;
}

std::optional<std::string> sanitize_working_dir(std::string_view raw) {
  if (raw.empty() || raw.front() != '/') return std::nullopt;
  // System calls end a path at the first NUL byte, so the text checked here and the directory
  // opened would differ.
  if (raw.find('\0') != std::string_view::npos) return std::nullopt;
  // ".." is refused in the raw text, before any link is resolved, so a path
  // can never climb out of the directory it names.
  for (const auto& part : fs::path(std::string(raw)))
    if (part == "..") return std::nullopt;
  std::error_code ec;
  // The weak form resolves links in the part that exists and accepts a tail that does not exist
  // yet, so a directory still to be created is allowed.
  auto canon = fs::weakly_canonical(fs::path(std::string(raw)), ec);
  if (ec) return std::nullopt;
  return canon.lexically_normal().string();
}

std::optional<json::value> strip_reserved_meta(std::optional<json::value> meta) {
  // The spawn environment is set by the pool alone (spare agents); a client
  // value could point an agent at another credentials directory or token.
  if (meta && meta->is_object()) meta->as_object().erase("tarkel-ext/spawnEnv");
  return meta;
}

// Records just the variables in which a session differs from its agent's configuration. With a
// session of A=1, B=2 and an agent of A=1, the result holds B=2. A variable that the agent has and
// the session lacks leaves no trace.
json::value with_spawn_env(const std::optional<json::value>& meta, const std::map<std::string, std::string>& session_env,
                           const std::map<std::string, std::string>& agent_env) {
  json::object env;
  for (const auto& [k, v] : session_env) {  // std::map: ascending byte order
    auto it = agent_env.find(k);
    if (it == agent_env.end() || it->second != v) env[k] = v;
  }
  json::object out = meta && meta->is_object() ? meta->as_object() : json::object{};
  // Written even when empty, so a spawn environment already present in the metadata is replaced
  // rather than kept.
  out["tarkel-ext/spawnEnv"] = std::move(env);
  return out;
}

namespace {
// Works on copies and removes "headers" at the top level of each entry, so a change in headers
// alone does not count as a new declaration.
std::vector<json::value> without_headers(const std::vector<json::value>& list) {
  std::vector<json::value> out;
  out.reserve(list.size());
  for (const auto& v : list) {
    json::value c = v;
    if (c.is_object()) c.as_object().erase("headers");
    out.push_back(std::move(c));
  }
  return out;
}
}  // namespace

bool mcp_declaration_changed(const std::vector<json::value>& current, const std::vector<json::value>& requested) {
  // An empty request means that the caller states nothing about servers, not that it wants them
  // removed.
  if (requested.empty()) return false;
  // The lists are compared in order, so the same servers in another order count as a change.
  return without_headers(current) != without_headers(requested);
}

// A request without a stable environment leaves things as they are. One that has it, when none is
// on record, counts as a change even if it is empty.
bool env_changed(const std::optional<json::object>& current, const std::optional<json::value>& requested_meta) {
  auto requested = meta_stable_env(requested_meta);
  if (!requested) return false;
  if (!current) return true;
  return *current != *requested;
}

// The checks run from the most specific to the loosest. Code -32002 is enough alone, and -32603
// needs the exact data text, since that code also covers unrelated internal errors.
bool session_lost(const JsonRpcError& e) {
  if (e.code == -32002) return true;
  const auto data = e.data_message();
  if (e.code == -32603 && data && *data == "Session not found") return true;
  std::string search = lower(e.message);
  // Message and data are searched as one lower-case text, so the wording may sit in either and in
  // any letter case.
  if (data) search += " " + lower(*data);
  // This wording counts under every code, whereas the phrases below need -32602, which also stands
  // for ordinary bad parameters.
  if (search.find("no rollout found") != std::string::npos) return true;
  if (e.code == -32602) {
    for (const char* w : {"unknown session", "session not found", "no such session", "session does not exist",
                          "no conversation found"})
      if (search.find(w) != std::string::npos) return true;
  }
  return false;
}

// Both bounds are exclusive. With a grace of 10 s and an age of 60 s, a stop 10 s ago is still in
// its grace, one 30 s ago is ignored, and one 60 s ago is too old to count.
bool stop_ignored(std::optional<base::time::SteadyTime> stop_since, base::time::SteadyTime now, std::chrono::milliseconds age,
                  std::chrono::milliseconds grace) {
  if (!stop_since) return false;
  const auto elapsed = now - *stop_since;
  return elapsed > grace && elapsed < age;
}

// The text is a function of the map alone, because std::map fixes the order. One entry a=1 gives
// three lines: a brace, an indented "a": "1", and a brace with no newline after it.
std::string serialize_map(const std::map<std::string, std::string>& map) {
  if (map.empty()) return "{}";
  std::string out;
  out.reserve(128);
  out += "{\n";
  bool first = true;
  for (const auto& [k, v] : map) {
    if (!first) out += ",\n";
    first = false;
    out += "  ";
    out += json::serialize(json::string(k));
    out += ": ";
    out += json::serialize(json::string(v));
  }
  out += "\n}";
  return out;
}

std::map<std::string, std::string> load_mapping(const fs::path& path, const base::time::Clock& clock) {
  std::string text;
  {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      // A missing file is the normal first start and is not logged. Other open failures are
      // logged, and the file stays where it is.
      if (errno != ENOENT)
        VLOG_WARN(kPoolTarget, "cannot read mapping file, starting fresh", log::kv("path", path.string()),
                  log::kv("error", std::strerror(errno)));
      return {};
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    text = std::move(ss).str();
  }
  std::string problem;
  std::map<std::string, std::string> out;
  if (!base::text::is_valid_utf8(text)) {
    problem = "not UTF-8";
  } else {
    try {
      auto v = base::json::parse_strict(text);
      if (!v.is_object()) throw base::Error("not a JSON object");
      for (const auto& [k, val] : v.as_object()) {
        // One bad member rejects the whole file: entries already collected in out are dropped, and
        // the empty map at the end is returned.
        if (!val.is_string()) throw base::Error(fmt::format("member {} is not a text", json::serialize(json::string(k))));
        out.emplace(std::string(k), std::string(val.as_string()));
      }
      return out;
    } catch (const std::exception& e) {
      problem = e.what();
    }
  }
  // Moved aside rather than overwritten by the next save: a truncated map
  // after a crash can still be recovered by hand.
  try {
    auto moved = base::fs::quarantine_corrupt(path, clock);
    VLOG_WARN(kPoolTarget, "corrupt mapping file, starting fresh", log::kv("path", path.string()), log::kv("error", problem),
              log::kv("moved_to", moved.string()));
  } catch (const std::exception& e) {
    VLOG_WARN(kPoolTarget, "corrupt mapping file, starting fresh", log::kv("path", path.string()), log::kv("error", problem),
              log::kv("quarantine_error", e.what()));
  }
  return {};
}

// Numbers rank the maps, so a number must be taken together with the copy of the map it stands
// for. fetch_add returns the old value, hence the added one.
std::uint64_t OrderedFile::next() noexcept { return next_seq_.fetch_add(1) + 1; }

std::uint64_t OrderedFile::last_written() const {
  std::lock_guard lock(mu_);
  return last_written_;
}

bool OrderedFile::write(const fs::path& path, std::uint64_t seq, const std::map<std::string, std::string>& map) {
  // The lock is held through the file write, so comparing, writing and recording are one step for
  // concurrent savers.
  std::lock_guard lock(mu_);
  // Saves may finish out of order. If number 7 is on disk when number 6 arrives, 6 is dropped and
  // false returned, so an older map does not replace a newer one.
  if (seq <= last_written_) return false;
  base::fs::write_private_atomic(path, serialize_map(map));
  // Recorded after the write has returned: if the write throws, the number stays unused and the
  // same save can be tried again.
  last_written_ = seq;
  return true;
}

boost::asio::awaitable<void> send_session_cancel(const SteeringHandle& input, std::string session_id,
                                                 std::chrono::milliseconds limit) {
  json::object params;
  params["sessionId"] = session_id;
  // The message has no id, which makes it a JSON-RPC notification: no reply is due, so the call
  // ends with the write.
  json::object note;
  note["jsonrpc"] = "2.0";
  note["method"] = "session/cancel";
  note["params"] = std::move(params);
  std::string line = json::serialize(note);
  // The write runs on a copy of the handle. The caller must keep input valid until the coroutine
  // has started and reached this line.
  SteeringHandle h = input;
  co_await h.write_line(line, limit);
}

}  // namespace velmar::core::acp
