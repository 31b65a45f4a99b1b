#include "gateway/src/adapters/feishu_card/card.hpp"

#include <algorithm>
#include <vector>

#include <boost/json/array.hpp>

#include "base/text/unicode.hpp"

namespace velmar::gateway::adapters::feishu_card {
namespace {

using base::text::trim;
using base::text::trim_start;

constexpr std::string_view kFence = "```";

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (;;) {
    const auto lf = text.find('\n', start);
    if (lf == std::string_view::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, lf - start));
    start = lf + 1;
  }
}

bool is_blank(std::string_view line) { return trim(line).empty(); }

// A table's delimiter row, as the card decision sees it.
bool is_delimiter_row(std::string_view line) {
  const std::string_view t = trim(line);
  if (t.find('|') == std::string_view::npos || t.find('-') == std::string_view::npos) return false;
  return std::all_of(t.begin(), t.end(), [](char c) { return c == '|' || c == '-' || c == ':' || c == ' '; });
}

// The trimmed row without one leading and one trailing "|".
std::string_view without_outer_pipes(std::string_view row) {
  std::string_view t = trim(row);
  if (t.starts_with('|')) t.remove_prefix(1);
  if (t.ends_with('|')) t.remove_suffix(1);
  return t;
}

bool is_bare_fence(std::string_view line) { return trim(line) == kFence; }

}  // namespace

bool should_use_card(std::string_view text, StreamingMode mode, std::uint64_t promote_bytes) {
  if (mode == StreamingMode::Off) return false;
  if (mode == StreamingMode::Card) return true;
  if (text.size() >= promote_bytes) return true;
  const auto lines = lines_of(text);
  if (std::any_of(lines.begin(), lines.end(), [](std::string_view l) { return trim_start(l).starts_with(kFence); }))
    return true;
  return std::any_of(lines.begin(), lines.end(), is_delimiter_row);
}

boost::json::object markdown_to_card_v2(std::string_view text, bool streaming) {
  const std::optional<std::string> cleaned = strip_redundant_table_fence(text);
  boost::json::object element{{"tag", "markdown"},
                              {"element_id", kStreamElementId},
                              {"content", cleaned ? std::string_view(*cleaned) : text}};
  boost::json::object config{{"streaming_mode", streaming}};
  if (streaming) config["streaming_config"] = boost::json::object{{"print_strategy", "fast"}};
  return boost::json::object{{"schema", "2.0"},
                             {"config", std::move(config)},
                             {"body", boost::json::object{{"elements", boost::json::array{std::move(element)}}}}};
}

std::size_t count_table_cols(std::string_view row) {
  const std::string_view inner = without_outer_pipes(row);
  return static_cast<std::size_t>(std::count(inner.begin(), inner.end(), '|')) + 1;
}

bool is_delim_cell(std::string_view cell) {
  std::string_view t = trim(cell);
  if (t.starts_with(':')) t.remove_prefix(1);
  if (t.ends_with(':')) t.remove_suffix(1);
  return !t.empty() && t.find_first_not_of('-') == std::string_view::npos;
}

bool is_single_gfm_table(std::span<const std::string_view> lines) {
  if (lines.size() < 3 || std::any_of(lines.begin(), lines.end(), is_blank)) return false;
  const std::string_view header = lines[0];
  if (header.find('|') == std::string_view::npos) return false;
  const std::string_view delim = trim(lines[1]);
  if (delim.find('|') == std::string_view::npos || delim.find('-') == std::string_view::npos) return false;
  if (count_table_cols(delim) != count_table_cols(header)) return false;
  const std::string_view cells = without_outer_pipes(delim);
  std::size_t start = 0;
  for (;;) {
    const auto bar = cells.find('|', start);
    if (!is_delim_cell(cells.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start)))
      return false;
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }
  return std::all_of(lines.begin() + 2, lines.end(),
                     [](std::string_view l) { return l.find('|') != std::string_view::npos; });
}

std::optional<std::string> strip_redundant_table_fence(std::string_view text) {
  if (text.find(kFence) == std::string_view::npos) return std::nullopt;
  const auto lines = lines_of(text);
  std::vector<std::string_view> out;
  out.reserve(lines.size());
  bool dropped = false;
  std::size_t i = 0;
  while (i < lines.size()) {
    if (!is_bare_fence(lines[i])) {
      out.push_back(lines[i++]);
      continue;
    }
    std::size_t close = i + 1;
    while (close < lines.size() && !is_bare_fence(lines[close])) ++close;
    if (close == lines.size()) {
      out.push_back(lines[i++]);
      continue;
    }
    std::size_t first = i + 1, last = close;
    while (first < last && is_blank(lines[first])) ++first;
    while (last > first && is_blank(lines[last - 1])) --last;
    const std::span<const std::string_view> candidate(lines.data() + first, last - first);
    if (is_single_gfm_table(candidate)) {
      out.insert(out.end(), candidate.begin(), candidate.end());
      dropped = true;
    } else {
      out.insert(out.end(), lines.begin() + static_cast<std::ptrdiff_t>(i),
                 lines.begin() + static_cast<std::ptrdiff_t>(close) + 1);
    }
    i = close + 1;
  }
  if (!dropped) return std::nullopt;
  std::string joined;
  joined.reserve(text.size());
  for (std::size_t k = 0; k < out.size(); ++k) {
    if (k) joined += '\n';
    joined += out[k];
  }
  return joined;
}

}  // namespace velmar::gateway::adapters::feishu_card
