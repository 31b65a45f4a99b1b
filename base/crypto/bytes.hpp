// Byte strings for the crypto helpers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ranges>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace velmar::base::crypto {

using Bytes = std::vector<std::uint8_t>;

// A read-only view of bytes: any contiguous range of 1-byte elements (std::string,
// std::string_view, Bytes, std::array<uint8_t, N>, std::span) or a C string.
class ByteView {
 public:
  constexpr ByteView() noexcept = default;
  ByteView(const void* data, std::size_t size) noexcept
      : data_(static_cast<const std::uint8_t*>(data)), size_(size) {}
  ByteView(const char* text) noexcept : ByteView(text, std::strlen(text)) {}  // NOLINT: implicit by design
  template <class R>
    requires std::ranges::contiguous_range<R> && std::ranges::sized_range<R> &&
             (sizeof(std::ranges::range_value_t<R>) == 1) &&
             std::is_trivially_copyable_v<std::ranges::range_value_t<R>>
  ByteView(const R& range) noexcept  // NOLINT: implicit by design
      : ByteView(std::ranges::data(range), std::ranges::size(range)) {}

  const std::uint8_t* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  const std::uint8_t* begin() const noexcept { return data_; }
  const std::uint8_t* end() const noexcept { return data_ + size_; }
  std::uint8_t operator[](std::size_t i) const noexcept { return data_[i]; }
  std::string_view as_chars() const noexcept {
    return {reinterpret_cast<const char*>(data_), size_};
  }

 private:
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

inline Bytes to_bytes(ByteView v) { return Bytes(v.begin(), v.end()); }
inline std::string to_string(ByteView v) { return std::string(v.as_chars()); }

}  // namespace velmar::base::crypto
