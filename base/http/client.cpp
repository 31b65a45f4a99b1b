// libcurl's multi-socket interface driven by Asio: curl says which sockets it
// wants watched and when its timer is due; the Asio loop watches and calls
// back. Every curl call runs on one strand per Client, so the multi handle is
// never touched from two threads at once.
#include "base/http/client.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include <boost/asio.hpp>
#include <boost/url.hpp>
#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "base/dl/library.hpp"
#include "base/http/strand_call_detail.hpp"
#include "base/http/text_detail.hpp"
#include "base/log/redact.hpp"

namespace velmar::base::http {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using Kind = TransportError::Kind;
using Stage = TransportError::Stage;

namespace {

constexpr std::size_t kDefaultCap = 16 * 1024 * 1024;
// Body bytes held for a consumer before the transfer pauses.
constexpr std::size_t kHighWater = 256 * 1024;
constexpr long kReceiveBuffer = 64 * 1024;
// Our own deadline trails curl's so that curl's more precise timeout message wins.
constexpr auto kDeadlineGrace = std::chrono::seconds(2);
// Connections the multi handle keeps, in use and idle together. libcurl's own
// bound is four per handle added at the moment a transfer ends, and each
// request here has a handle of its own that leaves when it ends: with a few
// callers between two requests the bound fell below the connections in use,
// and each finished transfer closed one that the next request then opened
// again, handshake included.
constexpr long kMaxConnections = 32;

// Every libcurl call this file makes, by the name after "curl_".
#define VELMAR_CURL_FNS(X)                                                                                          \
  X(global_init) X(easy_init) X(easy_cleanup) X(easy_setopt) X(easy_getinfo) X(easy_pause) X(easy_strerror)         \
  X(mime_init) X(mime_free) X(mime_addpart) X(mime_name) X(mime_data) X(mime_filename) X(mime_type) X(multi_init)  \
  X(multi_cleanup) X(multi_setopt) X(multi_add_handle) X(multi_remove_handle) X(multi_socket_action)               \
  X(multi_info_read) X(multi_strerror) X(share_init) X(share_cleanup) X(share_setopt) X(slist_append)              \
  X(slist_free_all)

// libcurl and the thirty-odd libraries it pulls in (Kerberos, LDAP, SSH,
// RTMP, GnuTLS among them) are opened for the first request, not at program
// start: mapping and relocating them was about half of the start-up time of
// a command that sends none. The members drop the "curl_" prefix because
// curl.h makes curl_easy_setopt a type-checking macro.
struct Curl {
#define VELMAR_CURL_FN(name) decltype(&::curl_##name) name = nullptr;
  VELMAR_CURL_FNS(VELMAR_CURL_FN)
#undef VELMAR_CURL_FN
};

const Curl& curl_lib() {
  static const Curl c = [] {
    const dl::Library lib("libcurl.so.4", "libcurl");
    Curl t;
#define VELMAR_CURL_FN(name) t.name = lib.function<decltype(&::curl_##name)>("curl_" #name);
    VELMAR_CURL_FNS(VELMAR_CURL_FN)
#undef VELMAR_CURL_FN
    if (t.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw Error("libcurl failed to initialise");
    return t;
  }();
  return c;
}

using detail::ascii_iequals;

// A header line as curl hands it over: optional white space and the line end.
std::string_view trim_header_line(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return detail::trim_ows(s);
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x7f && !std::strchr("\"(),/:;<=>?@[\\]{}", c);
  });
}

bool has_line_break(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; }

struct UrlParts {
  std::string scheme;  // lower case
  std::string origin;  // scheme://host:port, lower case
};

std::optional<UrlParts> parse_http_url(std::string_view url) {
  auto r = boost::urls::parse_absolute_uri(url);
  if (!r) return std::nullopt;
  UrlParts p;
  p.scheme = std::string(r->scheme());
  std::transform(p.scheme.begin(), p.scheme.end(), p.scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  if (p.scheme != "http" && p.scheme != "https") {
    p.origin.clear();
    return p;
  }
  std::string host(r->encoded_host());
  std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
  std::string port = r->has_port() ? std::string(r->port()) : (p.scheme == "https" ? "443" : "80");
  p.origin = p.scheme + "://" + host + ":" + port;
  return p;
}

// A password given in the URL must not come back in curl's own error text.
std::string scrub(std::string message, std::string_view url) {
  auto r = boost::urls::parse_absolute_uri(url);
  if (r && r->has_password()) {
    for (const std::string& secret : {std::string(r->encoded_password()), r->password()}) {
      if (secret.empty()) continue;
      for (auto pos = message.find(secret); pos != std::string::npos; pos = message.find(secret, pos)) {
        message.replace(pos, secret.size(), "[redacted]");
      }
    }
  }
  return message;
}

Kind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return Kind::Timeout;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
      return Kind::Connect;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED:
      return Kind::Tls;
    case CURLE_TOO_MANY_REDIRECTS:
      return Kind::Redirect;
    case CURLE_FILESIZE_EXCEEDED:
      return Kind::TooLarge;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return Kind::Protocol;
    case CURLE_ABORTED_BY_CALLBACK:
      return Kind::Cancelled;
    default:
      return Kind::Other;
  }
}

