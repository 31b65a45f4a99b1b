/*
 * Reads leading "[[name:value]]" directives off a message and turns a workspace value into a
 * directory. parse_directives eats matches from the front until something else comes and returns
 * the trimmed rest as the prompt; it stores values without judging them. resolve_workspace then
 * works on one value: alias, expansion, canonical path, containment in the home, directory check.
 * The containment check comes before the directory check, so the answer for an outside path does
 * not tell what is there.
 */
#include "core/src/format/prompt_directives.hpp"

// Has to come before pcre2.h, which maps its generic names to the 8-bit functions by this width.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <memory>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "base/log/log.hpp"
#include "core/src/format/pcre_owners.hpp"
#include "base/text/unicode.hpp"
#include "core/src/format/log_detail.hpp"

namespace velmar::core::format {
namespace fs = std::filesystem;
namespace log = base::log;
namespace {

using detail::kDirectivesTarget;

using detail::CodeFree;
using detail::MatchFree;

// Compiled at the first call and then shared; it is not changed by matching, so each parse brings
// its own match data. The name takes lower-case letters and underscores, and the value runs to the
// first ']', so it cannot contain one.
const pcre2_code* directive_pattern() {
  static const std::unique_ptr<pcre2_code, CodeFree> code = [] {
    static constexpr char kPattern[] = R"(^\s*\[\[([a-z_]+):([^\]]*)\]\])";
    int err = 0;
    PCRE2_SIZE offset = 0;
    std::unique_ptr<pcre2_code, CodeFree> c(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kPattern), PCRE2_ZERO_TERMINATED,
                                                          PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &err,
                                                          &offset, nullptr));
    if (!c) throw std::logic_error("directive pattern does not compile");
    // The result may be ignored: without JIT code pcre2_match uses the interpreter.
    pcre2_jit_compile(c.get(), PCRE2_JIT_COMPLETE);
    return c;
  }();
  return code.get();
}

std::size_t skip_blanks(std::string_view s, std::size_t pos) noexcept {
  while (pos < s.size() && (s[pos] == ' ' || s[pos] == '\t')) ++pos;
  return pos;
}

// Path components without the empty one a trailing separator leaves.
std::vector<fs::path> components(const fs::path& p) {
  std::vector<fs::path> out;
  for (const auto& c : p)
    if (!c.empty()) out.push_back(c);
  return out;
}

// Compares whole components, so "/home/bot2" is not within "/home/bot", as a plain string prefix
// would have it; a path is within itself. Nothing is resolved here, so callers pass canonical or
// normalized paths.
bool within(const fs::path& path, const fs::path& base) {
  const auto p = components(path);
  const auto b = components(base);
  // std::equal with three iterators would otherwise read past the end of `p`.
  if (b.size() > p.size()) return false;
  return std::equal(b.begin(), b.end(), p.begin());
}

WorkspaceResolution refuse(std::string text) {
  WorkspaceResolution r;
  r.error = std::move(text);
  return r;
}

}  // namespace

ParseResult parse_directives(std::string_view text) {
  ParseResult out;
  const pcre2_code* code = directive_pattern();
  std::unique_ptr<pcre2_match_data, MatchFree> md(pcre2_match_data_create_from_pattern(code, nullptr));
  std::string_view rest = text;
  for (;;) {
    rest.remove_prefix(skip_blanks(rest, 0));
    if (rest.starts_with('\n') || rest.starts_with("\r\n")) {
      std::size_t run = 0;
      while (run < rest.size() && (rest[run] == '\r' || rest[run] == '\n')) ++run;
      // A line of only spaces and tabs between directives ends the scan.
      if (rest.substr(skip_blanks(rest, run)).starts_with("[["))
        rest.remove_prefix(run);
      else
        break;
    }
    const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(rest.data()), rest.size(), 0, 0, md.get(), nullptr);
    // A match gives 3, the whole and two groups, even when the value is empty; no match gives a
    // negative code.
    if (rc < 3) break;
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.get());
    // Offsets count from the start of `rest`, so both texts are copied before the prefix is
    // removed. The value keeps its spaces: "[[title: a]]" stores " a".
    std::string name(rest.substr(ov[2], ov[3] - ov[2]));
    std::string value(rest.substr(ov[4], ov[5] - ov[4]));
    out.metadata.directives.insert_or_assign(std::move(name), std::move(value));
    rest.remove_prefix(ov[1]);
  }
  out.prompt = std::string(base::text::trim(rest));
  if (auto it = out.metadata.directives.find("title"); it != out.metadata.directives.end())
    out.metadata.title = it->second;
  return out;
}

