// Process signals for the broker's normal run mode. Only that mode installs a
// SignalListener; everywhere else SIGTERM and SIGINT keep their default
// actions.
#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace velmar::base::async {

// Listens for SIGTERM and SIGINT (Ctrl-C). Once constructed, the handlers stay
// registered until the process exits, also after the listener is destroyed:
// a second signal during shutdown is swallowed, never acted upon.
class SignalListener final {
 public:
  enum class Received {
    Terminate,  // SIGTERM (logged at info: "SIGTERM received")
    Interrupt,  // SIGINT (not logged)
    Failed,     // the listener itself failed (not logged)
  };

  // Installs the handlers. If SIGTERM cannot be handled, logs at warn
  // "failed to install SIGTERM handler, falling back to ctrl_c only" with the
  // field error, and listens for SIGINT only.
  explicit SignalListener(boost::asio::any_io_executor ex);
  ~SignalListener();
  SignalListener(const SignalListener&) = delete;
  SignalListener& operator=(const SignalListener&) = delete;
  SignalListener(SignalListener&&) = delete;
  SignalListener& operator=(SignalListener&&) = delete;

  // Completes on the next signal. Cancellable (throws
  // system_error(operation_aborted)). One wait at a time.
  boost::asio::awaitable<Received> wait();

 private:
  struct Impl;
  Impl* impl_;  // never freed: see the class comment
};

// Writing to a closed pipe or socket fails with EPIPE instead of killing the
// process. Process-wide; children get default dispositions back before exec.
void ignore_sigpipe();

}  // namespace velmar::base::async
