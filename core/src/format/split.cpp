/*
 * Cuts a long text into chunks, closing and reopening code fences at the cuts, and shortens texts
 * to a tail or a thread title. split_message replaces bad UTF-8, then split_valid hands a Splitter
 * the lines in order, without their newlines, and calls finish() once at the end. The Splitter
 * gathers lines in cur_ and moves finished chunks to chunks_, carrying the fence state from line
 * to line. Titles take a separate path: placeholders go first, then links are rewritten with a
 * shared PCRE2 pattern, then the length is cut.
 */
#include "core/src/format/split.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <memory>
#include <stdexcept>

#include "base/text/utf8.hpp"
#include "core/src/acp/protocol.hpp"
#include "core/src/format/grapheme.hpp"
#include "core/src/format/pcre_owners.hpp"
#include "base/text/unicode.hpp"
#include "core/src/format/text_util.hpp"

namespace velmar::core::format {
namespace {

using detail::Cut;

using detail::kFence;
constexpr std::string_view kCloser = "\n```";  // added at every cut inside a fence
// The newline and three backticks of kCloser; the two constants must change together.
constexpr std::size_t kCloserChars = 4;

// Subtraction that stops at 0, since an unsigned difference would wrap to a huge room when an
// opener is longer than the limit.
std::size_t sat_sub(std::size_t a, std::size_t b) noexcept { return a > b ? a - b : 0; }

// One chunk-building pass over the lines of a text that does not fit.
class Splitter {
 public:
  explicit Splitter(std::size_t limit) : limit_(limit) {}

  void add_line(std::string_view line) {
    const std::size_t n = char_count(line);
    const bool is_fence = line.starts_with(kFence);
    if (!cur_.empty()) {
      // The fence state once this line is in. If a fence is then open, room for the closing marker
      // is held back: with limit 20 and 10 characters gathered, a code line of 5 fits (10 + 1 + 5
      // + 4), one of 6 does not.
      const bool open_after = fence_open_ ? !is_fence : is_fence;
      const std::size_t reserve = open_after ? kCloserChars : 0;
      if (cur_n_ + 1 + n + reserve <= limit_) {
        cur_ += '\n';
        cur_n_ += 1;
      } else if (!fence_open_) {
        // The newline at the cut is dropped, as the chunk boundary stands in for it.
        push();
      } else {
        close_and_push();
        cur_ = opener_;
        cur_n_ = opener_n_;
        // A closing fence line goes right after the reopened opener without a length check; push()
        // notes the chunk if that makes it too long.
        if (is_fence) {
          append_line_after_newline(line, n);
          fence_open_ = false;
          return;
        }
        // The 5 is the newline after the opener plus the closing marker. With "```cpp" (6) and
        // limit 20, a line of up to 9 characters stays whole.
        if (opener_n_ + n + 5 <= limit_) {
          append_line_after_newline(line, n);
          return;
        }
        // The line is too long even for a fresh chunk, so the newline after the opener is written
        // here and the line is cut below.
        cur_ += '\n';
        cur_n_ += 1;
      }
    }

    if (is_fence) {
      fence_open_ = !fence_open_;
      if (fence_open_) {
        opener_.assign(line);
        opener_n_ = n;
      }
    }

    const std::size_t room = sat_sub(sat_sub(limit_, cur_n_), fence_open_ ? kCloserChars : 0);
    if (n <= room) {
      cur_.append(line);
      cur_n_ += n;
    } else if (fence_open_ && limit_ > opener_n_ + 5) {
      cut_inside_fence(line, room);
    } else {
      // With too little room for the opener, pieces are cut as in prose; the
      // guard in finish() keeps the chunks that markers push over in bounds.
      cut_outside_fence(line);
    }
  }

  std::vector<std::string> finish() {
    if (!cur_.empty()) {
      if (fence_open_)
        close_and_push();
      else
        push();
    }
    // With limit 0 no piece could advance, so the second pass would never end.
    if (over_limit_ && limit_ > 0) enforce_limit();
    return std::move(chunks_);
  }

