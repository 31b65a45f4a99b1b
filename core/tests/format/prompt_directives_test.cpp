/*
 * Checks the two steps that turn the head of a prompt into settings: parse_directives splits
 * leading [[key:value]] marks from the text, and resolve_workspace turns a workspace value into a
 * real directory under the bot's home. The parser tests are plain tables. The workspace tests
 * build a small directory tree for each test, with a symlink and a sibling directory that lead out
 * of the home, and compare canonical paths or the exact wording of the refusal.
 */
#include "core/src/format/prompt_directives.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "base/log/log.hpp"
#include "test/support/temp_dir.hpp"

namespace velmar::core::format {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Values keep their spaces and may span lines, and the last of two equal keys wins. Keys are
// case-sensitive: [[Title:x]] is ordinary text and ends the list. Empty lines between directives
// are passed over, but a line of three spaces ends the list, so the title after it stays in the
// prompt.
TEST(ParseDirectives, LeadingDirectivesOnly) {
  struct Case {
    std::string text;
    std::string prompt;
    std::optional<std::string> title;
    std::map<std::string, std::string> directives;
  };
  const Case cases[] = {
      {"  [[ws:~/proj]]\n\n[[title:Fix]]\nDo it", "Do it", "Fix", {{"ws", "~/proj"}, {"title", "Fix"}}},
      {"[[ws:a]]\n   \n[[title:b]] rest", "[[title:b]] rest", std::nullopt, {{"ws", "a"}}},
      {"[[title: spaced ]]", "", " spaced ", {{"title", " spaced "}}},
      {"[[title:a]] [[title:b]] go", "go", "b", {{"title", "b"}}},
      {"[[title:Fix 12]] please look", "please look", "Fix 12", {{"title", "Fix 12"}}},
      {"Hello [[ws:~/x]]", "Hello [[ws:~/x]]", std::nullopt, {}},
      {"[[Title:x]] hi", "[[Title:x]] hi", std::nullopt, {}},
      {"[[ws:~/x]][[custom_key:v]]", "", std::nullopt, {{"ws", "~/x"}, {"custom_key", "v"}}},
      {"\r\n[[title:t]]\r\n\r\nbody\r\n", "body", "t", {{"title", "t"}}},
      {"[[title:two\nlines]] x", "x", "two\nlines", {{"title", "two\nlines"}}},
      {"[[title:", "[[title:", std::nullopt, {}},
      {"  \t ", "", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    const auto r = parse_directives(c.text);
    EXPECT_EQ(r.prompt, c.prompt) << c.text;
    EXPECT_EQ(r.metadata.title, c.title) << c.text;
    EXPECT_EQ(r.metadata.directives, c.directives) << c.text;
  }
}

TEST(ParseDirectives, UnterminatedDirectiveOverALongTextIsLinear) {
  // A megabyte without "]]" must neither crash nor take long.
  const std::string text = "[[title:" + std::string(1 << 20, 'x');
  EXPECT_EQ(parse_directives(text).prompt, text);
  std::string many;
  // 10,000 marks with nothing between them make 70,000 bytes, and all must be consumed for "go"
  // alone to remain.
  for (int i = 0; i < 10000; ++i) many += "[[k:v]]";
  EXPECT_EQ(parse_directives(many + " go").prompt, "go");
}

class Workspace : public ::testing::Test {
 protected:
  void SetUp() override {
    base::log::set_capture(&log_lines_);
    home_ = tmp_.path() / "bot";
    fs::create_directories(home_ / "work" / "proj");
    // The sibling's name begins with the home's name, so comparing paths as plain strings would
    // take bot2/x for a directory inside bot.
    fs::create_directories(tmp_.path() / "bot2" / "x");
    fs::create_directories(tmp_.path() / "outside");
    // Lies inside the home by name but points outside, so it is refused only if links are followed
    // before the containment check.
    fs::create_symlink(tmp_.path() / "outside", home_ / "escape");
    test::write_file(home_ / "notes.txt", "n");
    // The temp directory may itself be reached through a link, and results are canonical, so they
    // are compared with this path and not with home_.
    canon_home_ = fs::canonical(home_);
  }
  // The log must let go of log_lines_ before the fixture is destroyed.
  void TearDown() override { base::log::set_capture(nullptr); }
  WorkspaceResolution resolve(const std::string& value, const config::StringMap& aliases = {}) {
    return resolve_workspace(value, aliases, home_);
  }

  test::TempDir tmp_;
  fs::path home_, canon_home_;
  std::vector<std::string> log_lines_;
};

TEST_F(Workspace, ResolvesInsideTheHome) {
  const config::StringMap aliases = {{"proj", "~/work/proj"}};
  // Five spellings of one directory: with and without the slash after the tilde, absolute, by
  // alias, and with ".." and a trailing slash that canonical form removes.
  const std::vector<std::string> values = {"~/work/proj", "~work/proj", (home_ / "work" / "proj").string(), "@proj",
                                           "~/work/../work/proj/"};
  for (const auto& v : values) {
    const auto r = resolve(v, aliases);
    ASSERT_TRUE(r.ok()) << v << ": " << r.error;
    EXPECT_EQ(*r.directory, canon_home_ / "work" / "proj") << v;
  }
  const auto home = resolve("~");
  ASSERT_TRUE(home.ok()) << home.error;
  EXPECT_EQ(*home.directory, canon_home_);
}

TEST_F(Workspace, RefusalsTellTheUserWhy) {
  // Aliases are expanded first and then held to the same rules as typed paths, so @etc is outside
  // and @rel is not absolute. Those two messages quote the expanded value, not the alias.
  const config::StringMap aliases = {{"proj", "~/work/proj"}, {"etc", "/etc"}, {"rel", "work"}};
  struct Case {
    std::string value;
    config::StringMap aliases;
    std::string error;
  };
  const std::string bot2 = (tmp_.path() / "bot2" / "x").string();
  // The unknown-alias message lists the names in sorted order. The values with a NUL byte are
  // built with an explicit length, because a plain literal would end at the NUL.
  const Case cases[] = {
      {"@nope", {}, "Unknown workspace alias `@nope`. Available: (none configured)"},
      {"@nope", aliases, "Unknown workspace alias `@nope`. Available: etc, proj, rel"},
      {"@Proj", aliases, "Unknown workspace alias `@Proj`. Available: etc, proj, rel"},
      {"relative/dir", {}, "Workspace path must be absolute (start with `~` or `/`): `relative/dir`"},
      {"", {}, "Workspace path must be absolute (start with `~` or `/`): ``"},
      {"@rel", aliases, "Workspace path must be absolute (start with `~` or `/`): `work`"},
      {"/etc", {}, "Workspace path is outside allowed directory: `/etc`"},
      {"@etc", aliases, "Workspace path is outside allowed directory: `/etc`"},
      {bot2, {}, "Workspace path is outside allowed directory: `" + bot2 + "`"},
      {"~/escape", {}, "Workspace path is outside allowed directory: `~/escape`"},
      {"~/../outside", {}, "Workspace path is outside allowed directory: `~/../outside`"},
      // Outside and missing reads the same as outside: no probing of the host.
      {"/nonexistent-velmar-dir/x", {}, "Workspace path is outside allowed directory: `/nonexistent-velmar-dir/x`"},
      {"~/missing", {}, "Workspace path does not exist: `~/missing` (expanded to `" + (home_ / "missing").string() + "`)"},
      {"~/notes.txt", {}, "Workspace path is not a directory: `" + (canon_home_ / "notes.txt").string() + "`"},
      {"~/" + std::string(10000, 'a'), {}, "Workspace path does not exist: `~/"},
      {std::string("~/work/proj\0/x", 14), {}, "Workspace path does not exist: `~/work/proj"},
      {std::string("~/work\0/../../..", 15), {}, "Workspace path is outside allowed directory: `~/work"},
  };
  for (const auto& c : cases) {
    const auto r = resolve_workspace(c.value, c.aliases, home_);
    EXPECT_FALSE(r.ok()) << c.value;
    // A prefix match, since some expected texts stop before a very long value or a NUL byte. The
    // failure label is cut to 40 characters for the same reason.
    EXPECT_THAT(r.error, ::testing::StartsWith(c.error)) << c.value.substr(0, 40);
  }
}

TEST_F(Workspace, BotHomeThatCannotBeResolved) {
  // The capture was set in SetUp and must survive this call, as the warning is read from
  // log_lines_ below.
  base::log::init(base::log::Options{.colour = false, .filter = std::string("velmar_core=info")});
  const auto r = resolve_workspace("~/x", {}, tmp_.path() / "no-such-home");
  // The user gets a general message, while the path goes to the log only.
  EXPECT_EQ(r.error, "Internal error: cannot resolve bot home directory");
  ASSERT_EQ(log_lines_.size(), 1u);
  EXPECT_THAT(log_lines_[0], HasSubstr("velmar_core::directives: cannot canonicalize bot home path="));
}

TEST_F(Workspace, RootHomeAllowsEveryDirectory) {
  // With / as home every absolute path is inside, so /etc, refused in the table above, is
  // accepted.
  const auto r = resolve_workspace("/etc", {}, "/");
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(*r.directory, fs::canonical("/etc"));
}

}  // namespace
}  // namespace velmar::core::format
