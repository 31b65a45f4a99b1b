// automation-probe: whether this process may send the Computer Use service
// its Apple event. The answer is the exit status (0 granted, 1 otherwise) with
// at most one line on standard error. The platform's part (finding the
// service, asking for the permission) is the AutomationBackend; the program
// passes the Linux stand-in (linux/), tests pass fakes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ostream>
#include <string_view>
#include <vector>

namespace velmar::mac::automation_probe {

// An Apple Event four-character code, its first character in the high byte.
using FourCharCode = std::uint32_t;

constexpr FourCharCode four_char_code(const char (&code)[5]) {
  return static_cast<FourCharCode>(static_cast<unsigned char>(code[0])) << 24 |
         static_cast<FourCharCode>(static_cast<unsigned char>(code[1])) << 16 |
         static_cast<FourCharCode>(static_cast<unsigned char>(code[2])) << 8 |
         static_cast<FourCharCode>(static_cast<unsigned char>(code[3]));
}

// The service's event the permission is asked for.
inline constexpr FourCharCode kEventClass = four_char_code("SkCu");
inline constexpr FourCharCode kEventId = four_char_code("XpcN");

// The Computer Use service's bundle identifier, set when the program is built
// (VELMAR_COMPUTER_USE_SERVICE_ID). It belongs to that outside application.
extern const std::string_view kComputerUseServiceId;

// Exit statuses.
inline constexpr int kGranted = 0;
inline constexpr int kNotGranted = 1;

class AutomationBackend {
 public:
  virtual ~AutomationBackend() = default;
  // The running applications with that bundle identifier, as process ids in
  // the order the platform lists them.
  virtual std::vector<pid_t> running_processes(std::string_view bundle_id) = 0;
  // May this process send that event to the process? 0 when permitted, else
  // the platform's status. With ask_user the platform may ask the user and
  // block until they answer; no time limit applies.
  virtual std::int32_t determine_permission(pid_t pid, FourCharCode event_class, FourCharCode event_id,
                                            bool ask_user) = 0;
};

class Probe {
 public:
  // Nothing is written to `out`; `err` gets at most one line.
  Probe(AutomationBackend& backend, std::ostream& out, std::ostream& err);

  // The program: the check on a thread of its own while the calling thread
  // waits for its answer, then `err` flushed. Returns the exit status.
  int run();

  // The check itself, on the calling thread.
  int check();

 private:
  AutomationBackend& backend_;
  std::ostream& out_;
  std::ostream& err_;
};

}  // namespace velmar::mac::automation_probe
