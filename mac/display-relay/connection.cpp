#include "mac/display-relay/connection.hpp"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

namespace velmar::mac::display_relay {
namespace {

timeval timevalOf(std::chrono::microseconds d) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(d.count() / 1'000'000);
  tv.tv_usec = static_cast<suseconds_t>(d.count() % 1'000'000);
  return tv;
}

}  // namespace

Connection::Connection(int descriptor, ConnectionLimits l) : fd(descriptor), limits(l) {
  const timeval tv = timevalOf(limits.writeTimeout);  // a write without progress this long fails
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  thread = std::thread([this] { writer(); });
}

Connection::~Connection() {
  {
    std::lock_guard lock(mutex);
    stopping = true;
  }
  ready.notify_all();
  thread.join();
  ::close(fd);
}

void Connection::setReceiveTimeout(std::chrono::microseconds timeout) {
  const timeval tv = timevalOf(timeout);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

std::optional<Bytes> Connection::read(std::size_t count, std::optional<std::chrono::steady_clock::time_point> deadline) {
  using namespace std::chrono;
  if (!deadline && receiveTimeoutSet) {
    setReceiveTimeout(microseconds{0});
    receiveTimeoutSet = false;
  }
  Bytes out(count);
  std::size_t got = 0;
  while (got < count) {
    if (deadline) {
      // The time left for the whole read; a timeout of 0 would mean none.
      const auto left = duration_cast<microseconds>(*deadline - steady_clock::now());
      if (left <= microseconds{0}) return std::nullopt;
      setReceiveTimeout(left);
      receiveTimeoutSet = true;
    }
    const ssize_t n = ::read(fd, out.data() + got, count - got);
    if (n <= 0) return std::nullopt;
    got += static_cast<std::size_t>(n);
  }
  return out;
}

void Connection::endReading() { ::shutdown(fd, SHUT_RD); }

void Connection::shutdownLocked() {
  if (closed) return;
  closed = true;
  ::shutdown(fd, SHUT_RDWR);
}

void Connection::send(Bytes bytes) {
  {
    std::lock_guard lock(mutex);
    if (closed) return;
    const std::size_t waiting = queuedBytes + writingBytes;
    if (waiting > limits.maxQueued || bytes.size() > limits.maxQueued - waiting) {
      // A viewer that stops reading: close rather than grow without bound.
      // Shutting down here also ends a write that is blocked on it.
      shutdownLocked();
      writes.clear();
      queuedBytes = 0;
      return;
    }
    queuedBytes += bytes.size();
    writes.push_back(Item{std::move(bytes), false});
  }
  ready.notify_one();
}

void Connection::close() {
  {
    std::lock_guard lock(mutex);
    writes.push_back(Item{{}, true});
  }
  ready.notify_one();
}

bool Connection::writeAll(const Bytes& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL: a viewer gone away fails the write instead of raising SIGPIPE.
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void Connection::writer() {
  std::unique_lock lock(mutex);
  for (;;) {
    ready.wait(lock, [this] { return stopping || !writes.empty(); });
    if (writes.empty()) return;  // stopping with nothing left
    Item item = std::move(writes.front());
    writes.pop_front();
    if (item.close) {
      shutdownLocked();
      continue;
    }
    queuedBytes -= item.bytes.size();
    if (closed) continue;
    writingBytes = item.bytes.size();
    lock.unlock();
    const bool written = writeAll(item.bytes);
    lock.lock();
    writingBytes = 0;
    if (!written) shutdownLocked();
  }
}

}  // namespace velmar::mac::display_relay
