// Runtime jobs: short commands the operator declared (VELMAR_RUNTIME_JOBS)
// that an operator may run by name, each in a private temporary directory
// and a process group of its own, bounded in time and output, cancellable
// by job id.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "gateway/src/adapters/runtime_login/command.hpp"

namespace velmar::base::process {
class Child;
}
namespace velmar::base::async {
template <class T>
class Oneshot;
}

namespace velmar::gateway::adapters::runtime_job {

using runtime_login::LoginCommand;

struct RuntimeJobs {
  std::map<std::string, LoginCommand> jobs;  // by name, ascending
  std::chrono::milliseconds max_timeout{120000};
  std::uint64_t max_stdout_bytes = 1048576;

  // The names in ascending byte order.
  std::vector<std::string> names() const;
  // VELMAR_RUNTIME_JOBS, VELMAR_RUNTIME_JOB_MAX_TIMEOUT_MS and
  // VELMAR_RUNTIME_JOB_MAX_STDOUT_BYTES; never fails (bad entries are
  // skipped with a warning).
  static RuntimeJobs from_env();
  // The same over values already looked up (nullopt: unset).
  static RuntimeJobs read(std::optional<std::string_view> jobs, std::optional<std::string_view> max_timeout_ms,
                          std::optional<std::string_view> max_stdout_bytes);
};

struct JobRequest {
  std::string job_id;
  std::string job;
  std::string stdin_text;
  std::vector<std::pair<std::string, std::string>> env;  // ascending names
  std::chrono::milliseconds timeout{1};
  std::uint64_t max_stdout_bytes = 0;
};

// The request check: a JobRequest, or the error text the caller answers
// with -32602. The job name is not looked up here.
std::variant<JobRequest, std::string> parse_request(const boost::json::value* params, const RuntimeJobs& jobs);

// Names a request may not set: ENV, PATH, HOME, TMPDIR, BASH_ENV,
// SHELLOPTS, NODE_OPTIONS and every LD_ or DYLD_ name.
bool reserved_env(std::string_view name) noexcept;

// A new 0700 directory "velmar-job-{uuid}" in the system temporary
// directory (its parents are not created); throws base::Error.
std::filesystem::path create_job_dir();

struct JobFailure {
  int code = 0;
  std::string message;
  bool operator==(const JobFailure&) const = default;
};

inline constexpr int kBusyOrInvalid = -32602;
inline constexpr int kUnknownJob = -32007;
inline constexpr int kCannotRun = -32006;

// The running jobs by id, across every connection and the console. The
// program holds one (`process()`); tests build their own.
class JobRegistry final {
 public:
  static JobRegistry& process();
  JobRegistry() = default;
  JobRegistry(const JobRegistry&) = delete;
  JobRegistry& operator=(const JobRegistry&) = delete;

  struct Claim {
    std::uint64_t token = 0;
    std::shared_ptr<base::async::Oneshot<bool>> cancel;  // fired by cancel()
  };
  // Refused with -32602 "A job with this jobId is already running".
  std::variant<Claim, JobFailure> claim(const std::string& job_id, std::string owner);
  // Runs `action` on the child handle slot of the entry, under the lock,
  // when the entry is this claim's; whether it ran.
  bool with_owned(std::string_view job_id, std::uint64_t token,
                  const std::function<void(std::shared_ptr<base::process::Child>&)>& action);
  // Removes the entry: its group gets SIGKILL and its run is told.
  bool cancel(std::string_view job_id);
  void cancel_for_connection(std::string_view owner);
  // Removes the entry only when it is this claim's.
  void release(std::string_view job_id, std::uint64_t token);
  std::size_t size() const;

 private:
  struct Running {
    std::shared_ptr<base::async::Oneshot<bool>> cancel;
    std::string owner;
    std::shared_ptr<base::process::Child> child;
    std::uint64_t token = 0;
  };
  mutable std::mutex mu_;
  std::map<std::string, Running, std::less<>> running_;
  std::uint64_t next_token_ = 1;
};

// Runs one job to its end and cleans up (group killed, directory removed,
// entry released) before answering {"exitCode", "stdout", "timedOut",
// "truncated"}, or the failure. Dropping it early does the same clean-up.
boost::asio::awaitable<std::variant<boost::json::object, JobFailure>> run(RuntimeJobs jobs, JobRequest request,
                                                                          std::string owner, JobRegistry& registry);
boost::asio::awaitable<std::variant<boost::json::object, JobFailure>> run(RuntimeJobs jobs, JobRequest request,
                                                                          std::string owner);

// The same operations on the program's registry.
bool cancel(std::string_view job_id);
void cancel_for_connection(std::string_view owner);

}  // namespace velmar::gateway::adapters::runtime_job
