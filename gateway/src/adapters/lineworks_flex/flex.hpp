// Rendering an agent reply written in Markdown as one LINE WORKS Flex bubble
// with the alternative text shown where a Flex message cannot be displayed.
// Pure: no I/O, no state, no logs; safe on any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

namespace velmar::gateway::adapters::lineworks_flex {

// Components the body box may hold (headings, paragraphs, quotes, code boxes).
inline constexpr std::size_t kMaxComponents = 120;
// The bubble written as compact JSON may take at most this many bytes.
inline constexpr std::size_t kMaxBubbleBytes = 20000;
// The alternative text's length in Unicode scalar values.
inline constexpr std::size_t kMaxAltTextChars = 400;

struct FlexMessage {
  // At most kMaxAltTextChars characters, a longer one cut and ended with "…".
  std::string alt_text;
  // {"type":"bubble","body":{...}}: what the message body carries as "contents".
  boost::json::object bubble;
};

// The reply as a Flex bubble, or nullopt when the text uses no Markdown, or
// its bubble would hold no component, more than kMaxComponents, or more than
// kMaxBubbleBytes of JSON: the caller then sends it as plain text. Never throws
// for any input (invalid UTF-8 included).
std::optional<FlexMessage> markdown_to_flex(std::string_view text);

// One line as a paragraph: plain ({"text": line}) when the inline scan gives
// exactly one plain span, otherwise styled ({"text": " ", "contents": spans}).
boost::json::object text_component(std::string_view line);

// The inline scan of one line: "**" bold, "*" italic and "`" code spans
// between a marker and its next occurrence, plain spans between them; an
// unpaired marker stays literal and markers do not nest.
boost::json::array inline_spans(std::string_view line);

// The number of leading ASCII digits when there are one to three and ". "
// follows them (an ordered list item), otherwise nullopt.
std::optional<std::size_t> ordered_list_prefix(std::string_view line);

// The code box of a fenced block: one code line per given line, as written,
// " " for an empty line.
boost::json::object code_box(std::span<const std::string_view> lines);

}  // namespace velmar::gateway::adapters::lineworks_flex
