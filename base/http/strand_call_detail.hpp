// Private to base/http: run a coroutine on a strand and carry the caller's
// cancellation to it safely.
//
// Asio 1.81's co_spawn forwards a cancellation to the spawned work with a
// dispatch to the work's executor; emitted from another thread that becomes a
// post, which can run after the work has completed and freed the forwarding
// handler (a crash when a caller is cancelled as its operation finishes). So
// the caller's cancellation is carried to the strand by a relay of our own and
// emitted there only while the work still runs, where dispatch runs at once.
#pragma once

#include <memory>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velmar::base::http::detail {

struct CancelRelay {
  boost::asio::cancellation_signal signal;  // strand only
  bool running = true;                      // strand only
};

template <class T>
boost::asio::awaitable<T> relayed(std::shared_ptr<CancelRelay> relay, boost::asio::awaitable<T> work) {
  struct Done {
    CancelRelay& r;
    ~Done() { r.running = false; }
  } done{*relay};
  co_return co_await std::move(work);
}

template <class T, class Strand>
boost::asio::awaitable<T> call_on_strand(Strand strand, boost::asio::awaitable<T> work) {
  namespace asio = boost::asio;
  auto relay = std::make_shared<CancelRelay>();
  auto cs = co_await asio::this_coro::cancellation_state;
  auto slot = cs.slot();
  struct Unhook {
    asio::cancellation_slot& s;
    ~Unhook() {
      if (s.is_connected()) s.clear();
    }
  } unhook{slot};
  if (slot.is_connected()) {
    slot.assign([relay, strand](asio::cancellation_type type) {
      asio::post(strand, [relay, type] {
        if (relay->running) relay->signal.emit(type);
      });
    });
  }
  auto wrapped = relayed(relay, std::move(work));
  auto token = asio::bind_cancellation_slot(relay->signal.slot(), asio::use_awaitable);
  co_return co_await asio::co_spawn(strand, std::move(wrapped), token);
}

}  // namespace velmar::base::http::detail