bool is_redirect(int status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

struct CurlSlist {
  curl_slist* list = nullptr;
  ~CurlSlist() { curl_lib().slist_free_all(list); }
  void add(const std::string& line) {
    curl_slist* next = curl_lib().slist_append(list, line.c_str());
    if (!next) throw std::bad_alloc();
    list = next;
  }
};

}  // namespace

std::optional<std::string_view> find_header(const std::vector<Header>& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (ascii_iequals(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

struct Transfer;

struct Engine : std::enable_shared_from_this<Engine> {
  // One socket curl asked us to watch. The descriptor is a duplicate of curl's,
  // so curl may close its own at any moment without the reactor ever seeing a
  // reused descriptor number.
  struct Watch {
    Watch(asio::posix::stream_descriptor d, curl_socket_t s) : desc(std::move(d)), fd(s) {}
    asio::posix::stream_descriptor desc;
    curl_socket_t fd;
    int want = 0;  // CURL_POLL_IN / CURL_POLL_OUT
    bool waiting_in = false;
    bool waiting_out = false;
    bool kick_posted = false;
    bool closed = false;
  };

  Engine(asio::any_io_executor executor, Client::Options opts)
      : strand(asio::make_strand(executor)), options(std::move(opts)), timer(strand) {
    // OpenSSL reads its configuration once, on the thread that asks first,
    // and keeps what it made there in that thread's state. libcurl asks when
    // it opens, on a runtime worker that may end before the program does;
    // asking here, where a client is made, keeps that on a long-lived thread.
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_CONFIG, nullptr);
    if (const char* f = std::getenv("SSL_CERT_FILE"); f && *f) ca_bundle = f;
    if (const char* d = std::getenv("SSL_CERT_DIR"); d && *d) ca_dir = d;
    if (!options.ca_file.empty()) load_anchors(options.ca_file);
  }

  // The multi handle is made for the first request, on the strand: a Client
  // that never sends one never opens libcurl.
  void open_multi() {
    if (multi != nullptr) return;
    multi = curl_lib().multi_init();
    if (!multi) throw Error("libcurl could not create a multi handle");
    // TLS sessions live in a share: a session cache of one handle would die
    // with the handle, after one request. Every curl call runs on the strand,
    // so the share needs no locks.
    share = curl_lib().share_init();
    if (!share) {
      curl_lib().multi_cleanup(multi);
      multi = nullptr;
      throw Error("libcurl could not create a share handle");
    }
    curl_lib().share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_lib().multi_setopt(multi, CURLMOPT_MAXCONNECTS, kMaxConnections);
    curl_lib().multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Engine::on_socket);
    curl_lib().multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_lib().multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Engine::on_timer);
    curl_lib().multi_setopt(multi, CURLMOPT_TIMERDATA, this);
  }

  ~Engine() {
    // Every transfer holds a reference, so only idle cached connections remain.
    if (multi != nullptr) {
      curl_lib().multi_cleanup(multi);
      curl_lib().share_cleanup(share);  // no handle uses it any more
    }
    for (auto& [fd, w] : sockets) {
      w->closed = true;
      boost::system::error_code ec;
      w->desc.close(ec);
    }
    for (X509* x : anchors) X509_free(x);
  }

  void load_anchors(const std::string& path) {
    BIO* bio = BIO_new_file(path.c_str(), "r");
    if (!bio) throw Error(fmt::format("cannot read trust anchors from {}", path));
    while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) anchors.push_back(x);
    BIO_free(bio);
    if (anchors.empty()) throw Error(fmt::format("no certificate found in {}", path));
  }

  static CURLcode on_ssl_ctx(CURL*, void* ssl_ctx, void* userp) {
    auto* self = static_cast<Engine*>(userp);
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
    // Adding a certificate the store already holds is not an error in OpenSSL 3.
    for (X509* x : self->anchors) X509_STORE_add_cert(store, x);
    return CURLE_OK;
  }

  // --- curl's event hooks (called from inside curl calls, on the strand) ---

  static int on_socket(CURL*, curl_socket_t s, int what, void* userp, void*) {
    auto* self = static_cast<Engine*>(userp);
    if (what == CURL_POLL_REMOVE) {
      self->unwatch(s);
      return 0;
    }
    std::shared_ptr<Watch> w;
    if (auto it = self->sockets.find(s); it != self->sockets.end()) {
      w = it->second;
    } else {
      const int copy = ::fcntl(s, F_DUPFD_CLOEXEC, 0);
      if (copy < 0) return -1;
      w = std::make_shared<Watch>(asio::posix::stream_descriptor(self->strand, copy), s);
      self->sockets.emplace(s, w);
    }
    w->want = what & (CURL_POLL_IN | CURL_POLL_OUT);
    self->arm(w);
    return 0;
  }

  static int on_timer(CURLM*, long timeout_ms, void* userp) {
    auto* self = static_cast<Engine*>(userp);
    if (timeout_ms < 0) {
      self->timer.cancel();
      return 0;
    }
    // curl must not be re-entered from this callback: act from the loop.
    self->timer.expires_after(std::chrono::milliseconds(timeout_ms));
    self->timer.async_wait([weak = self->weak_from_this()](boost::system::error_code ec) {
      if (ec == asio::error::operation_aborted) return;
      if (auto impl = weak.lock()) impl->act(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
  }

  void unwatch(curl_socket_t s) {
    auto it = sockets.find(s);
    if (it == sockets.end()) return;
    it->second->closed = true;
    boost::system::error_code ec;
    it->second->desc.close(ec);
    sockets.erase(it);
  }

  // Readiness of the socket now, as curl's CURL_CSELECT_* bits.
  static int ready_bits(Watch& w) {
    pollfd p{};
    p.fd = w.desc.native_handle();
    p.events = static_cast<short>(((w.want & CURL_POLL_IN) ? POLLIN : 0) | ((w.want & CURL_POLL_OUT) ? POLLOUT : 0));
    if (p.events == 0 || ::poll(&p, 1, 0) <= 0) return 0;
    int bits = 0;
    if ((w.want & CURL_POLL_IN) && (p.revents & (POLLIN | POLLHUP | POLLERR))) bits |= CURL_CSELECT_IN;
    if ((w.want & CURL_POLL_OUT) && (p.revents & (POLLOUT | POLLHUP | POLLERR))) bits |= CURL_CSELECT_OUT;
    if (p.revents & POLLERR) bits |= CURL_CSELECT_ERR;
    return bits;
  }

  // Asio's reactor reports readiness edges, curl expects levels: a socket that
  // is already ready when a wait starts (curl stopped reading before draining
  // it, or TLS holds decrypted bytes) would never be reported. So each wait is
  // started first and the level checked right after.
  void arm(const std::shared_ptr<Watch>& w) {
    if (w->closed) return;
    if ((w->want & CURL_POLL_IN) && !w->waiting_in) start_wait(w, true);
    if ((w->want & CURL_POLL_OUT) && !w->waiting_out) start_wait(w, false);
    if (w->want && !w->kick_posted && ready_bits(*w) != 0) {
      w->kick_posted = true;
      asio::post(strand, [weak = weak_from_this(), w] {
        w->kick_posted = false;
        if (auto impl = weak.lock(); impl && !w->closed) impl->on_ready(w);
      });
    }
  }

  void start_wait(const std::shared_ptr<Watch>& w, bool in) {
    (in ? w->waiting_in : w->waiting_out) = true;
    w->desc.async_wait(in ? asio::posix::descriptor_base::wait_read : asio::posix::descriptor_base::wait_write,
                       [weak = weak_from_this(), w, in](boost::system::error_code) {
                         (in ? w->waiting_in : w->waiting_out) = false;
                         if (auto impl = weak.lock(); impl && !w->closed) impl->on_ready(w);
                       });
  }

  void on_ready(const std::shared_ptr<Watch>& w) {
    if (const int bits = ready_bits(*w)) act(w->fd, bits);
    arm(w);
  }

  void act(curl_socket_t s, int bits) {
    int running = 0;
    curl_lib().multi_socket_action(multi, s, bits, &running);
    collect_done();
  }

  void collect_done();

  asio::strand<asio::any_io_executor> strand;
  Client::Options options;
  std::string ca_bundle;  // SSL_CERT_FILE
  std::string ca_dir;     // SSL_CERT_DIR
  std::vector<X509*> anchors;  // Options::ca_file, added to the default store
  CURLM* multi = nullptr;
  CURLSH* share = nullptr;  // TLS sessions
  asio::steady_timer timer;
  std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> sockets;
};

// One request on the wire (one hop of a redirect chain). Lives on the strand.
struct Transfer {
  Transfer(std::shared_ptr<Engine> owner, Request req, Clock::time_point until)
      : impl(std::move(owner)), request(std::move(req)), deadline(until), event(impl->strand) {}
  ~Transfer() { close(); }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  void close() {
    if (easy) {
      if (added) curl_lib().multi_remove_handle(impl->multi, easy);
      added = false;
      curl_lib().easy_cleanup(easy);
      easy = nullptr;
    }
    if (mime) {
      curl_lib().mime_free(mime);
      mime = nullptr;
    }
    finished = true;
    notify();
  }

  void notify() { event.cancel(); }

  // Waits for curl to report progress, up to the deadline.
  asio::awaitable<void> wait() {
    const auto limit = deadline + kDeadlineGrace;
    event.expires_at(limit);
    co_await event.async_wait(asio::as_tuple(asio::use_awaitable));
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) {
      close();
      throw TransportError(Kind::Cancelled, "request cancelled", head_done ? Stage::Body : Stage::Head);
    }
    if (Clock::now() >= limit && !finished) {
      close();
      throw TransportError(Kind::Timeout, "request timed out", head_done ? Stage::Body : Stage::Head);
    }
  }

  // Hands the held body bytes to the consumer and lets a paused transfer go on.
  std::string take() {
    std::string out;
    out.swap(pending);
    if (paused && added) {
      paused = false;
      curl_lib().easy_pause(easy, CURLPAUSE_CONT);
      impl->collect_done();
    }
    return out;
  }

  TransportError failure(Stage stage) const {
    std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_lib().easy_strerror(result));
    return TransportError(kind_of(result), scrub(std::move(detail), request.url), stage);
  }

  static size_t on_header(char* data, size_t size, size_t count, void* userp) {
    auto* t = static_cast<Transfer*>(userp);
    const std::string_view line(data, size * count);
    if (t->head_done || line.empty()) return line.size();  // trailers come after the head
    if (line.starts_with("HTTP/")) {
      t->headers.clear();
      t->status = 0;
      auto rest = line.substr(line.find(' ') == std::string_view::npos ? line.size() : line.find(' ') + 1);
      for (std::size_t i = 0; i < rest.size() && i < 3 && std::isdigit(static_cast<unsigned char>(rest[i])); ++i) {
        t->status = t->status * 10 + (rest[i] - '0');
      }
      return line.size();
    }
    if (line == "\r\n" || line == "\n") {
      if (t->status >= 200) {  // 1xx heads are followed by the real one
        t->head_done = true;
        t->notify();
      }
      return line.size();
    }
    if ((line.front() == ' ' || line.front() == '\t') && !t->headers.empty()) {  // folded continuation
      auto& value = t->headers.back().value;
      value += ' ';
      value += trim_header_line(line);
      return line.size();
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return line.size();
    t->headers.push_back(Header{std::string(trim_header_line(line.substr(0, colon))), std::string(trim_header_line(line.substr(colon + 1)))});
    return line.size();
  }

  static size_t on_body(char* data, size_t size, size_t count, void* userp) {
    auto* t = static_cast<Transfer*>(userp);
    const std::size_t n = size * count;
    if (t->pending.size() >= kHighWater) {
      t->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    t->pending.append(data, n);
    t->notify();
    return n;
  }

  std::shared_ptr<Engine> impl;
  Request request;  // owns the body bytes curl sends
  Clock::time_point deadline;
  asio::steady_timer event;  // cancelled to wake the waiting coroutine
  CURL* easy = nullptr;
  curl_mime* mime = nullptr;
  CurlSlist header_list;
  char errbuf[CURL_ERROR_SIZE] = {};
  bool added = false;
  bool head_done = false;
  bool finished = false;
  bool paused = false;
  CURLcode result = CURLE_OK;
  int status = 0;
  std::vector<Header> headers;
  std::string pending;
};

void Engine::collect_done() {
  int left = 0;
  while (CURLMsg* msg = curl_lib().multi_info_read(multi, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    CURL* easy = msg->easy_handle;
    const CURLcode result = msg->data.result;
    char* priv = nullptr;
    curl_lib().easy_getinfo(easy, CURLINFO_PRIVATE, &priv);
    auto* t = reinterpret_cast<Transfer*>(priv);
    curl_lib().multi_remove_handle(multi, easy);
    t->added = false;
    t->finished = true;
    t->result = result;
    t->notify();
  }
}

namespace {

// Sets up the easy handle for one hop and adds it to the multi handle.
std::shared_ptr<Transfer> start_transfer(const std::shared_ptr<Engine>& impl, Request req,
                                         Clock::time_point deadline) {
  const auto parts = parse_http_url(req.url);
  if (!parts || parts->origin.empty()) {
    throw TransportError(Kind::Other, fmt::format("not an http or https URL: {}", log::redact_url(req.url)));
  }
  if (!is_token(req.method)) throw TransportError(Kind::Other, "invalid request method");
  for (const auto& h : req.headers) {
    if (!is_token(h.name) || has_line_break(h.value)) {
      throw TransportError(Kind::Other, fmt::format("invalid request header {:?}", h.name.substr(0, 64)));
    }
  }
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) throw TransportError(Kind::Timeout, "request timed out");

  impl->open_multi();
  auto t = std::make_shared<Transfer>(impl, std::move(req), deadline);
  Request& r = t->request;
  t->easy = curl_lib().easy_init();
  if (!t->easy) throw TransportError(Kind::Other, "libcurl could not create a handle");
  CURL* e = t->easy;
  curl_lib().easy_setopt(e, CURLOPT_PRIVATE, t.get());
  curl_lib().easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
  curl_lib().easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_lib().easy_setopt(e, CURLOPT_URL, r.url.c_str());
  curl_lib().easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_lib().easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);  // followed here, so every hop is checked
  // The path goes out exactly as given: signed requests sign it byte for byte.
  curl_lib().easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
  curl_lib().easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_lib().easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
  curl_lib().easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::max<std::int64_t>(1, std::min(left.count(), r.connect_timeout.count()))));
  curl_lib().easy_setopt(e, CURLOPT_BUFFERSIZE, kReceiveBuffer);
  curl_lib().easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  curl_lib().easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_lib().easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
  curl_lib().easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  if (!impl->options.user_agent.empty()) curl_lib().easy_setopt(e, CURLOPT_USERAGENT, impl->options.user_agent.c_str());

  curl_lib().easy_setopt(e, CURLOPT_SHARE, impl->share);
  // Concurrent requests to a host that may multiplex wait for its first
  // connection to say so, rather than each opening one.
  curl_lib().easy_setopt(e, CURLOPT_PIPEWAIT, 1L);
  curl_lib().easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_lib().easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!impl->ca_bundle.empty()) curl_lib().easy_setopt(e, CURLOPT_CAINFO, impl->ca_bundle.c_str());
  if (!impl->ca_dir.empty()) curl_lib().easy_setopt(e, CURLOPT_CAPATH, impl->ca_dir.c_str());
  if (!impl->anchors.empty()) {
    curl_lib().easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &Engine::on_ssl_ctx);
    curl_lib().easy_setopt(e, CURLOPT_SSL_CTX_DATA, impl.get());
  }

  const bool has_content_type = find_header(r.headers, "content-type").has_value();
  for (const auto& h : r.headers) {
    // "Name;" is curl's way to send a header with an empty value.
    t->header_list.add(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
  }
  // No 100-continue round trip: the servers we talk to answer or refuse at once.
  if (!find_header(r.headers, "expect")) t->header_list.add("Expect:");
  if (!impl->options.default_accept && !find_header(r.headers, "accept")) t->header_list.add("Accept:");

  const std::string& m = r.method;
  if (!r.multipart.empty()) {
    t->mime = curl_lib().mime_init(e);
    for (const auto& part : r.multipart) {
      curl_mimepart* p = curl_lib().mime_addpart(t->mime);
      curl_lib().mime_name(p, part.name.c_str());
      curl_lib().mime_data(p, part.data.data(), part.data.size());
      if (part.filename) curl_lib().mime_filename(p, part.filename->c_str());
      if (part.content_type) curl_lib().mime_type(p, part.content_type->c_str());
    }
    curl_lib().easy_setopt(e, CURLOPT_MIMEPOST, t->mime);
    if (m != "POST") curl_lib().easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  } else {
    const char* data = r.body_view ? r.body_view->data() : r.body.data();
    const std::size_t size = r.body_view ? r.body_view->size() : r.body.size();
    const bool sends_body = size > 0 || m == "POST" || m == "PUT" || m == "PATCH";
    if (m == "HEAD") {
      curl_lib().easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (sends_body) {
      // Not copied: the bytes live in the request (or the caller's view) until we are done.
      curl_lib().easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
      curl_lib().easy_setopt(e, CURLOPT_POSTFIELDS, size ? data : "");
      if (!has_content_type) t->header_list.add("Content-Type:");  // curl would invent a form type
      if (m != "POST") curl_lib().easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
    } else if (m != "GET") {
      curl_lib().easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
    }
  }
  curl_lib().easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list.list);

  if (const CURLMcode mc = curl_lib().multi_add_handle(impl->multi, e); mc != CURLM_OK) {
    throw TransportError(Kind::Other, fmt::format("libcurl refused the transfer: {}", curl_lib().multi_strerror(mc)));
  }
  t->added = true;
  return t;
}

