// Credentials from a session's metadata, handed to the agent as one file per
// credential in a directory of the conversation's own (owner-only modes).
// Blocking file work: call from the blocking pool.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include <boost/json/value.hpp>

namespace velmar::core::acp {

// root / first 16 bytes of SHA-256(key) in lower-case hex; the key never
// appears in a path.
std::filesystem::path session_credentials_dir(const std::filesystem::path& root, std::string_view key);

// A letter or "_" first, then letters, digits and "_" (ASCII only).
bool valid_credential_name(std::string_view name);

// Writes every string member of meta."velmar-ext/credentials" whose name is
// valid, removes files of credentials no longer present, and returns the
// directory; with no credentials removes the directory and returns nullopt;
// without metadata touches nothing. Throws base::Error.
std::optional<std::filesystem::path> try_write_session_credentials(const std::filesystem::path& root, std::string_view key,
                                                                   const std::optional<boost::json::value>& meta);

}  // namespace velmar::core::acp
