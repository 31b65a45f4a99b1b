// Pre-seed layers: ZIP or gzip-compressed tar objects in S3, downloaded one
// after another before the broker's services exist, checked against S3's
// stored SHA-256, unpacked under limits into a staging directory inside the
// target and merged into it (later layers replace files of earlier ones).
//
// Nothing is ever written outside the target or through a symbolic link:
// every file-system step walks the path one component at a time without
// following links (O_NOFOLLOW beneath an open directory), link targets are
// checked against what is already on disk, and merging a directory onto an
// existing link fails the layer.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/error/error.hpp"
#include "core/src/config/config.hpp"

namespace velmar::base::aws {
class S3Client;
}

namespace velmar::core::pre_seed {

using Deadline = std::chrono::steady_clock::time_point;

inline constexpr std::size_t kMaxSources = 5;

// Limits of one archive. Tests shrink them; the start-up uses the defaults.
struct Limits {
  std::uint64_t max_entries = 10000;
  std::uint64_t max_total_bytes = 524288000;  // sum of the entries' sizes
};

class PreSeedError : public base::Error {
 public:
  using base::Error::Error;
};

// All layers of `config`, in order, each under its own time budget and the
// failure policy. Throws the error that ends start-up.
boost::asio::awaitable<void> run(config::PreSeedConfig config);

// One layer: GetObject with checksum mode, size and checksum checks, then
// extract_and_apply on the blocking pool.
boost::asio::awaitable<void> download_and_extract(std::shared_ptr<base::aws::S3Client> client, std::string source,
                                                  std::filesystem::path target, std::uint64_t max_bytes,
                                                  Deadline deadline);

// Blocking. Unpacks `bytes` (gzip tar when it starts with 1F 8B, else ZIP)
// into a fresh staging directory inside `target`, merges it into `target` and
// removes the staging directory, on failure too.
void extract_and_apply(std::string_view bytes, const std::filesystem::path& target, Deadline deadline);
void extract_and_apply(std::string_view bytes, const std::filesystem::path& target, Deadline deadline,
                       const Limits& limits);

// Blocking. The tar branch, into an existing (empty) staging directory.
void extract_tarball_with_limits(std::string_view bytes, const std::filesystem::path& staging, Deadline deadline,
                                 const Limits& limits = {});
// Blocking. The ZIP branch, into an existing (empty) staging directory.
void extract_zip_with_limits(std::string_view bytes, const std::filesystem::path& staging, Deadline deadline,
                             const Limits& limits = {});

// Blocking. Moves the contents of `source` into `destination`: directories
// merged, files and links replaced, nothing else removed.
void move_recursive(const std::filesystem::path& source, const std::filesystem::path& destination,
                    Deadline deadline);

// "." dropped, ".." removes the previous normal name (dropped at the root or
// at the start); the file system is not consulted.
std::filesystem::path normalize_path(const std::filesystem::path& path);

// S3's Base64 SHA-256 checksum as 64 lower-case hex digits; canonical padding
// is required.
std::string base64_sha256_to_hex(std::string_view text);

// HOME, or "/home/agent" when it is unset or not valid UTF-8.
std::filesystem::path dirs_home();

}  // namespace velmar::core::pre_seed
