/*
 * Counts the operations in progress for each session and records its cancellation and last
 * outcome. Starting an operation raises the counts and returns a PromptGuard, whose destruction
 * lowers them again through `release`. Cancellations carry a token, so that only the current one
 * can be finished. The two waiting coroutines recheck their condition after each signal on
 * `changed_`, which is sent when a steering operation ends or a cancellation starts.
 */
#include "gateway/src/adapters/session_operations/session_operations.hpp"

namespace velmar::gateway::adapters::session_operations {

namespace json = boost::json;

// Moving empties the other guard's shared pointer, and an empty pointer makes `release` do
// nothing, so each count is lowered once.
PromptGuard::PromptGuard(PromptGuard&& other) noexcept
    : session_(std::move(other.session_)),
      operations_(std::move(other.operations_)),
      configuring_(other.configuring_),
      steering_(other.steering_) {}

PromptGuard& PromptGuard::operator=(PromptGuard&& other) noexcept {
  if (this != &other) {
    // The counts this guard already holds must be given back before its fields are overwritten, or
    // they would never drop.
    release();
    session_ = std::move(other.session_);
    operations_ = std::move(other.operations_);
    configuring_ = other.configuring_;
    steering_ = other.steering_;
  }
  return *this;
}

PromptGuard::~PromptGuard() { release(); }

void PromptGuard::release() {
  if (!operations_) return;
  // The local pointer keeps the SessionOperations alive through the call, even if this guard was
  // its last owner.
  auto ops = std::move(operations_);
  operations_.reset();
  ops->release(session_, configuring_, steering_);
}

// The object must be owned by a shared_ptr, since `begin` and `start_cancellation` call
// shared_from_this.
std::shared_ptr<SessionOperations> SessionOperations::create() {
  return std::shared_ptr<SessionOperations>(new SessionOperations());
}

SessionOperations::Operation& SessionOperations::record_locked(std::string_view session) {
  auto it = operations_.find(session);
  if (it == operations_.end()) it = operations_.emplace(std::string(session), Operation{}).first;
  return it->second;
}

// Unlike `record_locked` this never creates a record, so queries leave none behind. Both need the
// caller to hold `mu_`.
const SessionOperations::Operation* SessionOperations::find_locked(std::string_view session) const {
  const auto it = operations_.find(session);
  return it == operations_.end() ? nullptr : &it->second;
}

void SessionOperations::signal_locked() { changed_.send(++signals_); }

// Configuration and steering also count as pending, so `pending` is true for them as well as for
// prompts.
PromptGuard SessionOperations::begin(std::string_view session, bool configuring, bool steering) {
  {
    std::lock_guard lock(mu_);
    auto& op = record_locked(session);
    ++op.pending;
    if (configuring) ++op.configuring;
    if (steering) ++op.steering;
  }
  return PromptGuard(shared_from_this(), std::string(session), configuring, steering);
}

PromptGuard SessionOperations::prompt(std::string_view session) { return begin(session, false, false); }
PromptGuard SessionOperations::configuration(std::string_view session) { return begin(session, true, false); }
PromptGuard SessionOperations::steering(std::string_view session) { return begin(session, false, true); }

void SessionOperations::release(const std::string& session, bool configuring, bool steering) {
  std::lock_guard lock(mu_);
  const auto it = operations_.find(session);
  if (it == operations_.end()) return;
  auto& op = it->second;
  // The counts are unsigned; the tests for zero keep them from wrapping round.
  if (op.pending > 0) --op.pending;
  if (steering) {
    if (op.steering > 0) --op.steering;
    signal_locked();
  }
  if (configuring && op.configuring > 0) --op.configuring;
  // A record with an outcome to report or a cancellation under way outlives its last guard.
  if (op.pending == 0 && !op.last_outcome && !op.cancelling) operations_.erase(it);
}

std::optional<Cancellation> SessionOperations::start_cancellation(std::string_view session) {
  std::uint64_t token = 0;
  {
    std::lock_guard lock(mu_);
    auto& op = record_locked(session);
    // A second request during a cancellation gets nothing, and the first one's token stays valid.
    if (op.cancelling) return std::nullopt;
    op.cancelling = true;
    ++op.pending;
    // The counter is shared by all sessions and only rises, so a token is not handed out twice.
    token = ++tokens_;
    op.cancellation = token;
    signal_locked();
  }
  return Cancellation{PromptGuard(shared_from_this(), std::string(session), false, false), token};
}

void SessionOperations::finish_cancellation(std::string_view session, std::uint64_t token) {
  std::lock_guard lock(mu_);
  const auto it = operations_.find(session);
  // A late finish is ignored. If token 1 is followed by `accepted` and a new cancellation with
  // token 2, finishing 1 changes nothing.
  if (it == operations_.end() || !it->second.cancelling || it->second.cancellation != token) return;
  it->second.cancelling = false;
  json::object stop;
  stop["stopReason"] = "cancelled";
  json::object outcome;
  outcome["result"] = std::move(stop);
  it->second.last_outcome = json::value(std::move(outcome));
}

bool SessionOperations::cancelling(std::string_view session, std::uint64_t token) const {
  std::lock_guard lock(mu_);
  const auto* op = find_locked(session);
  return op && op->cancelling && op->cancellation == token;
}

bool SessionOperations::pending(std::string_view session) const {
  std::lock_guard lock(mu_);
  const auto* op = find_locked(session);
  return op && op->pending > 0;
}

std::uint64_t SessionOperations::pending_count(std::string_view session) const {
  std::lock_guard lock(mu_);
  const auto* op = find_locked(session);
  return op ? op->pending : 0;
}

// Clears what the previous prompt left, including a cancellation still under way, whose finish
// then no longer applies. The counts are untouched.
void SessionOperations::accepted(std::string_view session) {
  std::lock_guard lock(mu_);
  auto& op = record_locked(session);
  op.last_outcome.reset();
  op.cancelling = false;
}

// The stored outcome keeps the record in place until `accepted` clears it and a later release
// finds nothing pending.
void SessionOperations::outcome(std::string_view session, json::value value) {
  std::lock_guard lock(mu_);
  record_locked(session).last_outcome = std::move(value);
}

json::object SessionOperations::snapshot(std::string_view session) const {
  std::lock_guard lock(mu_);
  const auto* op = find_locked(session);
  json::object o;
  o["cancelling"] = op ? op->cancelling : false;
  o["configuring"] = op ? op->configuring : 0u;
  o["lastOutcome"] = op && op->last_outcome ? *op->last_outcome : json::value(nullptr);
  o["promptPending"] = op ? op->pending > 0 : false;
  o["steering"] = op ? op->steering : 0u;
  return o;
}

// Includes idle sessions whose record is kept only for its last outcome.
std::vector<std::string> SessionOperations::channels() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  out.reserve(operations_.size());
  for (const auto& [k, _] : operations_) out.push_back(k);
  return out;
}

// The session id is taken by value because the coroutine still needs it after suspending.
boost::asio::awaitable<void> SessionOperations::wait_for_steering(std::string session) {
  for (;;) {
    // Subscribing comes before the check; the other way round, a signal sent between the check and
    // the wait could be missed.
    auto rx = changed_.subscribe();
    {
      std::lock_guard lock(mu_);
      const auto* op = find_locked(session);
      if (!op || op->steering == 0) co_return;
    }
    if (!co_await rx.changed()) co_return;  // closed: the process is ending
  }
}

// A session without a record keeps waiting. The coroutine also returns when the channel closes, so
// its end alone does not prove a cancellation.
boost::asio::awaitable<void> SessionOperations::cancelled(std::string session) {
  for (;;) {
    auto rx = changed_.subscribe();
    {
      std::lock_guard lock(mu_);
      const auto* op = find_locked(session);
      if (op && op->cancelling) co_return;
    }
    if (!co_await rx.changed()) co_return;
  }
}

}  // namespace velmar::gateway::adapters::session_operations
