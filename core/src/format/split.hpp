// Keeping delivered text within a platform's message cap. Lengths are counted
// in Unicode scalar values; cuts fall on extended grapheme cluster boundaries
// where they can; positions are byte offsets on character boundaries.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace velmar::core::format {

// Unicode scalar values in `text` (a bad UTF-8 sequence counts as one).
std::size_t char_count(std::string_view text) noexcept;

// Byte length of the longest prefix of whole grapheme clusters holding at most
// `max_chars` characters; with `prefer_whitespace`, when the text does not fit
// whole, the prefix ends after the last all-white-space cluster instead (when
// there is one). 0: not even the first cluster fits.
std::size_t split_point(std::string_view text, std::size_t max_chars, bool prefer_whitespace);

// Chunks of at most `limit` characters, lines kept whole where they can be and
// code fences closed and reopened at every cut inside them. A text that fits
// comes back as the only chunk.
std::vector<std::string> split_message(std::string_view text, std::size_t limit);

// The last `max_chars` characters of the text, or all of it; no marker.
std::string truncate_chars_tail(std::string_view text, std::size_t max_chars);

// A short thread title: mention placeholders removed, GitHub issue and pull
// request links written as "owner/repo#N", at most 40 characters + "...".
std::string shorten_thread_name(std::string_view text);

}  // namespace velmar::core::format