 private:
  void push() {
    // over_limit_ is set here, where every chunk passes, so finish() can skip the second pass when
    // nothing ran over.
    if (cur_n_ > limit_) over_limit_ = true;
    chunks_.push_back(std::move(cur_));
    cur_.clear();
    cur_n_ = 0;
  }

  void close_and_push() {
    cur_ += kCloser;
    cur_n_ += kCloserChars;
    push();
  }

  void append_line_after_newline(std::string_view line, std::size_t n) {
    cur_ += '\n';
    cur_.append(line);
    cur_n_ += 1 + n;
  }

  void cut_inside_fence(std::string_view line, std::size_t room) {
    // At least 1, because the caller checks limit_ > opener_n_ + 5. Each middle chunk is opener,
    // newline, piece and closing marker: 6 + 1 + 9 + 4 = 20 for "```cpp" and limit 20.
    const std::size_t inner = limit_ - (opener_n_ + 5);
    Cut first = detail::grapheme_prefix(line, room, false);
    cur_.append(line.substr(0, first.bytes));
    cur_n_ += first.chars;
    std::string_view rest = line.substr(first.bytes);
    while (!rest.empty()) {
      close_and_push();
      cur_ = opener_;
      cur_ += '\n';
      Cut piece = detail::grapheme_prefix(rest, inner, false);
      // A single cluster longer than `inner` gives an empty prefix; cutting inside it keeps the
      // loop moving.
      if (piece.bytes == 0) piece = detail::char_prefix(rest, inner);
      cur_.append(rest.substr(0, piece.bytes));
      cur_n_ = opener_n_ + 1 + piece.chars;
      rest.remove_prefix(piece.bytes);
    }
  }

  void cut_outside_fence(std::string_view rest) {
    for (;;) {
      Cut piece = detail::grapheme_prefix(rest, sat_sub(limit_, cur_n_), true);
      // Nothing fits behind the text already gathered, so that text goes out and the same piece is
      // tried with the whole limit.
      if (piece.bytes == 0 && !cur_.empty()) {
        push();
        piece = detail::grapheme_prefix(rest, limit_, true);
      }
      // Here cur_ is empty and the first cluster alone exceeds the limit, so it is cut by
      // characters, at least one even for limit 0.
      if (piece.bytes == 0) piece = detail::char_prefix(rest, limit_ > 0 ? limit_ : 1);
      cur_.append(rest.substr(0, piece.bytes));
      cur_n_ += piece.chars;
      rest.remove_prefix(piece.bytes);
      if (rest.empty()) return;
      push();
    }
  }

  // Openers that leave no room, and long closing fence lines, can push chunks
  // past the limit (the reopened opener plus its line, or the closing marker); such chunks are cut again
  // at grapheme boundaries, fences or not, since callers need the limit kept.
  void enforce_limit() {
    std::vector<std::string> out;
    out.reserve(chunks_.size());
    for (auto& chunk : chunks_) {
      if (char_count(chunk) <= limit_) {
        out.push_back(std::move(chunk));
        continue;
      }
      std::string_view rest = chunk;
      while (!rest.empty()) {
        Cut piece = detail::grapheme_prefix(rest, limit_, false);
        if (piece.bytes == 0) piece = detail::char_prefix(rest, limit_);
        out.emplace_back(rest.substr(0, piece.bytes));
        rest.remove_prefix(piece.bytes);
      }
    }
    chunks_ = std::move(out);
  }

