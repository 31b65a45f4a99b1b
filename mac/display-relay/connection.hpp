// One accepted viewer socket: blocking reads on the session thread, and every
// write and the close in order on the connection's own writer thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "mac/display-relay/platform.hpp"

namespace velmar::mac::display_relay {

struct ConnectionLimits {
  std::chrono::milliseconds writeTimeout{10'000};  // no progress on a write for this long closes
  std::size_t maxQueued = std::size_t{64} << 20;   // bytes waiting to be written
};

class Connection {
 public:
  // Takes the connected descriptor; it is released when the connection is destroyed.
  explicit Connection(int fd, ConnectionLimits limits = {});
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  // Writes what is queued (up to the close, if one is queued), then releases the descriptor.
  ~Connection();

  int descriptor() const { return fd; }

  // Exactly `count` bytes, or none when a read returns end of stream or fails
  // (an interrupted read included), or when `deadline` passes first.
  std::optional<Bytes> read(std::size_t count,
                            std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
  // Queues the bytes and returns at once. Once the connection is closed they
  // are dropped; a write that fails, makes no progress within the write
  // time-out, or bytes that would bring the queue above its limit close the
  // connection, so the session ends at its next read.
  void send(Bytes bytes);
  // Queued like a send: what was sent before is written first; then both
  // directions are shut down. Closing twice is harmless.
  void close();
  // Makes the session's blocked read return end of stream (another thread
  // ending the session); writes go on.
  void endReading();

 private:
  struct Item {
    Bytes bytes;
    bool close = false;
  };
  void writer();
  bool writeAll(const Bytes& bytes);
  void shutdownLocked();
  void setReceiveTimeout(std::chrono::microseconds timeout);

  const int fd;
  const ConnectionLimits limits;
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<Item> writes;
  std::size_t queuedBytes = 0;   // on the queue
  std::size_t writingBytes = 0;  // the buffer being written
  bool closed = false;    // nothing more is written
  bool stopping = false;  // the destructor runs
  bool receiveTimeoutSet = false;  // session thread only
  std::thread thread;
};

}  // namespace velmar::mac::display_relay
