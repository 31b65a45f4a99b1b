// The Linux stand-in over process tables of the test's own (a directory laid
// out as /proc), and its permission answers against real processes.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mac/automation-probe/linux/proc_backend.hpp"
#include "test/support/temp_dir.hpp"

namespace velmar::mac::automation_probe::linux_layer {
namespace {

// One entry of a fake process table; a missing file is left out.
struct Entry {
  std::string name;
  std::optional<std::string> cmdline;
  std::optional<std::string> stat;
};

// A stat line whose field 22 (starttime) is `start`; `comm` goes between the
// parentheses as it is.
std::string stat_line(const std::string& pid, const std::string& comm, unsigned long long start) {
  return pid + " (" + comm + ") S 1 1 1 0 -1 4194560 100 0 0 0 0 0 0 0 20 0 1 0 " + std::to_string(start) +
         " 8192 100 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 0 0 0 0 0 0\n";
}

std::string without(std::string text, char c) {
  std::erase(text, c);
  return text;
}

std::string with_start_text(std::string line, const std::string& start) {
  return line.replace(line.find(" 777777 ") + 1, 6, start);
}

Entry running(const std::string& pid, const std::string& cmdline, unsigned long long start,
              const std::string& comm = "sleep") {
  return {pid, cmdline, stat_line(pid, comm, start)};
}

using namespace std::string_literals;
const std::string kService(kComputerUseServiceId);

struct ScanCase {
  const char* name;  // the fault the row catches
  std::vector<Entry> entries;
  std::vector<pid_t> expected;
};

void PrintTo(const ScanCase& c, std::ostream* os) { *os << c.name; }

class ProcScan : public ::testing::TestWithParam<ScanCase> {};

TEST_P(ProcScan, ListsTheServiceOldestFirst) {
  test::TempDir proc;
  for (const Entry& e : GetParam().entries) {
    const auto dir = proc / e.name;
    std::filesystem::create_directories(dir);
    if (e.cmdline) test::write_file(dir / "cmdline", *e.cmdline);
    if (e.stat) test::write_file(dir / "stat", *e.stat);
  }
  ProcBackend backend(proc.path().string());
  EXPECT_EQ(backend.running_processes(kService), GetParam().expected);
}

const std::string kLongPath = "/" + std::string(4096 - 2 - kService.size(), 'a') + "/" + kService;

INSTANTIATE_TEST_SUITE_P(
    Table, ProcScan,
    ::testing::Values(
        ScanCase{"BareNameMissed", {running("100", kService + "\0"s, 5)}, {100}},
        ScanCase{"PathNotCutAtLastSlash", {running("100", "/opt/x/" + kService + "\0--flag\0"s, 5)}, {100}},
        ScanCase{"PrefixTakenForTheName",
                 {running("100", kService + "-2\0"s, 5), running("101", "x" + kService + "\0"s, 5),
                  running("102", kService + "/\0"s, 5)},
                 {}},
        ScanCase{"LaterArgumentTakenForTheName", {running("100", "sleep\0"s + kService + "\0"s, 5)}, {}},
        ScanCase{"RewrittenTitleWithoutNulMissed", {running("100", kService, 5)}, {100}},
        ScanCase{"FirstArgumentLongerThanWhatIsReadGuessed", {running("100", kLongPath, 5)}, {}},
        ScanCase{"OrderedByProcessIdNotStartTime",
                 {running("500", kService + "\0"s, 10), running("600", kService + "\0"s, 3),
                  running("550", kService + "\0"s, 7)},
                 {600, 550, 500}},
        ScanCase{"EqualStartsNotOrderedByProcessId",
                 {running("700", kService + "\0"s, 4), running("650", kService + "\0"s, 4)},
                 {650, 700}},
        // Counted from the first ')', the fake fields in the command name
        // would give 700 a start time of 1, before 800's.
        ScanCase{"FieldsCountedFromTheFirstParenthesis",
                 {running("700", kService + "\0"s, 9, "a) (b) S 1 1 1 0 -1 1 1 1 1 1 1 1 1 1 1 1 1 1 1"),
                  running("800", kService + "\0"s, 5, "x y")},
                 {800, 700}},
        ScanCase{"EndedProcessListed",
                 {Entry{"100", kService + "\0"s, std::nullopt}, Entry{"101", std::nullopt, std::nullopt},
                  running("102", kService + "\0"s, 8)},
                 {102}},
        ScanCase{"MalformedStatListed",
                 {Entry{"100", kService + "\0"s, "100 (sleep) S 1 2 3\n"},
                  Entry{"101", kService + "\0"s, without(stat_line("101", "sleep", 9), ')')},
                  Entry{"102", kService + "\0"s, with_start_text(stat_line("102", "sleep", 777777), "7x")},
                  running("103", kService + "\0"s, 8)},
                 {103}},
        ScanCase{"NonNumericEntryListed",
                 {running("self", kService + "\0"s, 1), running("12a", kService + "\0"s, 1),
                  running("012", kService + "\0"s, 1), running("42", kService + "\0"s, 2)},
                 {42}},
        ScanCase{"ThisProcessListed",
                 {running(std::to_string(::getpid()), kService + "\0"s, 1), running("42", kService + "\0"s, 2)},
                 {42}},
        ScanCase{"KernelThreadWithEmptyCommandLineListed", {running("2", "", 0)}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ProcScan, AnUnreadableCommandLineSkipsOnlyItsEntry) {
  test::TempDir proc;
  std::filesystem::create_directories(proc / "100" / "cmdline");  // reading a directory fails
  test::write_file(proc / "100" / "stat", stat_line("100", "sleep", 1));
  std::filesystem::create_directories(proc / "101");
  test::write_file(proc / "101" / "cmdline", kService + "\0"s);
  test::write_file(proc / "101" / "stat", stat_line("101", "sleep", 2));
  ProcBackend backend(proc.path().string());
  EXPECT_EQ(backend.running_processes(kService), std::vector<pid_t>{101});
}

TEST(ProcScan, AMissingTableListsNothing) {
  ProcBackend backend("/nonexistent/proc");
  EXPECT_TRUE(backend.running_processes(kService).empty());
}

// A child that waits to be killed, reaped by the test.
pid_t start_sleeper() {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::pause();
    ::_exit(0);
  }
  return pid;
}

TEST(ProcPermission, TheKernelsSignalRuleAnswers) {
  ProcBackend backend;
  const pid_t child = start_sleeper();
  ASSERT_GT(child, 0);
  EXPECT_EQ(backend.determine_permission(child, kEventClass, kEventId, true), 0) << "a process of the same user";
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(backend.determine_permission(child, kEventClass, kEventId, true), kProcessNotFound)
      << "a process that has ended";
  if (::geteuid() != 0) {
    EXPECT_EQ(backend.determine_permission(1, kEventClass, kEventId, true), kEventNotPermitted) << "init";
    return;
  }
  // Root may signal every process: the refusal is asked from another user.
  const pid_t refused = ::fork();
  if (refused == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    ::_exit(backend.determine_permission(1, kEventClass, kEventId, true) == kEventNotPermitted ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(refused, &status, 0), refused);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "init, asked by another user, must be refused";
}

}  // namespace
}  // namespace velmar::mac::automation_probe::linux_layer
