// Prompt directives: "[[name:value]]" at the very start of a chat message set
// properties of the conversation's session ("title" names the thread, "ws"
// picks the working directory, which must lie inside the bot home).
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/src/config/config.hpp"

namespace velmar::core::format {

struct SessionMetadata {
  std::optional<std::string> title;
  // Every directive read, known or not; a name given twice keeps the later value.
  std::map<std::string, std::string> directives;
  friend bool operator==(const SessionMetadata&, const SessionMetadata&) = default;
};

struct ParseResult {
  std::string prompt;  // the message without its leading directives, trimmed
  SessionMetadata metadata;
  friend bool operator==(const ParseResult&, const ParseResult&) = default;
};

// Never fails: text that is not a leading directive stays in the prompt.
ParseResult parse_directives(std::string_view text);

// Either the workspace directory (canonical, symbolic links resolved) or the
// text that tells the user why the value was refused.
struct WorkspaceResolution {
  std::optional<std::filesystem::path> directory;
  std::string error;
  bool ok() const noexcept { return directory.has_value(); }
};

// `value` is "@alias", "~", "~/…" or an absolute path; `aliases` maps alias
// names (without "@") to path texts. Touches nothing on the file system.
WorkspaceResolution resolve_workspace(std::string_view value, const config::StringMap& aliases,
                                      const std::filesystem::path& bot_home);

}  // namespace velmar::core::format
