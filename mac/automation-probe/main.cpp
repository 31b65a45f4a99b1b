// automation-probe: exit status 0 when this process may send the Computer Use
// service its Apple event, 1 otherwise; arguments are ignored. On Linux the
// stand-in layer answers from the kernel's process table.
#include <iostream>

#include "mac/automation-probe/linux/proc_backend.hpp"
#include "mac/automation-probe/probe.hpp"

int main() {
  velmar::mac::automation_probe::linux_layer::ProcBackend backend;
  velmar::mac::automation_probe::Probe probe(backend, std::cout, std::cerr);
  return probe.run();
}
