/*
 * Checks the console's state from its parts up to a full opening: the text of console.json, the
 * setup window setting, the password rule and hashes, labels from the environment, and then what
 * an opened console makes of the files it finds. The opening tests mostly use one ConsoleFixture,
 * whose constructor already opens a console over an empty directory. They then plant files or move
 * the manual clock and call open again, which replaces the console but keeps the directory and the
 * clock, as a restart would. Tests that read the log lend it a local vector and must take it back
 * before that vector goes away.
 */
#include "gateway/src/adapters/runtime_console/console.hpp"

#include <argon2.h>
#include <sys/stat.h>

#include <array>
#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "base/fs/atomic_write.hpp"
#include "base/log/log.hpp"
#include "gateway/tests/adapters/runtime_console/console_support.hpp"
#include "test/support/env.hpp"

namespace velmar::gateway::adapters::runtime_console {
namespace {

using namespace std::chrono_literals;
using testing::ConsoleFixture;

TEST(ConsoleFile, BytesAreExactInDeclaredOrderAndReadBack) {
  ConsoleFile f;
  f.password_hash = "$argon2id$v=19$m=19456,t=2,p=1$c2FsdA$aGFzaA";
  // Absent optional fields are left out rather than written as null, the version defaults to 1,
  // and the text ends at the brace without a newline.
  EXPECT_EQ(write_console_file(f), "{\n  \"version\": 1,\n  \"passwordHash\": \"$argon2id$v=19$m=19456,t=2,p=1$c2FsdA$aGFzaA\"\n}");
  f.version = 7;
  f.initialized_at = base::time::parse_rfc3339("2025-03-04T05:06:07.250Z");
  f.password_changed_at = base::time::parse_rfc3339("2025-03-05T00:00:00Z");
  f.public_url = "wss://agent.example/acp";
  const std::string bytes = write_console_file(f);
  EXPECT_EQ(bytes,
            "{\n  \"version\": 7,\n  \"passwordHash\": \"$argon2id$v=19$m=19456,t=2,p=1$c2FsdA$aGFzaA\",\n"
            "  \"initializedAt\": \"2025-03-04T05:06:07.250Z\",\n  \"passwordChangedAt\": \"2025-03-05T00:00:00Z\",\n"
            "  \"publicUrl\": \"wss://agent.example/acp\"\n}");
  // Comparing the whole struct shows that the quarter second in initializedAt survives the round
  // trip.
  EXPECT_EQ(read_console_file(bytes), f);
}

TEST(ConsoleFile, ReadingAcceptsOffsetsNullsAndUnknownKeysAndRefusesTheRest) {
  // The keys stand in another order than the writer's, the version is the largest 32-bit unsigned
  // number, and 07:06:07 at +02:00 is 05:06:07 UTC. A null publicUrl reads the same as a missing
  // one.
  const auto f = read_console_file(
      R"({"passwordHash":"h","version":4294967295,"initializedAt":"2025-03-04T07:06:07+02:00","publicUrl":null,"x":[1]})");
  EXPECT_EQ(f.version, 4294967295u);
  EXPECT_EQ(f.initialized_at, base::time::parse_rfc3339("2025-03-04T05:06:07Z"));
  EXPECT_FALSE(f.public_url);
  EXPECT_FALSE(f.password_changed_at);
  // Both required keys must be present with the right type. A repeated key is refused even inside
  // the unknown "x", so unknown values are ignored but still checked. 4294967296 is one past the
  // largest version accepted above.
  const char* bad[] = {
      "",
      "[]",
      R"({"version":1})",
      R"({"passwordHash":"h"})",
      R"({"version":1,"passwordHash":"h","passwordHash":"i"})",
      R"({"version":1,"passwordHash":"h","x":{"a":1,"a":2}})",
      R"({"version":-1,"passwordHash":"h"})",
      R"({"version":4294967296,"passwordHash":"h"})",
      R"({"version":1.5,"passwordHash":"h"})",
      R"({"version":"1","passwordHash":"h"})",
      R"({"version":1,"passwordHash":7})",
      R"({"version":1,"passwordHash":"h","initializedAt":"yesterday"})",
      R"({"version":1,"passwordHash":"h","publicUrl":5})",
  };
  for (const char* text : bad) EXPECT_THROW(read_console_file(text), base::Error) << text;
}

TEST(ConsoleSettings, SetupWindowReadsAnUnsignedNumberElse1800) {
  // Blanks around the number and one leading plus are accepted. Twenty nines do not fit in 64 bits
  // and fall back to 1800, while 18446744073709551615 just fits and is capped at 3153600000
  // seconds, which is 100 years of 365 days. Zero is a real value, not a fallback.
  const std::pair<std::optional<std::string_view>, long> cases[] = {
      {std::nullopt, 1800}, {"", 1800},      {"  ", 1800},    {"abc", 1800},
      {"-5", 1800},         {"+", 1800},     {"-", 1800},     {"1.5", 1800},
      {"99999999999999999999", 1800},        {" 60 ", 60},    {"+60", 60},
      {"0", 0},             {"18446744073709551615", 3153600000},
  };
  for (const auto& [value, secs] : cases) {
    EXPECT_EQ(setup_window(value).count(), secs) << (value ? std::string(*value) : "unset");
  }
}

TEST(ConsolePasswords, TheRuleCountsCharactersForTheMinimumBytesForTheMaximumAndRefusesBlanks) {
  const std::string two_byte = "\xC3\xA9";     // é
  const std::string three_byte = "\xE2\x82\xAC";  // €
  const std::string nbsp = "\xC2\xA0";
  auto times = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  // Each row isolates one way to get the rule wrong. Eleven two-byte characters are 22 bytes, so a
  // minimum counted in bytes would let them through; 400 three-byte characters are 1200 bytes, so
  // a maximum counted in characters would too. The last two rows fix the order: length is judged
  // before blankness, so 11 spaces are too short and 1025 are too long, not blank.
  const struct {
    std::string password;
    std::optional<std::string_view> refusal;
    const char* fault;
  } cases[] = {
      {std::string(11, 'a'), "password_too_short", "eleven characters taken"},
      {std::string(12, 'a'), std::nullopt, "twelve characters refused"},
      {times(two_byte, 12), std::nullopt, "bytes counted for the minimum"},
      {times(two_byte, 11), "password_too_short", "bytes counted for the minimum"},
      {std::string(1024, 'a'), std::nullopt, "1024 bytes refused"},
      {std::string(1025, 'a'), "password_too_long", "a long password called too short"},
      {times(three_byte, 400), "password_too_long", "characters counted for the maximum"},
      {"           x", std::nullopt, "blanks beside a character refused"},
      {std::string(12, ' '), "password_blank", "twelve spaces taken"},
      {"\t\n " + times(nbsp, 10), "password_blank", "only ASCII white space seen as blank"},
      {std::string(11, ' '), "password_too_short", "a short blank one not called too short"},
      {std::string(1025, ' '), "password_too_long", "a long blank one not called too long"},
  };
  for (const auto& c : cases) EXPECT_EQ(new_password_refusal(c.password), c.refusal) << c.fault;
}

TEST(ConsolePasswords, GeneratedOnesAre43UrlSafeCharacters) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const auto p = generated_password();
    // 43 characters is the length of 32 bytes in base64 without padding.
    ASSERT_EQ(p.size(), 43u);
    for (const char c : p) {
      // The cast matters because isalnum is undefined for a negative char.
      EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') << p;
    }
    seen.insert(p);
  }
  // The set drops repeats, so a size of 50 means no two passwords were equal.
  EXPECT_EQ(seen.size(), 50u);
}

