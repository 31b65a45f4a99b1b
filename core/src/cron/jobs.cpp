#include "core/src/cron/jobs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"
#include "core/src/config/reader.hpp"
#include "core/src/config/records.hpp"
#include "base/text/quote.hpp"

namespace velmar::core::cron {

namespace log = base::log;

namespace {

// A user cron file this large is not a hand-written job list.
constexpr std::size_t kMaxUsercronBytes = 4 << 20;

bool is_known(std::string_view platform) {
  for (auto p : kKnownPlatforms) {
    if (p == platform) return true;
  }
  return false;
}

bool is_configured(std::string_view platform, const std::vector<std::string>& configured) {
  for (const auto& p : configured) {
    if (p == platform) return true;
  }
  return false;
}

std::string known_list() {
  std::string out = "[";
  for (std::size_t i = 0; i < kKnownPlatforms.size(); ++i) {
    if (i > 0) out += ", ";
    out += base::text::quoted(kKnownPlatforms[i]);
  }
  return out + "]";
}

bool blank(const std::optional<std::string>& text) { return !non_empty_opt(text).has_value(); }

// Owned by this user and writable by nobody else.
bool safe_owner_and_mode(const struct stat& st) {
  return st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

enum class Trust { Missing, Refused, Ok };

// Jobs from this file run shell commands, so only a file that nobody but
// this user can change is read (as cron and sshd treat their files).
Trust check_trust(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errno == ENOENT ? Trust::Missing : Trust::Ok;  // read reports it
  if (!safe_owner_and_mode(st)) return Trust::Refused;
  std::vector<std::filesystem::path> dirs = {path.parent_path().empty() ? "." : path.parent_path()};
  std::error_code ec;
  const auto real = std::filesystem::canonical(path, ec);
  if (!ec) dirs.push_back(real.parent_path());
  for (const auto& dir : dirs) {
    struct stat dst {};
    if (::stat(dir.c_str(), &dst) != 0 || !safe_owner_and_mode(dst)) return Trust::Refused;
  }
  return Trust::Ok;
}

// The file's text; nullopt when it does not exist. Throws base::Error.
std::optional<std::string> read_text(const std::filesystem::path& path) {
  // O_NONBLOCK: a FIFO planted at the path must not hang the scheduler.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw base::os_error("cannot open " + path.string(), errno);
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw base::os_error("cannot stat " + path.string(), errno);
  if (S_ISDIR(st.st_mode)) throw base::os_error("cannot read " + path.string(), EISDIR);
  if (!S_ISREG(st.st_mode)) throw base::Error("cannot read " + path.string() + ": not a regular file");
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw base::os_error("cannot read " + path.string(), errno);
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > kMaxUsercronBytes) {
      throw base::Error(fmt::format("cannot read {}: larger than {} bytes", path.string(), kMaxUsercronBytes));
    }
  }
  if (const auto bad = base::text::utf8_error(text)) {
    throw base::Error("stream did not contain valid UTF-8: " + bad->describe());
  }
  return text;
}

}  // namespace

