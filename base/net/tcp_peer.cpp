#include "base/net/tcp_peer.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace velmar::base::net {

namespace {

// What the netlink lookup found out.
enum class DiagOutcome { Found, Absent, Unavailable };

struct DiagAnswer {
  DiagOutcome outcome = DiagOutcome::Unavailable;
  uid_t uid = 0;
  std::string error;
};

class NetlinkFd {
 public:
  explicit NetlinkFd(int fd) : fd_(fd) {}
  ~NetlinkFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  NetlinkFd(const NetlinkFd&) = delete;
  NetlinkFd& operator=(const NetlinkFd&) = delete;
  int get() const noexcept { return fd_; }

 private:
  int fd_;
};

// The address bytes of an endpoint as the kernel's table of `family` holds
// them: IPv4 in the first word, or an IPv4-mapped IPv6 address.
std::array<std::uint32_t, 4> diag_words(const TcpEndpoint& e, int family) {
  std::array<std::uint8_t, 16> bytes{};
  if (family == AF_INET) {
    std::memcpy(bytes.data(), e.address.bytes.data(), 4);
  } else if (e.address.v6) {
    bytes = e.address.bytes;
  } else {
    bytes[10] = 0xff;
    bytes[11] = 0xff;
    std::memcpy(bytes.data() + 12, e.address.bytes.data(), 4);
  }
  std::array<std::uint32_t, 4> words{};
  std::memcpy(words.data(), bytes.data(), 16);
  return words;
}

// One exact lookup of the socket whose own end is `remote` and whose peer is
// `local`, in the table of `family`.
DiagAnswer diag_lookup(const TcpEndpoint& local, const TcpEndpoint& remote, int family) {
  DiagAnswer answer;
  NetlinkFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (fd.get() < 0) {
    answer.error = fmt::format("netlink socket: {}", std::strerror(errno));
    return answer;
  }
  timeval limit{1, 0};
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  struct {
    nlmsghdr header;
    inet_diag_req_v2 body;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.body.sdiag_family = static_cast<std::uint8_t>(family);
  request.body.sdiag_protocol = IPPROTO_TCP;
  request.body.idiag_states = ~0u;
  request.body.id.idiag_sport = htons(remote.port);
  request.body.id.idiag_dport = htons(local.port);
  const auto src = diag_words(remote, family);
  const auto dst = diag_words(local, family);
  std::memcpy(request.body.id.idiag_src, src.data(), sizeof request.body.id.idiag_src);
  std::memcpy(request.body.id.idiag_dst, dst.data(), sizeof request.body.id.idiag_dst);
  request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    answer.error = fmt::format("netlink send: {}", std::strerror(errno));
    return answer;
  }
  alignas(nlmsghdr) char buf[8192];
  const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
  if (n < 0) {
    answer.error = fmt::format("netlink receive: {}", std::strerror(errno));
    return answer;
  }
  auto len = static_cast<unsigned>(n);
  for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
    if (h->nlmsg_type == NLMSG_ERROR) {
      const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
      if (e->error == -ENOENT) {
        answer.outcome = DiagOutcome::Absent;
      } else {
        answer.error = fmt::format("sock_diag: {}", std::strerror(-e->error));
      }
      return answer;
    }
    if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY && h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
      const auto* msg = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      answer.outcome = DiagOutcome::Found;
      answer.uid = msg->idiag_uid;
      return answer;
    }
  }
  answer.error = "sock_diag: no answer";
  return answer;
}

bool parse_hex(std::string_view text, std::uint32_t& out) {
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out, 16);
  return ec == std::errc() && p == text.data() + text.size();
}

// "0100007F:1F90" or the IPv6 form with 32 hex digits.
std::optional<TcpEndpoint> parse_proc_endpoint(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto addr = text.substr(0, colon);
  std::uint32_t port = 0;
  if (!parse_hex(text.substr(colon + 1), port) || port > 0xffff) return std::nullopt;
  TcpEndpoint e;
  e.port = static_cast<std::uint16_t>(port);
  if (addr.size() == 8) {
    std::uint32_t w = 0;
    if (!parse_hex(addr, w)) return std::nullopt;
    std::memcpy(e.address.bytes.data(), &w, 4);
    return e;
  }
  if (addr.size() != 32) return std::nullopt;
  for (int i = 0; i < 4; ++i) {
    std::uint32_t w = 0;
    if (!parse_hex(addr.substr(static_cast<std::size_t>(i) * 8, 8), w)) return std::nullopt;
    std::memcpy(e.address.bytes.data() + i * 4, &w, 4);
  }
  // A mapped IPv4 address is held as the address it maps, as TcpEndpoint says.
  static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(e.address.bytes.data(), kMapped, 12) == 0) {
    std::memmove(e.address.bytes.data(), e.address.bytes.data() + 12, 4);
    std::memset(e.address.bytes.data() + 4, 0, 12);
  } else {
    e.address.v6 = true;
  }
  return e;
}

std::string read_proc_file(const char* path) {
  std::ifstream in(path);
  if (!in) throw Error(fmt::format("cannot read {}", path));
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

}  // namespace

std::optional<uid_t> peer_uid_in_proc_table(std::string_view table, const TcpEndpoint& local,
                                            const TcpEndpoint& remote) {
  bool header = true;
  while (!table.empty()) {
    const auto nl = table.find('\n');
    std::string line(table.substr(0, nl));
    table = nl == std::string_view::npos ? std::string_view() : table.substr(nl + 1);
    if (header) {
      header = false;
      continue;
    }
    std::istringstream fields(line);
    std::string slot, own, peer, state, queues, timer, retransmits, uid;
    if (!(fields >> slot >> own >> peer >> state >> queues >> timer >> retransmits >> uid)) continue;
    const auto a = parse_proc_endpoint(own);
    const auto b = parse_proc_endpoint(peer);
    if (!a || !b || *a != remote || *b != local) continue;
    std::uint32_t value = 0;
    auto [p, ec] = std::from_chars(uid.data(), uid.data() + uid.size(), value);
    if (ec == std::errc() && p == uid.data() + uid.size()) return static_cast<uid_t>(value);
  }
  return std::nullopt;
}

std::optional<uid_t> tcp_peer_uid(const TcpEndpoint& local, const TcpEndpoint& remote) {
  std::string why;
  bool answered = false;
  // An IPv4 peer may be the socket of an IPv6 client (a mapped address).
  const bool v4 = !local.address.v6 && !remote.address.v6;
  for (int family : v4 ? std::array<int, 2>{AF_INET, AF_INET6} : std::array<int, 2>{AF_INET6, AF_INET6}) {
    const auto got = diag_lookup(local, remote, family);
    if (got.outcome == DiagOutcome::Found) return got.uid;
    if (got.outcome == DiagOutcome::Absent) {
      answered = true;
    } else if (why.empty()) {
      why = got.error;
    }
    if (!v4) break;
  }
  if (answered && why.empty()) return std::nullopt;
  // Netlink refused (a sandbox, a kernel without inet_diag): the tables.
  bool read_any = false;
  std::string proc_error;
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    try {
      const std::string table = read_proc_file(path);
      read_any = true;
      if (auto uid = peer_uid_in_proc_table(table, local, remote)) return uid;
    } catch (const Error& e) {
      proc_error = e.message();
    }
  }
  if (read_any) return std::nullopt;
  throw Error("cannot find the owner of a TCP connection", {why, proc_error});
}

}  // namespace velmar::base::net