TEST(ConsolePasswords, HashesAreArgon2idPhcAndForeignParametersVerifyByTheirType) {
  const auto phc = hash_password("correct horse battery");
  EXPECT_TRUE(phc.starts_with("$argon2id$v=19$m=19456,t=2,p=1$")) << phc;
  // 22 characters of salt, then 43 of hash.
  const auto salt_start = std::string("$argon2id$v=19$m=19456,t=2,p=1$").size();
  // The search starts after the parameters, so it finds the dollar between salt and hash and not
  // one of the earlier ones.
  const auto dollar = phc.find('$', salt_start);
  // Without padding, 16 bytes of salt take 22 base64 characters and 32 bytes of hash take 43.
  EXPECT_EQ(dollar - salt_start, 22u);
  EXPECT_EQ(phc.size() - dollar - 1, 43u);
  EXPECT_NE(hash_password("correct horse battery"), phc) << "a fresh salt each time";
  EXPECT_TRUE(verify_password("correct horse battery", phc));
  EXPECT_FALSE(verify_password("correct horse batterY", phc));

  // A hash made elsewhere with other parameters.
  const std::array<std::uint8_t, 16> salt{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  std::array<char, 256> encoded{};
  // Three passes, 65536 KiB and four lanes all differ from the console's own settings, so the
  // check below succeeds only if the parameters are read from the string.
  ASSERT_EQ(argon2id_hash_encoded(3, 65536, 4, "pw", 2, salt.data(), salt.size(), 32, encoded.data(), encoded.size()),
            ARGON2_OK);
  const std::string foreign(encoded.data());
  EXPECT_TRUE(verify_password("pw", foreign));
  // Only the type name is swapped; salt, parameters and hash stay. A verifier that always ran
  // argon2id would still answer true here.
  EXPECT_FALSE(verify_password("pw", "$argon2i$" + foreign.substr(std::string("$argon2id$").size())))
      << "the type comes from the prefix";
  // Malformed hashes must answer false rather than throw, including one with good parameters but
  // an empty salt and hash.
  for (const char* junk : {"x", "", "$argon2id$", "$scrypt$abc", "$argon2id$v=19$m=19456,t=2,p=1$$"}) {
    EXPECT_FALSE(verify_password("pw", junk)) << junk;
  }
}

TEST(ConsolePasswords, BlockingFormsRunOnTheRunnerAndAFailedJobIsAnError) {
  base::async::Runtime rt{1};
  const auto phc = rt.block_on(hash_blocking("twelve chars!"));
  EXPECT_TRUE(rt.block_on(verify_blocking("twelve chars!", phc)));
  // The co_return is never reached, but it makes the lambda a coroutine, so the error comes out
  // when the awaitable is run and not when the runner is called. The job it was given is never
  // started.
  BlockingRunner broken = [](std::function<void()>) -> boost::asio::awaitable<void> {
    throw base::Error("the pool is gone");
    co_return;
  };
  EXPECT_THROW(rt.block_on(hash_blocking("twelve chars!", broken)), base::Error);
  EXPECT_THROW(rt.block_on(verify_blocking("twelve chars!", phc, broken)), base::Error)
      << "a check that could not run answered as a wrong password";
}

TEST(ConsoleLabels, SetAndNotBlankKeepsTheBlanks) {
  {
    // The braces end each setting before the next one begins.
    test::ScopedEnv e("VELMAR_RUNTIME_LABEL", std::string("  "));
    EXPECT_FALSE(env_label("VELMAR_RUNTIME_LABEL"));
  }
  {
    test::ScopedEnv e("VELMAR_RUNTIME_LABEL", std::string(" Build box "));
    EXPECT_EQ(env_label("VELMAR_RUNTIME_LABEL"), " Build box ");
  }
  test::ScopedEnv e("VELMAR_RUNTIME_LABEL", std::nullopt);
  EXPECT_FALSE(env_label("VELMAR_RUNTIME_LABEL"));
}

// Writers of console.json killed mid-write leave temporaries beside it; the
// console removes its own stale ones when it opens the directory.
TEST(ConsoleOpening, OpeningRemovesTheStaleTemporariesOfConsoleJson) {
  test::TempDir dir;
  // The first flag says whether the file is old enough to be stale, the second whether opening
  // should remove it, and the text is what a wrong outcome means. A fresh temporary stays because
  // its writer may still be about to rename it.
  const test::SweptFile cases[] = {
      {".console.json.0123456789ab", true, true, "a killed writer's temporary left"},
      {".console.json.velmar-tmp-0123456789ab", true, true, "the foundation's form left"},
      {".console.json.abcdefabcdef", false, false, "a writer at work robbed of its file"},
      {".bindings.json.0123456789ab", true, false, "another owner's temporary taken"},
  };
  // Wrapped in a callable so that wrong_fates decides when the opening happens.
  const auto open = [&] { (void)RuntimeConsole::open(dir.path(), std::nullopt, std::nullopt, kDefaultSetupWindow); };
  const auto wrong = test::wrong_fates(dir.path(), cases, base::fs::kStaleTemporaryAge + 1s, open);
  EXPECT_EQ(wrong, std::vector<std::string>{});
}

TEST(ConsoleOpening, WithoutAPasswordThePhaseIsSetupUntilTheWindowHasPassed) {
  ConsoleFixture f(std::nullopt, 60s);
  EXPECT_EQ(f.console->phase(), Phase::Setup);
  EXPECT_FALSE(f.console->config());
  const auto token = f.console->setup_token();
  ASSERT_TRUE(token);
  EXPECT_EQ(token->size(), 32u);
  EXPECT_EQ(f.console->setup_window_ends_at(), f.clock.now_system() + 60s);
  f.clock.advance(59s);
  EXPECT_EQ(f.console->phase(), Phase::Setup);
  // The end is worked out from the time left: after 59 of 60 seconds it lies 1 s ahead of the
  // clock.
  EXPECT_EQ(f.console->setup_window_ends_at(), f.clock.now_system() + 1s);
  f.clock.advance(1s);
  // The boundary belongs to the locked side: at exactly 60 s the window is already over.
  EXPECT_EQ(f.console->phase(), Phase::Locked);
  EXPECT_EQ(f.console->setup_window_ends_at(), f.clock.now_system());
  f.clock.advance(1h);
  // Once the window has passed, the answer follows the clock and never lies in the past. An hour
  // later it is the new current time, not the moment the window closed.
  EXPECT_EQ(f.console->setup_window_ends_at(), f.clock.now_system());
  // A restart opens a fresh window and a new token.
  f.open(std::nullopt, 60s);
  EXPECT_EQ(f.console->phase(), Phase::Setup);
  EXPECT_NE(f.console->setup_token(), token);
  // A window of 0 is closed from the start and has no token.
  f.open(std::nullopt, 0s);
  EXPECT_EQ(f.console->phase(), Phase::Locked);
  EXPECT_FALSE(f.console->setup_token());
}

TEST(ConsoleOpening, TheFileWinsOverTheLegacyPasswordAndTheDeploymentKey) {
  ConsoleFixture f;
  // The fixture's first opening saw an empty directory, so these files count only from the open
  // call below.
  test::write_file(f.dir / "auth-key", "legacy password\n");
  test::write_file(f.dir / "console.json", R"({"version":7,"passwordHash":"h","extra":true})");
  f.open(std::string("deployment-key"));
  const auto c = f.console->config();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->initialized_by, InitializedBy::Console);
  EXPECT_EQ(c->file.version, 7u);
  // The hash is taken as it stands; opening does not demand a well-formed one.
  EXPECT_EQ(c->file.password_hash, "h");
  EXPECT_FALSE(c->file.initialized_at);
  EXPECT_EQ(f.console->phase(), Phase::Login);
  EXPECT_FALSE(f.console->setup_token());
  // The bytes are untouched, unknown key included, so opening does not rewrite a file it can read.
  EXPECT_EQ(test::read_file(f.dir / "console.json"), R"({"version":7,"passwordHash":"h","extra":true})");
}

