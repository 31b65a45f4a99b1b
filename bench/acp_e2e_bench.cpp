// A trivial prompt turn end to end through the shipped program, beside what
// the wire and the agent alone allow, in the same run.
//
// BM_AcpEndToEnd/sessions:S (S = 1, 10, 100, 1,000): S sessions each send
// trivial prompts back to back for a few seconds (VELMAR_BENCH_E2E_SECONDS,
// default 2) after a warm-up, over three paths driven by the same client:
//   stdio    the client spawns one instant agent per session and speaks to
//            it over its pipes (the direct path, the yardstick of the
//            latency the broker adds);
//   bare_ws  a bare Beast WebSocket server in this process answering as the
//            agent does, no broker (the yardstick of the rate: what the
//            wire and the client allow);
//   broker   `velmar run` serving "/acp" keyless on a free loopback port,
//            its agent the instant agent (bench/peers/instant_agent.c),
//            one agent process per session from its pool.
// Counters per path: <path>_prompts_per_s, <path>_p50_us and <path>_p99_us
// (from the prompt written to its answer read) and
// <path>_client_max_thread_pct (the busiest client thread's CPU over the
// run; near 100 the client is the bound, not the path). Then
// ratio_to_bare_ws (broker rate over the bare answerer's), added_p50_us and
// added_p99_us (broker minus stdio; at S=1 the latency a turn through the
// broker adds), broker_cpu_us_per_turn (user + system time of the broker
// over the timed run per prompt), ctx_switches_per_turn (voluntary and
// involuntary switches of the broker's threads over the timed run per
// prompt), broker_rss_kib (after the run, the sessions idle) and failed
// (prompts answered with an error, or never answered).
//
// The broker and the agents run on VELMAR_BENCH_BROKER_CPUS, the client and
// the bare answerer's client on VELMAR_BENCH_CLIENT_CPUS (lists such as
// "4-7"); by default the first four CPUs this process may use and the next
// four, or no pinning with fewer than eight. The bare answerer runs one
// thread per broker CPU on the broker's CPUs. Sessions share a WebSocket
// connection sixteen at a time; over stdio each has its own agent.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "bench/program_probe.hpp"
#include "bench/memory.hpp"
#include "test/support/free_port.hpp"

extern char** environ;

namespace {
namespace acp_e2e {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bws = boost::beast::websocket;
namespace json = boost::json;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Sessions per WebSocket connection, as the load tool behind the first
// end-to-end figures had them.
constexpr int kSessionsPerConnection = 16;
// Client threads at most: each runs an io_context of its own.
constexpr int kMaxClientThreads = 4;
// First prompts in flight at once during the warm-up: each starts an agent.
constexpr int kWarmupBatch = 64;

// ---- CPU sets ----

std::optional<cpu_set_t> parse_cpu_list(const char* text) {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::string_view rest(text);
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    const std::string item(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    int low = 0, high = 0;
    char dash = 0;
    const int got = std::sscanf(item.c_str(), "%d%c%d", &low, &dash, &high);
    if (got == 1) high = low;
    if ((got != 1 && (got != 3 || dash != '-')) || low < 0 || high < low || high >= CPU_SETSIZE) return std::nullopt;
    for (int c = low; c <= high; ++c) CPU_SET(c, &set);
  }
  if (CPU_COUNT(&set) == 0) return std::nullopt;
  return set;
}

struct CpuPlan {
  cpu_set_t broker;
  cpu_set_t client;
  std::string error;  // a variable that could not be read
};

CpuPlan plan_cpus() {
  CpuPlan plan;
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ::sched_getaffinity(0, sizeof allowed, &allowed);
  plan.broker = allowed;
  plan.client = allowed;
  if (CPU_COUNT(&allowed) >= 8) {
    CPU_ZERO(&plan.broker);
    CPU_ZERO(&plan.client);
    int taken = 0;
    for (int c = 0; c < CPU_SETSIZE && taken < 8; ++c) {
      if (!CPU_ISSET(c, &allowed)) continue;
      CPU_SET(c, taken < 4 ? &plan.broker : &plan.client);
      ++taken;
    }
  }
  for (auto [name, target] : {std::pair{"VELMAR_BENCH_BROKER_CPUS", &plan.broker},
                              std::pair{"VELMAR_BENCH_CLIENT_CPUS", &plan.client}}) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == 0) continue;
    if (auto set = parse_cpu_list(text)) {
      *target = *set;
    } else {
      plan.error = std::string(name) + " is not a CPU list such as 4-7 or 1,3";
    }
  }
  return plan;
}

