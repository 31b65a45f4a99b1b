// What the broker is doing to each ACP session on its clients' behalf: a
// prompt turn, a configuration change, a steering message, a cancellation
// driven to its end, and the outcome of the last turn. Keyed by the
// session's channel id; one instance per process, shared.
//
// Every operation takes the one mutex for its own map update only and never
// waits while holding it. Nothing here fails.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/async/watch.hpp"

namespace velmar::gateway::adapters::session_operations {

class SessionOperations;

// One operation in progress; releasing it (dropping the last owner) ends it
// once. Move-only.
class PromptGuard final {
 public:
  PromptGuard() = default;
  PromptGuard(PromptGuard&& other) noexcept;
  PromptGuard& operator=(PromptGuard&& other) noexcept;
  PromptGuard(const PromptGuard&) = delete;
  PromptGuard& operator=(const PromptGuard&) = delete;
  ~PromptGuard();

  const std::string& session() const noexcept { return session_; }
  explicit operator bool() const noexcept { return operations_ != nullptr; }
  // Ends the operation now (what the destructor would do).
  void release();

 private:
  friend class SessionOperations;
  PromptGuard(std::shared_ptr<SessionOperations> ops, std::string session, bool configuring, bool steering)
      : session_(std::move(session)), operations_(std::move(ops)), configuring_(configuring), steering_(steering) {}
  std::string session_;
  std::shared_ptr<SessionOperations> operations_;
  bool configuring_ = false;
  bool steering_ = false;
};

// A started cancellation: its guard (one pending operation) and its token,
// unique in the process.
struct Cancellation {
  PromptGuard guard;
  std::uint64_t token = 0;
};

class SessionOperations final : public std::enable_shared_from_this<SessionOperations> {
 public:
  static std::shared_ptr<SessionOperations> create();
  SessionOperations(const SessionOperations&) = delete;
  SessionOperations& operator=(const SessionOperations&) = delete;

  PromptGuard prompt(std::string_view session);
  PromptGuard configuration(std::string_view session);
  PromptGuard steering(std::string_view session);
  // None while a cancellation of the session is open.
  std::optional<Cancellation> start_cancellation(std::string_view session);
  // Closes the cancellation of `token` and records the "cancelled" outcome;
  // a token that is not the open cancellation's (a newer turn was accepted,
  // or another cancellation began) changes nothing.
  void finish_cancellation(std::string_view session, std::uint64_t token);
  bool cancelling(std::string_view session, std::uint64_t token) const;
  bool pending(std::string_view session) const;
  std::uint64_t pending_count(std::string_view session) const;
  // A new turn: outcome cleared, an open cancellation closed.
  void accepted(std::string_view session);
  void outcome(std::string_view session, boost::json::value value);
  // {"cancelling", "configuring", "lastOutcome", "promptPending", "steering"}.
  boost::json::object snapshot(std::string_view session) const;
  std::vector<std::string> channels() const;

  // Complete once no steering operation of the session is open.
  boost::asio::awaitable<void> wait_for_steering(std::string session);
  // Complete once a cancellation of the session is in progress.
  boost::asio::awaitable<void> cancelled(std::string session);

 private:
  SessionOperations() = default;
  friend class PromptGuard;

  struct Operation {
    std::optional<boost::json::value> last_outcome;
    std::uint64_t pending = 0;
    std::uint64_t configuring = 0;
    std::uint64_t steering = 0;
    std::uint64_t cancellation = 0;  // the open (or last) cancellation's token
    bool cancelling = false;
  };

  PromptGuard begin(std::string_view session, bool configuring, bool steering);
  void release(const std::string& session, bool configuring, bool steering);
  Operation& record_locked(std::string_view session);
  const Operation* find_locked(std::string_view session) const;
  void signal_locked();

  mutable std::mutex mu_;
  std::map<std::string, Operation, std::less<>> operations_;
  // Bumped on every signal: a waiter subscribes first, then checks, so a
  // signal in between is not lost.
  base::async::Watch<std::uint64_t> changed_{0};
  std::uint64_t signals_ = 0;
  std::uint64_t tokens_ = 0;  // cancellation tokens, unique in the process
};

}  // namespace velmar::gateway::adapters::session_operations
