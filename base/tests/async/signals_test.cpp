// Signals are process-wide, so this test raises them at itself. Its fault
// to catch: a SIGTERM that arrives after the listener is gone must be
// swallowed, not kill the process.
#include "base/async/signals.hpp"

#include <csignal>
#include <unistd.h>

#include <boost/asio.hpp>
#include <gtest/gtest.h>

#include "base/async/runtime.hpp"
#include "base/log/log.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace velmar::base::async;

TEST(SignalListener, ReportsTermAndInterruptAndSwallowsLateSignals) {
  std::vector<std::string> lines;
  velmar::base::log::init(velmar::base::log::Options{.colour = false, .filter = std::string("velmar=info")});
  velmar::base::log::set_capture(&lines);
  Runtime rt(2);
  rt.block_on([&]() -> asio::awaitable<void> {
    auto listener = std::make_unique<SignalListener>(rt.executor());
    ::raise(SIGTERM);
    EXPECT_EQ(co_await with_timeout(listener->wait(), 5s), SignalListener::Received::Terminate);
    ::raise(SIGINT);
    EXPECT_EQ(co_await with_timeout(listener->wait(), 5s), SignalListener::Received::Interrupt);
    listener.reset();
  }());
  // No listener any more: the default action would end this test program.
  ::raise(SIGTERM);
  ::raise(SIGINT);
  velmar::base::log::set_capture(nullptr);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("velmar: SIGTERM received"), std::string::npos) << lines[0];
}

TEST(IgnoreSigpipe, WriteToAClosedPipeFailsWithEpipe) {
  ignore_sigpipe();
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  errno = 0;
  EXPECT_EQ(::write(fds[1], "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  ::close(fds[1]);
}

}  // namespace
