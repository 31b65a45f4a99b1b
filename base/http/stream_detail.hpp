// One byte stream type under Beast for the server and the WebSocket code:
// plain TCP or TLS over TCP behind virtual calls, so that the HTTP parser and
// serializer operations, the event stream and the WebSocket connection are
// compiled once, not once per transport. The two transports live in
// stream.cpp. Include only from .cpp files of base/http.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/system/error_code.hpp>

namespace boost::asio::ssl {
class context;
}
typedef struct ssl_st SSL;

namespace velmar::base::http::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;

// A completion handler behind one type, keeping the executor and the
// cancellation slot of the handler it holds. (Asio 1.81's
// any_completion_handler cannot be posted, which Beast's teardown does.)
template <class... Args>
class ErasedHandler {
 public:
  using executor_type = asio::any_io_executor;
  using cancellation_slot_type = asio::cancellation_slot;

  template <class Handler>
  ErasedHandler(Handler&& handler, const asio::any_io_executor& fallback)
      : executor_(asio::get_associated_executor(handler, fallback)),
        slot_(asio::get_associated_cancellation_slot(handler)),
        held_(new Held<std::decay_t<Handler>>(std::forward<Handler>(handler))) {}
  ErasedHandler(ErasedHandler&& other) noexcept = default;
  ErasedHandler& operator=(ErasedHandler&& other) noexcept = default;
  ~ErasedHandler() = default;

  executor_type get_executor() const noexcept { return executor_; }
  cancellation_slot_type get_cancellation_slot() const noexcept { return slot_; }

  void operator()(Args... args) { held_.release()->invoke(std::move(args)...); }

 private:
  struct Base {
    virtual ~Base() = default;
    // Frees itself before the upcall, so the handler may start the next operation.
    virtual void invoke(Args... args) = 0;
  };
  template <class Handler>
  struct Held final : Base {
    explicit Held(Handler&& h) : handler(std::move(h)) {}
    explicit Held(const Handler& h) : handler(h) {}
    void invoke(Args... args) override {
      Handler h(std::move(handler));
      delete this;
      std::move(h)(std::move(args)...);
    }
    Handler handler;
  };

  asio::any_io_executor executor_;
  asio::cancellation_slot slot_;
  std::unique_ptr<Base> held_;
};

using IoHandler = ErasedHandler<boost::system::error_code, std::size_t>;
using DoneHandler = ErasedHandler<boost::system::error_code>;

// The non-empty buffers of a sequence, at most kMax of them: a read or write
// of "some" bytes may stop short, so the rest waits for the next call.
template <class Buffer>
class BufferList {
 public:
  static constexpr std::size_t kMax = 16;
  using value_type = Buffer;
  using const_iterator = const Buffer*;

  template <class Sequence>
  explicit BufferList(const Sequence& seq) {
    for (auto it = asio::buffer_sequence_begin(seq), end = asio::buffer_sequence_end(seq); it != end && n_ < kMax;
         ++it) {
      Buffer b(*it);
      if (b.size() != 0) items_[n_++] = b;
    }
  }
  const Buffer* begin() const noexcept { return items_.data(); }
  const Buffer* end() const noexcept { return items_.data() + n_; }

 private:
  std::array<Buffer, kMax> items_{};
  std::size_t n_ = 0;
};

using MutableBuffers = BufferList<asio::mutable_buffer>;
using ConstBuffers = BufferList<asio::const_buffer>;

// What each transport implements (stream.cpp).
class StreamImpl {
 public:
  virtual ~StreamImpl() = default;
  virtual void read_some(const MutableBuffers& buffers, IoHandler handler) = 0;
  virtual void write_some(const ConstBuffers& buffers, IoHandler handler) = 0;
  // The WebSocket closing handshake's end of the transport.
  virtual void teardown(beast::role_type role, DoneHandler handler) = 0;
  virtual asio::awaitable<boost::system::error_code> handshake(bool server) = 0;
  virtual asio::awaitable<void> shutdown() = 0;
  virtual SSL* native_ssl() noexcept = 0;
  // The TCP layer, with the deadlines.
  virtual beast::tcp_stream& tcp() noexcept = 0;
  virtual asio::any_io_executor executor() noexcept = 0;
};

// A movable handle; a Beast AsyncStream.
class Stream {
 public:
  using executor_type = asio::any_io_executor;

  Stream() = default;
  explicit Stream(std::unique_ptr<StreamImpl> impl) : impl_(std::move(impl)) {}

  // Plain TCP over a connected stream.
  static Stream plain(beast::tcp_stream&& tcp);
  // TLS over a connected stream; handshake() before use.
  static Stream tls(beast::tcp_stream&& tcp, asio::ssl::context& context);

  executor_type get_executor() noexcept;

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [](auto handler, StreamImpl* impl, const MutableBuffers& b) {
          impl->read_some(b, IoHandler(std::move(handler), impl->executor()));
        },
        token, impl_.get(), MutableBuffers(buffers));
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [](auto handler, StreamImpl* impl, const ConstBuffers& b) {
          impl->write_some(b, IoHandler(std::move(handler), impl->executor()));
        },
        token, impl_.get(), ConstBuffers(buffers));
  }

  // The deadline of the operations on the stream (beast::tcp_stream's).
  void expires_after(std::chrono::steady_clock::duration d);
  void expires_never();
  // Closes the socket at once; pending operations end with an error.
  void close() noexcept;
  // Shuts both directions down, then closes.
  void shutdown_and_close() noexcept;
  asio::ip::tcp::socket& socket() noexcept;

  // TLS: the handshake as client or server (nothing for plain TCP).
  asio::awaitable<boost::system::error_code> handshake(bool server) { return impl_->handshake(server); }
  // The end of an HTTP connection: TLS close_notify (two seconds at most), or
  // a TCP half-close.
  asio::awaitable<void> shutdown() { return impl_->shutdown(); }
  // The TLS session; null for plain TCP.
  SSL* native_ssl() noexcept { return impl_->native_ssl(); }

  StreamImpl& impl() noexcept { return *impl_; }

 private:
  std::unique_ptr<StreamImpl> impl_;
};

// The WebSocket teardown hooks Beast looks up by argument.
template <class Handler>
void async_teardown(beast::role_type role, Stream& stream, Handler&& handler) {
  stream.impl().teardown(role, DoneHandler(std::forward<Handler>(handler), stream.get_executor()));
}
void teardown(beast::role_type role, Stream& stream, boost::system::error_code& ec);
// What Beast calls when a WebSocket deadline passes.
void beast_close_socket(Stream& stream);

}  // namespace velmar::base::http::detail
