// UTF-8 validation and decoding. Outside text (environment values, request
// bodies, files) is checked here before anything treats it as text.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace velmar::base::text {

// Where and how a byte string stops being valid UTF-8.
struct Utf8Error {
  // Bytes before the first bad sequence; they are valid UTF-8.
  std::size_t valid_up_to = 0;
  // Length of the bad sequence; nullopt when the input ends inside a
  // sequence that would otherwise be valid (a truncated character).
  std::optional<std::size_t> error_len;

  // "invalid utf-8 sequence of {n} bytes from index {i}", or
  // "incomplete utf-8 byte sequence from index {i}" for a truncated end.
  std::string describe() const;
};

// nullopt when `bytes` is valid UTF-8 (no surrogates, no overlong forms,
// nothing above U+10FFFF).
std::optional<Utf8Error> utf8_error(std::string_view bytes) noexcept;
bool is_valid_utf8(std::string_view bytes) noexcept;
// Throws velmar::base::Error with the description of the first bad sequence.
void check_utf8(std::string_view bytes);

// Decodes the code point at `pos` and moves `pos` past it. A bad sequence
// decodes as U+FFFD and advances by its length (at least one byte).
// Precondition: pos < text.size().
char32_t next_code_point(std::string_view text, std::size_t& pos) noexcept;
// `bytes` with every bad sequence replaced by U+FFFD (valid text is returned as it is).
std::string utf8_lossy(std::string_view bytes);
// The longest prefix of `text` of at most `max_bytes` bytes that does not end
// inside a character: a cut is moved back over continuation bytes (at most
// three) to the start of the character it would split.
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) noexcept;
// Appends the UTF-8 form of `cp` (U+FFFD for surrogates and values above U+10FFFF).
void append_utf8(std::string& out, char32_t cp);

}  // namespace velmar::base::text
