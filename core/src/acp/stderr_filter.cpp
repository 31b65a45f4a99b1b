/*
 * Decides which lines of an agent's standard error are kept and rewrites them for display.
 * stderr_entry tests for a credential, then for an error, then scrubs what is left;
 * scrub_death_reason does the same without the error test. Neither calls clean_stderr_line, so a
 * caller that wants control characters gone must run it first. The three expressions are compiled
 * on first use and only read afterwards, and each search has its own match data, so concurrent
 * calls need no lock.
 */
#include "core/src/acp/stderr_filter.hpp"

// Must come before pcre2.h, which uses it to map names such as pcre2_compile to their 8-bit
// versions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <memory>
#include <stdexcept>

#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"
#include "core/src/acp/redact.hpp"

namespace velmar::core::acp {

namespace {

// The leading (?i) is switched off again for the E-names: ENOENT counts, but ordinary words such
// as "each" must not.
constexpr const char* kErrorLike =
    R"((?i)\b(error|errno|exception|fail(s|ed|ure)?|fatal|panic(ked)?|denied|refused|forbidden|unauthori[sz]ed|timed? ?out|timeout|not found|no such|cannot|unable|invalid|abort(ed)?|killed|signal|out of memory|exit(ed)? (with )?(code|status))\b|(?-i:\bE[A-Z]{3,}\b)|^\s*at\s|Traceback|\.(rs|js|mjs|cjs|ts|py):\d+)";

// Word pairs and assignments that name a credential, plain words that do,
// bearer/basic authorisation, PEM armour, the issuers' published key and
// token prefixes, a JSON Web Token and a URL with a password.
constexpr const char* kCredentialLike =
    R"((?i)api[_-]?key|access[_-]?token|refresh[_-]?token|id[_-]?token|private[_-]?key)"
    R"(|(token|key|secret|credential)s?\W{0,3}\s*[=:])"
    R"(|_token\b)"
    R"(|secret|passw(or)?d|passphrase|credential|authorization|cookie)"
    R"(|\bbearer\s|\bbasic\s+[a-z0-9+/=]{8,})"
    R"(|-----(begin|end))"
    R"(|\bsk[-_](live_|test_|proj-|ant-)?[a-z0-9])"
    R"(|\brk_(live|test)_)"
    R"(|\bgh[pousr]_|\bgithub_pat_|\bglpat-|\bnpm_[a-z0-9]{20,}|\bxox[abprs]-|\baiza[a-z0-9_-]{20,})"
    R"(|\b(akia|asia)[a-z0-9]{16}\b)"
    R"(|\beyj[a-z0-9_-]{6,}\.[a-z0-9_-]{6,}\.)"
    R"(|[a-z][a-z0-9+.-]*://[^/\s:@]+:[^/\s@]+@)";

constexpr const char* kOpaqueRun = R"([A-Za-z0-9+/_=-]{32,})";

struct CodeDeleter {
  void operator()(pcre2_code* c) const noexcept { pcre2_code_free(c); }
};

class Pattern {
 public:
  explicit Pattern(const char* source) {
    int err = 0;
    PCRE2_SIZE offset = 0;
    // With PCRE2_MATCH_INVALID_UTF a line holding broken UTF-8 is still searched. Without it
    // pcre2_match would return an error, which find reports as no match, and a credential beside a
    // bad byte would go unnoticed.
    code_.reset(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source), PCRE2_ZERO_TERMINATED,
                              PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &err, &offset, nullptr));
    if (!code_) throw std::logic_error("stderr pattern does not compile");
    // The result can be ignored: where JIT is not available, pcre2_match falls back to the
    // interpreter.
    pcre2_jit_compile(code_.get(), PCRE2_JIT_COMPLETE);
  }
  // Start and end of the first match at or after `from`.
  std::optional<std::pair<std::size_t, std::size_t>> find(std::string_view text, std::size_t from = 0) const {
    std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> md(
        pcre2_match_data_create_from_pattern(code_.get(), nullptr), &pcre2_match_data_free);
    int rc = pcre2_match(code_.get(), reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), from, 0, md.get(), nullptr);
    if (rc < 0) return std::nullopt;
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.get());
    return std::make_pair(static_cast<std::size_t>(ov[0]), static_cast<std::size_t>(ov[1]));
  }

 private:
  std::unique_ptr<pcre2_code, CodeDeleter> code_;
};