WorkspaceResolution resolve_workspace(std::string_view value, const config::StringMap& aliases,
                                      const fs::path& bot_home) {
  std::string v(value);
  // Aliases are looked up once. A path text that itself starts with '@' is refused below as not
  // absolute.
  if (v.starts_with('@')) {
    const std::string name = v.substr(1);
    const auto it = aliases.find(name);
    if (it == aliases.end()) {
      std::string list;
      for (const auto& [alias, path] : aliases) {
        if (!list.empty()) list += ", ";
        list += alias;
      }
      if (list.empty()) list = "(none configured)";
      return refuse("Unknown workspace alias `@" + name + "`. Available: " + list);
    }
    v = it->second;
  }

  fs::path expanded;
  if (v.starts_with('/')) {
    expanded = v;
  } else if (v.starts_with('~')) {
    // "~/a" and "~a" both become `a` under the bot home, and "~" alone is the home itself.
    std::string_view tail = std::string_view(v).substr(1);
    if (tail.starts_with('/')) tail.remove_prefix(1);
    expanded = tail.empty() ? bot_home : bot_home / fs::path(tail);
  } else {
    return refuse("Workspace path must be absolute (start with `~` or `/`): `" + v + "`");
  }

  std::error_code ec;
  // The home is made canonical too; if it were reached through a symbolic link, comparing it with
  // a resolved path would fail for directories inside it.
  const fs::path home = fs::canonical(bot_home, ec);
  if (ec) {
    VLOG_WARN(kDirectivesTarget, "cannot canonicalize bot home", log::kv("path", bot_home.string()),
              log::kv("error", ec.message()));
    return refuse("Internal error: cannot resolve bot home directory");
  }

  fs::path canonical;
  // A NUL would cut the name short at the system call: nothing can be named so.
  if (v.find('\0') != std::string::npos)
    ec = std::make_error_code(std::errc::invalid_argument);
  else
    canonical = fs::canonical(expanded, ec);
  if (ec) {
    VLOG_WARN(kDirectivesTarget, "cannot canonicalize workspace path", log::kv("path", expanded.string()),
              log::kv("error", ec.message()));
    // Telling "does not exist" apart from "outside" for paths outside the
    // home would let a chat user probe which paths exist on the host.
    const fs::path lexical = expanded.lexically_normal();
    // There is no canonical path to test here, so the written one is tested against the home both
    // as configured and as resolved, since a user may give either form.
    if (!within(lexical, bot_home.lexically_normal()) && !within(lexical, home))
      return refuse("Workspace path is outside allowed directory: `" + v + "`");
    return refuse("Workspace path does not exist: `" + v + "` (expanded to `" + expanded.string() + "`)");
  }

  // Tested on the resolved path, so ".." or a symbolic link that leads out of the home is refused
  // although the written path looks inside.
  if (!within(canonical, home)) return refuse("Workspace path is outside allowed directory: `" + v + "`");
  if (!fs::is_directory(canonical, ec)) return refuse("Workspace path is not a directory: `" + canonical.string() + "`");

  WorkspaceResolution r;
  r.directory = std::move(canonical);
  return r;
}

}  // namespace velmar::core::format
