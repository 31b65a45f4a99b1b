// Binding a benchmark's loopback server of the project and stopping it, from
// the benchmark's own thread.
#pragma once

#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async/runtime.hpp"
#include "base/http/server.hpp"
#include "base/net/address.hpp"

namespace velmar::bench {

namespace loopback_detail {
inline boost::asio::awaitable<int> bind(base::http::Server& s) {
  co_await s.bind(base::net::parse_listen_address("127.0.0.1:0"));
  co_return 0;
}
inline boost::asio::awaitable<int> stop(base::http::Server& s, std::chrono::milliseconds grace) {
  co_await s.stop(grace);
  co_return 0;
}
}  // namespace loopback_detail

// Binds `server` to a free port of 127.0.0.1 and starts it.
inline void start_loopback(base::async::Runtime& rt, base::http::Server& server) {
  rt.block_on(boost::asio::co_spawn(rt.executor(), loopback_detail::bind(server), boost::asio::use_awaitable));
  server.start();
}

inline void stop_server(base::async::Runtime& rt, base::http::Server& server,
                        std::chrono::milliseconds grace = std::chrono::milliseconds(200)) {
  rt.block_on(boost::asio::co_spawn(rt.executor(), loopback_detail::stop(server, grace), boost::asio::use_awaitable));
}

}  // namespace velmar::bench
