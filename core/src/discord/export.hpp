// /export-thread: pages through a channel's history and writes a plain-text
// transcript within the interaction's attachment size.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/time/clock.hpp"
#include "core/src/discord/model.hpp"
#include "core/src/discord/rest_client.hpp"

namespace velmar::core::discord {

inline constexpr std::uint32_t kExportDefaultLimit = 100;
inline constexpr std::uint32_t kExportCap = 5000;

struct ExportFilter {
  enum class Kind { Limit, All, Since };
  Kind kind = Kind::Limit;
  std::uint32_t limit = kExportDefaultLimit;  // Limit: 1 to 5000
  std::uint64_t since = 0;                    // Since: messages with a greater id
};

struct ExportResult {
  std::string file_name;
  std::string transcript;
  std::size_t fetched_count = 0;
  std::size_t included_count = 0;
  bool has_more = false;
  bool truncated = false;
};

struct FormattedExport {
  std::string transcript;
  std::size_t included_count = 0;
  bool truncated = false;
};

// Throws RestError from the first failed page request; the pages gathered so
// far are dropped.
Task<ExportResult> export_channel_messages(RestClient& rest, std::uint64_t channel_id, std::string channel_name,
                                           ExportFilter filter, std::uint32_t attachment_size_limit,
                                           base::time::SystemTime now);

// `messages` oldest first.
FormattedExport format_thread_export(std::uint64_t channel_id, std::string_view channel_name,
                                     const std::vector<Message>& messages, std::size_t budget);
std::string format_export_message(const Message& m);
// `now` gives the date slug of a name with nothing usable in it.
std::string export_filename(std::uint64_t channel_id, std::string_view channel_name, base::time::SystemTime now);

// The snowflake of the first message at or after `now` minus `days` days (at least 1).
std::uint64_t days_cutoff_id(base::time::SystemTime now, std::int64_t days);

// The reply text of a finished export.
std::string export_summary(const ExportResult& r);

}  // namespace velmar::core::discord