double run_seconds() {
  const char* text = std::getenv("VELMAR_BENCH_E2E_SECONDS");
  const double s = text ? std::strtod(text, nullptr) : 0;
  return s > 0 && s <= 600 ? s : 2.0;
}

// ---- processes ----

// Starts argv[0] with its standard streams on the given descriptors, every
// other descriptor closed, pinned to `cpus` before it runs (the broker sizes
// its runtime by the CPUs it may use at start). -1 when fork fails.
pid_t spawn_pinned(const std::vector<std::string>& args, const std::vector<std::string>& env, const cpu_set_t& cpus,
                   int in_fd, int out_fd, int err_fd) {
  std::vector<char*> argv, envp;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in_fd, 0);
    ::dup2(out_fd, 1);
    ::dup2(err_fd, 2);
    ::close_range(3, ~0U, 0);
    ::sched_setaffinity(0, sizeof cpus, &cpus);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  return pid;
}

// Waits up to `limit` for `pid` to end, then kills it and waits for it.
void reap(pid_t pid, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    if (::waitpid(pid, nullptr, WNOHANG) != 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

std::vector<std::string> environment_without(std::initializer_list<std::string_view> prefixes) {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view v(*e);
    if (std::none_of(prefixes.begin(), prefixes.end(), [&](std::string_view p) { return v.rfind(p, 0) == 0; })) {
      out.emplace_back(v);
    }
  }
  return out;
}

// CPU time of a whole process and the context switches of its live threads.
struct ProcCounters {
  double cpu_s = 0;
  long switches = 0;
};

ProcCounters read_proc(pid_t pid) {
  ProcCounters out;
  const std::string dir = "/proc/" + std::to_string(pid);
  std::ifstream stat(dir + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The fields after the command's closing parenthesis; utime and stime are the 12th and 13th of them.
  const auto close = text.rfind(')');
  if (close != std::string::npos) {
    std::istringstream fields(text.substr(close + 2));
    std::string f;
    unsigned long long utime = 0, stime = 0;
    for (int i = 1; i <= 13 && fields >> f; ++i) {
      if (i == 12) utime = std::stoull(f);
      if (i == 13) stime = std::stoull(f);
    }
    out.cpu_s = static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(dir + "/task", ec)) {
    std::ifstream status(task.path() / "status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
        out.switches += std::strtol(line.c_str() + line.find(':') + 1, nullptr, 10);
      }
    }
  }
  return out;
}

// ---- framed links ----

// One stream of JSON-RPC messages, used only from its io_context's thread.
class Link {
 public:
  std::function<void(std::string_view)> on_message;
  std::function<void(const std::string&)> on_failure;

  virtual ~Link() = default;
  virtual void send(std::string message) = 0;
  virtual void close() = 0;

 protected:
  void fail(const std::string& what) {
    if (on_failure) on_failure(what);
  }
};

// A WebSocket, client or server side: one reader and one writer at a time,
// frames queued behind the write in flight.
class WsLink final : public Link {
 public:
  explicit WsLink(tcp::socket socket) : ws_(std::move(socket)) {}
  explicit WsLink(asio::io_context& io) : ws_(io) {}

  void connect(std::uint16_t port) {
    beast::get_lowest_layer(ws_).socket().async_connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), [this, port](beast::error_code ec) {
          if (ec) return fail("connect: " + ec.message());
          beast::get_lowest_layer(ws_).socket().set_option(tcp::no_delay(true));
          ws_.set_option(bws::stream_base::decorator(
              [](bws::request_type& req) { req.set(beast::http::field::sec_websocket_protocol, "acp.v1"); }));
          ws_.async_handshake("127.0.0.1:" + std::to_string(port), "/acp", [this](beast::error_code hec) {
            if (hec) return fail("handshake: " + hec.message());
            start();
            if (on_open) on_open();
          });
        });
  }
  void accept() {
    beast::get_lowest_layer(ws_).socket().set_option(tcp::no_delay(true));
    ws_.set_option(bws::stream_base::decorator(
        [](bws::response_type& res) { res.set(beast::http::field::sec_websocket_protocol, "acp.v1"); }));
    ws_.async_accept([this](beast::error_code ec) {
      if (ec) return fail("accept: " + ec.message());
      start();
    });
  }
  void send(std::string message) override {
    queue_.push_back(std::move(message));
    if (queue_.size() == 1) write_front();
  }
  void close() override {
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

  std::function<void()> on_open;

 private:
  void start() {
    ws_.text(true);
    read_next();
  }
  void read_next() {
    ws_.async_read(buffer_, [this](beast::error_code ec, std::size_t) {
      if (ec) return fail("read: " + ec.message());
      const auto data = buffer_.cdata();
      if (on_message) on_message(std::string_view(static_cast<const char*>(data.data()), data.size()));
      buffer_.consume(buffer_.size());
      read_next();
    });
  }
  void write_front() {
    ws_.async_write(asio::buffer(queue_.front()), [this](beast::error_code ec, std::size_t) {
      if (ec) return fail("write: " + ec.message());
      queue_.pop_front();
      if (!queue_.empty()) write_front();
    });
  }

  bws::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buffer_;
  std::deque<std::string> queue_;
};

