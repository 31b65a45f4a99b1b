// A failure whose message start-up has already logged: the entry turns it
// into its exit status without printing anything.
#pragma once

#include "base/error/error.hpp"

namespace velmar::app {

class ReportedExit : public base::Error {
 public:
  explicit ReportedExit(int status) : base::Error("exit already reported"), status_(status) {}
  int status() const noexcept { return status_; }

 private:
  int status_;
};

}  // namespace velmar::app
