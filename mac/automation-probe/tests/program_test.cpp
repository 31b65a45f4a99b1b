// The built automation-probe against real processes: instances of the service
// started as `bash -c 'exec -a NAME sleep 60'` under chosen users, the probe
// run as built, as this user or as another one.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "mac/automation-probe/probe.hpp"
#include "test/support/eventually.hpp"
#include "test/support/program.hpp"
#include "test/support/temp_dir.hpp"
#include "test/support/timing.hpp"

namespace velmar::mac::automation_probe {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

constexpr const char* kNobody = "65534";

// Every test here looks at the whole process table: they take turns, also
// with those of another build of the same tests running at the same time.
class ProcessTableTurn {
 public:
  ProcessTableTurn() {
    const auto path = std::filesystem::temp_directory_path() / "velmar-automation-probe-tests.lock";
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    (void)test::eventually([&] { return fd_ < 0 || ::flock(fd_, LOCK_EX | LOCK_NB) == 0; }, 90s, 10ms);
  }
  ~ProcessTableTurn() {
    if (fd_ >= 0) ::close(fd_);
  }
  ProcessTableTurn(const ProcessTableTurn&) = delete;
  ProcessTableTurn& operator=(const ProcessTableTurn&) = delete;

 private:
  int fd_ = -1;
};

std::string read_proc(pid_t pid, const char* file) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A process whose first argument is `name`, owned by this user or by `uid`.
class Instance {
 public:
  Instance(const std::string& name, const char* uid) {
    std::vector<std::string> argv;
    if (uid) argv = {"setpriv", "--reuid="s + uid, "--regid="s + uid, "--clear-groups"};
    for (const char* arg : {"bash", "-c"}) argv.emplace_back(arg);
    argv.push_back("exec -a '" + name + "' sleep 60");
    program_ = std::make_unique<test::BackgroundProgram>(argv, std::vector<std::string>{"PATH=/usr/bin:/bin"});
    // Ready once bash has become the renamed sleep.
    const std::string want = name + '\0';
    ready_ = test::eventually([&] { return read_proc(pid(), "cmdline").rfind(want, 0) == 0; }, 10s, 2ms);
  }
  pid_t pid() const { return program_->pid(); }
  bool ready() const { return ready_; }
  // Field 22 of its stat line.
  unsigned long long start_time() const {
    const std::string stat = read_proc(pid(), "stat");
    std::string rest = stat.substr(stat.rfind(')') + 2);
    for (int field = 3; field < 22; ++field) rest = rest.substr(rest.find(' ') + 1);
    return std::stoull(rest.substr(0, rest.find(' ')));
  }

 private:
  std::unique_ptr<test::BackgroundProgram> program_;
  bool ready_ = false;
};

// The built program, or a copy of it that another user can open.
class BuiltProbe {
 public:
  explicit BuiltProbe(const char* uid) : uid_(uid) {
    if (!uid_) return;
    ::chmod(dir_.path().c_str(), 0755);
    std::filesystem::copy_file(AUTOMATION_PROBE_PROGRAM, program_);
    ::chmod(program_.c_str(), 0755);
  }

  test::ProgramRun run() const {
    std::vector<std::string> argv;
    if (uid_) argv = {"setpriv", "--reuid="s + uid_, "--regid="s + uid_, "--clear-groups", program_.string()};
    else argv = {AUTOMATION_PROBE_PROGRAM};
    return test::run_program(argv, test::sanitizer_environment(), 10s * test::kSlowdown);
  }

 private:
  const char* uid_;
  test::TempDir dir_;
  std::filesystem::path program_ = dir_ / "automation-probe";
};

struct InstanceSpec {
  std::string name;
  const char* uid;  // nullptr: this user
};

struct ProgramCase {
  const char* name;  // the fault the row catches
  std::vector<InstanceSpec> instances;  // oldest first
  const char* probe_uid;
  int exit;
  const char* err;
};

const std::string kServiceName(kComputerUseServiceId);
constexpr const char* kNotRunning = "Computer Use service is not running\n";
constexpr const char* kRefused = "Computer Use automation permission was not granted (-1743)\n";

void PrintTo(const ProgramCase& c, std::ostream* os) { *os << c.name; }

class ProbeProgram : public ::testing::TestWithParam<ProgramCase> {};

TEST_P(ProbeProgram, AnswersForTheOldestInstance) {
  const ProgramCase& c = GetParam();
  bool needs_root = c.probe_uid != nullptr;
  for (const auto& i : c.instances) needs_root = needs_root || i.uid != nullptr;
  if (needs_root && ::geteuid() != 0) GTEST_SKIP() << "taking another uid needs root";
  const ProcessTableTurn turn;
  std::vector<std::unique_ptr<Instance>> instances;
  for (const auto& wanted : c.instances) {
    // Start times are counted in clock ticks: the next instance must be younger by one at least.
    if (!instances.empty()) std::this_thread::sleep_for(30ms);
    instances.push_back(std::make_unique<Instance>(wanted.name, wanted.uid));
    ASSERT_TRUE(instances.back()->ready()) << wanted.name << " did not start";
  }
  if (instances.size() == 2) {
    ASSERT_LT(instances[0]->start_time(), instances[1]->start_time());
  }
  const BuiltProbe probe(c.probe_uid);
  const test::ProgramRun run = probe.run();
  EXPECT_FALSE(run.timed_out);
  EXPECT_EQ(run.status, c.exit);
  EXPECT_EQ(run.err, c.err);
  EXPECT_EQ(run.out, "");
}

INSTANTIATE_TEST_SUITE_P(
    Table, ProbeProgram,
    ::testing::Values(ProgramCase{"SameUserRefused", {{kServiceName, nullptr}}, nullptr, 0, ""},
                      ProgramCase{"AbsentServiceGranted", {}, nullptr, 1, kNotRunning},
                      ProgramCase{"PathInFirstArgumentMissed", {{"/opt/x/" + kServiceName, nullptr}}, nullptr, 0, ""},
                      ProgramCase{"LongerNameTakenForTheService", {{kServiceName + "-2", nullptr}}, nullptr, 1, kNotRunning},
                      ProgramCase{"OtherUserGranted", {{kServiceName, nullptr}}, kNobody, 1, kRefused},
                      ProgramCase{"YoungerRefusingInstanceDecides", {{kServiceName, kNobody}, {kServiceName, nullptr}}, kNobody,
                                  0, ""},
                      ProgramCase{"YoungerGrantingInstanceDecides", {{kServiceName, nullptr}, {kServiceName, kNobody}}, kNobody,
                                  1, kRefused}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velmar::mac::automation_probe
