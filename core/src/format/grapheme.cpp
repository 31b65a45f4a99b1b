/*
 * Measures how much of a UTF-8 text fits a character limit. grapheme_prefix walks cluster by
 * cluster through a Boundaries object, which settles plain ASCII itself and opens the thread's ICU
 * iterator at the first harder spot. That iterator is shared by the whole thread, so two
 * Boundaries must not be in use on it at once: opening the second would move the first to another
 * text. char_prefix counts code points without ICU.
 */
#include "core/src/format/grapheme.hpp"

#include <unicode/brkiter.h>
#include <unicode/utext.h>

#include <memory>

#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"

namespace velmar::core::format::detail {
namespace {

// Creating a break iterator loads rule data; one per thread is kept for the
// life of the thread. nullptr when ICU cannot give one (then code points are
// taken as clusters).
icu::BreakIterator* thread_iterator() {
  thread_local std::unique_ptr<icu::BreakIterator> it = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> bi(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) bi.reset();
    return bi;
  }();
  return it.get();
}

// Boundaries of one text, asked for in increasing order.
class Boundaries {
 public:
  explicit Boundaries(std::string_view text) : text_(text) {}
  ~Boundaries() {
    if (open_) utext_close(&ut_);
  }
  // A copy would close the same UText twice.
  Boundaries(const Boundaries&) = delete;
  Boundaries& operator=(const Boundaries&) = delete;

  // The end of the cluster that starts at `pos` (pos < size, pos a boundary).
  std::size_t next(std::size_t pos) {
    const auto c = static_cast<unsigned char>(text_[pos]);
    if (c < 0x80) {
      if (pos + 1 == text_.size()) return pos + 1;
      // Two ASCII bytes in a row have a boundary between them, CR LF excepted. Before a byte of
      // 0x80 or more that is not sure ("e" plus U+0301 is one cluster), so ICU decides.
      const auto d = static_cast<unsigned char>(text_[pos + 1]);
      if (d < 0x80 && !(c == '\r' && d == '\n')) return pos + 1;
    }
    return slow_next(pos);
  }

 private:
  std::size_t slow_next(std::size_t pos) {
    if (!open_ && !failed_) open();
    if (failed_) {
      std::size_t p = pos;
      base::text::next_code_point(text_, p);
      return p;
    }
    // next() goes on from the iterator's own position, which is right only if its last answer was
    // `pos`; after fast-path steps following() has to move it there.
    int32_t b = (last_ == static_cast<int32_t>(pos)) ? it_->next() : it_->following(static_cast<int32_t>(pos));
    // With no later boundary the rest is one cluster, so the caller's loop moves on.
    if (b == icu::BreakIterator::DONE || b <= static_cast<int32_t>(pos)) b = static_cast<int32_t>(text_.size());
    last_ = b;
    return static_cast<std::size_t>(b);
  }

  void open() {
    it_ = thread_iterator();
    UErrorCode status = U_ZERO_ERROR;
    // ICU's boundaries are int32_t; a longer text is walked by code points.
    if (it_ == nullptr || text_.size() > static_cast<std::size_t>(INT32_MAX)) {
      failed_ = true;
      return;
    }
    utext_openUTF8(&ut_, text_.data(), static_cast<int64_t>(text_.size()), &status);
    if (U_FAILURE(status)) {
      failed_ = true;
      return;
    }
    // Set before setText, so that the destructor closes the UText even when setText fails.
    open_ = true;
    it_->setText(&ut_, status);
    if (U_FAILURE(status)) failed_ = true;
  }

  std::string_view text_;
  UText ut_ = UTEXT_INITIALIZER;
  icu::BreakIterator* it_ = nullptr;
  bool open_ = false;
  bool failed_ = false;
  int32_t last_ = -1;
};

bool all_white_space(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size())
    if (!base::text::is_white_space(base::text::next_code_point(s, pos))) return false;
  return true;
}

std::size_t chars_in(std::string_view s) noexcept {
  if (s.size() == 1) return 1;
  std::size_t pos = 0, n = 0;
  while (pos < s.size()) {
    base::text::next_code_point(s, pos);
    ++n;
  }
  return n;
}

}  // namespace

Cut grapheme_prefix(std::string_view text, std::size_t max_chars, bool prefer_whitespace) {
  Cut fit, space;
  if (text.empty() || max_chars == 0) return fit;
  Boundaries bounds(text);
  std::size_t pos = 0;
  while (pos < text.size() && fit.chars < max_chars) {
    const std::size_t end = bounds.next(pos);
    const std::string_view cluster = text.substr(pos, end - pos);
    const std::size_t n = chars_in(cluster);
    // A cluster goes in whole or not at all: "e" plus U+0301 counts 2, so a limit of 1 gives an
    // empty cut.
    if (fit.chars + n > max_chars) break;
    fit.chars += n;
    fit.bytes = end;
    const bool ws = cluster.size() == 1 ? (cluster[0] == ' ' || (cluster[0] >= '\t' && cluster[0] <= '\r'))
                                        : all_white_space(cluster);
    if (ws) space = fit;
    pos = end;
  }
  // "ab cd" with a limit of 4 fits 4 characters, but the cut goes back to 3, just after the space.
  if (prefer_whitespace && space.bytes != 0 && fit.bytes < text.size()) return space;
  return fit;
}

Cut char_prefix(std::string_view text, std::size_t n) noexcept {
  Cut c;
  while (c.bytes < text.size() && c.chars < n) {
    base::text::next_code_point(text, c.bytes);
    ++c.chars;
  }
  return c;
}

}  // namespace velmar::core::format::detail
