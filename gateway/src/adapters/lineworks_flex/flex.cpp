#include "gateway/src/adapters/lineworks_flex/flex.hpp"

#include <algorithm>
#include <vector>

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/storage_ptr.hpp>
#include <boost/json/value.hpp>

#include "base/json/strict.hpp"
#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"

namespace velmar::gateway::adapters::lineworks_flex {
namespace {

namespace bj = boost::json;
namespace text = base::text;

constexpr std::string_view kFence = "```";

enum class SpanKind { Plain, Bold, Italic, Code };

struct Span {
  SpanKind kind;
  // A part of the scanned line: a plain run is always a contiguous slice,
  // since an unpaired marker is kept literally where it stands.
  std::string_view text;
};

// The scan behind inline_spans and text_component, on views of `s`.
std::vector<Span> scan_spans(std::string_view s) {
  std::vector<Span> spans;
  std::size_t plain_start = 0;
  std::size_t i = 0;
  const auto flush = [&](std::size_t end) {
    if (end > plain_start) spans.push_back({SpanKind::Plain, s.substr(plain_start, end - plain_start)});
  };
  while (true) {
    // A plain loop: find_first_of calls memchr once per character here.
    while (i < s.size() && s[i] != '*' && s[i] != '`') ++i;
    if (i == s.size()) break;
    std::string_view marker;
    SpanKind kind = SpanKind::Plain;
    if (s.compare(i, 2, "**") == 0) {
      marker = "**";
      kind = SpanKind::Bold;
    } else if (s[i] == '*') {
      marker = "*";
      kind = SpanKind::Italic;
    } else {
      marker = "`";
      kind = SpanKind::Code;
    }
    const std::size_t open_end = i + marker.size();
    const std::size_t close = s.find(marker, open_end);
    if (close == std::string_view::npos) {
      // Unpaired: the marker stays in the plain run.
      i = open_end;
      continue;
    }
    flush(i);
    spans.push_back({kind, s.substr(open_end, close - open_end)});
    i = close + marker.size();
    plain_start = i;
  }
  flush(s.size());
  return spans;
}

// Every builder takes the storage of the bubble it goes into: built in the
// bubble's own storage, a component is moved into it rather than copied.
bj::object span_object(const Span& span, const bj::storage_ptr& sp) {
  bj::object o(sp);
  o.reserve(3);
  o.emplace("type", "span");
  o.emplace("text", span.text);
  switch (span.kind) {
    case SpanKind::Plain:
      break;
    case SpanKind::Bold:
      o.emplace("weight", "bold");
      break;
    case SpanKind::Italic:
      o.emplace("style", "italic");
      break;
    case SpanKind::Code:
      o.emplace("color", "#D63384");
      break;
  }
  return o;
}

bj::object paragraph(std::string_view shown, const bj::storage_ptr& sp) {
  bj::object o(sp);
  o.reserve(5);
  o.emplace("type", "text");
  o.emplace("text", shown);
  o.emplace("wrap", true);
  o.emplace("size", "sm");
  return o;
}

bj::object heading(std::string_view title, std::size_t level, const bj::storage_ptr& sp) {
  bj::object o(sp);
  o.reserve(6);
  o.emplace("type", "text");
  o.emplace("text", title);
  o.emplace("weight", "bold");
  o.emplace("size", level == 1 ? "xl" : level == 2 ? "lg" : "md");
  o.emplace("wrap", true);
  o.emplace("margin", "md");
  return o;
}

bj::object quote(std::string_view quoted, const bj::storage_ptr& sp) {
  bj::object o = paragraph(quoted, sp);
  o.emplace("color", "#888888");
  o.emplace("style", "italic");
  return o;
}

// The lines of the text: split at line feeds, a carriage return before one
// dropped. A final line feed ends the last line rather than opening an empty
// one, so "```\ncode\n" holds one code line, not a second blank one.
std::vector<std::string_view> split_lines(std::string_view s) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t end = s.find('\n', start);
    const bool last = end == std::string_view::npos;
    if (last) end = s.size();
    std::string_view line = s.substr(start, end - start);
    if (!last && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

bool starts_with_any_marker(std::string_view t) {
  return t.starts_with("- ") || t.starts_with("* ") || t.starts_with("> ");
}

std::size_t leading_hashes(std::string_view t) {
  std::size_t n = 0;
  while (n < t.size() && t[n] == '#') ++n;
  return n;
}

bool looks_like_markdown(const std::vector<std::string_view>& lines, std::string_view whole) {
  for (const auto line : lines) {
    const std::string_view t = text::trim_start(line);
    const std::size_t hashes = leading_hashes(t);
    if ((hashes >= 1 && hashes <= 6) || t.starts_with(kFence) || starts_with_any_marker(t) ||
        ordered_list_prefix(t))
      return true;
  }
  return whole.find("**") != std::string_view::npos || whole.find('`') != std::string_view::npos;
}

// The components of the body box in the order of the text, or nullopt as
// soon as there would be more than kMaxComponents.
bj::array spans_array(const std::vector<Span>& spans, const bj::storage_ptr& sp) {
  bj::array out(sp);
  out.reserve(spans.size());
  for (const auto& span : spans) out.emplace_back(span_object(span, sp));
  return out;
}

bj::object paragraph_of(std::string_view line, const bj::storage_ptr& sp) {
  const std::vector<Span> spans = scan_spans(line);
  if (spans.size() == 1 && spans.front().kind == SpanKind::Plain) return paragraph(spans.front().text, sp);
  bj::object o = paragraph(" ", sp);
  o.emplace("contents", spans_array(spans, sp));
  return o;
}

bj::object code_box_of(std::span<const std::string_view> lines, const bj::storage_ptr& sp) {
  bj::array contents(sp);
  contents.reserve(lines.size());
  for (const auto line : lines) {
    bj::object o(sp);
    o.reserve(5);
    o.emplace("type", "text");
    o.emplace("text", line.empty() ? std::string_view(" ") : line);
    o.emplace("wrap", true);
    o.emplace("size", "xs");
    o.emplace("color", "#333333");
    contents.emplace_back(std::move(o));
  }
  bj::object box(sp);
  box.reserve(7);
  box.emplace("type", "box");
  box.emplace("layout", "vertical");
  box.emplace("backgroundColor", "#F5F5F5");
  box.emplace("cornerRadius", "6px");
  box.emplace("paddingAll", "8px");
  box.emplace("margin", "sm");
  box.emplace("contents", std::move(contents));
  return box;
}

std::optional<bj::array> build_components(const std::vector<std::string_view>& lines, const bj::storage_ptr& sp) {
  bj::array out(sp);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view t = text::trim_start(lines[i]);
    if (t.empty()) continue;
    if (out.size() == kMaxComponents) return std::nullopt;
    if (t.starts_with(kFence)) {
      std::size_t end = i + 1;
      while (end < lines.size() && !text::trim_start(lines[end]).starts_with(kFence)) ++end;
      out.emplace_back(code_box_of(std::span(lines).subspan(i + 1, end - (i + 1)), sp));
      i = end;  // the closing fence, or past the end when there is none
      continue;
    }
    const std::size_t hashes = leading_hashes(t);
    if (hashes >= 1 && hashes <= 6 && t.size() > hashes && t[hashes] == ' ') {
      out.emplace_back(heading(text::trim(t.substr(hashes + 1)), hashes, sp));
    } else if (t.starts_with("- ") || t.starts_with("* ")) {
      std::string item = "\u2022 ";
      item += t.substr(2);
      out.emplace_back(paragraph_of(item, sp));
    } else if (t.starts_with("> ")) {
      out.emplace_back(quote(t.substr(2), sp));
    } else {
      // Ordered list items keep their number and period, as any other line.
      out.emplace_back(paragraph_of(t, sp));
    }
  }
  return out;
}

// The non-empty lines trimmed and joined by single spaces, cut to
// kMaxAltTextChars characters. Joining stops once the cut is certain.
std::string alternative_text(const std::vector<std::string_view>& lines) {
  std::string joined;
  std::size_t chars = 0;
  std::size_t cut_at = std::string::npos;  // byte length of the first kMaxAltTextChars - 1 characters
  const auto count = [&](std::string_view piece) {
    for (std::size_t pos = 0; pos < piece.size() && chars <= kMaxAltTextChars;) {
      text::next_code_point(piece, pos);
      ++chars;
      if (chars == kMaxAltTextChars - 1) cut_at = joined.size() + pos;
    }
  };
  for (const auto line : lines) {
    const std::string_view t = text::trim(line);
    if (t.empty()) continue;
    if (!joined.empty()) {
      count(" ");
      joined += ' ';
    }
    count(t);
    joined += t;
    if (chars > kMaxAltTextChars) break;
  }
  if (chars > kMaxAltTextChars) {
    joined.resize(cut_at);
    joined += "\u2026";
  }
  return joined;
}

}  // namespace

std::optional<std::size_t> ordered_list_prefix(std::string_view line) {
  std::size_t digits = 0;
  while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9') ++digits;
  if (digits < 1 || digits > 3) return std::nullopt;
  if (line.substr(digits, 2) != ". ") return std::nullopt;
  return digits;
}

bj::array inline_spans(std::string_view line) { return spans_array(scan_spans(line), {}); }

bj::object text_component(std::string_view line) { return paragraph_of(line, {}); }

bj::object code_box(std::span<const std::string_view> lines) { return code_box_of(lines, {}); }

std::optional<FlexMessage> markdown_to_flex(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const std::vector<std::string_view> lines = split_lines(text);
  if (!looks_like_markdown(lines, text)) return std::nullopt;
  // One arena for the whole bubble: its many small keys and strings would
  // otherwise cost one allocation each. The bubble keeps the arena alive.
  // Its first block fits the bubble of a reply of up to about 25,000
  // characters (some five bytes per character); a larger text grows it only
  // as far as components are actually built.
  const std::size_t first_block = std::min<std::size_t>(5 * text.size() + 4096, 128 * 1024);
  const bj::storage_ptr sp = bj::make_shared_resource<bj::monotonic_resource>(first_block);
  std::optional<bj::array> components = build_components(lines, sp);
  if (!components || components->empty()) return std::nullopt;

  bj::object body(sp);
  body.reserve(4);
  body.emplace("type", "box");
  body.emplace("layout", "vertical");
  body.emplace("spacing", "sm");
  body.emplace("contents", std::move(*components));
  // Held as a value so that the writer below reads it in place: handing it an
  // object would copy the whole bubble into a temporary value first.
  bj::value bubble(bj::object_kind, sp);
  bj::object& top = bubble.get_object();
  top.reserve(2);
  top.emplace("type", "bubble");
  top.emplace("body", std::move(body));
  // Counted through the writer that sends it, so the limit holds for the
  // bytes sent, without holding a second copy of them.
  if (base::json::serialized_size(bubble) > kMaxBubbleBytes) return std::nullopt;
  FlexMessage message{{}, std::move(top)};
  message.alt_text = alternative_text(lines);
  return message;
}

}  // namespace velmar::gateway::adapters::lineworks_flex
