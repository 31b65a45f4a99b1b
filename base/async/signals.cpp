#include "base/async/signals.hpp"

#include <csignal>
#include <mutex>
#include <vector>

#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "base/log/log.hpp"

namespace velmar::base::async {

namespace asio = boost::asio;

struct SignalListener::Impl {
  explicit Impl(asio::any_io_executor ex) : set(std::move(ex)) {}
  asio::signal_set set;
};

namespace {
// Listeners whose owner is gone. A destroyed signal_set would restore the
// default actions, and a late SIGTERM would then kill a process that is
// already shutting down; keeping the sets registered (and never touched
// again) swallows it instead.
std::mutex retired_mutex;
std::vector<void*>* retired = new std::vector<void*>();
}  // namespace

SignalListener::SignalListener(asio::any_io_executor ex) : impl_(new Impl(std::move(ex))) {
  boost::system::error_code ec;
  impl_->set.add(SIGINT, ec);  // a failure here surfaces as Failed from wait()
  boost::system::error_code term_ec;
  impl_->set.add(SIGTERM, term_ec);
  if (term_ec) {
    VLOG_WARN("velmar", "failed to install SIGTERM handler, falling back to ctrl_c only",
              log::kv("error", term_ec.message()));
  }
}

SignalListener::~SignalListener() {
  boost::system::error_code ec;
  impl_->set.cancel(ec);
  std::lock_guard lock(retired_mutex);
  retired->push_back(impl_);
}

asio::awaitable<SignalListener::Received> SignalListener::wait() {
  int signal = 0;
  try {
    signal = co_await impl_->set.async_wait(asio::use_awaitable);
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    co_return Received::Failed;
  }
  if (signal == SIGTERM) {
    VLOG_INFO("velmar", "SIGTERM received");
    co_return Received::Terminate;
  }
  co_return Received::Interrupt;
}

void ignore_sigpipe() {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGPIPE, &sa, nullptr);
}

}  // namespace velmar::base::async
