// Cron jobs: the configured list (checked once at start), the user cron file
// (read at start and at every change), and the scheduled form of a job.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/config/config.hpp"
#include "core/src/cron/expr.hpp"

namespace velmar::core::cron {

using config::CronJobConfig;

inline constexpr const char* kLogTarget = "velmar_core::cron";

// Source labels in log fields, whatever the real file names are.
inline constexpr std::string_view kConfiguredSource = "config.toml";
inline constexpr std::string_view kUserSource = "cronjob.toml";

inline constexpr std::array<std::string_view, 5> kKnownPlatforms = {"discord", "slack", "telegram", "googlechat",
                                                                    "lineworks"};

// One scheduled job.
struct ParsedJob {
  Schedule parsed_schedule;
  CronJobConfig job;  // `enabled` is true
  std::optional<std::string> source_path;  // the user cron file, for user jobs
  const date::time_zone* zone = nullptr;
};

// Checks the enabled configured jobs; throws base::Error with the first
// failure ("cronjobs[{i}]: ...").
void validate_cronjobs(const std::vector<CronJobConfig>& jobs, const std::vector<std::string>& configured_platforms);

// The enabled jobs whose schedule and zone parse, in input order.
std::vector<ParsedJob> parse_job_list(const std::vector<CronJobConfig>& jobs, std::string_view source,
                                      const std::optional<std::string>& path);

// The jobs of the user cron file that pass their checks, in file order. Never
// fails: a problem is logged and yields fewer jobs or none. A file (or its
// directory) that others may write, or that another user owns, is ignored.
std::vector<CronJobConfig> load_usercron_file(const std::filesystem::path& path,
                                              const std::vector<std::string>& configured_platforms);

// Sets `enabled` and/or `thread_id` of the first [[jobs]] table whose `id`
// equals `id`, keeping every other byte of the file, and replaces the file
// atomically with its mode kept. Throws base::Error.
void update_usercron_job(const std::filesystem::path& path, std::string_view id, std::optional<bool> enabled,
                         const std::optional<std::string>& thread_id);

// The same edit on a document's text; returns the new text. Throws base::Error.
std::string edit_usercron_text(std::string_view text, std::string_view id, std::optional<bool> enabled,
                               const std::optional<std::string>& thread_id);

struct FileTime {
  std::int64_t seconds = 0;
  std::int64_t nanoseconds = 0;
  friend bool operator==(const FileTime&, const FileTime&) = default;
};

// The modification time; nullopt when the file is missing or unreadable.
std::optional<FileTime> file_mtime(const std::filesystem::path& path);

// Trimmed of surrounding white space; nullopt when absent or blank.
std::optional<std::string> non_empty_opt(const std::optional<std::string>& text);

}  // namespace velmar::core::cron
