// The runtime state directory and its private files: where it is, how a
// file in it is replaced so that readers never see half of it, the legacy
// runtime password, the console switch and the runtime instance id.
// Blocking file I/O: from a coroutine, call through async::run_blocking.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/crypto/bytes.hpp"
#include "base/time/clock.hpp"

namespace velmar::gateway::adapters::runtime_credentials {

inline constexpr std::string_view kLogTarget = "velmar_gateway::adapters::runtime_credentials";

// VELMAR_RUNTIME_STATE_DIR when set and not blank (as set), else
// `home`/.velmar-runtime (`home`: the home directory start-up resolved).
std::filesystem::path state_dir(const std::filesystem::path& home);
// VELMAR_RUNTIME_LEGACY_KEY_FILE by the same rule, else `dir`/auth-key.
std::filesystem::path legacy_key_file(const std::filesystem::path& dir);
// The password with every CR and LF removed, and the file's modification
// time (now when unreadable); nullopt when unreadable or empty.
std::optional<std::pair<std::string, base::time::SystemTime>> read_legacy_key(const std::filesystem::path& file);

std::string random_hex(std::size_t n_bytes);
std::string hex(base::crypto::ByteView bytes);
// VELMAR_RUNTIME_CONSOLE exactly "1" or "true".
bool console_enabled();

// A new complete synced 0600 file ".{name}.{12 hex}" beside `target` (the
// parent created 0700 when missing); throws base::Error, leaving nothing.
std::filesystem::path write_private_temp(const std::filesystem::path& target, std::string_view bytes);
// Replaces `target` whole through such a temporary file; the parent is
// synced after the rename (a failed sync is only a warning).
void write_private_atomic(const std::filesystem::path& target, std::string_view bytes);
// Removes the temporaries of `target` that writers killed mid-write left
// beside it (these and the foundation's forms, regular files of this user
// unchanged for base::fs::kStaleTemporaryAge); the owner of a file calls it
// when it opens the directory. Failures are logged, never thrown.
void remove_stale_private_temporaries(const std::filesystem::path& target);

// The runtime instance id kept in `dir`/instance-id (created once by a hard
// link, so processes starting together agree); a per-process UUID when it
// cannot be kept (logged at ERROR).
std::string load_instance_id(const std::filesystem::path& dir);

}  // namespace velmar::gateway::adapters::runtime_credentials
