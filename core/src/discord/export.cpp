#include "core/src/discord/export.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"
#include "base/time/rfc3339.hpp"
#include "core/src/discord/ids.hpp"
#include "core/src/discord/rest_api.hpp"

namespace velmar::core::discord {

namespace {

using base::log::kv;
constexpr std::uint64_t kDiscordEpochMs = 1420070400000ULL;
constexpr std::size_t kMessagesPerPage = 100;
constexpr std::string_view kTruncationMarker = "\n[Export truncated to fit Discord attachment size limit]\n";

// UTC, with a fraction only when it is not zero, trailing zeros dropped.
std::string creation_time(const Message& m) {
  std::chrono::sys_time<std::chrono::nanoseconds> t;
  bool parsed = false;
  if (!m.timestamp.empty()) {
    try {
      t = std::chrono::time_point_cast<std::chrono::nanoseconds>(base::time::parse_rfc3339(m.timestamp));
      parsed = true;
    } catch (const base::Error&) {
    }
  }
  if (!parsed) {
    // The snowflake carries the creation time in milliseconds.
    t = std::chrono::sys_time<std::chrono::nanoseconds>(
        std::chrono::milliseconds((m.id >> 22) + kDiscordEpochMs));
  }
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  std::string out = base::time::format_rfc3339_seconds(secs);
  out.pop_back();  // the "Z", written after the fraction
  const auto frac = (t - secs).count();
  if (frac != 0) {
    std::string digits = fmt::format("{:09}", frac);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  out += "Z";
  return out;
}

}  // namespace

std::string format_export_message(const Message& m) {
  std::string out = fmt::format("[{}] {}{} ({})\n", creation_time(m), m.author.username, m.author.bot ? " [bot]" : "",
                                m.author.id);
  out += m.content.empty() ? std::string("(no text)") : m.content;
  out += "\n";
  for (const auto& a : m.attachments) {
    out += fmt::format("[attachment] {} ({} bytes, {}): {}\n", a.filename, a.size, a.content_type.value_or("unknown"),
                       a.url);
  }
  out += "\n";
  return out;
}

FormattedExport format_thread_export(std::uint64_t channel_id, std::string_view channel_name,
                                     const std::vector<Message>& messages, std::size_t budget) {
  FormattedExport r;
  r.transcript = fmt::format("Discord thread export\nChannel: {} ({})\nMessages: {}\n\n", channel_name, channel_id,
                             messages.size());
  for (const auto& m : messages) {
    const std::string block = format_export_message(m);
    if (r.transcript.size() + block.size() > budget) {
      const std::size_t room = budget > r.transcript.size() ? budget - r.transcript.size() : 0;
      if (room >= kTruncationMarker.size()) r.transcript += kTruncationMarker;
      r.truncated = true;
      return r;
    }
    r.transcript += block;
    ++r.included_count;
  }
  return r;
}

std::string export_filename(std::uint64_t channel_id, std::string_view channel_name, base::time::SystemTime now) {
  std::string slug;
  std::size_t pos = 0;
  while (pos < channel_name.size()) {
    const char32_t cp = base::text::next_code_point(channel_name, pos);
    const bool ascii_alnum = (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9');
    if (ascii_alnum || cp == '-' || cp == '_') slug += static_cast<char>(cp);
    else if (cp == '.' || cp == '/' || base::text::is_white_space(cp)) slug += '-';
  }
  const auto first = slug.find_first_not_of('-');
  slug = first == std::string::npos ? std::string() : slug.substr(first, slug.find_last_not_of('-') - first + 1);
  if (slug.empty()) {
    const std::string day = base::time::format_rfc3339_seconds(now).substr(0, 10);  // YYYY-MM-DD
    for (char c : day) {
      if (c != '-') slug += c;
    }
  }
  else if (slug.size() > 64) slug.resize(64);
  return fmt::format("discord-thread-{}-{}.txt", slug, channel_id);
}

std::uint64_t days_cutoff_id(base::time::SystemTime now, std::int64_t days) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() -
                  days * 86'400'000LL;
  const auto since_epoch = ms - static_cast<std::int64_t>(kDiscordEpochMs);
  const std::uint64_t id = since_epoch <= 0 ? 0 : static_cast<std::uint64_t>(since_epoch) << 22;
  return id == 0 ? 1 : id;
}

Task<ExportResult> export_channel_messages(RestClient& rest, std::uint64_t channel_id, std::string channel_name,
                                           ExportFilter filter, std::uint32_t attachment_size_limit,
                                           base::time::SystemTime now) {
  const bool since = filter.kind == ExportFilter::Kind::Since;
  const std::size_t target = filter.kind == ExportFilter::Kind::Limit ? filter.limit : kExportCap;
  std::vector<Message> list;
  std::optional<std::uint64_t> cursor;
  bool has_more = false;
  while (true) {
    if (list.size() >= target) {
      has_more = true;
      break;
    }
    const int want = static_cast<int>(std::min(target - list.size(), kMessagesPerPage));
    auto page = co_await api::get_channel_messages(rest, channel_id, want, cursor);
    if (page.empty()) break;
    cursor = page.back().id;
    bool dropped = false;
    for (auto& m : page) {
      if (since && m.id <= filter.since) {
        dropped = true;
        continue;
      }
      list.push_back(std::move(m));
    }
    if (since && dropped) break;
    if (page.size() < static_cast<std::size_t>(want)) break;
  }
  if (has_more) {
    // One message further back says whether the cap hid any.
    try {
      auto probe = co_await api::get_channel_messages(rest, channel_id, 1, cursor);
      if (since) {
        has_more = std::any_of(probe.begin(), probe.end(), [&](const Message& m) { return m.id > filter.since; });
      } else {
        has_more = !probe.empty();
      }
    } catch (const base::Error&) {
    }
  }
  std::reverse(list.begin(), list.end());
  ExportResult r;
  r.file_name = export_filename(channel_id, channel_name, now);
  if (attachment_size_limit <= 2047) {
    VLOG_WARN(kLogTarget, "attachment_size_limit is very small; export will likely be truncated",
              kv("attachment_size_limit", attachment_size_limit));
  }
  const std::size_t budget = std::max<std::size_t>(attachment_size_limit >= 1024 ? attachment_size_limit - 1024 : 0, 1024);
  auto formatted = format_thread_export(channel_id, channel_name, list, budget);
  r.transcript = std::move(formatted.transcript);
  r.included_count = formatted.included_count;
  r.truncated = formatted.truncated;
  r.fetched_count = list.size();
  r.has_more = has_more;
  co_return r;
}

std::string export_summary(const ExportResult& r) {
  std::string text = fmt::format("Exported {} messages.", r.included_count);
  if (r.has_more) {
    text += fmt::format(" Only the most recent {} messages were fetched — older messages were not included.",
                        r.fetched_count);
  }
  if (r.truncated) {
    text += fmt::format(" Transcript truncated to fit Discord's attachment size limit ({} of {} fetched messages included).",
                        r.included_count, r.fetched_count);
  }
  return text;
}

}  // namespace velmar::core::discord
