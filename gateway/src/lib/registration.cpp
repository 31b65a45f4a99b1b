/*
 * Refuses an unusable webhook path, the empty one included, by throwing.
 */
#include "gateway/src/lib/registration.hpp"

#include <fmt/format.h>

#include "base/error/error.hpp"

namespace velmar::gateway::lib {

void check_webhook_path(std::string_view platform, std::string_view path) {
  if (path.starts_with('/') && path.find_first_of("{}") == std::string_view::npos) return;
  // fmt prints each doubled brace as a single one.
  throw base::Error(fmt::format(R"({} webhook path "{}" must begin with "/" and contain no "{{" or "}}")", platform,
                                path));
}

}  // namespace velmar::gateway::lib