// The next hop of a redirect, or a TransportError when it may not be followed.
Request redirected(Request req, int status, std::string_view target) {
  const auto from = parse_http_url(req.url);
  const auto to = parse_http_url(target);
  if (!to || to->origin.empty()) {
    throw TransportError(Kind::Redirect,
                         fmt::format("redirect to a URL that is not http or https refused: {}", log::redact_url(target)));
  }
  if (from && from->scheme == "https" && to->scheme != "https") {
    throw TransportError(Kind::Redirect, fmt::format("redirect from https to http refused: {}", log::redact_url(target)));
  }
  const bool to_get = (status == 303 && req.method != "HEAD") || ((status == 301 || status == 302) && req.method == "POST");
  auto drop = [&](std::initializer_list<std::string_view> names) {
    std::erase_if(req.headers, [&](const Header& h) {
      return std::any_of(names.begin(), names.end(), [&](std::string_view n) { return ascii_iequals(h.name, n); });
    });
  };
  if (to_get) {
    req.method = "GET";
    req.body.clear();
    req.body_view.reset();
    req.multipart.clear();
    drop({"content-type", "content-length", "content-encoding"});
  }
  if (!from || from->origin != to->origin) drop({"authorization", "proxy-authorization", "cookie"});
  req.url = std::string(target);
  return req;
}

