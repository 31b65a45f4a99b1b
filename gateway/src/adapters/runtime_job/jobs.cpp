/*
 * Runs commands from a configured list on a caller's request and returns their exit code and
 * captured stdout as JSON. RuntimeJobs::read turns the settings into named commands and limits,
 * parse_request checks a request and fits it within those limits, and run executes it. run claims
 * the job id in a JobRegistry, starts the child in a fresh directory, and races a cancel, the exit
 * and the time limit. The registry is shared between run and the cancel calls: removing an entry
 * is what cancels a run, and a token per claim keeps a finished run from touching a later one with
 * the same id.
 */
#include "gateway/src/adapters/runtime_job/jobs.hpp"

#include <sys/stat.h>

#include <csignal>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>

#include "base/async/oneshot.hpp"
#include "base/async/runtime.hpp"
#include "base/async/task_set.hpp"
#include "base/crypto/random.hpp"
#include "base/error/error.hpp"
#include "base/log/log.hpp"
#include "base/process/child.hpp"
#include "base/text/env.hpp"
#include "base/text/unicode.hpp"
#include "core/src/acp/protocol.hpp"
#include "gateway/src/adapters/runtime_job/log_detail.hpp"

namespace velmar::gateway::adapters::runtime_job {

namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using asio::experimental::awaitable_operators::operator||;
using base::log::kv;
using detail::kTarget;

// Used for the child when the gateway itself has no PATH.
constexpr std::string_view kFallbackPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
// How long run waits for stdout to reach its end after the group was killed.
constexpr std::chrono::seconds kCaptureGrace{5};

// 1 to 64 ASCII characters. The separators of the list form, '=' and ';', are excluded, so a name
// can be written in either form of the setting. The explicit ranges do not depend on the locale.
bool valid_job_name(std::string_view name) noexcept {
  if (name.empty() || name.size() > 64) return false;
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Up to 128 characters and, unlike a job name, no dot: "a.b" is a valid name but not a valid id.
bool valid_job_id(std::string_view id) noexcept {
  if (id.empty() || id.size() > 128) return false;
  for (const char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Zero and text that does not parse give the fallback without a warning, so the result is positive
// as long as the fallback is.
std::uint64_t positive_or(std::optional<std::string_view> value, std::uint64_t fallback) {
  if (!value) return fallback;
  const auto n = base::text::parse_unsigned(base::text::trim(*value));
  return n && *n > 0 ? *n : fallback;
}

// The view points into `s`, which must outlive it; from_env keeps its strings as locals until read
// has returned.
std::optional<std::string_view> as_view(const std::optional<std::string>& s) {
  return s ? std::optional<std::string_view>(*s) : std::nullopt;
}

// A JSON integer of 0 or more.
std::optional<std::uint64_t> non_negative(const json::value& v) {
  // Boost.JSON parses an integer as int64 when it fits and as uint64 only above that, so both
  // kinds are tested. A number such as 5.0 is a double and is refused.
  if (v.is_uint64()) return v.get_uint64();
  if (v.is_int64() && v.get_int64() >= 0) return static_cast<std::uint64_t>(v.get_int64());
  return std::nullopt;
}

// Shared by run and its capture task. The mutex lets run read what has arrived even if the task
// has not ended normally.
struct Captured {
  std::mutex mu;
  std::string bytes;
  bool truncated = false;
};

// The stream and the text are taken by value, so the coroutine owns them while it is suspended.
// Write errors are ignored: a command may exit or close its stdin without reading everything.
asio::awaitable<void> write_stdin(asio::posix::stream_descriptor in, std::string text) {
  if (!text.empty()) {
    auto [ec, n] = co_await asio::async_write(in, asio::buffer(text), asio::as_tuple(asio::use_awaitable));
    (void)ec;
    (void)n;
  }
  boost::system::error_code ignored;
  // The close gives the child its end of input, also when the text is empty; without it, a command
  // that reads to the end would wait until the time limit.
  in.close(ignored);
}

// Keeps at most `limit` bytes and ends the job when more arrive. With a limit of 10 and 8 bytes
// held, a read of 5 has room for 2: those are kept, `truncated` is set and the group is killed.
// Output of exactly 10 bytes is not truncated.
asio::awaitable<void> capture(asio::posix::stream_descriptor out, std::shared_ptr<Captured> into, std::uint64_t limit,
                              std::shared_ptr<base::process::Child> child) {
  std::array<char, 8192> buf{};
  for (;;) {
    auto [ec, n] = co_await out.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    // The end of the stream is also reported through `ec`, so this is the normal way out too.
    if (ec) break;
    bool fitted = true;
    {
      std::lock_guard lock(into->mu);
      // The comparison keeps the unsigned subtraction from wrapping.
      const std::uint64_t room = limit > into->bytes.size() ? limit - into->bytes.size() : 0;
      const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(room, n));
      into->bytes.append(buf.data(), take);
      if (take < n) {
        into->truncated = true;
        fitted = false;
      }
    }
    if (!fitted) {
      // Nobody reads the pipe from here on, so a child that kept writing would block on it until
      // the time limit. The kill is made after the lock is released.
      child->signal_group(SIGKILL);
      break;
    }
  }
}

// Clean-up on every path, the abort of the job's task included.
struct JobGuard {
  // Held by reference, so the registry must outlive each run that uses it.
  JobRegistry& registry;
  std::string job_id;
  // Lets release recognise the entry of this run; after a cancel the same id may already belong to
  // another one.
  std::uint64_t token;
  std::optional<std::filesystem::path> dir;
  std::shared_ptr<base::process::Child> child;
  ~JobGuard() {
    // Killed before the directory is removed, so that the job's processes do not go on writing
    // into it.
    if (child) child->signal_group(SIGKILL);
    if (dir) {
      std::error_code ignored;
      // remove_all removes a link itself, never what it points to.
      std::filesystem::remove_all(*dir, ignored);
    }
    // Comes last, so the id stays taken until the clean-up is done, unless a cancel has already
    // freed it.
    registry.release(job_id, token);
  }
};

}  // namespace

std::vector<std::string> RuntimeJobs::names() const {
  std::vector<std::string> out;
  for (const auto& [name, command] : jobs) out.push_back(name);
  return out;
}

RuntimeJobs RuntimeJobs::from_env() {
  const auto jobs = base::text::env_var("VELMAR_RUNTIME_JOBS");
  const auto timeout = base::text::env_var("VELMAR_RUNTIME_JOB_MAX_TIMEOUT_MS");
  const auto stdout_bytes = base::text::env_var("VELMAR_RUNTIME_JOB_MAX_STDOUT_BYTES");
  return read(as_view(jobs), as_view(timeout), as_view(stdout_bytes));
}

// Accepts two forms: a JSON object of argv arrays when the trimmed text starts with '{', else
// `name=command` entries separated by ';' or a newline. The limits are set first, so they hold
// even when no job is configured. A value of the wrong type discards the whole JSON form, while a
// bad name or an empty command costs just that entry.
RuntimeJobs RuntimeJobs::read(std::optional<std::string_view> jobs, std::optional<std::string_view> max_timeout_ms,
                              std::optional<std::string_view> max_stdout_bytes) {
  RuntimeJobs out;
  // Capped at 100 years, so that the limit stays a representable time span.
  constexpr std::uint64_t kMaxTimeoutMs = 3153600000000;
  // 120000 ms is the default of two minutes; the stdout default below is 1 MiB.
  out.max_timeout = std::chrono::milliseconds(std::min(positive_or(max_timeout_ms, 120000), kMaxTimeoutMs));
  out.max_stdout_bytes = positive_or(max_stdout_bytes, 1048576);
  if (!jobs) return out;
  const std::string_view text = base::text::trim(*jobs);
  if (!text.empty() && text.front() == '{') {
    json::error_code ec;
    const auto v = json::parse(json::string_view(text.data(), text.size()), ec);
    std::string error = ec ? ec.message() : std::string();
    if (error.empty()) {
      if (!v.is_object()) error = "not an object";
      for (const auto& e : v.is_object() ? v.get_object() : json::object()) {
        if (!error.empty()) break;
        if (!e.value().is_array()) {
          error = "the value of a job is not an array";
          break;
        }
        // The types are checked for the whole object before anything is stored, because the
        // get_array and get_string calls below rely on them.
        for (const auto& arg : e.value().get_array()) {
          if (!arg.is_string()) {
            error = "an argument is not a string";
            break;
          }
        }
      }
    }
    if (!error.empty()) {
      VLOG_WARN(kTarget, "VELMAR_RUNTIME_JOBS is not a JSON object of argv arrays; it is ignored", kv("error", error));
      return out;
    }
    // Ascending names; of a name given twice the parser kept the last value.
    std::map<std::string, const json::array*> sorted;
    // Pointers into `v`, which lives until the end of this block.
    for (const auto& e : v.get_object()) sorted[std::string(e.key())] = &e.value().get_array();
    for (const auto& [name, argv] : sorted) {
      // The emptiness test also protects the front() call below.
      if (!valid_job_name(name) || argv->empty()) {
        VLOG_WARN(kTarget, "VELMAR_RUNTIME_JOBS has a malformed entry; it is ignored");
        continue;
      }
      LoginCommand c;
      c.program = std::string(argv->front().get_string());
      // Element 0 is the program, so the arguments start at 1.
      for (std::size_t i = 1; i < argv->size(); ++i) c.args.emplace_back((*argv)[i].get_string());
      out.jobs[name] = std::move(c);
    }
    return out;
  }
  // The text is cut at the separators before a command is parsed, so here a command cannot contain
  // ';' or a newline, even inside quotes; the JSON form can carry them.
  std::string_view rest = text;
  for (;;) {
    const auto cut = rest.find_first_of(";\n");
    // At the last entry `cut` is npos and substr takes all that is left. Empty pieces, as after a
    // trailing ';', are skipped without a warning.
    const std::string_view piece = base::text::trim(rest.substr(0, cut));
    if (!piece.empty()) {
      // Only the first '=' separates: "a=cmd --x=1" gives the name "a" and the command text "cmd
      // --x=1".
      const auto eq = piece.find('=');
      const std::string_view name = eq == std::string_view::npos ? piece : base::text::trim(piece.substr(0, eq));
      std::optional<LoginCommand> command;
      if (eq != std::string_view::npos && valid_job_name(name)) command = runtime_login::parse_login_command(piece.substr(eq + 1));
      if (!command) {
        VLOG_WARN(kTarget, "VELMAR_RUNTIME_JOBS has a malformed entry; it is ignored");
      } else {
        const auto [it, fresh] = out.jobs.insert_or_assign(std::string(name), std::move(*command));
        if (!fresh) VLOG_WARN(kTarget, "VELMAR_RUNTIME_JOBS names a job twice; the last entry wins", kv("job", it->first));
      }
    }
    if (cut == std::string_view::npos) break;
    rest = rest.substr(cut + 1);
  }
  return out;
}

// Returns the request, or the text of the first problem found. `jobs` supplies only the limits
// here; whether the job exists is decided in run. A null optional field counts as absent.
std::variant<JobRequest, std::string> parse_request(const json::value* params, const RuntimeJobs& jobs) {
  if (!params || !params->is_object()) return std::string("Missing params");
  const auto& o = params->get_object();
  JobRequest r;
  const auto* id = o.if_contains("jobId");
  if (!id || !id->is_string() || !valid_job_id(std::string_view(id->get_string()))) return std::string("Invalid jobId");
  r.job_id = std::string(id->get_string());
  const auto* job = o.if_contains("job");
  if (!job || !job->is_string() || !valid_job_name(std::string_view(job->get_string()))) return std::string("Invalid job");
  r.job = std::string(job->get_string());
  if (const auto* in = o.if_contains("stdin"); in && !in->is_null()) {
    if (!in->is_string()) return std::string("stdin must be a string");
    r.stdin_text = std::string(in->get_string());
  }
  if (const auto* env = o.if_contains("env"); env && !env->is_null()) {
    if (!env->is_object()) return std::string("env must be an object");
    // Sorted by name, so the order of the variables, and which error is reported first, do not
    // depend on the order in the request.
    std::map<std::string, const json::value*> sorted;
    for (const auto& e : env->get_object()) sorted[std::string(e.key())] = &e.value();
    for (const auto& [name, value] : sorted) {
      if (!value->is_string()) return std::string("env values must be strings");
      const std::string_view v(value->get_string());
      // The environment is passed as NUL-terminated "NAME=value" strings, so a '=' in the name or
      // a NUL anywhere would change what the child sees.
      if (name.empty() || name.find('=') != std::string::npos || name.find('\0') != std::string::npos ||
          v.find('\0') != std::string_view::npos) {
        return std::string("env has an invalid entry");
      }
      if (reserved_env(name)) return std::string("env may not set PATH, HOME, TMPDIR or loader variables");
      r.env.emplace_back(name, std::string(v));
    }
  }
  const auto max_ms = static_cast<std::uint64_t>(jobs.max_timeout.count());
  r.timeout = jobs.max_timeout;
  if (const auto* t = o.if_contains("timeoutMs"); t && !t->is_null()) {
    const auto n = non_negative(*t);
    if (!n) return std::string("timeoutMs must be a non-negative integer");
    // The request can only shorten the limit. With a maximum of 120000, 500000 becomes 120000 and
    // 0 becomes 1. The clamp needs max_ms to be at least 1, which read ensures.
    r.timeout = std::chrono::milliseconds(std::clamp<std::uint64_t>(*n, 1, max_ms));
  }
  r.max_stdout_bytes = jobs.max_stdout_bytes;
  if (const auto* m = o.if_contains("maxStdoutBytes"); m && !m->is_null()) {
    const auto n = non_negative(*m);
    if (!n) return std::string("maxStdoutBytes must be a non-negative integer");
    // Can only lower the limit. Zero stays zero, and then the first byte of output truncates the
    // result and ends the job.
    r.max_stdout_bytes = std::min(*n, jobs.max_stdout_bytes);
  }
  return r;
}

// Refuses the variables run sets itself and those that make the dynamic loader, a shell or Node
// load other code. The comparison is case-sensitive; rfind with position 0 tests for a prefix, so
// LD_PRELOAD matches through "LD_".
bool reserved_env(std::string_view name) noexcept {
  for (std::string_view exact : {"ENV", "PATH", "HOME", "TMPDIR", "BASH_ENV", "SHELLOPTS", "NODE_OPTIONS"}) {
    if (name == exact) return true;
  }
  return name.rfind("LD_", 0) == 0 || name.rfind("DYLD_", 0) == 0;
}

std::filesystem::path create_job_dir() {
  const auto dir = std::filesystem::temp_directory_path() / ("velmar-job-" + base::crypto::uuid_v4());
  // mkdir fails if the path exists in whatever form, so a directory or link made by someone else
  // is not taken over. Mode 0700 keeps other users out from the moment it exists.
  if (::mkdir(dir.c_str(), 0700) != 0) {
    throw base::Error("cannot create " + dir.string() + ": " + std::strerror(errno));
  }
  return dir;
}

JobRegistry& JobRegistry::process() {
  static JobRegistry* registry = new JobRegistry();  // never destroyed: job tasks may outlive main
  return *registry;
}

// One run per id at a time. The child is null until run has spawned it. The token tells successive
// runs of an id apart: if the run with token 7 is cancelled and the id is claimed again with token
// 8, the clean-up for 7 leaves the new entry alone.
std::variant<JobRegistry::Claim, JobFailure> JobRegistry::claim(const std::string& job_id, std::string owner) {
  std::lock_guard lock(mu_);
  if (running_.count(job_id)) return JobFailure{kBusyOrInvalid, "A job with this jobId is already running"};
  Claim c{next_token_++, std::make_shared<base::async::Oneshot<bool>>()};
  running_.emplace(job_id, Running{c.cancel, std::move(owner), nullptr, c.token});
  return c;
}

// False once the entry was cancelled or belongs to a later claim. `action` runs under the lock, so
// it must be short and must not call the registry; an empty one makes this a plain ownership test.
bool JobRegistry::with_owned(std::string_view job_id, std::uint64_t token,
                             const std::function<void(std::shared_ptr<base::process::Child>&)>& action) {
  std::lock_guard lock(mu_);
  const auto it = running_.find(job_id);
  if (it == running_.end() || it->second.token != token) return false;
  if (action) action(it->second.child);
  return true;
}

bool JobRegistry::cancel(std::string_view job_id) {
  std::optional<Running> gone;
  {
    std::lock_guard lock(mu_);
    const auto it = running_.find(job_id);
    if (it == running_.end()) return false;
    // The entry is taken out under the lock and the signals are sent after it is released. Its
    // absence is what run later reads as a cancel, and a second cancel of the same run finds
    // nothing and returns false.
    gone = std::move(it->second);
    running_.erase(it);
  }
  // Null when the cancel arrives before the child was registered; run then finds its entry
  // missing, and its guard kills the child.
  if (gone->child) gone->child->signal_group(SIGKILL);
  gone->cancel->send(true);
  return true;
}

void JobRegistry::cancel_for_connection(std::string_view owner) {
  std::vector<std::string> ids;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, r] : running_) {
      if (r.owner == owner) ids.push_back(id);
    }
  }
  // The ids are collected first because cancel locks mu_ itself. A job that has ended meanwhile
  // just makes cancel return false.
  for (const auto& id : ids) cancel(id);
}

