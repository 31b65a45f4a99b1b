// The two transports behind detail::Stream: plain TCP and TLS over TCP. Every
// Beast/Asio operation on the concrete stream types is compiled here only.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <array>

#include "base/http/stream_detail.hpp"

namespace velmar::base::http::detail {

namespace {

using tcp = asio::ip::tcp;

// Plain TCP. The teardown coroutine works on s_ through this object, which must therefore live
// until the handler has been called.
class PlainImpl final : public StreamImpl {
 public:
  explicit PlainImpl(beast::tcp_stream&& s) : s_(std::move(s)) {}

  void read_some(const MutableBuffers& buffers, IoHandler handler) override {
    s_.async_read_some(buffers, std::move(handler));
  }
  void write_some(const ConstBuffers& buffers, IoHandler handler) override {
    s_.async_write_some(buffers, std::move(handler));
  }
  // Beast's own TCP teardown stops draining after the first chunk it reads,
  // so a peer still sending (a message the server refused as too big) gets
  // a reset that discards the close frame before it. This one reads to the
  // peer's end, within the closing handshake's 10 s.
  void teardown(beast::role_type role, DoneHandler handler) override {
    // The handler takes only an error code, so an exception out of the coroutine is reported as
    // operation_aborted.
    auto done = [h = std::move(handler)](std::exception_ptr e, boost::system::error_code ec) mutable {
      h(e ? boost::system::error_code(asio::error::operation_aborted) : ec);
    };
    asio::co_spawn(s_.get_executor(), drain_and_close(role), std::move(done));
  }
  // There is nothing to negotiate, so callers can run the same steps for both transports.
  asio::awaitable<boost::system::error_code> handshake(bool) override { co_return boost::system::error_code(); }
  asio::awaitable<void> shutdown() override {
    boost::system::error_code ec;
    // Only the sending side is closed: the peer sees the end of the stream, and bytes it still
    // sends can be read. An error is dropped, as the connection is ending anyway.
    s_.socket().shutdown(tcp::socket::shutdown_send, ec);
    co_return;
  }
  SSL* native_ssl() noexcept override { return nullptr; }
  beast::tcp_stream& tcp() noexcept override { return s_; }
  asio::any_io_executor executor() noexcept override { return s_.get_executor(); }

 private:
  // The order depends on the role. A server ends its sending side first and then reads until the
  // peer does the same; a client waits for the server's end and only then shuts its own.
  asio::awaitable<boost::system::error_code> drain_and_close(beast::role_type role) {
    boost::system::error_code ec;
    if (role == beast::role_type::server) s_.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (!ec) {
      // Set once, before the loop, so the ten seconds cover the whole drain; a peer that keeps
      // sending cannot extend them.
      s_.expires_after(std::chrono::seconds(10));
      std::array<char, 16384> buf;
      for (;;) {
        auto [rec, n] = co_await s_.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        (void)n;
        if (rec) {
          // End of file is the expected finish and leaves ec clear. Anything else, the timeout
          // included, is what the caller gets.
          if (rec != asio::error::eof) ec = rec;
          break;
        }
      }
      s_.expires_never();
    }
    if (!ec && role == beast::role_type::client) s_.socket().shutdown(tcp::socket::shutdown_send, ec);
    boost::system::error_code ignored;
    // Closes on every path, after an error too. Its own result goes into a separate variable so
    // that it does not overwrite the one returned.
    s_.socket().close(ignored);
    co_return ec;
  }

  beast::tcp_stream s_;
};

// TLS over the TCP stream it owns. Reads and writes go through the TLS layer, while deadlines are
// set on the TCP layer below it.
class TlsImpl final : public StreamImpl {
 public:
  TlsImpl(beast::tcp_stream&& s, asio::ssl::context& context) : s_(std::move(s), context) {}

  void read_some(const MutableBuffers& buffers, IoHandler handler) override {
    s_.async_read_some(buffers, std::move(handler));
  }
  void write_some(const ConstBuffers& buffers, IoHandler handler) override {
    s_.async_write_some(buffers, std::move(handler));
  }
  void teardown(beast::role_type role, DoneHandler handler) override {
    using beast::websocket::async_teardown;
    // Beast's overload for TLS streams does the work here, so the drain used for plain TCP plays
    // no part.
    async_teardown(role, s_, std::move(handler));
  }
  asio::awaitable<boost::system::error_code> handshake(bool server) override {
    const auto side = server ? asio::ssl::stream_base::server : asio::ssl::stream_base::client;
    // as_tuple hands a failed handshake back as a value; without it the co_await would throw.
    auto [ec] = co_await s_.async_handshake(side, asio::as_tuple(asio::use_awaitable));
    co_return ec;
  }
  asio::awaitable<void> shutdown() override {
    // async_shutdown also waits for the peer's close_notify, which may never come; the deadline
    // bounds that wait. The result is dropped, since nothing follows on this connection.
    beast::get_lowest_layer(s_).expires_after(std::chrono::seconds(2));
    co_await s_.async_shutdown(asio::as_tuple(asio::use_awaitable));
  }
  SSL* native_ssl() noexcept override { return s_.native_handle(); }
  beast::tcp_stream& tcp() noexcept override { return beast::get_lowest_layer(s_); }
  asio::any_io_executor executor() noexcept override { return s_.get_executor(); }

 private:
  beast::ssl_stream<beast::tcp_stream> s_;
};

}  // namespace

Stream Stream::plain(beast::tcp_stream&& tcp) { return Stream(std::make_unique<PlainImpl>(std::move(tcp))); }

Stream Stream::tls(beast::tcp_stream&& tcp, asio::ssl::context& context) {
  return Stream(std::make_unique<TlsImpl>(std::move(tcp), context));
}

// Like the other calls without a null check, this needs a handle that holds a transport, not one
// default-constructed or moved from.
Stream::executor_type Stream::get_executor() noexcept { return impl_->executor(); }

void Stream::expires_after(std::chrono::steady_clock::duration d) { impl_->tcp().expires_after(d); }

void Stream::expires_never() { impl_->tcp().expires_never(); }

// May be called again or on an empty handle. The error_code overloads keep a failing close from
// throwing out of a noexcept function.
void Stream::close() noexcept {
  if (!impl_) return;  // handed on (to a WebSocket session)
  boost::system::error_code ec;
  impl_->tcp().socket().close(ec);
}

void Stream::shutdown_and_close() noexcept {
  if (!impl_) return;
  boost::system::error_code ec;
  // Shutdown fails if the peer has already gone; the close still follows.
  impl_->tcp().socket().shutdown(asio::socket_base::shutdown_both, ec);
  impl_->tcp().socket().close(ec);
}

asio::ip::tcp::socket& Stream::socket() noexcept { return impl_->tcp().socket(); }

void teardown(beast::role_type role, Stream& stream, boost::system::error_code& ec) {
  // Only the asynchronous close is used; a synchronous one ends the TCP side.
  (void)role;
  // The caller sees the result of the shutdown; that of the close is dropped.
  stream.socket().shutdown(asio::socket_base::shutdown_both, ec);
  boost::system::error_code ignored;
  stream.socket().close(ignored);
}

// Found by argument-dependent lookup, so it must stay in Stream's namespace.
void beast_close_socket(Stream& stream) { stream.close(); }

}  // namespace velmar::base::http::detail
