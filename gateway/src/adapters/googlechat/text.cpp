#include "gateway/src/adapters/googlechat/text.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"

namespace velmar::gateway::adapters::googlechat {
namespace {

namespace text = base::text;

using Pos = std::uint32_t;
constexpr Pos kNoPos = std::numeric_limits<Pos>::max();

// The markers of one line, each list in position order, built in one pass:
// the rules ask for the first marker at or after a position, and since a line
// is converted left to right (inner spans before what follows them) those
// positions only grow, so each list is walked once by its cursor. Brackets
// and parentheses keep the position of the one that brings the count back to
// zero (one stack pass each); a "[" is looked up by its cursor too, a "(" (asked
// for after its "]", not in position order) by binary search.
class InlineTables {
 public:
  void build(std::string_view line) {
    s_ = line;
    for (auto* l : {&star_, &star_pair_, &tilde_pair_, &under_pair_, &backtick_}) l->reset();
    brackets_.reset();
    parens_.reset();
    open_brackets_.clear();
    open_parens_.clear();
    const std::size_t n = s_.size();
    for (std::size_t i = 0; i < n; ++i) {
      const char c = s_[i];
      const bool pair = i + 1 < n && s_[i + 1] == c;
      const auto p = static_cast<Pos>(i);
      switch (c) {
        case '*':
          star_.at.push_back(p);
          if (pair) star_pair_.at.push_back(p);
          break;
        case '~':
          if (pair) tilde_pair_.at.push_back(p);
          break;
        case '_':
          if (pair) under_pair_.at.push_back(p);
          break;
        case '`': backtick_.at.push_back(p); break;
        case '[': open(brackets_, open_brackets_, p); break;
        case ']': close(brackets_, open_brackets_, p); break;
        case '(': open(parens_, open_parens_, p); break;
        case ')': close(parens_, open_parens_, p); break;
        default: break;
      }
    }
  }

  std::string_view line() const { return s_; }
  Pos star(std::size_t from) { return star_.next(from); }
  Pos star_pair(std::size_t from) { return star_pair_.next(from); }
  Pos tilde_pair(std::size_t from) { return tilde_pair_.next(from); }
  Pos under_pair(std::size_t from) { return under_pair_.next(from); }
  Pos backtick(std::size_t from) { return backtick_.next(from); }
  Pos closing_bracket(std::size_t at) { return brackets_.closer_at(at); }
  Pos closing_paren(std::size_t at) const { return parens_.closer_of(at); }

 private:
  struct Markers {
    std::vector<Pos> at;
    std::size_t cursor = 0;
    void reset() {
      at.clear();
      cursor = 0;
    }
    Pos next(std::size_t from) {
      while (cursor < at.size() && at[cursor] < from) ++cursor;
      return cursor < at.size() ? at[cursor] : kNoPos;
    }
  };
  struct Openers {
    std::vector<Pos> at, closer;
    std::size_t cursor = 0;
    void reset() {
      at.clear();
      closer.clear();
      cursor = 0;
    }
    // For positions asked in growing order (brackets: each link is tried at
    // its "[" as the scan reaches it).
    Pos closer_at(std::size_t pos) {
      while (cursor < at.size() && at[cursor] < pos) ++cursor;
      return cursor < at.size() && at[cursor] == pos ? closer[cursor] : kNoPos;
    }
    Pos closer_of(std::size_t pos) const {
      const auto it = std::lower_bound(at.begin(), at.end(), static_cast<Pos>(pos));
      return it != at.end() && *it == pos ? closer[static_cast<std::size_t>(it - at.begin())] : kNoPos;
    }
  };
  static void open(Openers& o, std::vector<Pos>& stack, Pos p) {
    stack.push_back(static_cast<Pos>(o.at.size()));
    o.at.push_back(p);
    o.closer.push_back(kNoPos);
  }
  static void close(Openers& o, std::vector<Pos>& stack, Pos p) {
    if (stack.empty()) return;
    o.closer[stack.back()] = p;
    stack.pop_back();
  }

