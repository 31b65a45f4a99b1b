// display-relay: the screen host program, on the Linux stand-in layer.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/time/clock.hpp"
#include "mac/display-relay/linux/layer.hpp"
#include "mac/display-relay/process.hpp"

extern char** environ;

namespace {

using namespace velmar::mac::display_relay;

class StandardStreams final : public Output {
 public:
  void out(std::string_view line) override { write(stdout, line); }
  void err(std::string_view line) override { write(stderr, line); }

 private:
  // One call per line, so lines of several threads do not mix.
  static void write(std::FILE* f, std::string_view line) {
    std::string text(line);
    text.push_back('\n');
    std::fwrite(text.data(), 1, text.size(), f);
  }
};

// Other threads are still running at every exit: flush and leave without
// static destructors.
[[noreturn]] void leaveProcess(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv, argv + argc);
  std::vector<std::string> environment;
  for (char** e = environ; e && *e; ++e) environment.emplace_back(*e);
  StandardStreams streams;
  linux_layer::Layer layer;
  Process process(layer.platform(), streams, velmar::base::time::real_clock(), std::chrono::seconds(60),
                         [](int status) { leaveProcess(status); });
  process.main(arguments, environment);
  leaveProcess(kExitOrderly);
}