std::optional<std::string> non_empty_opt(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const auto trimmed = base::text::trim(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<FileTime> file_mtime(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileTime{static_cast<std::int64_t>(st.st_mtim.tv_sec), static_cast<std::int64_t>(st.st_mtim.tv_nsec)};
}

void validate_cronjobs(const std::vector<CronJobConfig>& jobs, const std::vector<std::string>& configured_platforms) {
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    const auto& job = jobs[i];
    if (!job.enabled) continue;
    try {
      parse_cron_expr(job.schedule);
    } catch (const CronExprError& e) {
      throw base::Error(fmt::format("cronjobs[{}]: invalid cron expression {}: {}", i, base::text::quoted(job.schedule), e.message()));
    }
    try {
      locate_zone(job.timezone);
    } catch (const base::Error& e) {
      throw base::Error(fmt::format("cronjobs[{}]: invalid timezone {}: {}", i, base::text::quoted(job.timezone), e.message()));
    }
    if (!is_known(job.platform)) {
      throw base::Error(
          fmt::format("cronjobs[{}]: unknown platform {} (expected one of: {})", i, base::text::quoted(job.platform), known_list()));
    }
    if (!is_configured(job.platform, configured_platforms)) {
      throw base::Error(fmt::format("cronjobs[{}]: platform {} is not configured — add [{}] to config.toml", i,
                                    base::text::quoted(job.platform), job.platform));
    }
    if (job.disable_on_success) {
      throw base::Error(fmt::format(
          "cronjobs[{}]: disable_on_success is only supported in usercron [[jobs]], not baseline [[cron.jobs]]", i));
    }
  }
}

std::vector<ParsedJob> parse_job_list(const std::vector<CronJobConfig>& jobs, std::string_view source,
                                      const std::optional<std::string>& path) {
  std::vector<ParsedJob> out;
  for (const auto& job : jobs) {
    if (!job.enabled) {
      VLOG_INFO(kLogTarget, "cronjob disabled, skipping", log::kv("schedule", job.schedule),
                log::kv("channel", job.channel), log::kv("source", source));
      continue;
    }
    std::optional<Schedule> schedule;
    try {
      schedule = parse_cron_expr(job.schedule);
    } catch (const CronExprError& e) {
      VLOG_ERROR(kLogTarget, "invalid cron expression, skipping", log::kv("schedule", job.schedule),
                 log::kv("error", e.message()), log::kv("source", source));
      continue;
    }
    const date::time_zone* zone = nullptr;
    try {
      zone = &locate_zone(job.timezone);
    } catch (const base::Error& e) {
      VLOG_ERROR(kLogTarget, "invalid timezone, skipping", log::kv("timezone", job.timezone),
                 log::kv("error", e.message()), log::kv("source", source));
      continue;
    }
    VLOG_INFO(kLogTarget, "cronjob registered", log::kv("schedule", job.schedule), log::kv("timezone", job.timezone),
              log::kv("channel", job.channel), log::kv("platform", job.platform), log::kv("message", job.message),
              log::kv("source", source));
    ParsedJob parsed{*schedule, job, path, zone};
    parsed.job.enabled = true;
    out.push_back(std::move(parsed));
  }
  return out;
}

std::vector<CronJobConfig> load_usercron_file(const std::filesystem::path& path,
                                              const std::vector<std::string>& configured_platforms) {
  const std::string path_text = path.string();
  switch (check_trust(path)) {
    case Trust::Missing:
      return {};
    case Trust::Refused:
      VLOG_WARN(kLogTarget, "user cron file is writable by others or not owned by this user; ignoring it",
                log::kv("path", path_text));
      return {};
    case Trust::Ok:
      break;
  }
  std::optional<std::string> text;
  try {
    text = read_text(path);
  } catch (const base::Error& e) {
    VLOG_WARN(kLogTarget, "failed to read usercron file", log::kv("path", path_text), log::kv("error", e.one_line()));
    return {};
  }
  if (!text) return {};

  std::vector<CronJobConfig> jobs;
  try {
    const toml::table root = config::parse_toml(*text);
    if (const toml::node* node = root.get("jobs")) {
      config::KeyPath key_path;
      config::PathScope scope(key_path, std::string_view("jobs"));
      jobs = config::list_of(config::cron_job_record().reader())(*node, key_path);
    }
  } catch (const base::Error& e) {
    VLOG_WARN(kLogTarget, "failed to parse usercron file, skipping all entries", log::kv("path", path_text),
              log::kv("error", e.message()));
    return {};
  }

  std::vector<CronJobConfig> out;
  for (std::size_t index = 0; index < jobs.size(); ++index) {
    const auto& job = jobs[index];
    try {
      parse_cron_expr(job.schedule);
    } catch (const CronExprError& e) {
      VLOG_WARN(kLogTarget, "usercron: invalid cron expression, skipping", log::kv("index", index),
                log::kv("schedule", job.schedule), log::kv("error", e.message()));
      continue;
    }
    try {
      locate_zone(job.timezone);
    } catch (const base::Error&) {
      VLOG_WARN(kLogTarget, "usercron: invalid timezone, skipping", log::kv("index", index),
                log::kv("timezone", job.timezone));
      continue;
    }
    if (!is_known(job.platform)) {
      VLOG_WARN(kLogTarget, "usercron: unknown platform, skipping", log::kv("index", index),
                log::kv("platform", job.platform));
      continue;
    }
    if (!is_configured(job.platform, configured_platforms)) {
      VLOG_WARN(kLogTarget, "usercron: platform not configured, skipping", log::kv("index", index),
                log::kv("platform", job.platform));
      continue;
    }
    if (!blank(job.disable_on_success)) {
      if (blank(job.id)) {
        VLOG_WARN(kLogTarget, "usercron: disable_on_success requires id, skipping", log::kv("index", index));
        continue;
      }
      if (blank(job.disable_on_success_match)) {
        VLOG_WARN(kLogTarget, "usercron: disable_on_success requires disable_on_success_match, skipping",
                  log::kv("index", index));
        continue;
      }
    }
    out.push_back(job);
  }
  return out;
}

}  // namespace velmar::core::cron
