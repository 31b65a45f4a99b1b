#include "gateway/src/lib/pool_requests.hpp"

#include <mutex>
#include <set>

namespace velmar::gateway::lib {

namespace asio = boost::asio;

std::string acp_pool_key(std::string_view session_id) {
  std::string key = "acp:";
  key.append(session_id);
  return key;
}

struct PoolKeySet::State {
  std::mutex mu;
  // Keys come from outside (the client's session ids): an ordered set, whose
  // cost chosen keys cannot degrade.
  std::set<std::string> keys;
  base::async::Watch<std::uint64_t> notify{0};
  std::uint64_t sent = 0;
};

std::pair<std::shared_ptr<PoolKeySet>, std::shared_ptr<PoolKeySet>> PoolKeySet::create() {
  auto st = std::make_shared<State>();
  // Both handles may wait; each keeps its own view of the one signal.
  std::shared_ptr<PoolKeySet> sender(new PoolKeySet(st));
  std::shared_ptr<PoolKeySet> worker(new PoolKeySet(st));
  sender->rx_.emplace(st->notify.subscribe());
  worker->rx_.emplace(st->notify.subscribe());
  return {sender, worker};
}

void PoolKeySet::send(std::string key) {
  std::uint64_t n;
  {
    std::lock_guard lock(st_->mu);
    st_->keys.insert(std::move(key));
    n = ++st_->sent;
  }
  st_->notify.send(n);
}

asio::awaitable<void> PoolKeySet::notified() { co_await rx_->changed(); }

std::vector<std::string> PoolKeySet::drain() {
  std::lock_guard lock(st_->mu);
  std::vector<std::string> out(st_->keys.begin(), st_->keys.end());
  st_->keys.clear();
  return out;
}

}  // namespace velmar::gateway::lib
