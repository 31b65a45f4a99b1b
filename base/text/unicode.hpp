// Unicode character properties and case mapping (ICU), on UTF-8 text.
#pragma once

#include <string>
#include <string_view>

namespace velmar::base::text {

// Full lower-case mapping of the root locale ("İ" becomes "i̇", final sigma
// handled). Bad UTF-8 sequences come out as U+FFFD.
std::string to_lower(std::string_view text);

// The White_Space property (includes U+00A0, U+3000, U+2028, not U+200B).
bool is_white_space(char32_t cp) noexcept;
// A word character: Alphabetic, a mark (general category M), a decimal digit
// (Nd), connector punctuation (Pc, so "_") or Join_Control (U+200C, U+200D).
bool is_word_char(char32_t cp) noexcept;
// An alphanumeric character: Alphabetic, or a number of any kind (general
// category Nd, Nl or No, so "²" and "½" count). Unlike `is_word_char`, marks
// that are not Alphabetic, "_" and the joiners do not count.
bool is_alphanumeric(char32_t cp) noexcept;

// `text` without leading and trailing White_Space characters. The result
// views `text`.
std::string_view trim(std::string_view text) noexcept;
std::string_view trim_start(std::string_view text) noexcept;
std::string_view trim_end(std::string_view text) noexcept;

// ASCII-only case-insensitive equality ("FaLsE" == "false"; no other letters fold).
bool ascii_iequals(std::string_view a, std::string_view b) noexcept;

}  // namespace velmar::base::text
