// The inbound media store: files that users sent, kept under the home so
// that the gateway intake may read them by path. Never removed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace velmar::gateway::store {

inline constexpr std::uint64_t kMaxStoredBytes = 20'971'520;

// `home` joined with ".velmar/media/inbound", made absolute against the
// working directory, not canonicalised. Start-up computes it once and hands
// the same text to the store and to the gateway event context.
std::string inbound_media_dir(const std::filesystem::path& home);

// Writes `bytes` as a new file named by a fresh UUID in `inbound_dir` (made
// 0700 with its parents when missing) with an atomic private write, and
// returns its path. Nothing (and an ERROR line) for a file over 20 MiB or a
// failed write; a failed write leaves nothing under the final name. Runs its
// file work on the blocking pool.
boost::asio::awaitable<std::optional<std::string>> store_media(std::string inbound_dir, std::string bytes);

}  // namespace velmar::gateway::store
