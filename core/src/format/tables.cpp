#include "core/src/format/tables.hpp"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>

#include "base/text/utf8.hpp"
#include "core/src/acp/protocol.hpp"
#include "base/text/unicode.hpp"
#include "core/src/format/text_util.hpp"

namespace velmar::core::format {
namespace {

using detail::kFence;

struct ParserFree {
  void operator()(cmark_parser* p) const noexcept { cmark_parser_free(p); }
};
struct NodeFree {
  void operator()(cmark_node* n) const noexcept { cmark_node_free(n); }
};
struct IterFree {
  void operator()(cmark_iter* i) const noexcept { cmark_iter_free(i); }
};

cmark_syntax_extension* table_extension() {
  static cmark_syntax_extension* ext = [] {
    cmark_gfm_core_extensions_ensure_registered();
    return cmark_find_syntax_extension("table");
  }();
  return ext;
}

// Byte offsets of line starts as the parser counts lines: "\n", "\r\n" and a
// lone "\r" each end a line.
std::vector<std::size_t> line_starts(std::string_view text) {
  std::vector<std::size_t> starts{0};
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') {
      starts.push_back(i + 1);
    } else if (text[i] == '\r') {
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
      starts.push_back(i + 1);
    }
  }
  return starts;
}

class Positions {
 public:
  explicit Positions(std::string_view text) : text_(text), starts_(line_starts(text)) {}

  // Byte offset of a 1-based line and column, clamped into the text.
  std::size_t offset(int line, int column) const {
    if (line < 1) return 0;
    const auto l = static_cast<std::size_t>(line - 1);
    if (l >= starts_.size()) return text_.size();
    const std::size_t col = column > 1 ? static_cast<std::size_t>(column - 1) : 0;
    return std::min(starts_[l] + col, text_.size());
  }
  std::size_t line_start(int line) const { return offset(line, 1); }

  // The end of a table: past its last character and the line end after it,
  // so the rendered block, which ends in its own newline, takes that line's place.
  std::size_t block_end(int line, int column) const {
    std::size_t end = offset(line, column + 1);
    if (end < text_.size() && text_[end] == '\r') ++end;
    if (end < text_.size() && text_[end] == '\n') ++end;
    return end;
  }

 private:
  std::string_view text_;
  std::vector<std::size_t> starts_;
};

// The indentation that keeps the lines after a table's first line inside its
// block quote or list item: what precedes the table on its first line, with
// list markers turned into spaces ("> - " gives ">   ").
std::string container_prefix(std::string_view text, std::size_t line_start, std::size_t table_start) {
  std::string p(text.substr(line_start, table_start - line_start));
  for (char& c : p)
    if (c != '>' && c != '\t') c = ' ';
  return p;
}

bool is_table_type(const char* t, const char* name) { return t != nullptr && std::strcmp(t, name) == 0; }

std::string strip_backticks(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s)
    if (c != '`') out += c;
  return out;
}

void append_spaces(std::string& out, std::size_t n) { out.append(n, ' '); }

// Writes `block` with `prefix` after every newline but the last.
void append_prefixed(std::string& out, std::string_view block, std::string_view prefix) {
  if (prefix.empty()) {
    out.append(block);
    return;
  }
  std::size_t pos = 0;
  while (pos < block.size()) {
    const std::size_t nl = block.find('\n', pos);
    if (nl == std::string_view::npos) {
      out.append(block.substr(pos));
      return;
    }
    out.append(block.substr(pos, nl + 1 - pos));
    pos = nl + 1;
    if (pos < block.size()) out.append(prefix);
  }
}

void render_code(std::string& out, const Table& t) {
  std::size_t columns = t.header.size();
  for (const auto& r : t.rows) columns = std::max(columns, r.size());

  auto cleaned = [](const std::vector<std::string>& row, std::size_t columns) {
    std::vector<std::pair<std::string, std::size_t>> cells(columns);
    for (std::size_t j = 0; j < row.size() && j < columns; ++j) {
      cells[j].first = strip_backticks(row[j]);
      cells[j].second = display_width(cells[j].first);
    }
    return cells;
  };
  const auto header = cleaned(t.header, columns);
  std::vector<std::vector<std::pair<std::string, std::size_t>>> rows;
  rows.reserve(t.rows.size());
  for (const auto& r : t.rows) rows.push_back(cleaned(r, columns));

  std::vector<std::size_t> width(columns, 3);
  for (std::size_t j = 0; j < columns; ++j) {
    width[j] = std::max(width[j], header[j].second);
    for (const auto& r : rows) width[j] = std::max(width[j], r[j].second);
  }

  auto line = [&](const std::vector<std::pair<std::string, std::size_t>>& cells) {
    out += '|';
    for (std::size_t j = 0; j < columns; ++j) {
      out += ' ';
      out += cells[j].first;
      append_spaces(out, width[j] - cells[j].second);
      out += " |";
    }
    out += '\n';
  };

  out += kFence;
  out += '\n';
  line(header);
  out += '|';
  for (std::size_t j = 0; j < columns; ++j) {
    out += ' ';
    out.append(width[j], '-');
    out += " |";
  }
  out += '\n';
  for (const auto& r : rows) line(r);
  out += kFence;
  out += '\n';
}