TEST(ConsoleOpening, TheLegacyPasswordBecomesConsoleJsonAndStays) {
  ConsoleFixture f;
  test::write_file(f.dir / "auth-key", "legacy password\r\n");
  // Taken before the opening, to be compared with initialized_at below.
  const auto mtime = std::filesystem::last_write_time(f.dir / "auth-key");
  std::vector<std::string> lines;
  base::log::set_capture(&lines);
  f.open(std::string("deployment-key"));
  base::log::set_capture(nullptr);
  const auto c = f.console->config();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->initialized_by, InitializedBy::LegacyPassword);
  // The line end was stripped before hashing, or the bare password would not verify.
  EXPECT_TRUE(verify_password("legacy password", c->file.password_hash));
  ASSERT_TRUE(c->file.initialized_at);
  const auto file_time = std::chrono::file_clock::to_sys(mtime);
  // The fixture's clock stands at a fixed time while the file's time comes from the system, so a
  // match within a second shows that initialized_at is taken from the file.
  EXPECT_LT(std::chrono::abs(*c->file.initialized_at - file_time), 1s);
  // The config in memory equals what is read back, so it holds no finer time than the file can
  // store.
  EXPECT_EQ(read_console_file(test::read_file(f.dir / "console.json")), c->file);
  struct stat st {};
  ASSERT_EQ(::stat((f.dir / "console.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(std::filesystem::exists(f.dir / "auth-key"));
  bool logged = false;
  for (const auto& l : lines) logged |= l.find("the legacy runtime password is now the console password") != std::string::npos;
  EXPECT_TRUE(logged);
  // Opened again, it is the console's own file.
  f.open();
  // The auth-key file is still there, but console.json now exists and wins; the legacy origin is
  // reported only by the opening that converts it.
  EXPECT_EQ(f.console->config()->initialized_by, InitializedBy::Console);
}

TEST(ConsoleOpening, TheDeploymentKeyIsThePasswordWhenNothingElseExists) {
  ConsoleFixture f;
  test::write_file(f.dir / "auth-key", "\r\n\n");  // line ends only: no legacy password
  f.open(std::string("deployment-key"));
  const auto c = f.console->config();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->initialized_by, InitializedBy::Deployment);
  EXPECT_TRUE(verify_password("deployment-key", c->file.password_hash));
  EXPECT_EQ(f.console->phase(), Phase::Login);
  // The deployment key is hashed in memory only. That is why the next opening, given an empty key,
  // falls back to setup instead of finding a stored password.
  EXPECT_FALSE(std::filesystem::exists(f.dir / "console.json"));
  f.open(std::string(""));
  EXPECT_EQ(f.console->phase(), Phase::Setup) << "an empty key is no key";
}

TEST(ConsoleOpening, FromEnvLogsTheSetupTokenOrWhyThereIsNoConsole) {
  test::TempDir home;
  test::ScopedEnv on("VELMAR_RUNTIME_CONSOLE", std::string("1"));
  test::ScopedEnv window("VELMAR_RUNTIME_SETUP_WINDOW_SECS", std::string("600"));
  test::ScopedEnv dir("VELMAR_RUNTIME_STATE_DIR", (home / "state").string());
  test::ScopedEnv legacy("VELMAR_RUNTIME_LEGACY_KEY_FILE", std::nullopt);
  std::vector<std::string> lines;
  base::log::set_capture(&lines);
  auto console = from_env(home.path(), std::nullopt);
  base::log::set_capture(nullptr);
  ASSERT_TRUE(console);
  EXPECT_EQ(console->setup_window(), 600s);
  const auto token = console->setup_token();
  ASSERT_TRUE(token);
  std::string line;
  for (const auto& l : lines) {
    // If no line matches, the string stays empty and the checks below fail.
    if (l.find("runtime console is not set up; setup token: ") != std::string::npos) line = l;
  }
  EXPECT_NE(line.find("WARN"), std::string::npos) << line;
  EXPECT_NE(line.find("setup token: " + *token + " (valid until "), std::string::npos) << line;
  EXPECT_NE(line.find("Z)"), std::string::npos) << line;

  // A console.json that is not JSON, or a file where the directory should be.
  for (const bool file_in_the_way : {false, true}) {
    test::TempDir h2;
    // Overrides the outer state directory for one pass of the loop.
    test::ScopedEnv d2("VELMAR_RUNTIME_STATE_DIR", (h2 / "state").string());
    if (file_in_the_way) {
      test::write_file(h2 / "state", "not a directory");
    } else {
      std::filesystem::create_directory(h2 / "state");
      test::write_file(h2 / "state" / "console.json", "{not json");
    }
    lines.clear();
    base::log::set_capture(&lines);
    // Both failures end in a null console and an ERROR line, not in an exception to the caller.
    EXPECT_FALSE(from_env(h2.path(), std::nullopt));
    base::log::set_capture(nullptr);
    bool logged = false;
    for (const auto& l : lines) logged |= l.find("ERROR") != std::string::npos && l.find("runtime console unavailable") != std::string::npos;
    EXPECT_TRUE(logged) << file_in_the_way;
  }
  test::ScopedEnv off("VELMAR_RUNTIME_CONSOLE", std::string("yes"));
  // The state directory here opened without trouble above, so the null comes from the switch
  // alone: "1" turns the console on and "yes" does not.
  EXPECT_FALSE(from_env(home.path(), std::nullopt));
}

}  // namespace
}  // namespace velmar::gateway::adapters::runtime_console
