#include "mcp/src/mcp/redact.hpp"

#include <array>

namespace velmar::mcp::mcp {

namespace {

struct SecretKey {
  std::string_view name;
  // "authorization", "bearer" and "cookie" values run over blanks to the end
  // of the line, so that a scheme word and its token are masked together.
  bool whole_line;
};

// Tried in this order; the first that fits wins ("secret_access_key" before
// "secret", which it begins with).
constexpr std::array<SecretKey, 15> kKeys{{
    {"authorization", true},
    {"access_token", false},
    {"refresh_token", false},
    {"client_secret", false},
    {"api_key", false},
    {"apikey", false},
    {"api-key", false},
    {"password", false},
    {"passwd", false},
    {"secret_access_key", false},
    {"secret", false},
    {"private_key", false},
    {"token", false},
    {"bearer", true},
    {"cookie", true},
}};

constexpr bool is_word(unsigned char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
constexpr bool is_upper_or_digit(unsigned char c) noexcept { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
constexpr unsigned char lower(unsigned char c) noexcept { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }

// Bytes at which a rule may start: the first letters of the key names in
// either case, and the "A" of a key id. Every other byte is copied in runs.
constexpr std::array<bool, 256> make_starts() {
  std::array<bool, 256> t{};
  for (const auto& k : kKeys) {
    const auto c = static_cast<unsigned char>(k.name[0]);
    t[c] = true;
    t[c - ('a' - 'A')] = true;
  }
  t['A'] = true;
  return t;
}
constexpr std::array<bool, 256> kStarts = make_starts();

constexpr std::array<bool, 256> make_alnum() {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = c != '_' && is_word(static_cast<unsigned char>(c));
  return t;
}
constexpr std::array<bool, 256> kAlnum = make_alnum();

bool terminator(unsigned char c, bool whole_line) noexcept {
  switch (c) {
    case '\n': case '\r': case '"': case '\'': case ',': case '}':
      return true;
    case '\t': case ' ': case '&': case ')': case ';':
      return !whole_line;
    default:
      return false;
  }
}

class Redactor {
 public:
  explicit Redactor(std::string_view in) : in_(in) { out_.reserve(in.size()); }

  // Bytes no rule rewrites are copied in runs: a rule flushes the run before
  // it writes, and only once it knows it matches.
  std::string run() {
    const std::size_t n = in_.size();
    const auto* bytes = reinterpret_cast<const unsigned char*>(in_.data());
    std::size_t i = 0;
    while (i < n) {
      const unsigned char c = bytes[i];
      if (kStarts[c]) {
        pos_ = i;
        if (key_id() || secret_value()) {
          copied_ = i = pos_;
          continue;
        }
      }
      ++i;
      // Every rule starts at a word boundary or right after "_" (see
      // key_may_start): the rest of a run of letters and digits is skipped.
      if (kAlnum[c])
        while (i < n && kAlnum[bytes[i]]) ++i;
    }
    pos_ = n;
    out_.append(in_.substr(copied_));
    return std::move(out_);
  }

 private:
  unsigned char at(std::size_t i) const noexcept { return static_cast<unsigned char>(in_[i]); }
  void flush() { out_.append(in_.substr(copied_, pos_ - copied_)); }
  bool boundary_before(std::size_t i) const noexcept { return i == 0 || !is_word(at(i - 1)); }

  // AKIA / ASIA followed by exactly sixteen upper-case letters or digits.
  bool key_id() {
    if (at(pos_) != 'A' || in_.size() - pos_ < 20) return false;
    const std::string_view prefix = in_.substr(pos_, 4);
    if (prefix != "AKIA" && prefix != "ASIA") return false;
    if (!boundary_before(pos_)) return false;
    for (std::size_t i = pos_ + 4; i < pos_ + 20; ++i)
      if (!is_upper_or_digit(at(i))) return false;
    if (pos_ + 20 < in_.size() && is_upper_or_digit(at(pos_ + 20))) return false;
    flush();
    out_.append(prefix);
    out_.append(16, '*');
    pos_ += 20;
    return true;
  }

  bool name_at(std::string_view name) const noexcept {
    if (in_.size() - pos_ < name.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i)
      if (lower(at(pos_ + i)) != static_cast<unsigned char>(name[i])) return false;
    const std::size_t end = pos_ + name.size();
    return end == in_.size() || !is_word(at(end));
  }

  // A key may stand as a word of its own, or right after an "_" that follows
  // a word character ("id_token", "AWS_SESSION_TOKEN").
  bool key_may_start() const noexcept {
    if (boundary_before(pos_)) return true;
    return at(pos_ - 1) == '_' && pos_ >= 2 && is_word(at(pos_ - 2));
  }

  bool secret_value() {
    if (!key_may_start()) return false;
    const SecretKey* key = nullptr;
    const unsigned char first = lower(at(pos_));
    for (const auto& k : kKeys) {
      if (static_cast<unsigned char>(k.name[0]) == first && name_at(k.name)) {
        key = &k;
        break;
      }
    }
    if (key == nullptr) return false;
    std::size_t i = pos_ + key->name.size();
    if (i < in_.size() && (at(i) == '\'' || at(i) == '"')) ++i;
    while (i < in_.size() && (at(i) == ' ' || at(i) == '\t')) ++i;
    if (i >= in_.size() || (at(i) != ':' && at(i) != '=')) return false;
    ++i;
    flush();
    out_.append(in_.substr(pos_, i - pos_));
    while (i < in_.size() && (at(i) == ' ' || at(i) == '\t')) {
      out_ += ' ';
      ++i;
    }
    std::size_t end = i;
    if (i < in_.size() && (at(i) == '\'' || at(i) == '"')) {
      const char quote = in_[i];
      out_ += quote;
      ++i;
      end = in_.find(quote, i);
      if (end == std::string_view::npos) end = in_.size();
    } else {
      while (end < in_.size() && !terminator(at(end), key->whole_line)) ++end;
    }
    if (end > i) out_ += "***";
    pos_ = end;
    return true;
  }

  std::string_view in_;
  std::string out_;
  std::size_t pos_ = 0;
  std::size_t copied_ = 0;  // in_[copied_, pos_) is not in out_ yet
};

}  // namespace

std::string redact_secrets(std::string_view text) { return Redactor(text).run(); }

std::string concise_error_message(const base::Error& error) { return redact_secrets(error.message()); }

}  // namespace velmar::mcp::mcp
