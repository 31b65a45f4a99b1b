// Console sessions: memory only, keyed by the SHA-256 of the token, which
// itself is never kept.
#include <algorithm>

#include "base/crypto/hash.hpp"
#include "base/crypto/random.hpp"
#include "gateway/src/adapters/runtime_console/console.hpp"
#include "gateway/src/adapters/runtime_console/guards.hpp"

namespace velmar::gateway::adapters::runtime_console {

namespace {

std::string session_id_of(std::string_view token) {
  return base::crypto::sha256_hex(base::crypto::ByteView(token.data(), token.size()));
}

}  // namespace

bool RuntimeConsole::live(const Session& s, base::time::SteadyTime now) const noexcept {
  using std::chrono::duration_cast;
  using std::chrono::seconds;
  return duration_cast<seconds>(now - s.last_used) < kSessionIdleLimit &&
         duration_cast<seconds>(now - s.created) < kSessionAgeLimit;
}

std::pair<std::string, std::string> RuntimeConsole::create_session() {
  auto token = base::crypto::random_hex(32);
  auto csrf = base::crypto::random_hex(32);
  const auto now = options_.clock->now_steady();
  auto id = session_id_of(token);
  {
    std::lock_guard lock(sessions_mu_);
    std::erase_if(sessions_, [&](const auto& e) { return !live(e.second, now); });
    if (sessions_.size() >= kMaxSessions) {
      const auto oldest = std::min_element(sessions_.begin(), sessions_.end(), [](const auto& a, const auto& b) {
        return a.second.last_used < b.second.last_used;
      });
      sessions_.erase(oldest);
    }
    sessions_.insert_or_assign(std::move(id), Session{csrf, now, now});
  }
  return {std::move(token), std::move(csrf)};
}

std::optional<SessionInfo> RuntimeConsole::session(const std::vector<Header>& headers) {
  const auto tokens = session_tokens(headers);
  if (tokens.empty()) return std::nullopt;
  const auto now = options_.clock->now_steady();
  std::lock_guard lock(sessions_mu_);
  for (const auto& token : tokens) {
    auto id = session_id_of(token);
    const auto it = sessions_.find(id);
    if (it == sessions_.end()) continue;
    if (!live(it->second, now)) {
      sessions_.erase(it);
      continue;
    }
    it->second.last_used = now;
    return SessionInfo{std::move(id), it->second.csrf_token};
  }
  return std::nullopt;
}

bool RuntimeConsole::session_alive(std::string_view id) const {
  const auto now = options_.clock->now_steady();
  std::lock_guard lock(sessions_mu_);
  const auto it = sessions_.find(id);
  return it != sessions_.end() && live(it->second, now);
}

void RuntimeConsole::end_presented_sessions(const std::vector<Header>& headers) {
  const auto tokens = session_tokens(headers);
  {
    std::lock_guard lock(sessions_mu_);
    for (const auto& token : tokens) sessions_.erase(session_id_of(token));
  }
  raise_sessions_changed();
}

void RuntimeConsole::end_other_sessions(std::string_view keep_id) {
  {
    std::lock_guard lock(sessions_mu_);
    std::erase_if(sessions_, [&](const auto& e) { return e.first != keep_id; });
  }
  raise_sessions_changed();
}

base::async::WatchReceiver<std::uint64_t> RuntimeConsole::subscribe_sessions_changed() {
  return sessions_changed_.subscribe();
}

void RuntimeConsole::raise_sessions_changed() {
  std::lock_guard lock(raise_mu_);
  sessions_changed_.send(++sessions_counter_);
}

}  // namespace velmar::gateway::adapters::runtime_console
