#include "gateway/src/adapters/googlechat/text.hpp"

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

// What the inline rules ask of a line, each answered by one lookup: the
// bracket or parenthesis that closes the one at a position, and the first
// marker at or after a position. Built in one pass each way.
struct InlineTables {
  std::string_view s;
  std::vector<Pos> closer;      // for "[" and "(": the "]" or ")" that brings the count to zero
  std::vector<Pos> star;        // "*"
  std::vector<Pos> star_pair;   // "**"
  std::vector<Pos> tilde_pair;  // "~~"
  std::vector<Pos> under_pair;  // "__"
  std::vector<Pos> backtick;    // "`"

  explicit InlineTables(std::string_view line) : s(line) {
    const std::size_t n = s.size();
    closer.assign(n, kNoPos);
    std::vector<Pos> brackets, parens;
    for (std::size_t i = 0; i < n; ++i) {
      auto close = [&](std::vector<Pos>& open) {
        if (open.empty()) return;
        closer[open.back()] = static_cast<Pos>(i);
        open.pop_back();
      };
      if (s[i] == '[') brackets.push_back(static_cast<Pos>(i));
      else if (s[i] == ']') close(brackets);
      else if (s[i] == '(') parens.push_back(static_cast<Pos>(i));
      else if (s[i] == ')') close(parens);
    }
    for (auto* v : {&star, &star_pair, &tilde_pair, &under_pair, &backtick}) v->assign(n + 1, kNoPos);
    for (std::size_t i = n; i-- > 0;) {
      const bool pair = i + 1 < n && s[i + 1] == s[i];
      star[i] = s[i] == '*' ? static_cast<Pos>(i) : star[i + 1];
      star_pair[i] = s[i] == '*' && pair ? static_cast<Pos>(i) : star_pair[i + 1];
      tilde_pair[i] = s[i] == '~' && pair ? static_cast<Pos>(i) : tilde_pair[i + 1];
      under_pair[i] = s[i] == '_' && pair ? static_cast<Pos>(i) : under_pair[i + 1];
      backtick[i] = s[i] == '`' ? static_cast<Pos>(i) : backtick[i + 1];
    }
  }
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
  InlineWriter(const InlineTables& t, std::string& out) : t_(t), s_(t.s), out_(out) {}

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
        const std::size_t bold = pair_span(i, hi, depth, t_.star_pair, '*');
        return bold != i ? bold : italic(i, hi, depth);
      }
      case '~': return pair_span(i, hi, depth, t_.tilde_pair, '~');
      case '_': return pair_span(i, hi, depth, t_.under_pair, '*');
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
    const std::size_t close = t_.closer[i];
    if (close == kNoPos || close + 2 >= hi || s_[close + 1] != '(') return i;
    const std::size_t end = t_.closer[close + 1];
    if (end == kNoPos || end >= hi) return i;
    out_.push_back('<');
    out_.append(s_.substr(close + 2, end - close - 2));
    out_.push_back('|');
    inner(i + 1, close, depth);
    out_.push_back('>');
    return end + 1;
  }

  std::size_t code(std::size_t i, std::size_t hi) {
    const std::size_t close = t_.backtick[i + 1];
    if (close == kNoPos || close >= hi) {
      out_.append(s_.substr(i, hi - i));
      return kDone;
    }
    out_.append(s_.substr(i, close + 1 - i));
    return close + 1;
  }

  // "**", "~~" and "__": a pair, at least two characters after it, and a
  // later pair; the span is written between single `mark`s.
  std::size_t pair_span(std::size_t i, std::size_t hi, std::size_t depth, const std::vector<Pos>& pairs, char mark) {
    if (i + 1 >= hi || s_[i + 1] != s_[i] || !two_chars_from(s_, i + 2, hi)) return i;
    const std::size_t close = pairs[i + 2];
    if (close == kNoPos || close + 1 >= hi) return i;
    out_.push_back(mark);
    inner(i + 2, close, depth);
    out_.push_back(mark);
    return close + 2;
  }

  std::size_t italic(std::size_t i, std::size_t hi, std::size_t depth) {
    if (i + 1 >= hi || s_[i + 1] == '*' || white_at(s_, i + 1)) return i;
    const std::size_t close = t_.star[i + 1];
    if (close == kNoPos || close >= hi || white_before(s_, close, i + 1)) return i;
    out_.push_back('_');
    inner(i + 1, close, depth);
    out_.push_back('_');
    return close + 1;
  }

  const InlineTables& t_;
  std::string_view s_;
  std::string& out_;
};

void append_inline(std::string_view line, std::string& out) {
  if (line.size() >= kNoPos) {  // positions are 32-bit; no reply line comes near 4 GiB
    out.append(line);
    return;
  }
  const InlineTables tables(line);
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
  append_inline(line, out);
  return out;
}

std::string markdown_to_gchat(std::string_view text) {
  std::string out;
  out.reserve(text.size());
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
      append_inline(line, out);
    }
    if (more) out.push_back('\n');
  }
  return out;
}

}  // namespace velmar::gateway::adapters::googlechat