// An agent's pipes, one message per line; what is queued while a write is
// in flight goes out in the next write.
class PipeLink final : public Link {
 public:
  PipeLink(asio::io_context& io, int from_agent, int to_agent) : in_(io, from_agent), out_(io, to_agent) {
    buffer_.resize(1 << 16);
  }
  void start() { read_more(); }
  void send(std::string message) override {
    pending_ += message;
    pending_ += '\n';
    if (!writing_) flush();
  }
  void close() override {
    beast::error_code ignored;
    in_.close(ignored);
    out_.close(ignored);
  }

 private:
  void read_more() {
    if (used_ == buffer_.size()) buffer_.resize(buffer_.size() * 2);
    in_.async_read_some(asio::buffer(buffer_.data() + used_, buffer_.size() - used_),
                        [this](beast::error_code ec, std::size_t n) {
                          if (ec) return fail("agent output: " + ec.message());
                          used_ += n;
                          std::size_t start = 0;
                          for (;;) {
                            const void* nl = std::memchr(buffer_.data() + start, '\n', used_ - start);
                            if (nl == nullptr) break;
                            const auto end = static_cast<std::size_t>(static_cast<const char*>(nl) - buffer_.data());
                            if (on_message) on_message(std::string_view(buffer_.data() + start, end - start));
                            start = end + 1;
                          }
                          std::memmove(buffer_.data(), buffer_.data() + start, used_ - start);
                          used_ -= start;
                          read_more();
                        });
  }
  void flush() {
    writing_ = true;
    std::swap(pending_, inflight_);
    asio::async_write(out_, asio::buffer(inflight_), [this](beast::error_code ec, std::size_t) {
      if (ec) return fail("agent input: " + ec.message());
      inflight_.clear();
      writing_ = false;
      if (!pending_.empty()) flush();
    });
  }

  asio::posix::stream_descriptor in_, out_;
  std::vector<char> buffer_;
  std::size_t used_ = 0;
  std::string pending_, inflight_;
  bool writing_ = false;
};

// ---- the client ----

// What the supervising thread and the client threads share.
struct Shared {
  std::atomic<int> opened{0}, warmed{0}, finished{0}, failures{0};
  std::atomic<long> errors{0};
  std::atomic<bool> stop{false}, closing{false};
  std::mutex mu;
  std::string first_problem;

  void note(const std::string& what) {
    std::lock_guard lock(mu);
    if (first_problem.empty()) first_problem = what;
  }
  std::string problem() {
    std::lock_guard lock(mu);
    return first_problem;
  }
};

// One connection of the client and its sessions; runs on one thread. Every
// answer to a prompt sends that session's next prompt from the same handler.
class ClientConn {
 public:
  ClientConn(Shared& shared, std::unique_ptr<Link> link, int sessions) : shared_(shared), link_(std::move(link)) {
    sessions_.resize(static_cast<std::size_t>(sessions));
    link_->on_message = [this](std::string_view text) { on_message(text); };
    link_->on_failure = [this](const std::string& what) {
      if (shared_.closing.load()) return;
      shared_.note(what);
      shared_.failures.fetch_add(1);
    };
  }
  Link& link() { return *link_; }