  std::size_t limit_;
  std::vector<std::string> chunks_;
  std::string cur_;
  // Length of cur_ in characters, not bytes; every change to cur_ must be matched here.
  std::size_t cur_n_ = 0;
  bool fence_open_ = false;
  // The full opening fence line, language tag included, repeated at the head of each continued
  // chunk.
  std::string opener_;
  std::size_t opener_n_ = 0;
  bool over_limit_ = false;
};

std::vector<std::string> split_valid(std::string_view text, std::size_t limit) {
  if (char_count(text) <= limit) return {std::string(text)};
  Splitter s(limit);
  std::size_t pos = 0;
  for (;;) {
    const std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) {
      s.add_line(text.substr(pos));
      break;
    }
    s.add_line(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return s.finish();
}

using detail::CodeFree;
using detail::MatchFree;

// Issue and pull-request links of the public GitHub host.
const pcre2_code* github_link_pattern() {
  // Compiled on the first call and shared afterwards; if the compile throws, the static stays
  // unset and the next call tries again.
  static const std::unique_ptr<pcre2_code, CodeFree> code = [] {
    static constexpr char kPattern[] = R"(https?://github\.com/([^/]+/[^/]+)/(issues|pull)/([0-9]+))";
    int err = 0;
    PCRE2_SIZE offset = 0;
    std::unique_ptr<pcre2_code, CodeFree> c(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kPattern),
                                                          PCRE2_ZERO_TERMINATED, PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF,
                                                          &err, &offset, nullptr));
    if (!c) throw std::logic_error("link pattern does not compile");
    // The result can be ignored: without JIT code, matching uses the interpreter.
    pcre2_jit_compile(c.get(), PCRE2_JIT_COMPLETE);
    return c;
  }();
  return code.get();
}

std::string shorten_links(const std::string& text) {
  const pcre2_code* code = github_link_pattern();
  if (text.find("github.com/") == std::string::npos) return text;
  static constexpr char kReplacement[] = "$1#$3";
  std::unique_ptr<pcre2_match_data, MatchFree> md(pcre2_match_data_create_from_pattern(code, nullptr));
  // Every replacement is shorter than its match; one retry covers any surprise.
  std::string out(text.size() + 1, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Set anew for each attempt, because the call overwrites it with the result's length or, when
    // the buffer is too small, the size needed.
    PCRE2_SIZE out_len = out.size();
    const int rc = pcre2_substitute(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0,
                                    PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH, md.get(), nullptr,
                                    reinterpret_cast<PCRE2_SPTR>(kReplacement), PCRE2_ZERO_TERMINATED,
                                    reinterpret_cast<PCRE2_UCHAR*>(out.data()), &out_len);
    if (rc >= 0) {
      out.resize(out_len);
      return out;
    }
    if (rc != PCRE2_ERROR_NOMEMORY) return text;
    out.assign(out_len + 1, '\0');
  }
  return text;
}

}  // namespace

std::size_t char_count(std::string_view text) noexcept {
  std::size_t n = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Runs of ASCII are counted a byte at a time without decoding.
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
    } else {
      base::text::next_code_point(text, pos);
    }
    ++n;
  }
  return n;
}

std::size_t split_point(std::string_view text, std::size_t max_chars, bool prefer_whitespace) {
  return detail::grapheme_prefix(text, max_chars, prefer_whitespace).bytes;
}

std::vector<std::string> split_message(std::string_view text, std::size_t limit) {
  // Bad UTF-8 cannot be posted anyway; replacing it first keeps every cut on
  // a character boundary.
  if (!base::text::is_valid_utf8(text)) return split_valid(acp::lossy_utf8(text), limit);
  return split_valid(text, limit);
}

std::string truncate_chars_tail(std::string_view text, std::size_t max_chars) {
  const std::size_t n = char_count(text);
  if (n <= max_chars) return std::string(text);
  // Counts what to drop from the front: 10 characters with a maximum of 4 drop 6. The cut may fall
  // inside a grapheme cluster.
  const Cut drop = detail::char_prefix(text, n - max_chars);
  return std::string(text.substr(drop.bytes));
}

std::string shorten_thread_name(std::string_view text) {
  std::string s(text);
  for (std::string_view placeholder : {std::string_view("@(role)"), std::string_view("@(user)")}) {
    std::string out;
    out.reserve(s.size());
    std::size_t pos = 0;
    for (;;) {
      const std::size_t at = s.find(placeholder, pos);
      if (at == std::string::npos) break;
      out.append(s, pos, at - pos);
      pos = at + placeholder.size();
    }
    out.append(s, pos, std::string::npos);
    s = std::move(out);
  }
  // Trimming follows the removal, which can leave blanks at the ends, and links shrink before the
  // cut, so the 40 characters count their short form.
  s = shorten_links(std::string(base::text::trim(s)));
  const Cut head = detail::char_prefix(s, 40);
  if (head.bytes < s.size()) return s.substr(0, head.bytes) + "...";
  return s;
}

}  // namespace velmar::core::format
