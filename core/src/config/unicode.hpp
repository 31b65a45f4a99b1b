// The Unicode rules the configuration code applies to text it reads: UTF-8
// validation with a description of the first bad sequence, environment values
// (a value that is not UTF-8 counts as unset), full lower-casing, white space
// and word characters.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmar::core::config {

// nullopt when `bytes` is valid UTF-8; otherwise a description of the first
// invalid sequence, e.g. "invalid utf-8 sequence of 1 bytes from index 3".
std::optional<std::string> utf8_error(std::string_view bytes);

// `bytes` with every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// The variable's value; nullopt when unset or not valid UTF-8.
std::optional<std::string> env_utf8(const char* name);

// Full Unicode lower-casing with the root locale ("İ" becomes "i̇").
std::string lower_full(std::string_view text);

// Splits at runs of Unicode white space; no empty tokens.
std::vector<std::string> split_white_space(std::string_view text);

// Decodes one code point at `pos` of valid or invalid UTF-8; advances `pos`.
// An invalid byte decodes as U+FFFD and advances one byte.
char32_t next_code_point(std::string_view text, std::size_t& pos);

// Alphabetic, a combining mark, a decimal digit, connector punctuation or a
// join control.
bool is_word_char(char32_t c);

}  // namespace velmar::core::config
