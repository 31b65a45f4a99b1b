#include "mac/automation-probe/probe.hpp"

#include <future>
#include <thread>

#ifndef VELMAR_COMPUTER_USE_SERVICE_ID
#error "VELMAR_COMPUTER_USE_SERVICE_ID is set by mac/CMakeLists.txt"
#endif

namespace velmar::mac::automation_probe {

const std::string_view kComputerUseServiceId = VELMAR_COMPUTER_USE_SERVICE_ID;

Probe::Probe(AutomationBackend& backend, std::ostream& out, std::ostream& err)
    : backend_(backend), out_(out), err_(err) {}

int Probe::check() {
  const std::vector<pid_t> running = backend_.running_processes(kComputerUseServiceId);
  if (running.empty()) {
    err_ << "Computer Use service is not running\n";
    return kNotGranted;
  }
  // Only the first listed instance is asked; the call may wait for the user.
  const std::int32_t status = backend_.determine_permission(running.front(), kEventClass, kEventId, true);
  if (status != 0) {
    err_ << "Computer Use automation permission was not granted (" << status << ")\n";
    return kNotGranted;
  }
  return kGranted;
}

int Probe::run() {
  // The check runs off the main thread, as on macOS, where the main thread
  // keeps its run loop free while the permission call waits for the user.
  std::promise<int> answer;
  std::future<int> status = answer.get_future();
  std::thread checker([this, &answer] {
    try {
      answer.set_value(check());
    } catch (...) {
      answer.set_exception(std::current_exception());
    }
  });
  status.wait();
  checker.join();
  out_.flush();
  err_.flush();
  // A failed check rethrows here and ends the program abnormally, never with 0.
  return status.get();
}

}  // namespace velmar::mac::automation_probe
