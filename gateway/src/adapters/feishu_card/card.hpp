// Feishu's streaming cards as documents: whether a reply is shown as a card,
// the card JSON 2.0 document with its one markdown element, and the clean-up
// of code fences that wrap nothing but one table (a card renders a table
// itself, a fenced one as code).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "gateway/src/adapters/feishu_card/streaming_mode.hpp"

namespace velmar::gateway::adapters::feishu_card {

// The id of the card's markdown element, which element updates address.
inline constexpr std::string_view kStreamElementId = "md_stream";

// Off: no; Card: yes; Auto: when the text is at least `promote_bytes` bytes
// of UTF-8, holds a line that starts (after leading white space) with "```",
// or holds a table's delimiter row (only "|", "-", ":" and spaces, at least
// one "|" and one "-").
bool should_use_card(std::string_view text, StreamingMode mode, std::uint64_t promote_bytes);

// {"body":{"elements":[{"content":…,"element_id":"md_stream","tag":"markdown"}]},
//  "config":{"streaming_config":{"print_strategy":"fast"},"streaming_mode":true},"schema":"2.0"}
// with the text cleaned by strip_redundant_table_fence; "streaming_config"
// only when `streaming` is set. Written with to_sorted_json, the keys come in
// ascending order.
boost::json::object markdown_to_card_v2(std::string_view text, bool streaming);

// The text with the fences removed that wrap exactly one table (a fence line
// without a language, blank lines just inside it dropped too); nullopt when
// nothing is removed, the text then standing as it is without a copy.
std::optional<std::string> strip_redundant_table_fence(std::string_view text);

// The cells of a table row: the trimmed row without one leading and one
// trailing "|" (a lone "|" once), then its "|" count plus one.
std::size_t count_table_cols(std::string_view row);

// A delimiter row's cell: trimmed, an optional ":", one or more "-", an
// optional ":" at the end.
bool is_delim_cell(std::string_view cell);

// Whether `lines` are exactly one table: at least three lines, none blank, a
// header with "|", a delimiter row with "|" and "-" whose cells all pass
// is_delim_cell and match the header's count, and "|" in every further line.
bool is_single_gfm_table(std::span<const std::string_view> lines);

}  // namespace velmar::gateway::adapters::feishu_card
