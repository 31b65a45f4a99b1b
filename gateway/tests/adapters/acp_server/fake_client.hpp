// An in-process "/acp" client for the broker-to-client requests: the
// connection's queue, pending table and counter, and a task that reads each
// frame the broker sends and answers requests as the test says, routing the
// answer through the pending table as the connection loop does.
#pragma once

#include <boost/asio.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "gateway/src/adapters/acp_server/outbound.hpp"

namespace velmar::gateway::adapters::acp_server::acp_test {

namespace json = boost::json;

// One client connection: its queue, pending table and counter, and a task
// that answers each request as `answer` says (none: never).
struct FakeAcpClient {
  ClientRequestHandle handle{std::make_shared<OutboundQueue>(), std::make_shared<PendingRequests>(),
                             std::make_shared<std::atomic<std::uint64_t>>(1)};
  std::mutex mu;
  std::vector<json::value> frames;  // everything the broker sent

  std::vector<json::value> seen() {
    std::lock_guard lock(mu);
    return frames;
  }
  // Ends the connection as the connection loop does: queue closed, slots dropped.
  void drop() {
    handle.outgoing->close();
    auto g = handle.pending->mutex.try_lock();
    ASSERT_TRUE(g);
    for (auto& [id, slot] : handle.pending->entries) slot->close();
    handle.pending->entries.clear();
  }
  std::size_t pending() {
    auto g = handle.pending->mutex.try_lock();
    return g ? handle.pending->entries.size() : 999;
  }

  static boost::asio::awaitable<void> serve(std::shared_ptr<FakeAcpClient> c,
                                     std::function<std::optional<json::value>(const json::value&)> answer) {
    for (;;) {
      auto text = co_await c->handle.outgoing->receive();
      if (!text) co_return;
      auto frame = json::parse(*text);
      {
        std::lock_guard lock(c->mu);
        c->frames.push_back(frame);
      }
      if (!frame.as_object().contains("id")) continue;
      auto reply = answer(frame);
      if (!reply) continue;
      const auto id = frame.at("id").to_number<std::uint64_t>();
      json::object response = reply->as_object();
      response["jsonrpc"] = "2.0";
      response["id"] = id;
      auto g = co_await c->handle.pending->mutex.lock();
      const auto it = c->handle.pending->entries.find(id);
      if (it == c->handle.pending->entries.end()) continue;
      auto slot = it->second;
      c->handle.pending->entries.erase(it);
      slot->send(json::value(std::move(response)));
    }
  }
};


}  // namespace velmar::gateway::adapters::acp_server::acp_test
