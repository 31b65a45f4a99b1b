// Directories that only their user may enter (~/.velmar, the session
// credentials root, the runtime state directory).
#pragma once

#include <filesystem>

namespace velmar::base::fs {

// Creates `path`, and any missing parent, with mode 0700 exactly (whatever
// the umask). An existing directory owned by the effective user is tightened
// to 0700; one owned by someone else is left as it is. Throws Error when the
// path exists but is not a directory, or cannot be created. Blocking.
void create_private_dir(const std::filesystem::path& path);

}  // namespace velmar::base::fs