  void begin() { request(Pending{Kind::initialize, -1}, "initialize", R"({"protocolVersion":1,"clientCapabilities":{}})"); }
  void warm(int session, int prompts) {
    sessions_[static_cast<std::size_t>(session)].warm_left = prompts;
    prompt(session);
  }
  void go() {
    for (std::size_t i = 0; i < sessions_.size(); ++i) {
      sessions_[i].timed = true;
      prompt(static_cast<int>(i));
    }
  }
  std::vector<double>& latencies_us() { return latencies_us_; }

 private:
  enum class Kind { initialize, open, prompt };
  struct Pending {
    Kind kind;
    int session;
  };
  struct Session {
    std::string id_json;  // the session id as a JSON string
    int warm_left = 0;
    bool timed = false;
    Clock::time_point sent;
  };

  void request(Pending p, std::string_view method, std::string_view params) {
    const auto id = next_id_++;
    pending_.emplace(id, p);
    std::string text = R"({"jsonrpc":"2.0","id":)";
    text += std::to_string(id);
    text += R"(,"method":")";
    text += method;
    text += R"(","params":)";
    text += params;
    text += '}';
    link_->send(std::move(text));
  }
  void prompt(int session) {
    auto& s = sessions_[static_cast<std::size_t>(session)];
    s.sent = Clock::now();
    request(Pending{Kind::prompt, session}, "session/prompt",
            R"({"sessionId":)" + s.id_json + R"(,"prompt":[{"type":"text","text":"hi"}]})");
  }
  void on_message(std::string_view text) {
    boost::system::error_code ec;
    const json::value v = json::parse(text, ec);
    const json::object* o = ec ? nullptr : v.if_object();
    if (o == nullptr) return problem("an unreadable message: " + std::string(text.substr(0, 200)));
    const json::value* id = o->if_contains("id");
    if (o->contains("method")) {
      // A request of the peer: this client offers no capability to answer it with.
      if (id != nullptr) {
        link_->send(R"({"jsonrpc":"2.0","id":)" + json::serialize(*id) +
                    R"(,"error":{"code":-32601,"message":"Method not found"}})");
      }
      return;
    }
    const auto it = id != nullptr && id->is_int64() ? pending_.find(static_cast<std::uint64_t>(id->as_int64()))
                                                    : pending_.end();
    if (it == pending_.end()) return problem("an answer to no request: " + std::string(text.substr(0, 200)));
    const Pending p = it->second;
    pending_.erase(it);
    if (const auto* err = o->if_contains("error")) {
      shared_.errors.fetch_add(1);
      shared_.note("an error answer: " + json::serialize(*err));
      if (p.kind != Kind::prompt) return problem("setup refused");
    }
    answered(p, o->if_contains("result"));
  }
  void answered(Pending p, const json::value* result) {
    if (p.kind == Kind::initialize) {
      for (std::size_t i = 0; i < sessions_.size(); ++i) {
        request(Pending{Kind::open, static_cast<int>(i)}, "session/new", R"({"cwd":"/tmp","mcpServers":[]})");
      }
      return;
    }
    auto& s = sessions_[static_cast<std::size_t>(p.session)];
    if (p.kind == Kind::open) {
      const json::object* r = result ? result->if_object() : nullptr;
      const json::value* sid = r ? r->if_contains("sessionId") : nullptr;
      if (sid == nullptr || !sid->is_string()) return problem("session/new gave no sessionId");
      s.id_json = json::serialize(*sid);
      shared_.opened.fetch_add(1);
      return;
    }
    if (s.warm_left > 0) {
      if (--s.warm_left == 0) {
        shared_.warmed.fetch_add(1);
      } else {
        prompt(p.session);
      }
      return;
    }
    if (!s.timed) return;
    if (shared_.stop.load(std::memory_order_relaxed)) {
      s.timed = false;
      shared_.finished.fetch_add(1);
      return;
    }
    latencies_us_.push_back(std::chrono::duration<double, std::micro>(Clock::now() - s.sent).count());
    prompt(p.session);
  }
  void problem(const std::string& what) {
    shared_.note(what);
    shared_.failures.fetch_add(1);
  }

  Shared& shared_;
  std::unique_ptr<Link> link_;
  std::vector<Session> sessions_;
  std::unordered_map<std::uint64_t, Pending> pending_;
  std::uint64_t next_id_ = 1;
  std::vector<double> latencies_us_;
};

