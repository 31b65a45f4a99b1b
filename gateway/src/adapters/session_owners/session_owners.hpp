// Which runtime binding owns which ACP session: at most 4096 sessions per
// binding, the oldest idle one reclaimed when a binding at its limit opens
// another, kept in session-owners.json so ownership survives a restart.
//
// Synchronous: every operation holds the ledger's one mutex for its whole
// run, the file write included. `claim` calls `in_use` under that lock, so a
// caller's predicate may take its own locks but never the ledger's.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/time/clock.hpp"

namespace velmar::gateway::adapters::session_owners {

enum class ClaimOutcome { Owned, Foreign, Full };

// Replaces a file whole (write_private_atomic; a test seam for failures).
using FileWriter = std::function<void(const std::filesystem::path& path, std::string_view bytes)>;
FileWriter default_file_writer();

inline constexpr std::chrono::seconds kClaimGrace{60};
inline constexpr std::size_t kMaxSessionsPerBinding = 4096;

class SessionOwners final {
 public:
  // Empty, in memory, no file (the in-memory credential store's ledger).
  SessionOwners();
  explicit SessionOwners(const base::time::Clock& clock);
  ~SessionOwners();
  SessionOwners(SessionOwners&&) noexcept;
  SessionOwners& operator=(SessionOwners&&) noexcept;

  // Reads `dir`/session-owners.json (missing: empty), after removing the
  // stale temporaries killed writers left of it. Throws base::Error on any
  // other read error or malformed content; writes nothing.
  static SessionOwners open(const std::filesystem::path& dir);
  static SessionOwners open(const std::filesystem::path& dir, const base::time::Clock& clock, FileWriter writer);

  std::optional<std::string> owner(std::string_view session) const;
  // Throws base::Error when the file could not be written (the claim is
  // then undone, an evicted session restored to its place).
  ClaimOutcome claim(std::string_view session, std::string_view binding,
                     const std::function<bool(std::string_view session)>& in_use);
  // Forgets every session of the binding; a failed write is only logged.
  void release_binding(std::string_view binding);

  // Sessions the binding owns, oldest claim first.
  std::vector<std::string> sessions_of(std::string_view binding) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace velmar::gateway::adapters::session_owners
