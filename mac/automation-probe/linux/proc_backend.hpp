// The Linux stand-in for the macOS services of automation-probe: the running
// "applications" are the processes whose first argument names the identifier,
// found in the kernel's process table, and the permission to send them events
// is the kernel's rule for signalling them.
#pragma once

#include <cstdint>
#include <string>

#include "mac/automation-probe/probe.hpp"

namespace velmar::mac::automation_probe::linux_layer {

// The statuses the Apple Event Manager gives for the two refusals.
inline constexpr std::int32_t kEventNotPermitted = -1743;  // errAEEventNotPermitted
inline constexpr std::int32_t kProcessNotFound = -600;     // procNotFound

class ProcBackend final : public AutomationBackend {
 public:
  // `proc_root` is where the process table is mounted; tests pass a tree of their own.
  explicit ProcBackend(std::string proc_root = "/proc");

  // Every numeric entry whose command line (its first 4,096 bytes) has a first
  // argument whose last path component is `bundle_id`, byte for byte; this
  // process, entries that cannot be read and processes that end meanwhile are
  // left out. Oldest first by start time, then by process id.
  std::vector<pid_t> running_processes(std::string_view bundle_id) override;

  // kill(pid, 0): 0 when this process may signal it, kProcessNotFound when it
  // is gone, kEventNotPermitted for a refusal or any other failure. Nobody is
  // asked on Linux, so the codes and the ask flag are not used.
  std::int32_t determine_permission(pid_t pid, FourCharCode event_class, FourCharCode event_id,
                                    bool ask_user) override;

 private:
  std::string proc_root_;
};

}  // namespace velmar::mac::automation_probe::linux_layer