const Pattern& error_pattern() {
  static const Pattern p(kErrorLike);
  return p;
}
const Pattern& credential_pattern() {
  static const Pattern p(kCredentialLike);
  return p;
}
const Pattern& opaque_pattern() {
  static const Pattern p(kOpaqueRun);
  return p;
}

std::string cap_chars(std::string_view s, std::size_t limit) {
  std::size_t pos = 0, count = 0;
  while (pos < s.size() && count < limit) {
    base::text::next_code_point(s, pos);
    ++count;
  }
  // Exactly `limit` characters pass unchanged; with a limit of 500, a line of 501 becomes its
  // first 500 plus the ellipsis.
  if (pos >= s.size()) return std::string(s);
  return std::string(s.substr(0, pos)) + "\u2026";
}

std::string redact_ids_per_word(std::string_view s) {
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    // Splits at single spaces and puts each one back, so "a  b" goes through as "a", "" and "b"
    // and keeps its spacing.
    auto sp = s.find(' ', pos);
    out += redact_session_ids(s.substr(pos, sp == std::string_view::npos ? std::string_view::npos : sp - pos));
    if (sp == std::string_view::npos) break;
    out += ' ';
    pos = sp + 1;
  }
  return out;
}

std::string no_triple_backticks(std::string s) {
  std::size_t pos = 0;
  while ((pos = s.find("```", pos)) != std::string::npos) {
    s.replace(pos, 3, "'''");
    // Steps past the replacement; four backticks become three quotes and one backtick, too few to
    // open a fence.
    pos += 3;
  }
  return s;
}

// Steps shared by tail entries and death reasons once a line is to be kept.
std::string scrub(std::string_view line) {
  // The passes run from the inside out. A UUID with digits and letters is 36 characters of the
  // opaque class, so it is already "[redacted]" when the per-word pass runs.
  return no_triple_backticks(redact_ids_per_word(redact_opaque_runs(cap_chars(line, 500))));
}

}  // namespace

bool error_like(std::string_view line) { return error_pattern().find(line).has_value(); }
bool credential_like(std::string_view line) { return credential_pattern().find(line).has_value(); }

std::string redact_opaque_runs(std::string_view line) {
  std::string out;
  std::size_t pos = 0;
  while (pos < line.size()) {
    auto m = opaque_pattern().find(line, pos);
    if (!m) break;
    auto [start, end] = *m;
    std::string_view run = line.substr(start, end - start);
    bool digit = false, letter = false;
    for (char c : run) {
      digit |= c >= '0' && c <= '9';
      letter |= (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    }
    out.append(line.substr(pos, start - pos));
    // Needing both kinds spares rulers and long plain words: 40 "=" signs stay, a 40-digit hex
    // hash with letters goes.
    out += digit && letter ? std::string_view("[redacted]") : run;
    pos = end;
  }
  out.append(line.substr(std::min(pos, line.size())));
  return out;
}

std::optional<std::string> stderr_entry(std::string_view line) {
  // Tested before error_like, so "api_key=x" leaves the notice although it names no error.
  if (credential_like(line)) return std::string(kWithheldNotice);
  if (!error_like(line)) return std::nullopt;
  return scrub(line);
}

std::string scrub_death_reason(std::string_view reason) {
  if (credential_like(reason)) return std::string(kWithheldNotice);
  return scrub(reason);
}

std::string clean_stderr_line(std::string_view raw) {
  std::string_view t = base::text::trim(raw);
  std::string out;
  out.reserve(t.size());
  std::size_t pos = 0;
  while (pos < t.size()) {
    std::size_t start = pos;
    char32_t cp = base::text::next_code_point(t, pos);
    // Tests code points, not bytes, because 0x80 to 0x9F also occur inside multi-byte characters.
    // Only the escape character of a colour sequence goes: its "[31m" stays as text.
    bool control = (cp <= 0x08) || (cp >= 0x0A && cp <= 0x1F) || (cp >= 0x7F && cp <= 0x9F);
    // Copies the source bytes instead of encoding cp again, so kept text is unchanged byte for
    // byte.
    if (!control) out.append(t.substr(start, pos - start));
  }
  return out;
}

}  // namespace velmar::core::acp