asio::awaitable<std::shared_ptr<Transfer>> open_on_strand(std::shared_ptr<Engine> impl, Request request) {
  const auto deadline = Clock::now() + request.timeout;
  const int max_redirects = std::max(0, request.max_redirects);
  int followed = 0;
  for (;;) {
    auto t = start_transfer(impl, std::move(request), deadline);
    while (!t->head_done) {
      if (t->finished) {
        if (t->result == CURLE_OK) throw TransportError(Kind::Protocol, "connection closed before a response arrived");
        throw t->failure(Stage::Head);
      }
      co_await t->wait();
    }
    char* location = nullptr;
    if (max_redirects == 0 || !is_redirect(t->status) ||
        curl_lib().easy_getinfo(t->easy, CURLINFO_REDIRECT_URL, &location) != CURLE_OK || !location) {
      co_return t;
    }
    if (followed == max_redirects) {
      throw TransportError(Kind::Redirect, fmt::format("too many redirects (more than {})", max_redirects));
    }
    const std::string target(location);
    const int status = t->status;
    t->close();  // the redirect's own body is not wanted
    request = redirected(std::move(t->request), status, target);
    ++followed;
  }
}

asio::awaitable<std::optional<std::string>> pull(std::shared_ptr<Transfer> t) {
  for (;;) {
    if (!t->pending.empty()) co_return t->take();
    if (t->finished) {
      if (t->result != CURLE_OK) throw t->failure(Stage::Body);
      co_return std::nullopt;
    }
    co_await t->wait();
  }
}