void JobRegistry::release(std::string_view job_id, std::uint64_t token) {
  std::lock_guard lock(mu_);
  const auto it = running_.find(job_id);
  // Does nothing after a cancel, or when the id has been claimed again.
  if (it != running_.end() && it->second.token == token) running_.erase(it);
}

std::size_t JobRegistry::size() const {
  std::lock_guard lock(mu_);
  return running_.size();
}

asio::awaitable<std::variant<json::object, JobFailure>> run(RuntimeJobs jobs, JobRequest request, std::string owner) {
  return run(std::move(jobs), std::move(request), std::move(owner), JobRegistry::process());
}

// The request is taken by value, as the coroutine outlives the call that created it. An unknown
// name is refused before the claim, so there is nothing to clean up.
asio::awaitable<std::variant<json::object, JobFailure>> run(RuntimeJobs jobs, JobRequest request, std::string owner,
                                                            JobRegistry& registry) {
  const auto found = jobs.jobs.find(request.job);
  if (found == jobs.jobs.end()) co_return JobFailure{kUnknownJob, "Unknown runtime job: " + request.job};
  auto claimed = registry.claim(request.job_id, std::move(owner));
  // Returned before the guard exists, so the job already running under this id is left alone.
  if (auto* refused = std::get_if<JobFailure>(&claimed)) co_return *refused;
  const auto claim = std::get<JobRegistry::Claim>(claimed);
  // From here on, leaving the coroutine in whatever way runs the clean-up.
  JobGuard guard{registry, request.job_id, claim.token, std::nullopt, nullptr};
  const JobFailure cannot_start{kCannotRun, "Runtime job could not start"};
  const JobFailure cancelled{kCannotRun, "Runtime job was cancelled"};
  try {
    guard.dir = create_job_dir();
  } catch (const std::exception& e) {
    // The cause goes to the log only; the caller gets the fixed text.
    VLOG_WARN(kTarget, "runtime job directory could not be created", kv("error", std::string(e.what())));
    co_return cannot_start;
  }

  base::process::Command cmd;
  cmd.program = found->second.program;
  cmd.args = found->second.args;
  cmd.env = request.env;
  const auto path = base::text::env_var("PATH");
  const auto home = base::text::env_var("HOME");
  // Added to the request's own variables. parse_request refuses these three names, so they do not
  // appear twice.
  cmd.env.emplace_back("PATH", path ? *path : std::string(kFallbackPath));
  cmd.env.emplace_back("HOME", home ? *home : guard.dir->string());
  cmd.env.emplace_back("TMPDIR", guard.dir->string());
  // Files the job writes to relative paths land here and disappear with the directory.
  cmd.cwd = *guard.dir;
  cmd.in = base::process::Stdio::Pipe;
  cmd.out = base::process::Stdio::Pipe;
  cmd.err = base::process::Stdio::Null;

  auto ex = co_await asio::this_coro::executor;
  const auto started = std::chrono::steady_clock::now();
  try {
    guard.child = std::make_shared<base::process::Child>(base::process::Child::spawn(ex, cmd));
  } catch (const std::exception& e) {
    VLOG_WARN(kTarget, "runtime job could not start", kv("job", request.job), kv("error", std::string(e.what())));
    co_return cannot_start;
  }
  auto child = guard.child;
  // Gives cancel a child to kill. The result can be ignored: if a cancel came first, the check
  // after the race finds the entry missing.
  registry.with_owned(request.job_id, claim.token,
                      [&](std::shared_ptr<base::process::Child>& slot) { slot = child; });

  // Two sets, because the input is dropped when the job ends while the output is given time to
  // drain.
  base::async::TaskSet input(ex);
  base::async::TaskSet output(ex);
  auto captured = std::make_shared<Captured>();
  // Input and output run side by side. Writing all of stdin before reading stdout could block both
  // processes, each waiting on a full pipe.
  input.spawn(write_stdin(std::move(*child->take_stdin()), std::move(request.stdin_text)), "runtime job input");
  output.spawn(capture(std::move(*child->take_stdout()), captured, request.max_stdout_bytes, child),
               "runtime job output");

  asio::steady_timer limit(ex, request.timeout);
  enum class First { Cancel, Exit, Timeout };
  First first = First::Timeout;
  base::process::ExitStatus status;
  bool have_status = false;
  bool wait_failed = false;
  try {
    // The first operation to succeed cancels the others. Its result is not used, as several may be
    // ready at once; the state is examined below instead.
    auto raced = co_await (claim.cancel->receive() || child->wait() ||
                           limit.async_wait(asio::as_tuple(asio::use_awaitable)));
    (void)raced;
  } catch (const std::exception&) {
    wait_failed = true;
  }
  // Checked in this order, whichever completed the race: a cancel (the
  // registry no longer holds this run), the exit, the time limit.
  if (!registry.with_owned(request.job_id, claim.token, nullptr)) {
    first = First::Cancel;
  } else if (auto st = child->try_wait()) {
    // A job that exits just as the limit expires is thus reported with its exit status and not as
    // timed out.
    first = First::Exit;
    status = *st;
    have_status = true;
  } else if (wait_failed) {
    // Waiting failed and there is no status, so the exit code becomes -1.
    first = First::Exit;
  }
  if (first == First::Cancel) {
    input.abort();
    output.abort();
    // Output captured so far is discarded; the guard kills the group and removes the directory.
    co_return cancelled;
  }
  const bool timed_out = first == First::Timeout;
  // Needed after a normal exit too: processes the command left in the background may hold stdout
  // open, and the capture would then not reach its end.
  child->signal_group(SIGKILL);
  if (timed_out) {
    // Reaches the child itself even if it has moved to another process group.
    child->signal(SIGKILL);
    try {
      status = co_await base::async::with_timeout(child->wait(), std::chrono::seconds(5));
      have_status = true;
    } catch (const std::exception&) {
    }
  }
  input.abort();
  try {
    // Waits for the end of the stream, so that output written just before the exit is not lost.
    // After the grace period the result is made from what has arrived.
    co_await base::async::with_timeout(output.join(), kCaptureGrace);
  } catch (const base::async::TimeoutError&) {
    output.abort();
    VLOG_WARN(kTarget, "runtime job stdout did not close after its group was killed", kv("job", request.job));
  }
  // -1 stands for no exit code: no status was obtained, or the status carries none.
  const std::int64_t exit_code = have_status && status.code() ? *status.code() : -1;
  std::string text;
  bool truncated = false;
  {
    std::lock_guard lock(captured->mu);
    // The byte limit may cut a multi-byte character in two, and the command may print other
    // encodings, while a JSON string must be UTF-8.
    text = core::acp::lossy_utf8(captured->bytes);
    truncated = captured->truncated;
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  VLOG_INFO(kTarget, "runtime job finished", kv("job", request.job), kv("job_id", request.job_id),
            kv("exit_code", exit_code), kv("timed_out", timed_out), kv("truncated", truncated),
            kv("elapsed_ms", static_cast<std::uint64_t>(std::max<std::int64_t>(0, elapsed.count()))));
  // A timeout is an ordinary result with `timedOut` set and the partial output, not a JobFailure.
  json::object result;
  result["exitCode"] = exit_code;
  result["stdout"] = std::move(text);
  result["timedOut"] = timed_out;
  result["truncated"] = truncated;
  co_return result;
}

// This and the next function reach only the process-wide registry, not runs started with a
// registry of their own.
bool cancel(std::string_view job_id) { return JobRegistry::process().cancel(job_id); }
void cancel_for_connection(std::string_view owner) { JobRegistry::process().cancel_for_connection(owner); }

}  // namespace velmar::gateway::adapters::runtime_job
