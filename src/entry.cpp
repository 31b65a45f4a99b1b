#include "src/entry.hpp"

#include "base/error/error.hpp"
#include "base/log/log.hpp"

namespace velmar::app {

int main(int, char**) {
  base::log::init();
  return base::report_fatal(base::Error("velmar is not available in this build"));
}

}  // namespace velmar::app
