/*
 * Tracks a session through timestamps in milliseconds, a few flags and a bounded tail of
 * standard-error entries. Callers set and clear the marks as events happen, and wait_phase() later
 * derives one phase and its elapsed time from them. In the permission and relay marks zero means
 * unset. Standard-error lines feed two separate results, the last reported process death and the
 * tail, each behind its own mutex, and starting a prompt empties only the tail.
 */
#include "core/src/acp/activity.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <vector>

#include "base/async/runtime.hpp"
#include "core/src/acp/stderr_filter.hpp"

namespace velmar::core::acp {

namespace asio = boost::asio;

namespace {
// The standard-error tail: at most this many entries, and this many bytes
// counting one separator per entry.
constexpr std::size_t kTailEntries = 20;
// An entry of 99 bytes counts as 100, so twenty of them fill this limit exactly.
constexpr std::size_t kTailBytes = 2000;
}  // namespace

std::uint64_t SessionActivity::now_ms() {
  static const auto boot = std::chrono::steady_clock::now();
  auto d = std::chrono::steady_clock::now() - boot;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// clock_ is declared before last_activity_ms_ and so is initialised first, which now() relies on
// here.
SessionActivity::SessionActivity(Clock clock) : clock_(std::move(clock)), last_activity_ms_(now()) {}

void SessionActivity::touch() { last_activity_ms_.store(now()); }

std::chrono::milliseconds SessionActivity::age() const {
  // The clock is read before the mark, so a touch() from another thread can make last the larger
  // one; the check below then gives 0 instead of a wrapped unsigned value.
  auto n = now(), last = last_activity_ms_.load();
  return std::chrono::milliseconds(n > last ? n - last : 0);
}

void SessionActivity::set_in_flight(bool flag) {
  if (flag) {
    {
      // Emptied before in_flight_ is set, so the tail of a new prompt does not start with entries
      // of the one before.
      std::lock_guard lock(tail_mu_);
      tail_.clear();
      tail_bytes_ = 0;
    }
    in_flight_.store(true);
    state_.operation("prompt");
  } else {
    in_flight_.store(false);
    state_.operation("none");
    prompt_permission_wait_since_ms_.store(0);
  }
}

void SessionActivity::begin_prompt_permission_wait() {
  std::uint64_t expected = 0;
  // The exchange succeeds only from 0, so a repeated begin keeps the start of the first wait.
  // mark() returns at least 1, since a clock reading of 0 would look like no wait.
  prompt_permission_wait_since_ms_.compare_exchange_strong(expected, mark());
}
void SessionActivity::end_prompt_permission_wait() { prompt_permission_wait_since_ms_.store(0); }

std::optional<std::chrono::milliseconds> SessionActivity::prompt_permission_wait_age() const {
  auto since = prompt_permission_wait_since_ms_.load();
  if (since == 0) return std::nullopt;
  auto n = now();
  return std::chrono::milliseconds(n > since ? n - since : 0);
}

void SessionActivity::begin_agent_permission_wait() {
  std::uint64_t expected = 0;
  agent_permission_wait_since_ms_.compare_exchange_strong(expected, mark());
}
void SessionActivity::end_agent_permission_wait() { agent_permission_wait_since_ms_.store(0); }
void SessionActivity::mark_agent_relay() { agent_relay_at_ms_.store(mark()); }

// The order of the tests is the precedence: a permission wait hides the prompt in flight, which
// hides a recent relay. "prompt_in_flight" and "idle" count from the last touch(), not from the
// start of the phase. A relay marked at 10000 still shows at 129999 and gives way to "idle" at
// 130000.
boost::json::object SessionActivity::wait_phase() const {
  auto n = now();
  auto since_of = [&](std::uint64_t t) { return n > t ? n - t : 0; };
  const char* phase = "idle";
  std::uint64_t from = last_activity_ms_.load();
  if (auto p = prompt_permission_wait_since_ms_.load()) {
    phase = "prompt_permission_wait";
    from = p;
  } else if (auto a = agent_permission_wait_since_ms_.load()) {
    phase = "agent_permission_wait";
    from = a;
  } else if (in_flight_.load()) {
    phase = "prompt_in_flight";
  } else if (auto r = agent_relay_at_ms_.load(); r != 0 && since_of(r) < kRelayWindowMs) {
    phase = "agent_relay";
    from = r;
  }
  boost::json::object o;
  o["phase"] = phase;
  o["phaseElapsedMs"] = since_of(from);
  return o;
}

void SessionActivity::mark_connection_ended() {
  connection_ended_.store(true);
  state_.set("interrupted");
}

std::optional<std::string> SessionActivity::process_death() const {
  std::lock_guard lock(death_mu_);
  return process_death_;
}

void SessionActivity::note_stderr(std::string_view line) {
  const std::string one(line);
  note_stderr_lines(std::span<const std::string>(&one, 1));
}

void SessionActivity::note_stderr_lines(std::span<const std::string> lines) {
  // The newest report of a death wins.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    // This scan covers the whole batch, so a death report is found even when it is too old for the
    // tail. A batch without one leaves the earlier reason in place.
    if (!it->starts_with(kProcessDeathPrefix)) continue;
    // Shown to chat users to explain a lost agent, so scrubbed like the tail.
    std::string reason = scrub_death_reason(std::string_view(*it).substr(kProcessDeathPrefix.size()));
    std::lock_guard lock(death_mu_);
    process_death_ = std::move(reason);
    break;
  }
  // The tail is always the longest run of newest entries that fits, so the
  // lines are read newest first until the next entry would not fit; then
  // nothing older (of these lines or of the tail) can stay.
  std::vector<std::string> fresh;  // newest first
  std::size_t fresh_bytes = 0;
  bool full = false;
  for (auto it = lines.rbegin(); it != lines.rend() && !full; ++it) {
    auto entry = stderr_entry(*it);
    if (!entry) continue;
    if (fresh.size() + 1 > kTailEntries || fresh_bytes + entry->size() + 1 > kTailBytes) {
      // A rejected entry is newer than everything already in tail_, so the whole old tail has to
      // go as well.
      full = true;
      break;
    }
    fresh_bytes += entry->size() + 1;
    fresh.push_back(std::move(*entry));
  }
  // With full set and nothing fresh, the newest entry alone was over the limit, and the old tail
  // must still be cleared.
  if (fresh.empty() && !full) return;
  std::lock_guard lock(tail_mu_);
  if (full) {
    tail_.clear();
    tail_bytes_ = 0;
  }
  // fresh is newest first, so walking it backwards appends oldest first.
  for (auto it = fresh.rbegin(); it != fresh.rend(); ++it) {
    tail_bytes_ += it->size() + 1;
    tail_.push_back(std::move(*it));
  }
  // The fresh entries fit by themselves but perhaps not together with the old ones: 18 old and 5
  // fresh make 23, so the 3 oldest are dropped, or more if the bytes require it.
  while (!tail_.empty() && (tail_.size() > kTailEntries || tail_bytes_ > kTailBytes)) {
    tail_bytes_ -= tail_.front().size() + 1;
    tail_.pop_front();
  }
}

std::optional<std::string> SessionActivity::stderr_tail() const {
  std::lock_guard lock(tail_mu_);
  if (tail_.empty()) return std::nullopt;
  std::string out;
  for (const auto& e : tail_) {
    if (!out.empty()) out += '\n';
    out += e;
  }
  return out;
}

// The flag is never reset, so a wait that begins after this returns without a tick.
void SessionActivity::signal_stderr_closed() { stderr_closed_.store(true); }

asio::awaitable<void> SessionActivity::wait_stderr_closed(std::chrono::milliseconds limit) {
  // A short poll: the wait is rare (a lost agent during start-up) and bounded.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  asio::steady_timer tick(co_await asio::this_coro::executor);
  while (!stderr_closed_.load() && std::chrono::steady_clock::now() < deadline) {
    // The smaller of the two keeps the last tick from running past the deadline: a limit of 25 ms
    // gives ticks of about 10, 10 and 5 ms.
    tick.expires_after(std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(10),
                                                                     deadline - std::chrono::steady_clock::now()));
    co_await tick.async_wait(asio::use_awaitable);
  }
}

}  // namespace velmar::core::acp