  std::string_view s_;
  Markers star_, star_pair_, tilde_pair_, under_pair_, backtick_;
  Openers brackets_, parens_;
  std::vector<Pos> open_brackets_, open_parens_;
};

bool white_at(std::string_view s, std::size_t pos) {
  std::size_t p = pos;
  return text::is_white_space(text::next_code_point(s, p));
}

// Whether the character that ends just before `end` is white space; `floor`
// is the first byte it may start at.
bool white_before(std::string_view s, std::size_t end, std::size_t floor) {
  std::size_t start = end - 1;
  while (start > floor && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  return white_at(s, start);
}

// Whether at least two characters lie in [pos, hi).
bool two_chars_from(std::string_view s, std::size_t pos, std::size_t hi) {
  if (pos >= hi) return false;
  std::size_t p = pos;
  text::next_code_point(s, p);
  return p < hi;
}

class InlineWriter {
 public:
  InlineWriter(InlineTables& t, std::string& out) : t_(t), s_(t.line()), out_(out) {}

  void convert(std::size_t lo, std::size_t hi, std::size_t depth) {
    std::size_t i = lo;
    while (i < hi) {
      const std::size_t next = rule(i, hi, depth);
      if (next == kDone) return;
      if (next != i) {
        i = next;
        continue;
      }
      out_.push_back(s_[i]);
      ++i;
    }
  }

 private:
  static constexpr std::size_t kDone = std::numeric_limits<std::size_t>::max();

  // Applies the first rule that matches at `i`; gives where to go on, `i`
  // itself when none matched, kDone when the rest was written.
  std::size_t rule(std::size_t i, std::size_t hi, std::size_t depth) {
    switch (s_[i]) {
      case '[': return link(i, hi, depth);
      case '`': return code(i, hi);
      case '*': {
        const std::size_t bold = pair_span(i, hi, depth, &InlineTables::star_pair, '*');
        return bold != i ? bold : italic(i, hi, depth);
      }
      case '~': return pair_span(i, hi, depth, &InlineTables::tilde_pair, '~');
      case '_': return pair_span(i, hi, depth, &InlineTables::under_pair, '*');
      default: return i;
    }
  }

  void inner(std::size_t lo, std::size_t hi, std::size_t depth) {
    if (depth + 1 > kMaxInlineNesting) {
      out_.append(s_.substr(lo, hi - lo));
    } else {
      convert(lo, hi, depth + 1);
    }
  }

  std::size_t link(std::size_t i, std::size_t hi, std::size_t depth) {
    if (i + 1 >= hi) return i;
    const std::size_t close = t_.closing_bracket(i);
    if (close == kNoPos || close + 2 >= hi || s_[close + 1] != '(') return i;
    const std::size_t end = t_.closing_paren(close + 1);
    if (end == kNoPos || end >= hi) return i;
    out_.push_back('<');
    out_.append(s_.substr(close + 2, end - close - 2));
    out_.push_back('|');
    inner(i + 1, close, depth);
    out_.push_back('>');
    return end + 1;
  }

  std::size_t code(std::size_t i, std::size_t hi) {
    const std::size_t close = t_.backtick(i + 1);
    if (close == kNoPos || close >= hi) {
      out_.append(s_.substr(i, hi - i));
      return kDone;
    }
    out_.append(s_.substr(i, close + 1 - i));
    return close + 1;
  }

  // "**", "~~" and "__": a pair, at least two characters after it, and a
  // later pair; the span is written between single `mark`s.
  std::size_t pair_span(std::size_t i, std::size_t hi, std::size_t depth, Pos (InlineTables::*pairs)(std::size_t),
                        char mark) {
    if (i + 1 >= hi || s_[i + 1] != s_[i] || !two_chars_from(s_, i + 2, hi)) return i;
    const std::size_t close = (t_.*pairs)(i + 2);
    if (close == kNoPos || close + 1 >= hi) return i;
    out_.push_back(mark);
    inner(i + 2, close, depth);
    out_.push_back(mark);
    return close + 2;
  }

  std::size_t italic(std::size_t i, std::size_t hi, std::size_t depth) {
    if (i + 1 >= hi || s_[i + 1] == '*' || white_at(s_, i + 1)) return i;
    const std::size_t close = t_.star(i + 1);
    if (close == kNoPos || close >= hi || white_before(s_, close, i + 1)) return i;
    out_.push_back('_');
    inner(i + 1, close, depth);
    out_.push_back('_');
    return close + 1;
  }

  InlineTables& t_;
  std::string_view s_;
  std::string& out_;
};

// Markers only the rules look at: a line without any is copied as it is.
bool has_markup(std::string_view line) { return line.find_first_of("[`*~_") != std::string_view::npos; }

void append_inline(std::string_view line, std::string& out, InlineTables& tables) {
  if (line.size() >= kNoPos || !has_markup(line)) {  // positions are 32-bit; no reply line comes near 4 GiB
    out.append(line);
    return;
  }
  tables.build(line);
  InlineWriter(tables, out).convert(0, line.size(), 0);
}

bool opens_fence(std::string_view line) { return text::trim_start(line).starts_with("```"); }

// "# ", "## " or "### " at the line's first byte: the length of the marker.
std::size_t heading_marker(std::string_view line) {
  for (std::string_view m : {"### ", "## ", "# "})
    if (line.starts_with(m)) return m.size();
  return 0;
}

}  // namespace

std::string convert_inline(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  InlineTables tables;
  append_inline(line, out, tables);
  return out;
}

std::string markdown_to_gchat(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  InlineTables tables;  // its lists are kept from line to line
  std::size_t pos = 0;
  bool more = true;
  // The next line, and whether another follows it.
  auto next_line = [&]() {
    const std::size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    more = nl != std::string_view::npos;
    pos = more ? nl + 1 : text.size();
    return line;
  };
  while (more) {
    const std::string_view line = next_line();
    if (opens_fence(line)) {
      out.append(line);
      out.push_back('\n');
      while (more) {
        const std::string_view code = next_line();
        out.append(code);
        if (opens_fence(code)) {
          if (more) out.push_back('\n');
          break;
        }
        out.push_back('\n');
      }
      continue;
    }
    if (const std::size_t marker = heading_marker(line)) {
      out.push_back('*');
      out.append(text::trim(line.substr(marker)));
      out.push_back('*');
    } else {
      append_inline(line, out, tables);
    }
    if (more) out.push_back('\n');
  }
  return out;
}

}  // namespace velmar::gateway::adapters::googlechat
