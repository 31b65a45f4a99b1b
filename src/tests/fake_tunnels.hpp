// Fakes of the ACP endpoint's tunnel directory and its handles, for the
// tunnel and the tunnel source: each handle records every request and
// answers as scripted (a result, a failure text, or nothing until the test
// releases it); the directory keeps (channel id, server id) → handle with
// the declared name and attach order, under one blocking lock.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <boost/json.hpp>

#include "base/async/watch.hpp"
#include "gateway/src/lib/acp_registries.hpp"
#include "test/support/eventually.hpp"

namespace velmar::app::tunnel_fakes {

using gateway::lib::OrError;

// Stands in for a channel's tunnels so that tests can script what a request returns and inspect
// what was sent. A test adds a handle to the directory under a channel and server id, scripts it,
// and hands the directory to the code under test, which looks handles up and awaits mcp_message on
// them. That call records the request, waits if the handle is held, then returns the answer in
// force. Handle and directory each guard their state with their own mutex, so a test may script
// one while requests run elsewhere.
struct RecordedMcp {
  std::string method;
  std::optional<boost::json::value> params;
  std::uint64_t timeout_secs = 0;
};

class FakeTunnelHandle final : public gateway::lib::TunnelHandle {
 public:
  explicit FakeTunnelHandle(std::string label) : label_(std::move(label)) {}

  const std::string& label() const { return label_; }

  // Every request from now on gets this answer.
  void answer(boost::json::value result) {
    std::lock_guard lock(mu_);
    answer_ = OrError<boost::json::value>::ok(std::move(result));
  }
  void fail(std::string text) {
    std::lock_guard lock(mu_);
    answer_ = OrError<boost::json::value>::failure(std::move(text));
  }
  // Requests from now on wait until release(); then they get the answer in force.
  void hold() {
    std::lock_guard lock(mu_);
    // A fresh gate starting at false, so an earlier release() does not let later requests through.
    gate_ = std::make_shared<base::async::Watch<bool>>(false);
  }
  void release() {
    std::shared_ptr<base::async::Watch<bool>> gate;
    {
      std::lock_guard lock(mu_);
      // Taking the gate out under the lock means requests arriving from here on pass straight
      // through. Without a hold() before it, release() does nothing.
      gate = std::exchange(gate_, nullptr);
    }
    // Sent after the lock is dropped: a woken request takes mu_ itself, and the mutex is not
    // recursive.
    if (gate) gate->send(true);
  }

  std::vector<RecordedMcp> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Requests now held at a gate. A test can poll this to know that a request has arrived before it
  // releases or cancels anything.
  std::size_t waiting() const {
    std::lock_guard lock(mu_);
    return waiting_;
  }

  boost::asio::awaitable<OrError<boost::json::value>> mcp_message(std::string method,
                                                                  std::optional<boost::json::value> params,
                                                                  std::uint64_t timeout_secs) const override {
    std::optional<base::async::WatchReceiver<bool>> rx;
    {
      std::lock_guard lock(mu_);
      calls_.push_back(RecordedMcp{std::move(method), std::move(params), timeout_secs});
      if (gate_) {
        // Subscribing under the lock that guards gate_ leaves no gap in which release() could take
        // the gate away between the check and the subscription.
        rx.emplace(gate_->subscribe());
        ++waiting_;
      }
    }
    if (rx) {
      // The wait runs without mu_, so answer(), calls() and release() stay usable meanwhile. A
      // false from changed() ends the wait as well.
      while (!rx->get()) {
        const bool open = co_await rx->changed();
        if (!open) break;
      }
      std::lock_guard lock(mu_);
      --waiting_;
    }
    std::lock_guard lock(mu_);
    // Read only after the wait, so an answer() or fail() made while the request was held decides
    // its result.
    co_return answer_;
  }

 private:
  std::string label_;
  mutable std::mutex mu_;
  // Mutable because mcp_message is const in the interface but has to log the request.
  mutable std::vector<RecordedMcp> calls_;
  mutable std::size_t waiting_ = 0;
  // An unscripted handle succeeds with a JSON null.
  OrError<boost::json::value> answer_ = OrError<boost::json::value>::ok(boost::json::value());
  std::shared_ptr<base::async::Watch<bool>> gate_;
};

class FakeTunnelDirectory final : public gateway::lib::TunnelDirectory {
 public:
  std::shared_ptr<FakeTunnelHandle> add(const std::string& channel, const std::string& server_id,
                                        const std::string& name) {
    auto h = std::make_shared<FakeTunnelHandle>(server_id);
    std::lock_guard lock(mu_);
    // Adding the same pair again replaces the handle and counts as a newer attach; whoever holds
    // the old handle keeps it alive.
    entries_.insert_or_assign(std::make_pair(channel, server_id), Entry{name, ++attach_, h});
    return h;
  }
  void remove(const std::string& channel, const std::string& server_id) {
    std::lock_guard lock(mu_);
    entries_.erase(std::make_pair(channel, server_id));
  }

  gateway::lib::TunnelHandlePtr find(std::string_view channel_id, std::string_view server_id) const override {
    std::lock_guard lock(mu_);
    auto it = entries_.find(std::make_pair(std::string(channel_id), std::string(server_id)));
    return it == entries_.end() ? nullptr : it->second.handle;
  }
  std::vector<gateway::lib::TunnelHandlePtr> first_two(std::string_view channel_id) const override {
    std::vector<gateway::lib::TunnelHandlePtr> out;
    std::lock_guard lock(mu_);
    // Goes by server id, the map's order, not by attach order.
    for (const auto& [key, e] : entries_)
      if (key.first == channel_id && out.size() < 2) out.push_back(e.handle);
    return out;
  }
  std::optional<std::string> resolve_by_name(std::string_view channel_id, std::string_view name) const override {
    std::optional<std::string> best;
    // Attach numbers start at 1, so 0 loses to any entry. With "panel" attached as 1 and again
    // under another server id as 3, the id of 3 is returned.
    std::uint64_t newest = 0;
    std::lock_guard lock(mu_);
    for (const auto& [key, e] : entries_)
      if (key.first == channel_id && e.name == name && e.attach > newest) {
        newest = e.attach;
        best = key.second;
      }
    return best;
  }
  std::vector<std::string> attached_server_names(std::string_view channel_id) const override {
    std::vector<std::string> out;
    {
      std::lock_guard lock(mu_);
      for (const auto& [key, e] : entries_)
        if (key.first == channel_id) out.push_back(e.name);
    }
    std::sort(out.begin(), out.end());
    // unique() drops only neighbouring duplicates, hence the sort; two servers of one name are
    // listed once.
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  }

 private:
  struct Entry {
    std::string name;
    std::uint64_t attach = 0;
    std::shared_ptr<FakeTunnelHandle> handle;
  };
  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, Entry> entries_;
  std::uint64_t attach_ = 0;
};

using ::velmar::test::eventually;

}  // namespace velmar::app::tunnel_fakes