// io_contexts on threads pinned to a CPU set; ended by `finish`, which lets
// pending work end (the links closed) and stops what has not within 5 s.
class Threads {
 public:
  Threads(int count, const cpu_set_t& cpus) {
    for (int i = 0; i < count; ++i) {
      auto& u = units_.emplace_back(std::make_unique<Unit>());
      u->thread = std::thread([unit = u.get()] {
        unit->io.run();
        unit->exited.store(true);
      });
      ::pthread_setaffinity_np(u->thread.native_handle(), sizeof cpus, &cpus);
    }
  }
  ~Threads() { finish(); }
  Threads(const Threads&) = delete;
  Threads& operator=(const Threads&) = delete;

  int size() const { return static_cast<int>(units_.size()); }
  asio::io_context& io(int i) { return units_[static_cast<std::size_t>(i) % units_.size()]->io; }
  // The CPU seconds of each thread so far.
  std::vector<double> cpu_seconds() const {
    std::vector<double> out;
    for (const auto& u : units_) {
      clockid_t clock;
      timespec ts{};
      if (::pthread_getcpuclockid(u->thread.native_handle(), &clock) == 0) ::clock_gettime(clock, &ts);
      out.push_back(static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9);
    }
    return out;
  }
  void finish() {
    for (auto& u : units_) u->guard.reset();
    const auto until = Clock::now() + std::chrono::seconds(5);
    for (auto& u : units_) {
      while (!u->exited.load() && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (!u->exited.load()) u->io.stop();
      if (u->thread.joinable()) u->thread.join();
    }
  }

 private:
  struct Unit {
    asio::io_context io{1};
    asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
    std::atomic<bool> exited{false};
    std::thread thread;
  };
  std::vector<std::unique_ptr<Unit>> units_;
};

// Polls `pred` until it holds, a link fails, or `limit` passes.
template <class Pred>
bool wait_for(const Shared& shared, Pred pred, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  while (!pred()) {
    if (shared.failures.load() > 0 || Clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

struct PathResult {
  double prompts_per_s = 0, p50_us = 0, p99_us = 0, client_max_thread_pct = 0, elapsed_s = 0;
  long prompts = 0, failed = 0;
  ProcCounters broker_delta;
  std::string error;  // empty when the run went through
};

// The connections of one path with their sessions, on the client's threads.
struct Client {
  Shared shared;
  Threads threads;
  std::vector<std::unique_ptr<ClientConn>> conns;
  std::vector<std::pair<std::size_t, int>> sessions;  // each session's connection and index there

  Client(int thread_count, const cpu_set_t& cpus) : threads(thread_count, cpus) {}
  ~Client() { end(); }

  // Connection i runs on thread i modulo their count.
  ClientConn& add(std::unique_ptr<Link> link, int session_count) {
    auto& c = conns.emplace_back(std::make_unique<ClientConn>(shared, std::move(link), session_count));
    for (int i = 0; i < session_count; ++i) sessions.emplace_back(conns.size() - 1, i);
    return *c;
  }
  asio::io_context& io_of(std::size_t conn) { return threads.io(static_cast<int>(conn)); }
  void end() {
    if (shared.closing.exchange(true)) return;
    for (std::size_t i = 0; i < conns.size(); ++i) asio::post(io_of(i), [c = conns[i].get()] { c->link().close(); });
    threads.finish();
  }
};

// Opens, warms up and times the client's sessions; `broker` (or -1) is the
// process whose CPU and switches the timed run is charged to.
PathResult drive(Client& client, pid_t broker) {
  PathResult out;
  Shared& sh = client.shared;
  const auto total = static_cast<int>(client.sessions.size());
  if (!wait_for(sh, [&] { return sh.opened.load() == total; }, std::chrono::milliseconds(30'000 + 30 * total))) {
    out.error = "sessions not opened: " + sh.problem();
    return out;
  }
  const int warm_prompts = std::clamp(2000 / std::max(1, total), 2, 50);
  for (int first = 0; first < total; first += kWarmupBatch) {
    const int last = std::min(total, first + kWarmupBatch);
    for (int i = first; i < last; ++i) {
      const auto [conn, index] = client.sessions[static_cast<std::size_t>(i)];
      asio::post(client.io_of(conn),
                 [c = client.conns[conn].get(), index, warm_prompts] { c->warm(index, warm_prompts); });
    }
    if (!wait_for(sh, [&] { return sh.warmed.load() == last; }, std::chrono::seconds(30))) {
      out.error = "warm-up did not end: " + sh.problem();
      return out;
    }
  }
  const ProcCounters b0 = broker > 0 ? read_proc(broker) : ProcCounters{};
  const auto cpu0 = client.threads.cpu_seconds();
  const auto t0 = Clock::now();
  for (std::size_t i = 0; i < client.conns.size(); ++i) asio::post(client.io_of(i), [c = client.conns[i].get()] { c->go(); });
  std::this_thread::sleep_for(std::chrono::duration<double>(run_seconds()));
  sh.stop.store(true);
  const auto t1 = Clock::now();
  const auto cpu1 = client.threads.cpu_seconds();
  const ProcCounters b1 = broker > 0 ? read_proc(broker) : ProcCounters{};
  const bool drained = wait_for(sh, [&] { return sh.finished.load() == total; }, std::chrono::seconds(15));
  out.elapsed_s = std::chrono::duration<double>(t1 - t0).count();
  for (std::size_t i = 0; i < cpu0.size(); ++i) {
    out.client_max_thread_pct = std::max(out.client_max_thread_pct, (cpu1[i] - cpu0[i]) / out.elapsed_s * 100);
  }
  out.broker_delta = {b1.cpu_s - b0.cpu_s, b1.switches - b0.switches};
  client.end();  // the latencies are read once the threads are done
  std::vector<double> lat;
  for (auto& c : client.conns) lat.insert(lat.end(), c->latencies_us().begin(), c->latencies_us().end());
  std::sort(lat.begin(), lat.end());
  out.prompts = static_cast<long>(lat.size());
  out.failed = sh.errors.load() + (total - sh.finished.load());
  if (!lat.empty()) {
    out.prompts_per_s = static_cast<double>(lat.size()) / out.elapsed_s;
    out.p50_us = lat[lat.size() / 2];
    out.p99_us = lat[lat.size() * 99 / 100];
  }
  const std::string problem = sh.problem();
  if (!drained) std::fprintf(stderr, "acp e2e: %d sessions never answered their last prompt\n", total - sh.finished.load());
  if (!problem.empty()) std::fprintf(stderr, "acp e2e: %s\n", problem.c_str());
  if (sh.failures.load() > 0) out.error = "a connection failed: " + problem;
  return out;
}

int client_threads(const cpu_set_t& cpus, int connections) {
  return std::max(1, std::min({kMaxClientThreads, CPU_COUNT(&cpus), connections}));
}

// WebSocket connections of `sessions` sessions to `port`, driven to a result.
PathResult run_ws(std::uint16_t port, int sessions, const cpu_set_t& client_cpus, pid_t broker) {
  const int conns = (sessions + kSessionsPerConnection - 1) / kSessionsPerConnection;
  Client client(client_threads(client_cpus, conns), client_cpus);
  for (int i = 0; i < conns; ++i) {
    const int n = std::min(kSessionsPerConnection, sessions - i * kSessionsPerConnection);
    auto& io = client.io_of(static_cast<std::size_t>(i));
    auto link = std::make_unique<WsLink>(io);
    WsLink* ws = link.get();
    ClientConn* conn = &client.add(std::move(link), n);
    ws->on_open = [conn] { conn->begin(); };
    asio::post(io, [ws, port] { ws->connect(port); });
  }
  return drive(client, broker);
}

// ---- the stdio path ----

// The agents of the stdio path; stopped and reaped when it goes.
struct AgentSet {
  std::vector<pid_t> pids;
  ~AgentSet() {
    for (pid_t p : pids) ::kill(p, SIGTERM);
    for (pid_t p : pids) reap(p, std::chrono::seconds(5));
  }
};

PathResult run_stdio(int sessions, const CpuPlan& cpus) {
  AgentSet agents;
  Client client(client_threads(cpus.client, sessions), cpus.client);
  const std::vector<std::string> args{VELMAR_BENCH_INSTANT_AGENT};
  const auto env = environment_without({});
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  for (int i = 0; i < sessions; ++i) {
    int to_agent[2], from_agent[2];
    if (::pipe2(to_agent, O_CLOEXEC) != 0 || ::pipe2(from_agent, O_CLOEXEC) != 0) {
      ::close(null_fd);
      return PathResult{.error = "pipe: " + std::string(std::strerror(errno))};
    }
    const pid_t pid = spawn_pinned(args, env, cpus.broker, to_agent[0], from_agent[1], null_fd);
    ::close(to_agent[0]);
    ::close(from_agent[1]);
    if (pid < 0) {
      ::close(to_agent[1]);
      ::close(from_agent[0]);
      ::close(null_fd);
      return PathResult{.error = "fork failed"};
    }
    agents.pids.push_back(pid);
    auto& io = client.io_of(static_cast<std::size_t>(i));
    auto link = std::make_unique<PipeLink>(io, from_agent[0], to_agent[1]);
    PipeLink* pipe = link.get();
    ClientConn* conn = &client.add(std::move(link), 1);
    asio::post(io, [pipe, conn] {
      pipe->start();
      conn->begin();
    });
  }
  ::close(null_fd);
  return drive(client, -1);
}

// ---- the bare WebSocket answerer ----

// Answers as the instant agent does, on one thread per CPU it is given.
class BareServer {
 public:
  explicit BareServer(const cpu_set_t& cpus) : threads_(CPU_COUNT(&cpus), cpus), acceptor_(threads_.io(0)) {
    const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(ep);
    acceptor_.listen(1024);
    port_ = acceptor_.local_endpoint().port();
    asio::post(threads_.io(0), [this] { accept_next(); });
  }
  ~BareServer() {
    asio::post(threads_.io(0), [this] {
      beast::error_code ignored;
      acceptor_.close(ignored);
    });
    {
      std::lock_guard lock(mu_);
      closing_ = true;
      for (auto& [link, io] : links_) asio::post(*io, [l = link.get()] { l->close(); });
    }
    threads_.finish();
  }
  BareServer(const BareServer&) = delete;
  BareServer& operator=(const BareServer&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  void accept_next() {
    asio::io_context& target = threads_.io(next_++);
    acceptor_.async_accept(target, [this, &target](beast::error_code ec, tcp::socket socket) {
      if (ec) return;
      auto link = std::make_unique<WsLink>(std::move(socket));
      WsLink* ws = link.get();
      ws->on_message = [ws](std::string_view text) { answer(*ws, text); };
      {
        std::lock_guard lock(mu_);
        if (closing_) return;
        links_.emplace_back(std::move(link), &target);
      }
      asio::post(target, [ws] { ws->accept(); });
      accept_next();
    });
  }
  static void answer(WsLink& ws, std::string_view text) {
    boost::system::error_code ec;
    const json::value v = json::parse(text, ec);
    const json::object* o = ec ? nullptr : v.if_object();
    const json::value* id = o ? o->if_contains("id") : nullptr;
    const json::value* method = o ? o->if_contains("method") : nullptr;
    if (id == nullptr || method == nullptr || !method->is_string()) return;
    const std::string head = R"({"jsonrpc":"2.0","id":)" + json::serialize(*id);
    const std::string_view m = method->as_string();
    if (m == "initialize") {
      ws.send(head + R"(,"result":{"protocolVersion":1,"agentCapabilities":{"loadSession":true}}})");
    } else if (m == "session/new") {
      static std::atomic<unsigned long> next{1};
      ws.send(head + R"(,"result":{"sessionId":"bare-)" + std::to_string(next.fetch_add(1)) + R"("}})");
    } else if (m == "session/prompt") {
      const auto* params = o->if_contains("params");
      const auto* sid = params && params->is_object() ? params->as_object().if_contains("sessionId") : nullptr;
      ws.send(R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":)" +
              (sid ? json::serialize(*sid) : std::string("\"\"")) +
              R"(,"update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"ok"}}}})");
      ws.send(head + R"(,"result":{"stopReason":"end_turn"}})");
    } else if (m == "session/close" || m == "session/load") {
      ws.send(head + R"(,"result":{}})");
    } else {
      ws.send(head + R"(,"error":{"code":-32601,"message":"Method not found"}})");
    }
  }

  Threads threads_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  int next_ = 0;
  std::mutex mu_;
  bool closing_ = false;
  std::vector<std::pair<std::unique_ptr<WsLink>, asio::io_context*>> links_;
};

// ---- the broker ----

// `velmar run` with the instant agent in a scratch home; stopped with
// SIGTERM and reaped (killed after 10 s) when it goes, whatever happened.
class Broker {
 public:
  Broker(const cpu_set_t& cpus, std::string& error) {
    home_ = std::filesystem::temp_directory_path() / ("velmar-acp-e2e-" + std::to_string(::getpid()));
    std::filesystem::remove_all(home_);
    std::filesystem::create_directories(home_);
    const auto config = home_ / "velmar.toml";
    std::ofstream(config) << "[agent]\ncommand = \"" VELMAR_BENCH_INSTANT_AGENT "\"\nargs = []\nworking_dir = \""
                          << home_.string() << "\"\n\n[pool]\nmax_sessions = 2000\nsession_ttl_hours = 4\n";
    port_ = velmar::test::free_loopback_port();
    auto env = environment_without({"HOME=", "GATEWAY_LISTEN=", "VELMAR_ACP_"});
    env.push_back("HOME=" + home_.string());
    env.push_back("GATEWAY_LISTEN=127.0.0.1:" + std::to_string(port_));
    env.push_back("VELMAR_ACP_ENABLED=1");
    // The log goes to a file: it would interleave with the report.
    const int log = ::open((home_ / "velmar.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    pid_ = spawn_pinned({VELMAR_BENCH_PROGRAM, "run", "--config", config.string()}, env, cpus, null_in, log, log);
    ::close(log);
    ::close(null_in);
    const auto until = Clock::now() + std::chrono::seconds(10);
    while (pid_ > 0 && !velmar::bench::health_ok(port_)) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        error = "velmar run ended at start; see its log";
      } else if (Clock::now() > until) {
        error = "velmar run gave no \"/health\" 200 within 10 s";
        break;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    }
    if (pid_ < 0 && error.empty()) error = "velmar run could not be started";
  }
  ~Broker() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      reap(pid_, std::chrono::seconds(10));
    }
    std::error_code ec;
    std::filesystem::remove_all(home_, ec);
  }
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;
  pid_t pid() const { return pid_; }
  std::uint16_t port() const { return port_; }

 private:
  std::filesystem::path home_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

void report(benchmark::State& state, const char* path, const PathResult& r) {
  const std::string p(path);
  state.counters[p + "_prompts_per_s"] = r.prompts_per_s;
  state.counters[p + "_p50_us"] = r.p50_us;
  state.counters[p + "_p99_us"] = r.p99_us;
  state.counters[p + "_client_max_thread_pct"] = r.client_max_thread_pct;
}

void raise_descriptor_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
}

void BM_AcpEndToEnd(benchmark::State& state) {
  const int sessions = static_cast<int>(state.range(0));
  const CpuPlan cpus = plan_cpus();
  if (!cpus.error.empty()) return state.SkipWithError(cpus.error.c_str());
  raise_descriptor_limit();
  for (auto _ : state) {
    const PathResult stdio = run_stdio(sessions, cpus);
    if (!stdio.error.empty()) return state.SkipWithError(("stdio: " + stdio.error).c_str());
    PathResult bare;
    {
      BareServer server(cpus.broker);
      bare = run_ws(server.port(), sessions, cpus.client, -1);
    }
    if (!bare.error.empty()) return state.SkipWithError(("bare ws: " + bare.error).c_str());
    std::string error;
    Broker broker(cpus.broker, error);
    if (!error.empty()) return state.SkipWithError(error.c_str());
    const PathResult via = run_ws(broker.port(), sessions, cpus.client, broker.pid());
    if (!via.error.empty()) return state.SkipWithError(("broker: " + via.error).c_str());
    const long rss = velmar::bench::rss_kib_of(broker.pid());
    state.SetIterationTime(via.elapsed_s);
    state.SetItemsProcessed(via.prompts);
    report(state, "stdio", stdio);
    report(state, "bare_ws", bare);
    report(state, "broker", via);
    const double turns = static_cast<double>(std::max(1L, via.prompts));
    state.counters["ratio_to_bare_ws"] = bare.prompts_per_s > 0 ? via.prompts_per_s / bare.prompts_per_s : 0;
    state.counters["added_p50_us"] = via.p50_us - stdio.p50_us;
    state.counters["added_p99_us"] = via.p99_us - stdio.p99_us;
    state.counters["broker_cpu_us_per_turn"] = via.broker_delta.cpu_s * 1e6 / turns;
    state.counters["ctx_switches_per_turn"] = static_cast<double>(via.broker_delta.switches) / turns;
    state.counters["broker_rss_kib"] = static_cast<double>(rss);
    state.counters["failed"] = static_cast<double>(stdio.failed + bare.failed + via.failed);
  }
}
BENCHMARK(BM_AcpEndToEnd)
    ->ArgName("sessions")
    ->Arg(1)
    ->Arg(10)
    ->Arg(100)
    ->Arg(1000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace acp_e2e
}  // namespace