std::string effective_url(const Transfer& t) {
  char* url = nullptr;
  if (t.easy && curl_lib().easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url) return url;
  return t.request.url;
}

asio::awaitable<Response> fetch_on_strand(std::shared_ptr<Engine> impl, Request request, BodyCap cap) {
  auto t = co_await open_on_strand(std::move(impl), std::move(request));
  Response r;
  r.status = t->status;
  r.reason = std::string(reason_phrase(t->status));
  r.headers = t->headers;
  r.effective_url = effective_url(*t);
  std::size_t total = 0;
  while (auto chunk = co_await pull(t)) {
    total += chunk->size();
    if (total > cap.max_bytes && cap.mode == CapMode::Stop) {
      t->close();
      throw TransportError(Kind::TooLarge, fmt::format("response body is larger than {} bytes", cap.max_bytes),
                           Stage::Body);
    }
    const std::size_t room = cap.max_bytes - r.body.size();
    if (chunk->size() > room) r.truncated = true;
    if (r.body.empty() && chunk->size() <= room) {
      r.body = std::move(*chunk);
    } else {
      r.body.append(chunk->data(), std::min(room, chunk->size()));
    }
  }
  r.total_body_bytes = total;
  co_return r;
}

template <class T>
asio::awaitable<T> on_strand(asio::strand<asio::any_io_executor> strand, asio::awaitable<T> work) {
  return detail::call_on_strand(std::move(strand), std::move(work));
}

