#include "gateway/src/adapters/runtime_job/jobs.hpp"

#include <gtest/gtest.h>

#include <thread>

#include <boost/json.hpp>

#include "base/async/runtime.hpp"
#include "base/log/log.hpp"
#include "test/support/env.hpp"
#include "test/support/temp_dir.hpp"

namespace velmar::gateway::adapters::runtime_job {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

// Five steps up lead from this file through runtime_job, adapters, tests and gateway to the
// directory above, which also holds test/standins. Moving the file to another depth breaks the
// path.
const std::filesystem::path kTools =
    std::filesystem::path(__FILE__).parent_path().parent_path().parent_path().parent_path().parent_path() / "test" /
    "standins" / "tools.sh";

struct Warnings {
  std::vector<std::string> lines;
  Warnings() { base::log::set_capture(&lines); }
  ~Warnings() { base::log::set_capture(nullptr); }
  // Counts matching lines, not occurrences: a line that holds the text twice still adds one.
  std::size_t count(std::string_view text) const {
    std::size_t n = 0;
    for (const auto& l : lines) n += l.find(text) != std::string::npos;
    return n;
  }
};

TEST(RuntimeJobsSettings, JsonObjectOfArgvArrays) {
  Warnings w;
  // The empty array and the name with a blank are dropped with one warning each, while the other
  // two entries survive. The numbers may have blanks around them or a leading plus sign.
  const auto jobs = RuntimeJobs::read(R"( {"tools":["/bin/tools","--json"],"empty":[],"has blank":["x"],"a":["a1"]})",
                                      " 5000 ", "+2048");
  EXPECT_EQ(jobs.names(), (std::vector<std::string>{"a", "tools"}));
  EXPECT_EQ(jobs.jobs.at("tools"), (LoginCommand{"/bin/tools", {"--json"}}));
  EXPECT_EQ(w.count("VELMAR_RUNTIME_JOBS has a malformed entry; it is ignored"), 2u);
  EXPECT_EQ(jobs.max_timeout, 5000ms);
  EXPECT_EQ(jobs.max_stdout_bytes, 2048u);
  // One value that is not an array of strings drops them all.
  for (const char* text : {R"({"a":["x"],"b":"echo hi"})", R"({"a":["x", 1]})", R"({"a":)"}) {
    EXPECT_TRUE(RuntimeJobs::read(text, std::nullopt, std::nullopt).jobs.empty()) << text;
  }
  // One warning for each of the three texts, and none of the per-entry kind, because the whole
  // value is rejected.
  EXPECT_EQ(w.count("VELMAR_RUNTIME_JOBS is not a JSON object of argv arrays; it is ignored"), 3u);
}

TEST(RuntimeJobsSettings, ListOfNameEqualsCommand) {
  Warnings w;
  // Semicolons and line breaks both separate entries, and empty entries pass without a warning.
  // The two malformed ones are "nothing", which has no equals sign, and "bad name", which has a
  // blank in its name. A command written as a JSON array keeps "p q" as one word.
  const auto jobs = RuntimeJobs::read("tools = /bin/tools --json; b=echo hi\n\n;nothing; bad name=x; c=[\"p q\"]; b=echo again",
                                      std::nullopt, std::nullopt);
  EXPECT_EQ(jobs.names(), (std::vector<std::string>{"b", "c", "tools"}));
  EXPECT_EQ(jobs.jobs.at("b"), (LoginCommand{"echo", {"again"}}));
  EXPECT_EQ(jobs.jobs.at("c"), (LoginCommand{"p q", {}}));
  EXPECT_EQ(w.count("VELMAR_RUNTIME_JOBS has a malformed entry; it is ignored"), 2u);
  EXPECT_EQ(w.count("VELMAR_RUNTIME_JOBS names a job twice; the last entry wins"), 1u);
  // The largest unsigned 64-bit number does not fit a signed count of milliseconds, so it is cut
  // to a ceiling of 3153600000000 ms, which is 36500 days.
  EXPECT_EQ(RuntimeJobs::read(std::nullopt, "18446744073709551615", std::nullopt).max_timeout, 3153600000000ms);
  // Text that is not a number and a negative number both fall back to the default instead of
  // failing.
  const auto defaults = RuntimeJobs::read(std::nullopt, "abc", "-1");
  EXPECT_TRUE(defaults.jobs.empty());
  EXPECT_EQ(defaults.max_timeout, 120000ms);
  EXPECT_EQ(defaults.max_stdout_bytes, 1048576u);
}

TEST(RuntimeJobsRequest, TheRecordAndItsLimits) {
  RuntimeJobs jobs;
  jobs.max_timeout = 10000ms;
  jobs.max_stdout_bytes = 100;
  // The parsed value is a local that lives until parse_request has returned. A result holding a
  // string is the refusal.
  const auto parse = [&](std::string_view text) {
    const auto v = json::parse(text);
    return parse_request(&v, jobs);
  };
  // A request can lower the limits but not raise them: 60000 ms becomes the configured 10000 ms,
  // while 5 bytes is below 100 and stays. The environment comes back sorted by name, whatever its
  // order in the request.
  auto ok = parse(R"({"jobId":"j-1","job":"tools","stdin":"in","env":{"B":"2","A":"1"},"timeoutMs":60000,"maxStdoutBytes":5})");
  ASSERT_TRUE(std::holds_alternative<JobRequest>(ok));
  const auto& r = std::get<JobRequest>(ok);
  EXPECT_EQ(r.timeout, 10000ms) << "lowered to the configured maximum";
  EXPECT_EQ(r.max_stdout_bytes, 5u);
  EXPECT_EQ(r.env, (std::vector<std::pair<std::string, std::string>>{{"A", "1"}, {"B", "2"}}));
  EXPECT_EQ(r.stdin_text, "in");
  // With no limits in the request, the configured maximums apply.
  const auto d = std::get<JobRequest>(parse(R"({"jobId":"j","job":"tools"})"));
  EXPECT_EQ(d.timeout, 10000ms);
  EXPECT_EQ(d.max_stdout_bytes, 100u);
  // Covers the wrong top-level type, missing or malformed ids, a missing job, reserved or
  // non-string environment entries, a negative timeout and input that is not text.
  for (const char* bad : {R"([])", R"({"job":"tools"})", R"({"jobId":"a b","job":"tools"})", R"({"jobId":"j"})",
                          R"({"jobId":"j","job":"t","env":{"PATH":"/x"}})", R"({"jobId":"j","job":"t","env":{"LD_X":"1"}})",
                          R"({"jobId":"j","job":"t","env":{"A":1}})", R"({"jobId":"j","job":"t","timeoutMs":-1})",
                          R"({"jobId":"j","job":"t","stdin":3})"}) {
    EXPECT_TRUE(std::holds_alternative<std::string>(parse(bad))) << bad;
  }
  EXPECT_TRUE(std::holds_alternative<std::string>(parse_request(nullptr, jobs)));
  for (const char* name : {"ENV", "PATH", "HOME", "TMPDIR", "BASH_ENV", "SHELLOPTS", "NODE_OPTIONS", "LD_PRELOAD", "DYLD_X"}) {
    EXPECT_TRUE(reserved_env(name)) << name;
  }
  EXPECT_FALSE(reserved_env("LANG"));
}

struct JobFixture {
  base::async::Runtime rt{2};
  JobRegistry registry;
  RuntimeJobs jobs;

