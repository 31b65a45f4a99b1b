// The signing-key set of a token issuer (a JWK Set), cached for the
// verifiers of inbound tokens. Unauthenticated requests decide when keys are
// looked for, so fetching is bounded:
// - one fetch runs at a time; callers that find it running wait for it and
//   take its outcome (its keys, or its error) instead of fetching again;
// - the set is served while younger than `max_age`; an older set is fetched
//   again on the normal path, and is not served when that fetch fails;
// - a token naming a key the set lacks forces a new fetch only when the set
//   it searched is at least `refetch_after` old; a failed forced fetch keeps
//   the set, so valid tokens go on verifying meanwhile.
// The fetch itself is the caller's (its time limit included).
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "base/async/mutex.hpp"
#include "base/error/error.hpp"
#include "base/time/clock.hpp"

namespace velmar::base::jwt {

struct KeySetRules {
  std::chrono::seconds max_age{3600};
  std::chrono::seconds refetch_after{60};
};

template <class Key>
class KeySetCache final {
 public:
  using Keys = std::vector<Key>;
  using KeysPtr = std::shared_ptr<const Keys>;
  // Gives the new set or throws (a base::Error whose text the verifier reports).
  using Fetch = std::function<boost::asio::awaitable<Keys>()>;

  explicit KeySetCache(const time::Clock& clock, KeySetRules rules = {}) : clock_(clock), rules_(rules) {}
  KeySetCache(const KeySetCache&) = delete;
  KeySetCache& operator=(const KeySetCache&) = delete;

  // The current set, fetched when there is none or it is `max_age` old.
  // Throws the fetch's error.
  boost::asio::awaitable<KeysPtr> get(Fetch fetch) {
    std::uint64_t seen = 0;
    {
      std::lock_guard lock(mu_);
      if (fresh_locked()) co_return keys_;
      seen = generation_;
    }
    auto guard = co_await fetch_mu_.lock();
    {
      std::lock_guard lock(mu_);
      if (fresh_locked()) co_return keys_;
      if (generation_ != seen && failure_) throw *failure_;
    }
    co_return co_await run(fetch);
  }

  // For a key that `searched` lacks: the set to search again, or nullptr
  // when none may be fetched yet (the caller then fails at once). A newer
  // set than `searched` is given without fetching. Throws the fetch's error;
  // the current set stays.
  boost::asio::awaitable<KeysPtr> refetch(KeysPtr searched, Fetch fetch) {
    std::uint64_t seen = 0;
    {
      std::lock_guard lock(mu_);
      if (keys_ != searched) co_return keys_;
      if (keys_ && clock_.now_steady() - fetched_at_ < rules_.refetch_after) co_return nullptr;
      seen = generation_;
    }
    auto guard = co_await fetch_mu_.lock();
    {
      std::lock_guard lock(mu_);
      if (generation_ != seen) {
        if (failure_) throw *failure_;
        co_return keys_;
      }
    }
    co_return co_await run(fetch);
  }

  // find_key: the key whose "kid" (a member `std::optional<std::string> kid`)
  // is `kid`, from the current set, else from the set a forced fetch gives
  // (see refetch). `key` is null when neither holds it; it points into
  // `keys`. Throws the fetch's error.
  struct Found {
    KeysPtr keys;
    const Key* key = nullptr;
  };
  boost::asio::awaitable<Found> find_key(std::string_view kid, Fetch fetch) {
    Found found;
    found.keys = co_await get(fetch);
    found.key = with_kid(*found.keys, kid);
    if (found.key == nullptr) {
      KeysPtr again = co_await refetch(found.keys, fetch);
      if (again) {
        found.keys = std::move(again);
        found.key = with_kid(*found.keys, kid);
      }
    }
    co_return found;
  }

  // How many fetches were started (tests and benchmarks).
  std::uint64_t fetches() const {
    std::lock_guard lock(mu_);
    return started_;
  }

 private:
  static const Key* with_kid(const Keys& keys, std::string_view kid) {
    for (const Key& k : keys)
      if (k.kid && *k.kid == kid) return &k;
    return nullptr;
  }

  bool fresh_locked() const { return keys_ && clock_.now_steady() - fetched_at_ < rules_.max_age; }

  // Called with fetch_mu_ held.
  boost::asio::awaitable<KeysPtr> run(const Fetch& fetch) {
    {
      std::lock_guard lock(mu_);
      ++started_;
    }
    std::optional<Error> failure;
    try {
      auto keys = std::make_shared<const Keys>(co_await fetch());
      std::lock_guard lock(mu_);
      keys_ = std::move(keys);
      fetched_at_ = clock_.now_steady();
      failure_.reset();
      ++generation_;
      co_return keys_;
    } catch (const boost::system::system_error& e) {
      // A cancelled fetch is no outcome: the callers waiting fetch themselves.
      if (e.code() == boost::asio::error::operation_aborted) throw;
      failure = Error(e.what());
    } catch (const std::exception& e) {
      failure = error_from(e);
    }
    {
      std::lock_guard lock(mu_);
      failure_ = failure;
      ++generation_;
    }
    throw *failure;
  }

  const time::Clock& clock_;
  const KeySetRules rules_;
  async::AsyncMutex fetch_mu_;  // held across the one fetch
  mutable std::mutex mu_;       // never held across a wait
  KeysPtr keys_;
  time::SteadyTime fetched_at_{};
  std::uint64_t generation_ = 0;  // fetches ended
  std::uint64_t started_ = 0;
  std::optional<Error> failure_;  // the last fetch's error, when it failed
};

}  // namespace velmar::base::jwt
