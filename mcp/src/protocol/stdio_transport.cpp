/*
 * Runs an MCP server as a child process and moves newline-terminated JSON messages over its pipes.
 * An outgoing line goes straight into the pipe when nothing is queued, and otherwise through a
 * queue that one writer task drains; both ways share a descriptor, a count and a flag under one
 * mutex, which keeps lines whole and in order. Incoming bytes gather in a buffer that receive()
 * cuts at line ends and parses, skipping what is not JSON. The first reason for which input ended
 * is kept for the session. Closing stops the writer before the child.
 */
#include "mcp/src/protocol/stdio_transport.hpp"

#include <array>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "base/async/task_set.hpp"
#include "base/async/unbounded_queue.hpp"
#include "base/log/log.hpp"
#include "base/process/child.hpp"
#include "mcp/src/protocol/jsonrpc.hpp"
#include "mcp/src/protocol/log_detail.hpp"

namespace velmar::mcp::protocol {

namespace asio = boost::asio;
using detail::kTarget;

namespace {

constexpr std::size_t kReadChunk = 64 * 1024;

// The child's input. A line is written at once when nothing is waiting to be
// written (the common case: no hop to another task); otherwise, and for what
// the pipe did not take, it queues for the one task that writes in order, so
// that a cancelled send never leaves half a line behind.
struct StdinWriter {
  explicit StdinWriter(asio::posix::stream_descriptor d) : fd(std::move(d)), tasks(fd.get_executor()) {
    boost::system::error_code ignored;
    // Lets write_some return would_block on a full pipe instead of stalling the calling thread
    // while it holds mu.
    fd.non_blocking(true, ignored);
  }
  // Must stay declared above tasks, which is built from this descriptor's executor.
  asio::posix::stream_descriptor fd;
  base::async::UnboundedQueue<std::string> lines;
  base::async::TaskSet tasks;
  std::mutex mu;
  // Still counts the line write_lines is busy with; a direct write at that moment would land in
  // the middle of that line.
  std::size_t queued = 0;  // lines (or their rests) queued and not yet written
  bool closed = false;

  // False when the input is closed.
  bool write(std::string message) {
    std::lock_guard lock(mu);
    if (closed) return false;
    std::size_t n = 0;
    if (queued == 0) {
      const std::array<asio::const_buffer, 2> parts{asio::buffer(message), asio::buffer("\n", 1)};
      boost::system::error_code ec;
      n = fd.write_some(parts, ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        n = 0;
      } else if (ec) {
        VLOG_DEBUG(kTarget, "writing to the mcp server's input failed", base::log::kv("error", ec.message()));
        closed = true;
        lines.close();
        return false;
      }
      if (n == message.size() + 1) return true;
    }
    message.push_back('\n');
    // Queues only what the pipe did not take: for a 10-byte message, 11 with its line end, and n =
    // 4, the last 7 bytes.
    if (n > 0) message.erase(0, n);
    ++queued;
    return lines.send(std::move(message));
  }
};

// The shared pointer in the task's frame keeps the descriptor and queue alive during a write. The
// mutex is taken only after the wait, so senders can go on queueing meanwhile.
asio::awaitable<void> write_lines(std::shared_ptr<StdinWriter> w) {
  while (auto line = co_await w->lines.receive()) {
    auto [ec, n] = co_await asio::async_write(w->fd, asio::buffer(*line), asio::as_tuple(asio::use_awaitable));
    (void)n;
    std::lock_guard lock(w->mu);
    --w->queued;
    if (ec) {
      VLOG_DEBUG(kTarget, "writing to the mcp server's input failed", base::log::kv("error", ec.message()));
      w->closed = true;
      w->lines.close();
      break;
    }
  }
  // The loop's own lock is gone by now, so taking mu again does not deadlock. Setting closed under
  // it before the descriptor goes makes later write() calls return false.
  std::lock_guard lock(w->mu);
  w->closed = true;
  boost::system::error_code ignored;
  w->fd.close(ignored);
}

class StdioPipe final : public PipeReader {
 public:
  explicit StdioPipe(asio::posix::stream_descriptor d) : fd_(std::move(d)) {}
  asio::awaitable<std::optional<std::string>> read_some() override {
    std::string buf(kReadChunk, '\0');
    auto [ec, n] = co_await fd_.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::eof) co_return std::nullopt;
    if (ec) throw base::Error("cannot read the server's standard error: " + ec.message());
    buf.resize(n);
    co_return buf;
  }

 private:
  asio::posix::stream_descriptor fd_;
};

class StdioTransport final : public Transport {
 public:
  StdioTransport(base::process::Child child, asio::posix::stream_descriptor in, asio::posix::stream_descriptor out,
                 std::chrono::milliseconds grace)
      : child_(std::move(child)), out_(std::move(out)), writer_(std::make_shared<StdinWriter>(std::move(in))), grace_(grace) {
    writer_->tasks.spawn(write_lines(writer_), "mcp stdio writer");
  }
  ~StdioTransport() override {
    writer_->lines.close();
    writer_->tasks.abort();
  }