void render_bullets(std::string& out, const Table& t) {
  for (std::size_t i = 0; i < t.rows.size(); ++i) {
    if (i > 0) out += '\n';
    const auto& row = t.rows[i];
    for (std::size_t j = 0; j < row.size(); ++j) {
      if (row[j].empty()) continue;
      out += "\u2022 ";
      if (j < t.header.size() && !t.header[j].empty()) {
        out += t.header[j];
        out += ": ";
      }
      out += row[j];
      out += '\n';
    }
  }
}

struct Parsed {
  std::vector<Segment> segments;
  // For each table segment, the container prefix of its first line.
  std::vector<std::string> prefixes;
};

// The cell's inline content as plain text (see Table in the header).
std::string cell_text(cmark_node* cell) {
  std::string out;
  std::unique_ptr<cmark_iter, IterFree> it(cmark_iter_new(cell));
  for (cmark_event_type ev; (ev = cmark_iter_next(it.get())) != CMARK_EVENT_DONE;) {
    if (ev != CMARK_EVENT_ENTER) continue;
    cmark_node* node = cmark_iter_get_node(it.get());
    switch (cmark_node_get_type(node)) {
      case CMARK_NODE_TEXT:
        if (const char* lit = cmark_node_get_literal(node)) out += lit;
        break;
      case CMARK_NODE_CODE:
        out += '`';
        if (const char* lit = cmark_node_get_literal(node)) out += lit;
        out += '`';
        break;
      case CMARK_NODE_SOFTBREAK:
      case CMARK_NODE_LINEBREAK:
        out += ' ';
        break;
      default:
        break;  // markup: only the text inside counts; inline HTML is dropped
    }
  }
  return std::string(base::text::trim(out));
}

Table read_table(cmark_node* table) {
  Table t;
  for (cmark_node* row = cmark_node_first_child(table); row != nullptr; row = cmark_node_next(row)) {
    std::vector<std::string> cells;
    for (cmark_node* cell = cmark_node_first_child(row); cell != nullptr; cell = cmark_node_next(cell))
      cells.push_back(cell_text(cell));
    if (cmark_gfm_extensions_get_table_row_is_header(row))
      t.header = std::move(cells);
    else
      t.rows.push_back(std::move(cells));
  }
  return t;
}

// Blocks that can hold a table among their children.
bool is_container(cmark_node* node) {
  switch (cmark_node_get_type(node)) {
    case CMARK_NODE_DOCUMENT:
    case CMARK_NODE_BLOCK_QUOTE:
    case CMARK_NODE_LIST:
    case CMARK_NODE_ITEM:
      return true;
    default:
      return false;
  }
}

Parsed parse_segments(std::string_view text) {
  Parsed parsed;
  std::unique_ptr<cmark_parser, ParserFree> parser(cmark_parser_new(CMARK_OPT_DEFAULT));
  if (auto* ext = table_extension()) cmark_parser_attach_syntax_extension(parser.get(), ext);
  cmark_parser_feed(parser.get(), text.data(), text.size());
  std::unique_ptr<cmark_node, NodeFree> doc(cmark_parser_finish(parser.get()));
  if (!doc) {
    push_text(parsed.segments, text);
    return parsed;
  }

  const Positions pos(text);
  std::size_t last_end = 0;
  // Blocks in document order, without descending into paragraphs or tables:
  // only tables matter, and they sit directly in containers.
  cmark_node* node = cmark_node_first_child(doc.get());
  while (node != nullptr) {
    if (is_table_type(cmark_node_get_type_string(node), "table")) {
      const int line = cmark_node_get_start_line(node);
      const std::size_t start = std::max(last_end, pos.offset(line, cmark_node_get_start_column(node)));
      push_text(parsed.segments, text.substr(last_end, start - last_end));
      parsed.prefixes.push_back(container_prefix(text, std::min(pos.line_start(line), start), start));
      parsed.segments.emplace_back(read_table(node));
      last_end = std::max(start, pos.block_end(cmark_node_get_end_line(node), cmark_node_get_end_column(node)));
    } else if (is_container(node) && cmark_node_first_child(node) != nullptr) {
      node = cmark_node_first_child(node);
      continue;
    }
    while (node != nullptr && cmark_node_next(node) == nullptr) {
      node = cmark_node_parent(node);
      if (node == doc.get()) node = nullptr;
    }
    if (node != nullptr) node = cmark_node_next(node);
  }
  push_text(parsed.segments, text.substr(std::min(last_end, text.size())));
  return parsed;
}

