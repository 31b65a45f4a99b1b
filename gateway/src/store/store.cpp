/*
 * Turns one blob of bytes into one file and reports a handled failure as an empty result plus an
 * ERROR line, so a caller tests the optional instead of catching. The size check comes first, then
 * the directory is made if stat cannot find it, then the write runs; the last two go through
 * run_blocking.
 */
#include "gateway/src/store/store.hpp"

#include <sys/stat.h>

#include "base/async/runtime.hpp"
#include "base/crypto/random.hpp"
#include "base/error/error.hpp"
#include "base/fs/atomic_write.hpp"
#include "base/fs/private_dir.hpp"
#include "base/log/log.hpp"

namespace velmar::gateway::store {
namespace {

constexpr const char* kTarget = "velmar_gateway::store";
using base::log::kv;

}  // namespace

std::string inbound_media_dir(const std::filesystem::path& home) {
  return std::filesystem::absolute(home / ".velmar" / "media" / "inbound").string();
}

boost::asio::awaitable<std::optional<std::string>> store_media(std::string inbound_dir, std::string bytes) {
  const std::uint64_t size = bytes.size();
  // The limit is inclusive: 20971520 bytes pass, 20971521 are refused before any path is touched.
  if (size > kMaxStoredBytes) {
    VLOG_ERROR(kTarget, "store_media rejected: exceeds size limit", kv("size", size), kv("max", kMaxStoredBytes));
    co_return std::nullopt;
  }
  struct stat st{};
  if (::stat(inbound_dir.c_str(), &st) != 0) {
    // A failure here shows as the write's failure below.
    auto make = [dir = inbound_dir] {
      try {
        base::fs::create_private_dir(dir);
      } catch (...) {
      }
    };
    try {
      co_await base::async::run_blocking(std::move(make));
    } catch (...) {
    }
  }
  std::string path = inbound_dir + "/" + base::crypto::uuid_v4();
  std::optional<std::string> failure;
  try {
    // Capturing by reference works because path and bytes live in the coroutine frame, which stays
    // suspended until the write ends.
    auto write = [&path, &bytes] { base::fs::write_private_atomic(path, bytes); };
    co_await base::async::run_blocking(std::move(write));
  } catch (const base::Error& e) {
    failure = e.one_line();
  } catch (...) {
    failure = "background task failed";
  }
  if (failure) {
    VLOG_ERROR(kTarget, "failed to store media file", kv("error", *failure));
    co_return std::nullopt;
  }
  VLOG_INFO(kTarget, "media stored", kv("path", path), kv("size", size));
  co_return path;
}

}  // namespace velmar::gateway::store