  // Never waits: the line is in the pipe or in the queue on return, so success does not mean that
  // the child has read it.
  asio::awaitable<void> send(std::string message, SendInfo) override {
    if (!writer_->write(std::move(message))) throw RequestError::closed("the server's input is closed");
    co_return;
  }

  asio::awaitable<std::optional<Incoming>> receive() override {
    for (;;) {
      if (ended_) co_return std::nullopt;
      if (auto line = next_line()) {
        if (line->empty()) continue;
        try {
          Incoming in;
          in.message = parse_message(*line);
          co_return in;
        } catch (const base::Error& e) {
          // Servers sometimes print a banner or a log line on their output.
          VLOG_DEBUG(kTarget, "line from the mcp server that is not JSON skipped", base::log::kv("error", e.message()));
          continue;
        }
      }
      // Bounds a line whose end has not arrived; without this a server that writes no line end
      // would grow the buffer without limit.
      if (buffer_.size() - head_ > kMaxMessageBytes) {
        end("a message line of the server is larger than 16 MiB");
        continue;
      }
      if (!chunk_) chunk_ = std::make_unique<char[]>(kReadChunk);
      auto [ec, n] = co_await out_.async_read_some(asio::buffer(chunk_.get(), kReadChunk), asio::as_tuple(asio::use_awaitable));
      // A cancelled read is not the end of the connection: ended_ stays false and the buffer is
      // kept, so a later receive() goes on from there.
      if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
      if (ec) {
        end(ec == asio::error::eof ? "the server closed its output" : "reading the server's output failed: " + ec.message());
        continue;
      }
      buffer_.append(chunk_.get(), n);
    }
  }

  asio::awaitable<void> close() override {
    if (closing_) co_return;
    closing_ = true;
    writer_->lines.close();
    writer_->tasks.abort();
    try {
      co_await child_.stop(grace_);
    } catch (const std::exception& e) {
      VLOG_DEBUG(kTarget, "stopping the mcp server failed", base::log::kv("error", e.what()));
    }
    boost::system::error_code ignored;
    out_.close(ignored);
  }

  std::string closed_reason() const override { return reason_.empty() ? "the server process ended" : reason_; }
  bool accepts_legacy_version() const noexcept override { return true; }

 private:
  // The next complete line of the buffer, without its line end.
  std::optional<std::string> next_line() {
    // Starts where the last search stopped, so a long line that arrives in 64 KiB chunks is
    // searched once, not again from its start for each chunk.
    const auto nl = buffer_.find('\n', std::max(head_, scanned_from_));
    if (nl == std::string::npos) {
      scanned_from_ = buffer_.size();
      // Keep the unread tail only, so the buffer holds at most one line.
      if (head_ > 0) {
        buffer_.erase(0, head_);
        // With 100 bytes held and head_ at 80, 20 bytes stay and scanned_from_ goes from 100 to
        // 20.
        scanned_from_ -= head_;
        head_ = 0;
      }
      return std::nullopt;
    }
    std::string line = buffer_.substr(head_, nl - head_);
    head_ = nl + 1;
    scanned_from_ = head_;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > kMaxMessageBytes) {
      end("a message line of the server is larger than 16 MiB");
      return std::nullopt;
    }
    return line;
  }
  void end(std::string reason) {
    ended_ = true;
    if (reason_.empty()) reason_ = std::move(reason);
  }

  base::process::Child child_;
  asio::posix::stream_descriptor out_;
  std::shared_ptr<StdinWriter> writer_;
  std::chrono::milliseconds grace_;
  std::string buffer_;
  // The read buffer, made once rather than 64 KiB made and zeroed per read.
  std::unique_ptr<char[]> chunk_;
  std::size_t head_ = 0;          // start of the first unread line
  std::size_t scanned_from_ = 0;  // no line end before this
  bool ended_ = false;
  bool closing_ = false;
  std::string reason_;
};

}  // namespace

StdioStart spawn_stdio(asio::any_io_executor ex, const StdioCommand& command) {
  base::process::Command cmd;
  cmd.program = command.program;
  cmd.args = command.args;
  cmd.env = command.env;
  cmd.in = base::process::Stdio::Pipe;
  cmd.out = base::process::Stdio::Pipe;
  cmd.err = base::process::Stdio::Pipe;
  base::process::Child child = base::process::Child::spawn(ex, cmd);
  // The pipes are taken out before the child moves into the transport. Standard error goes to the
  // caller, who has to read it, as a child blocks on a full pipe.
  auto in = child.take_stdin();
  auto out = child.take_stdout();
  auto err = child.take_stderr();
  StdioStart start;
  start.stderr_pipe = std::make_unique<StdioPipe>(std::move(*err));
  start.transport = std::make_unique<StdioTransport>(std::move(child), std::move(*in), std::move(*out), command.stop_grace);
  return start;
}

}  // namespace velmar::mcp::protocol