// The parser's table extension slows down with the square of the cells in a
// row; past this many pipes on one line a row is no table anyone reads in chat.
constexpr std::size_t kMaxPipesPerLine = 512;

// A table needs a delimiter row: a line of only "-", ":", "|", blanks and
// block-quote markers, with at least one "-". Without one, nothing to parse;
// with a line of too many pipes, nothing is converted either.
bool may_hold_table(std::string_view text) noexcept {
  bool only_delimiter_chars = true, dash = false, delimiter_row = false;
  std::size_t pipes = 0;
  for (char c : text) {
    if (c == '\n' || c == '\r') {
      delimiter_row = delimiter_row || (only_delimiter_chars && dash);
      only_delimiter_chars = true;
      dash = false;
      pipes = 0;
    } else if (c == '-') {
      dash = true;
    } else if (c == '|') {
      if (++pipes > kMaxPipesPerLine) return false;
    } else if (c != ' ' && c != '\t' && c != ':' && c != '>') {
      only_delimiter_chars = false;
    }
  }
  return delimiter_row || (only_delimiter_chars && dash);
}

std::string convert_valid(std::string_view text, TableMode mode) {
  // Most answers hold no table: no pipe or no delimiter row, nothing to parse.
  if (text.find('|') == std::string_view::npos || !may_hold_table(text)) return std::string(text);
  const Parsed parsed = parse_segments(text);
  std::string out;
  out.reserve(text.size());
  std::size_t table_index = 0;
  std::string block;
  for (const auto& seg : parsed.segments) {
    if (const auto* s = std::get_if<std::string>(&seg)) {
      out += *s;
      continue;
    }
    const auto& t = std::get<Table>(seg);
    const std::string& prefix = parsed.prefixes[table_index++];
    block.clear();
    if (mode == TableMode::Code)
      render_code(block, t);
    else
      render_bullets(block, t);
    append_prefixed(out, block, prefix);
  }
  return out;
}

// A text that renders as nothing (a header-only table in bullets mode) cannot
// be posted; the unconverted text is better than an empty message.
std::string keep_if_blank(std::string_view original, std::string converted) {
  if (detail::is_blank(converted) && !detail::is_blank(original)) return std::string(original);
  return converted;
}

}  // namespace

void push_text(std::vector<Segment>& segments, std::string_view text) {
  if (!segments.empty())
    if (auto* s = std::get_if<std::string>(&segments.back())) {
      s->append(text);
      return;
    }
  segments.emplace_back(std::string(text));
}

std::size_t display_width(std::string_view text) {
  std::size_t width = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto c = static_cast<unsigned char>(text[pos]);
    if (c < 0x80) {
      ++pos;
      if (c >= 0x20 && c != 0x7F) ++width;
      continue;
    }
    const auto cp = static_cast<UChar32>(base::text::next_code_point(text, pos));
    const auto gc = U_GET_GC_MASK(cp);
    if (gc & (U_GC_MN_MASK | U_GC_ME_MASK | U_GC_CF_MASK | U_GC_CC_MASK)) continue;
    if (cp >= 0x1160 && cp <= 0x11FF) continue;  // Hangul medial vowels and final consonants join the syllable
    const auto eaw = u_getIntPropertyValue(cp, UCHAR_EAST_ASIAN_WIDTH);
    width += (eaw == U_EA_WIDE || eaw == U_EA_FULLWIDTH) ? 2 : 1;
  }
  return width;
}

std::string convert_tables(std::string_view text, TableMode mode) {
  if (text.empty() || mode == TableMode::Off) return std::string(text);
  // The parser turns NUL and bad UTF-8 into U+FFFD, which would shift its
  // source positions; it reads a copy with those already replaced.
  if (text.find('\0') != std::string_view::npos || !base::text::is_valid_utf8(text)) {
    std::string clean = acp::lossy_utf8(text);
    std::string no_nul;
    no_nul.reserve(clean.size());
    for (char c : clean) {
      if (c == '\0')
        no_nul += "\ufffd";
      else
        no_nul += c;
    }
    return keep_if_blank(text, convert_valid(no_nul, mode));
  }
  return keep_if_blank(text, convert_valid(text, mode));
}

}  // namespace velmar::core::format
