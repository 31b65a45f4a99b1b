/*
 * Checks how cron jobs are validated, loaded and edited. A baseline list fails as a whole at its
 * first bad job, while a user's TOML file loses just the bad entries, each with a warning, unless
 * the file itself cannot be read or parsed. parse_job_list then turns enabled jobs into entries
 * with a parsed schedule and a zone. The editor goes the other way: it changes enabled or
 * thread_id of one job in the file's text and leaves the rest as written. Log lines are matched by
 * level, message and key=value parts, so their wording is fixed here too.
 */
#include "core/src/cron/jobs.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <toml++/toml.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs/atomic_write.hpp"
#include "core/tests/cron/cron_test_support.hpp"
#include "test/support/temp_dir.hpp"

namespace velmar::core::cron {
namespace {

using testing::job;
using testing::LogCapture;

// Gives "ok" or the message of the error, so each check is a comparison of strings. With discord
// alone configured by default, a job naming another platform fails unless the caller passes a
// longer list.
std::string validation_error(const std::vector<CronJobConfig>& jobs, std::vector<std::string> configured = {"discord"}) {
  try {
    validate_cronjobs(jobs, configured);
    return "ok";
  } catch (const base::Error& e) {
    return e.message();
  }
}

TEST(ValidateCronjobs, ReportsTheFirstFailureWithItsPosition) {
  auto bad_schedule = job("61 * * * *");
  EXPECT_EQ(validation_error({job("* * * * *"), bad_schedule}),
            "cronjobs[1]: invalid cron expression \"61 * * * *\": invalid minutes field \"61\": 61 is outside 0-59");
  // Disabled jobs are not examined but still counted.
  auto disabled = bad_schedule;
  disabled.enabled = false;
  // The disabled job still carries the minute 61, so "ok" proves that its schedule was not looked
  // at.
  EXPECT_EQ(validation_error({disabled, job("* * * * *")}), "ok");
  auto bad_zone = job("* * * * *");
  bad_zone.timezone = "utc";
  // The bad zone is reported at 1, not 0: positions start at 0 and count the disabled job before
  // it, so they match the list as written.
  EXPECT_EQ(validation_error({disabled, bad_zone}),
            "cronjobs[1]: invalid timezone \"utc\": utc not found in timezone database");
  EXPECT_EQ(validation_error({job("* * * * *", "c", "matrix")}),
            "cronjobs[0]: unknown platform \"matrix\" (expected one of: [\"discord\", \"slack\", \"telegram\", "
            "\"googlechat\", \"lineworks\"])");
  // A known platform without configuration gets a message of its own, apart from that for an
  // unknown name.
  EXPECT_EQ(validation_error({job("* * * * *", "c", "slack")}),
            "cronjobs[0]: platform \"slack\" is not configured — add [slack] to config.toml");
  EXPECT_EQ(validation_error({job("* * * * *", "c", "slack")}, {"discord", "slack"}), "ok");
  auto goal = job("* * * * *");
  goal.disable_on_success = "";  // an empty text still counts as present here
  EXPECT_EQ(validation_error({goal}),
            "cronjobs[0]: disable_on_success is only supported in usercron [[jobs]], not baseline [[cron.jobs]]");
}

// U+3000, the ideographic space, is trimmed like a blank or a tab; blanks between words stay.
TEST(NonEmptyOpt, TrimsAndDropsBlank) {
  EXPECT_EQ(non_empty_opt(std::nullopt), std::nullopt);
  EXPECT_EQ(non_empty_opt(std::string(" \t\u3000")), std::nullopt);
  EXPECT_EQ(non_empty_opt(std::string("  two words ")), "two words");
}

TEST(ParseJobList, KeepsEnabledJobsAndLogsEach) {
  LogCapture logs;
  auto off = job("* * * * *", "c-off");
  off.enabled = false;
  auto zoned = job("0 9 * * 1-5", "c-tokyo");
  zoned.timezone = "Asia/Tokyo";
  // One job is disabled, one good and one has a schedule that cannot be parsed. Unlike
  // validate_cronjobs, this call does not throw for the bad one but logs it and goes on.
  const auto parsed = parse_job_list({off, zoned, job("bad")}, kUserSource, std::string("/x/cronjob.toml"));
  ASSERT_EQ(parsed.size(), 1u);
  EXPECT_EQ(parsed[0].job.channel, "c-tokyo");
  EXPECT_EQ(parsed[0].zone->name(), "Asia/Tokyo");
  EXPECT_EQ(parsed[0].source_path, "/x/cronjob.toml");
  EXPECT_EQ(parsed[0].parsed_schedule, parse_cron_expr("0 9 * * 1-5"));
  EXPECT_EQ(logs.count({"INFO", "cronjob disabled, skipping", "channel=c-off", "source=cronjob.toml"}), 1u);
  EXPECT_EQ(logs.count({"INFO", "cronjob registered", "timezone=Asia/Tokyo", "channel=c-tokyo"}), 1u);
  EXPECT_EQ(logs.count({"ERROR", "invalid cron expression, skipping"}), 1u);
}

using testing::plant_temporaries;

// Gives each test a private directory and a cron file that passes the permission checks, so a
// refusal comes from what the test itself changes.
class UsercronFile : public ::testing::Test {
 protected:
  // Loading refuses a file whose directory others can write to, so the mode is set here and not
  // left to the umask.
  void SetUp() override { ::chmod(dir_.path().c_str(), 0700); }
  // Replaces the file at the same path on each call. The mode is set after writing, as the umask
  // could otherwise change it.
  std::filesystem::path write(const std::string& text, mode_t mode = 0600) {
    const auto p = dir_ / "cronjob.toml";
    test::write_file(p, text);
    ::chmod(p.c_str(), mode);
    return p;
  }
  // slack is left out of the configured platforms on purpose of the case that expects "platform
  // not configured".
  std::vector<CronJobConfig> load(const std::filesystem::path& p) {
    return load_usercron_file(p, {"discord", "telegram"});
  }
  test::TempDir dir_;
};

TEST_F(UsercronFile, MissingFileIsSilent) {
  LogCapture logs;
  EXPECT_TRUE(load(dir_ / "cronjob.toml").empty());
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(UsercronFile, ChecksEveryJobAndKeepsFilePositionsInWarnings) {
  LogCapture logs;
  // The tables have positions 0 to 7, and only the first and last survive. Table 3 is disabled and
  // is still refused for its platform, whereas validate_cronjobs passes over disabled jobs. In
  // table 5 an id of blanks counts as missing, and in table 6 a blank match text does too. In
  // table 7 disable_on_success is itself blank and so counts as absent, which is why no match text
  // is asked for.
  const auto p = write(R"(
top = "ignored"
[[jobs]]
schedule = "*/5 * * * *"
channel = "ok-1"
message = "m"
[[jobs]]
schedule = "* * * * 8"
channel = "c"
message = "m"
[[jobs]]
schedule = "* * * * *"
channel = "c"
message = "m"
timezone = "Mars/Base"
[[jobs]]
enabled = false
schedule = "* * * * *"
channel = "c"
message = "m"
platform = "matrix"
[[jobs]]
schedule = "* * * * *"
channel = "c"
message = "m"
platform = "slack"
[[jobs]]
id = "  "
schedule = "* * * * *"
channel = "c"
message = "m"
disable_on_success = "true"
[[jobs]]
id = "g"
schedule = "* * * * *"
channel = "c"
message = "m"
disable_on_success = "true"
disable_on_success_match = " "
[[jobs]]
enabled = false
id = "g2"
schedule = "0 0 * * *"
channel = "ok-2"
message = "m"
platform = "telegram"
disable_on_success = "   "
)");
  const auto jobs = load(p);
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0].channel, "ok-1");
  EXPECT_EQ(jobs[1].channel, "ok-2");
  EXPECT_FALSE(jobs[1].enabled);  // disabled jobs are left to parse_job_list
  EXPECT_EQ(logs.count({"WARN", "usercron: invalid cron expression, skipping", "index=1"}), 1u);
  EXPECT_EQ(logs.count({"WARN", "usercron: invalid timezone, skipping", "index=2", "timezone=Mars/Base"}), 1u);
  EXPECT_EQ(logs.count({"WARN", "usercron: unknown platform, skipping", "index=3", "platform=matrix"}), 1u);
  EXPECT_EQ(logs.count({"WARN", "usercron: platform not configured, skipping", "index=4", "platform=slack"}), 1u);
  EXPECT_EQ(logs.count({"WARN", "usercron: disable_on_success requires id, skipping", "index=5"}), 1u);
  EXPECT_EQ(logs.count({"WARN", "usercron: disable_on_success requires disable_on_success_match, skipping", "index=6"}),
            1u);
}

TEST_F(UsercronFile, OneBadTableOrBadBytesDiscardTheWholeFile) {
  // In the first row the second table lacks schedule and message, and the good table before it is
  // lost as well: a missing key fails the whole parse, while a bad value costs one entry. The byte
  // 0xff is not valid UTF-8 and is reported as a failed read, not a failed parse.
  const std::pair<std::string, const char*> cases[] = {
      {"[[jobs]]\nschedule = \"* * * * *\"\nchannel = \"c\"\nmessage = \"m\"\n[[jobs]]\nchannel = \"c\"\n",
       "failed to parse usercron file, skipping all entries"},
      {"[[jobs]\n", "failed to parse usercron file, skipping all entries"},
      {"jobs = 5\n", "failed to parse usercron file, skipping all entries"},
      {"x = \"\xff\"\n", "failed to read usercron file"},
  };
  for (const auto& [text, warn] : cases) {
    // A capture for each row keeps the warnings of one row out of the count of the next.
    LogCapture logs;
    EXPECT_TRUE(load(write(text)).empty()) << text;
    EXPECT_EQ(logs.count({"WARN", warn, "path="}), 1u) << text;
  }
  // An inline array of tables loads.
  EXPECT_EQ(load(write("jobs = [{schedule = \"* * * * *\", channel = \"c\", message = \"m\"}]\n")).size(), 1u);
  // Too large to be a hand-written job list.
  {
    LogCapture logs;
    // 5 << 20 is 5242880 bytes, above the limit of 4194304. A line of # signs is a valid TOML
    // comment, so only the size can cause the refusal.
    EXPECT_TRUE(load(write(std::string(5 << 20, '#'))).empty());
    EXPECT_EQ(logs.count({"WARN", "failed to read usercron file", "larger than 4194304 bytes"}), 1u);
  }
  // A symbolic link loop.
  {
    test::TempDir loop_dir;
    ::chmod(loop_dir.path().c_str(), 0700);
    // The first argument is the target, the second the link: a.toml points to b.toml and b.toml
    // back to a.toml, so neither can be opened.
    std::filesystem::create_symlink(loop_dir / "b.toml", loop_dir / "a.toml");
    std::filesystem::create_symlink(loop_dir / "a.toml", loop_dir / "b.toml");
    LogCapture logs;
    EXPECT_TRUE(load(loop_dir / "a.toml").empty());
    EXPECT_EQ(logs.count({"WARN", "failed to read usercron file"}), 1u);
  }
  // A directory in place of the file.
  test::TempDir other;
  ::chmod(other.path().c_str(), 0700);
  std::filesystem::create_directory(other / "cronjob.toml");
  LogCapture logs;
  EXPECT_TRUE(load(other / "cronjob.toml").empty());
  EXPECT_EQ(logs.count({"WARN", "failed to read usercron file"}), 1u);
}

TEST_F(UsercronFile, RefusedWhenOthersCanWriteIt) {
  const std::string text = "[[jobs]]\nschedule = \"* * * * *\"\nchannel = \"c\"\nmessage = \"m\"\n";
  const auto p = write(text);
  EXPECT_EQ(load(p).size(), 1u);
  // 0620 lets the group write and 0602 everyone else; either is enough for a refusal.
  for (mode_t mode : {0620, 0602}) {
    ::chmod(p.c_str(), mode);
    LogCapture logs;
    EXPECT_TRUE(load(p).empty());
    EXPECT_EQ(logs.count({"WARN", "user cron file is writable by others or not owned by this user; ignoring it",
                          "path=" + p.string()}),
              1u);
  }
  ::chmod(p.c_str(), 0600);
  ::chmod(dir_.path().c_str(), 0777);
  // The file's own mode is fine again here, but whoever can write to the directory can put another
  // file in its place. Once the directory is back at 0700 the same file loads, so the check is
  // made afresh on each load.
  EXPECT_TRUE(load(p).empty());
  ::chmod(dir_.path().c_str(), 0700);
  EXPECT_EQ(load(p).size(), 1u);
}

// Returns the edited text or the error message. A nullopt for enabled or thread means that key is
// left alone.
std::string edit(std::string_view text, std::string_view id, std::optional<bool> enabled,
                 std::optional<std::string> thread) {
  try {
    return edit_usercron_text(text, id, enabled, thread);
  } catch (const base::Error& e) {
    return "error: " + e.message();
  }
}

TEST(UsercronEditor, ChangesOnlyTheTouchedValues) {
  struct Case {
    const char* name;
    std::string before;
    const char* id;
    std::optional<bool> enabled;
    std::optional<std::string> thread;
    std::string after;
  };
  // A key that exists is replaced where it stands; a missing one is added after the last key of
  // its table, ahead of the blank line and comment leading to the next table. Added lines take
  // over the file's line ends, and a file without a final line end stays without one. In the
  // multi-byte row "üü" is two characters but four bytes, so cutting the old value by characters
  // would damage the line. Ids are compared exactly, blanks included.
  const Case cases[] = {
      {"replaced in place, comment kept",
       "# my jobs\n[[jobs]]\nid = \"g1\"\nenabled   =  true # on for now\nschedule = \"* * * * *\"\n",
       "g1", false, std::nullopt,
       "# my jobs\n[[jobs]]\nid = \"g1\"\nenabled   =  false # on for now\nschedule = \"* * * * *\"\n"},
      {"added at the end of a table followed by another",
       "[[jobs]]\nid = \"a\"\nmessage = \"\"\"\nline\"\"\" # c\n\n# next one\n[[jobs]]\nid = \"b\"\n", "a",
       std::nullopt, std::string("123"),
       "[[jobs]]\nid = \"a\"\nmessage = \"\"\"\nline\"\"\" # c\nthread_id = \"123\"\n\n# next one\n[[jobs]]\nid = \"b\"\n"},
      {"last table without a final line end", "[[jobs]]\nid = \"a\"\nschedule = \"x\"", "a", false,
       std::string("t\"1"), "[[jobs]]\nid = \"a\"\nschedule = \"x\"\nenabled = false\nthread_id = \"t\\\"1\""},
      {"CRLF line ends", "[[jobs]]\r\nid = 'a'\r\nthread_id = \"old\"\r\n[[jobs]]\r\nid = 'b'\r\n", "a", false,
       std::string("new"), "[[jobs]]\r\nid = 'a'\r\nthread_id = \"new\"\r\nenabled = false\r\n[[jobs]]\r\nid = 'b'\r\n"},
      {"first of two tables with the same id", "[[jobs]]\nid = \"d\"\n[[jobs]]\nid = \"d\"\n", "d", false,
       std::nullopt, "[[jobs]]\nid = \"d\"\nenabled = false\n[[jobs]]\nid = \"d\"\n"},
      {"multi-byte old value", "[[jobs]]\nid = \"ü\"\nthread_id = \"üü\" # ü\n", "ü", std::nullopt,
       std::string("x"), "[[jobs]]\nid = \"ü\"\nthread_id = \"x\" # ü\n"},
      {"sub-table after the keys", "[[jobs]]\nid = \"a\"\n[jobs.extra]\nk = 1\n", "a", true, std::nullopt,
       "[[jobs]]\nid = \"a\"\nenabled = true\n[jobs.extra]\nk = 1\n"},
      {"id with surrounding blanks", "[[jobs]]\nid = \" g1 \"\n", "g1", false, std::nullopt,
       "error: usercron job id \"g1\" not found"},
      {"inline array", "jobs = [{id = \"g1\"}]\n", "g1", false, std::nullopt,
       "error: usercron file has no [[jobs]] array"},
      {"no jobs", "x = 1\n", "g1", false, std::nullopt, "error: usercron file has no [[jobs]] array"},
      {"jobs is a table", "[jobs]\nid = \"g1\"\n", "g1", false, std::nullopt,
       "error: usercron file has no [[jobs]] array"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(edit(c.before, c.id, c.enabled, c.thread), c.after) << c.name;
    if (c.after.rfind("error", 0) != 0) {
      // The result reads back with the change and nothing else.
      const auto before = toml::parse(c.before);
      const auto after = toml::parse(c.after);
      // In each row that succeeds, the matched job is the first table, hence index 0.
      const auto* t = after["jobs"].as_array()->get(0)->as_table();
      if (c.enabled) {
        EXPECT_EQ(t->get("enabled")->value<bool>(), c.enabled) << c.name;
      }
      if (c.thread) {
        EXPECT_EQ(t->get("thread_id")->value<std::string>(), c.thread) << c.name;
      }
      // Apart from the changed keys of the matched table, both documents hold the same data.
      auto strip = [&](toml::table doc) {
        for (auto& element : *doc["jobs"].as_array()) {
          auto& t = *element.as_table();
          if (t.get("id") != nullptr && t.get("id")->value<std::string>() == std::string(c.id)) {
            if (c.enabled) t.erase("enabled");
            if (c.thread) t.erase("thread_id");
            // Stops at the first match, as the editor does. With two tables of the same id, going
            // on would also erase the keys of the second and hide a wrong change there.
            break;
          }
        }
        return doc;
      };
      EXPECT_EQ(strip(before), strip(after)) << c.name;
    }
  }
  // A syntax error is returned.
  EXPECT_THAT(edit("[[jobs]\n", "a", false, std::nullopt), ::testing::StartsWith("error: "));
}

// The user's directory is not the broker's: an edit clears the cron file's
// own stale temporaries and nothing else.
TEST_F(UsercronFile, AnEditRemovesOnlyItsOwnStaleTemporaries) {
  const auto p = write("[[jobs]]\nid = \"a\"\nschedule = \"* * * * *\"\nchannel = \"c\"\nmessage = \"m\"\n");
  const auto [stale, fresh] = plant_temporaries(p);
  // This stale temporary belongs to notes.txt in the same directory. It must survive, so the
  // cleanup has to go by the name of the edited file and not by age alone.
  const auto users = plant_temporaries(dir_ / "notes.txt").first;
  update_usercron_job(p, "a", false, std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(stale));
  // A recent temporary may belong to another write still under way, so it stays.
  EXPECT_TRUE(std::filesystem::exists(fresh));
  EXPECT_TRUE(std::filesystem::exists(users));
}

TEST_F(UsercronFile, UpdateReplacesTheFileKeepingItsMode) {
  // 0640 differs from the fixture's usual 0600, so a replacement made with a fixed mode would
  // show. The group can only read, so load still accepts the file below.
  const auto p = write("[[jobs]]\nid = \"a\"\nschedule = \"* * * * *\"\nchannel = \"c\"\nmessage = \"m\"\n", 0640);
  update_usercron_job(p, "a", false, std::string("t1"));
  EXPECT_EQ(test::read_file(p),
            "[[jobs]]\nid = \"a\"\nschedule = \"* * * * *\"\nchannel = \"c\"\nmessage = \"m\"\nenabled = false\n"
            "thread_id = \"t1\"\n");
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  // The mask drops the file type bits, which st_mode also holds.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // Nothing is left beside it.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir_.path())) ++entries;
  // Only the cron file itself is left, so the update kept no temporary.
  EXPECT_EQ(entries, 1u);
  // A failed edit leaves the file as it was.
  EXPECT_THROW(update_usercron_job(p, "zzz", false, std::nullopt), base::Error);
  // A missing file is an error for an update, though load takes it as an empty list.
  EXPECT_THROW(update_usercron_job(dir_ / "missing.toml", "a", false, std::nullopt), base::Error);
  // Read after both failed edits, so it still shows the values of the one that succeeded.
  const auto loaded = load(p);
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_FALSE(loaded[0].enabled);
  EXPECT_EQ(loaded[0].thread_id, "t1");
}

TEST_F(UsercronFile, ModificationTimeHasNanoseconds) {
  EXPECT_EQ(file_mtime(dir_ / "none"), std::nullopt);
  const auto p = write("x = 1\n");
  // The first entry is the access time, the second the modification time. They differ, so
  // returning the wrong one would give 1 instead of 1700000000.
  const timespec times[2] = {{1, 0}, {1700000000, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  EXPECT_EQ(file_mtime(p), (FileTime{1700000000, 123456789}));
}

}  // namespace
}  // namespace velmar::core::cron