class Streamed final : public StreamedResponse {
 public:
  explicit Streamed(std::shared_ptr<Transfer> t)
      : transfer_(std::move(t)), strand_(transfer_->impl->strand), status_(transfer_->status), headers_(transfer_->headers) {}
  ~Streamed() override {
    // The transfer belongs to the strand; end it there.
    asio::post(strand_, [t = std::move(transfer_)] { t->close(); });
  }
  int status() const override { return status_; }
  const std::vector<Header>& headers() const override { return headers_; }
  asio::awaitable<std::optional<std::string>> next_chunk() override {
    auto work = pull(transfer_);
    co_return co_await on_strand(strand_, std::move(work));
  }

 private:
  std::shared_ptr<Transfer> transfer_;
  asio::strand<asio::any_io_executor> strand_;
  int status_;
  std::vector<Header> headers_;
};

}  // namespace

struct Client::Impl : Engine {
  using Engine::Engine;
};

Client::Client(asio::any_io_executor executor) : Client(std::move(executor), Options{}) {}
Client::Client(asio::any_io_executor executor, Options options)
    : impl_(std::make_shared<Impl>(std::move(executor), std::move(options))) {}
Client::~Client() = default;

asio::awaitable<Response> Client::fetch(Request request, std::optional<BodyCap> cap) {
  auto impl = impl_;
  auto strand = impl->strand;
  const BodyCap limit = cap.value_or(BodyCap{kDefaultCap, CapMode::Stop});
  auto work = fetch_on_strand(std::move(impl), std::move(request), limit);
  co_return co_await on_strand(strand, std::move(work));
}

asio::awaitable<std::unique_ptr<StreamedResponse>> Client::open(Request request) {
  auto impl = impl_;
  auto strand = impl->strand;
  auto work = open_on_strand(std::move(impl), std::move(request));
  auto t = co_await on_strand(strand, std::move(work));
  co_return std::make_unique<Streamed>(std::move(t));
}

}  // namespace velmar::base::http
