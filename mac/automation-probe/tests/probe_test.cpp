// The probe's rules over a fake backend: what it asks, what it writes and the
// exit status it gives.
#include <climits>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "mac/automation-probe/probe.hpp"

namespace velmar::mac::automation_probe {
namespace {

struct Ask {
  pid_t pid;
  FourCharCode event_class;
  FourCharCode event_id;
  bool ask_user;
};

class FakeBackend final : public AutomationBackend {
 public:
  FakeBackend(std::vector<pid_t> running, std::int32_t status) : running_(std::move(running)), status_(status) {}

  std::vector<pid_t> running_processes(std::string_view bundle_id) override {
    looked_for.emplace_back(bundle_id);
    thread = std::this_thread::get_id();
    return running_;
  }
  std::int32_t determine_permission(pid_t pid, FourCharCode event_class, FourCharCode event_id,
                                    bool ask_user) override {
    asks.push_back({pid, event_class, event_id, ask_user});
    return status_;
  }

  std::vector<std::string> looked_for;
  std::vector<Ask> asks;
  std::thread::id thread;

 private:
  std::vector<pid_t> running_;
  std::int32_t status_;
};

struct ProbeCase {
  const char* name;  // the fault the row catches
  std::vector<pid_t> running;
  std::int32_t status;
  int exit;
  const char* err;
};

void PrintTo(const ProbeCase& c, std::ostream* os) { *os << c.name; }

class ProbeRules : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(ProbeRules, AsksTheFirstInstanceAndAnswersByStatusAndOneLine) {
  const ProbeCase& c = GetParam();
  FakeBackend backend(c.running, c.status);
  std::ostringstream out;
  std::ostringstream err;
  Probe probe(backend, out, err);
  EXPECT_EQ(probe.run(), c.exit);
  EXPECT_EQ(err.str(), c.err);
  EXPECT_EQ(out.str(), "");
  ASSERT_EQ(backend.looked_for, std::vector<std::string>{std::string(kComputerUseServiceId)});
  EXPECT_NE(backend.thread, std::this_thread::get_id()) << "the check ran on the waiting thread";
  if (c.running.empty()) {
    EXPECT_TRUE(backend.asks.empty());
    return;
  }
  ASSERT_EQ(backend.asks.size(), 1u) << "only the first listed instance is asked";
  EXPECT_EQ(backend.asks[0].pid, c.running.front());
  EXPECT_EQ(backend.asks[0].event_class, 0x536B4375u);  // 'SkCu'
  EXPECT_EQ(backend.asks[0].event_id, 0x5870634Eu);     // 'XpcN'
  EXPECT_TRUE(backend.asks[0].ask_user) << "the user must be asked when no decision exists";
}

INSTANTIATE_TEST_SUITE_P(
    Table, ProbeRules,
    ::testing::Values(
        ProbeCase{"NoInstanceIsAskedAbout", {}, 0, 1, "Computer Use service is not running\n"},
        ProbeCase{"GrantedWritesSomething", {4242}, 0, 0, ""},
        ProbeCase{"PositiveStatusTakenForGranted", {4242}, 1, 1,
                  "Computer Use automation permission was not granted (1)\n"},
        ProbeCase{"RefusalLosesItsSign", {4242}, -1743, 1,
                  "Computer Use automation permission was not granted (-1743)\n"},
        ProbeCase{"GoneTargetTakenForGranted", {4242}, -600, 1,
                  "Computer Use automation permission was not granted (-600)\n"},
        ProbeCase{"LowestStatusOverflows", {4242}, INT32_MIN, 1,
                  "Computer Use automation permission was not granted (-2147483648)\n"},
        ProbeCase{"LaterInstanceAsked", {31, 7, 19}, 0, 0, ""}),
    [](const auto& info) { return std::string(info.param.name); });

class ThrowingBackend final : public AutomationBackend {
 public:
  std::vector<pid_t> running_processes(std::string_view) override { throw std::runtime_error("listing failed"); }
  std::int32_t determine_permission(pid_t, FourCharCode, FourCharCode, bool) override { return 0; }
};

TEST(Probe, AFailedCheckIsNeverAnswerZero) {
  ThrowingBackend backend;
  std::ostringstream out;
  std::ostringstream err;
  Probe probe(backend, out, err);
  EXPECT_THROW(probe.run(), std::runtime_error);
}

TEST(Probe, FourCharCodeTakesBytesUnsigned) {
  EXPECT_EQ(four_char_code("\xff\x80\x02\x03"), 0xFF800203u) << "a high byte taken as signed";
}

}  // namespace
}  // namespace velmar::mac::automation_probe