  JobFixture() {
    jobs.jobs["tools"] = LoginCommand{kTools.string(), {"list"}};
    jobs.jobs["exit1"] = LoginCommand{kTools.string(), {"exit1"}};
    jobs.jobs["slow"] = LoginCommand{kTools.string(), {"slow"}};
    // Configured, but with no such program on disk. This gives a start failure, unlike a name that
    // is not configured at all.
    jobs.jobs["missing"] = LoginCommand{"/nonexistent/tool", {}};
  }
  std::variant<json::object, JobFailure> run_job(std::string job, std::string id = "job-1",
                                                 std::chrono::milliseconds timeout = 20s, std::uint64_t cap = 1 << 20) {
    JobRequest r;
    r.job_id = std::move(id);
    r.job = std::move(job);
    r.timeout = timeout;
    r.max_stdout_bytes = cap;
    // Blocks the calling thread until the run ends. Each run is registered under the connection
    // name "owner", which the cancellation case relies on.
    return rt.block_on(run(jobs, std::move(r), "owner", registry));
  }
};

std::size_t job_dirs() {
  std::size_t n = 0;
  // The temporary directory is looked up on each call and follows TMPDIR, so a test that redirects
  // the variable counts its own directories only.
  for (const auto& e : std::filesystem::directory_iterator(std::filesystem::temp_directory_path())) {
    n += e.path().filename().string().starts_with("velmar-job-");
  }
  return n;
}

TEST(RuntimeJobRun, ResultsOfExitTimeoutCapAndFailures) {
  test::TempDir tmp;  // job directories go here, away from other programs' ones
  // Declared after tmp, so the old value of the variable is back before the directory is removed.
  test::ScopedEnv tmpdir("TMPDIR", tmp.path().string());
  JobFixture f;
  auto r = f.run_job("tools");
  ASSERT_TRUE(std::holds_alternative<json::object>(r));
  EXPECT_EQ(json::serialize(std::get<json::object>(r)),
            R"({"exitCode":0,"stdout":"{\"tools\":[{\"name\":\"git\",\"installed\":true,\"description\":\"Version control\"}]}\n","timedOut":false,"truncated":false})");
  r = f.run_job("exit1");
  EXPECT_EQ(std::get<json::object>(r).at("exitCode"), 1);
  // With a cap of 10 bytes the output is cut after {"tools":[ which is exactly 10 characters, and
  // the result still counts as a run, marked as truncated.
  r = f.run_job("tools", "job-2", 20s, 10);
  EXPECT_EQ(std::get<json::object>(r).at("stdout"), "{\"tools\":[");
  EXPECT_EQ(std::get<json::object>(r).at("truncated"), true);
  const auto started = std::chrono::steady_clock::now();
  // A timeout is reported as a result with exit code -1, not as a failure. The bound on elapsed
  // time shows that the command was stopped and its clean-up did not drag on.
  r = f.run_job("slow", "job-3", 300ms);
  EXPECT_EQ(std::get<json::object>(r).at("timedOut"), true);
  EXPECT_EQ(std::get<json::object>(r).at("exitCode"), -1);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_EQ(std::get<JobFailure>(f.run_job("nope")).code, kUnknownJob);
  EXPECT_EQ(std::get<JobFailure>(f.run_job("missing")), (JobFailure{kCannotRun, "Runtime job could not start"}));
  // Success, timeout and failure to start must all give up their claim on the job id.
  EXPECT_EQ(f.registry.size(), 0u);
  EXPECT_EQ(job_dirs(), 0u) << "every job directory is removed";
}

TEST(RuntimeJobRun, OneRunPerJobIdAndCancelByIdOrOwner) {
  JobFixture f;
  // Holding the id by hand stands in for a run in progress, so the refusal does not depend on
  // timing. Releasing it takes the token that came with the claim.
  auto claim = f.registry.claim("busy", "someone");
  ASSERT_TRUE(std::holds_alternative<JobRegistry::Claim>(claim));
  EXPECT_EQ(std::get<JobFailure>(f.run_job("tools", "busy")),
            (JobFailure{kBusyOrInvalid, "A job with this jobId is already running"}));
  f.registry.release("busy", std::get<JobRegistry::Claim>(claim).token);

  std::thread canceller([&] {
    // Waits up to 2000 × 5 ms = 10 s for the run to register; cancelling earlier would find
    // nothing to cancel.
    for (int i = 0; i < 2000 && f.registry.size() == 0; ++i) std::this_thread::sleep_for(5ms);
    f.registry.cancel_for_connection("other");  // not its owner
    // A connection that does not own the run must leave it in place.
    EXPECT_EQ(f.registry.size(), 1u);
    f.registry.cancel_for_connection("owner");
  });
  const auto r = f.run_job("slow", "cancel-me", 20s);
  // Joined before the checks, so the second thread no longer uses the registry when they read it
  // or when the fixture goes.
  canceller.join();
  EXPECT_EQ(std::get<JobFailure>(r), (JobFailure{kCannotRun, "Runtime job was cancelled"}));
  EXPECT_EQ(f.registry.size(), 0u);
  // The finished run left nothing behind, so cancelling its id finds no job.
  EXPECT_FALSE(f.registry.cancel("cancel-me"));
}

TEST(RuntimeJobRun, TheCleanUpDoesNotFollowALinkOutOfTheJobDirectory) {
  JobFixture f;
  test::TempDir outside;
  test::write_file(outside / "keep", "precious");
  // The script gets the outside path as an argument. Removing the job directory afterwards may
  // delete a link to that path but not what lies behind it, so the file must still have its
  // content.
  f.jobs.jobs["link"] = LoginCommand{kTools.string(), {"link", outside.path().string()}};
  const auto r = f.run_job("link");
  ASSERT_TRUE(std::holds_alternative<json::object>(r));
  EXPECT_EQ(std::get<json::object>(r).at("exitCode"), 0);
  EXPECT_EQ(test::read_file(outside / "keep"), "precious");
}

}  // namespace
}  // namespace velmar::gateway::adapters::runtime_job
