// The few digests the AWS layer needs (SHA-256, HMAC-SHA256, hex, Base64),
// kept in one place so the layer can move to base/crypto in one edit.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace velmar::base::aws::detail {

using Digest = std::array<unsigned char, 32>;

Digest sha256(std::string_view data);
Digest hmac_sha256(std::string_view key, std::string_view data);
std::string hex(const unsigned char* data, std::size_t size);
inline std::string hex(const Digest& d) { return hex(d.data(), d.size()); }
inline std::string sha256_hex(std::string_view data) { return hex(sha256(data)); }
std::string base64(const unsigned char* data, std::size_t size);
inline std::string base64(const Digest& d) { return base64(d.data(), d.size()); }

// Incremental SHA-256 for bodies that arrive in pieces.
class Sha256 final {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view data);
  Digest finish();

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

}  // namespace velmar::base::aws::detail
