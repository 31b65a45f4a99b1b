#include "core/src/acp/session_credentials.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <set>

#include <fmt/format.h>

#include "base/crypto/hash.hpp"
#include "base/error/error.hpp"
#include "base/fs/atomic_write.hpp"
#include "base/fs/private_dir.hpp"
#include "core/src/acp/protocol.hpp"

namespace velmar::core::acp {

namespace {
std::atomic<std::uint64_t> tmp_seq{0};
}

std::filesystem::path session_credentials_dir(const std::filesystem::path& root, std::string_view key) {
  auto digest = base::crypto::sha256(base::crypto::ByteView(key.data(), key.size()));
  std::string hex;
  for (std::size_t i = 0; i < 16; ++i) hex += fmt::format("{:02x}", digest[i]);
  return root / hex;
}

bool valid_credential_name(std::string_view name) {
  if (name.empty()) return false;
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!letter(name[0])) return false;
  for (char c : name.substr(1))
    if (!letter(c) && !(c >= '0' && c <= '9')) return false;
  return true;
}

std::optional<std::filesystem::path> try_write_session_credentials(const std::filesystem::path& root, std::string_view key,
                                                                   const std::optional<boost::json::value>& meta) {
  if (!meta) return std::nullopt;
  std::map<std::string, std::string> creds;  // sorted by name
  if (const auto* c = find_pointer(*meta, "/velmar-ext~1credentials"); c && c->is_object())
    for (const auto& e : c->get_object())
      if (e.value().is_string() && valid_credential_name(e.key()))
        creds[std::string(e.key())] = std::string(e.value().get_string());
  auto dir = session_credentials_dir(root, key);
  if (creds.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    if (ec && ec != std::errc::no_such_file_or_directory)
      throw base::os_error(fmt::format("cannot remove {}", dir.string()), ec);
    return std::nullopt;
  }
  base::fs::create_private_dir(dir);
  for (const auto& [name, value] : creds) {
    base::fs::detail::write_atomic(dir / name, value, std::nullopt, [&] {
      return fmt::format(".{}.{}.{}.tmp", name, ::getpid(), tmp_seq.fetch_add(1));
    });
  }
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    std::string fname = it->path().filename().string();
    if (fname.starts_with('.') || creds.contains(fname)) continue;
    std::error_code rm;
    std::filesystem::remove(it->path(), rm);
    if (rm && rm != std::errc::no_such_file_or_directory)
      throw base::os_error(fmt::format("cannot remove {}", it->path().string()), rm);
  }
  if (ec) throw base::os_error(fmt::format("cannot list {}", dir.string()), ec);
  return dir;
}

}  // namespace velmar::core::acp
