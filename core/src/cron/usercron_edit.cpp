// The in-place edit of one user job: the document is parsed to find the job
// and the exact source spans of its values, and only those bytes change, so
// comments, spacing, key order and line ends stay as the user wrote them.
#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "base/fs/atomic_write.hpp"
#include "base/text/utf8.hpp"
#include "core/src/config/reader.hpp"
#include "core/src/cron/jobs.hpp"
#include "core/src/config/loader.hpp"
#include "base/text/quote.hpp"

namespace velmar::core::cron {

namespace {

// A TOML basic string, escaped as the configuration loader escapes values.
std::string toml_string(std::string_view text) { return "\"" + config::escape_toml_basic_string(text) + "\""; }

// Byte offsets of toml++ positions (1-based lines, columns in code points).
class Offsets {
 public:
  explicit Offsets(std::string_view text) : text_(text) {
    starts_.push_back(0);
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\n') starts_.push_back(i + 1);
    }
  }
  std::size_t of(const toml::source_position& pos) const {
    if (pos.line == 0 || pos.line > starts_.size()) throw base::Error("usercron file: a value has no source position");
    std::size_t at = starts_[pos.line - 1];
    for (std::uint32_t col = 1; col < pos.column && at < text_.size(); ++col) base::text::next_code_point(text_, at);
    return at;
  }

 private:
  std::string_view text_;
  std::vector<std::size_t> starts_;
};

// A [[jobs]] section, or an array of them, rather than a value on a key line.
bool is_section(const toml::node& node) {
  if (const auto* t = node.as_table()) return !t->is_inline();
  if (const auto* a = node.as_array()) {
    return !a->empty() && a->is_array_of_tables() && !(*a)[0].as_table()->is_inline();
  }
  return false;
}

}  // namespace

std::string edit_usercron_text(std::string_view text, std::string_view id, std::optional<bool> enabled,
                               const std::optional<std::string>& thread_id) {
  const toml::table root = config::parse_toml(text);
  const toml::node* jobs_node = root.get("jobs");
  const toml::array* jobs = jobs_node != nullptr ? jobs_node->as_array() : nullptr;
  // Written as [[jobs]] sections: an array of tables that are not inline.
  if (jobs == nullptr || jobs->empty() || !is_section(*jobs)) {
    throw base::Error("usercron file has no [[jobs]] array");
  }
  const toml::table* job = nullptr;
  for (const auto& element : *jobs) {
    const auto* table = element.as_table();
    if (table == nullptr || table->is_inline()) throw base::Error("usercron file has no [[jobs]] array");
    const auto* job_id = table->get("id");
    if (job_id != nullptr && job_id->is_string() && job_id->as_string()->get() == id) {
      job = table;
      break;
    }
  }
  if (job == nullptr) throw base::Error(fmt::format("usercron job id {} not found", base::text::quoted(id)));

  std::vector<std::pair<std::string_view, std::string>> changes;
  if (enabled) changes.emplace_back("enabled", *enabled ? "true" : "false");
  if (thread_id) changes.emplace_back("thread_id", toml_string(*thread_id));

  const Offsets offsets(text);
  struct Splice {
    std::size_t begin, end;
    std::string with;
  };
  std::vector<Splice> splices;
  std::string appended;  // keys the table lacks, as whole lines
  const bool crlf = text.find("\r\n") != std::string_view::npos;
  const std::string_view eol = crlf ? "\r\n" : "\n";
  for (const auto& [key, value] : changes) {
    const toml::node* existing = job->get(key);
    if (existing == nullptr) {
      appended += fmt::format("{} = {}{}", key, value, eol);
      continue;
    }
    if (is_section(*existing)) {
      throw base::Error(fmt::format("usercron job id {}: {} is a table, not a value", base::text::quoted(id), key));
    }
    splices.push_back({offsets.of(existing->source().begin), offsets.of(existing->source().end), value});
  }
  if (!appended.empty()) {
    // After the line of the table's last value, before any sub-table or the
    // next [[jobs]] header.
    std::size_t last_end = 0;
    for (const auto& [key, value] : *job) {
      if (!is_section(value)) last_end = std::max(last_end, offsets.of(value.source().end));
    }
    const std::size_t newline = text.find('\n', last_end);
    if (newline == std::string_view::npos) {
      // The last line of a file without a final line end.
      appended = std::string(eol) + appended.substr(0, appended.size() - eol.size());
      splices.push_back({text.size(), text.size(), appended});
    } else {
      const std::string_view line_eol = newline > 0 && text[newline - 1] == '\r' ? "\r\n" : "\n";
      if (line_eol != eol) {
        std::string fixed;
        for (std::size_t at = 0; at < appended.size();) {
          const std::size_t end = appended.find(eol, at);
          fixed += appended.substr(at, end - at);
          fixed += line_eol;
          at = end + eol.size();
        }
        appended = std::move(fixed);
      }
      splices.push_back({newline + 1, newline + 1, appended});
    }
  }
  std::sort(splices.begin(), splices.end(), [](const Splice& a, const Splice& b) { return a.begin > b.begin; });
  std::string out(text);
  for (const auto& s : splices) out.replace(s.begin, s.end - s.begin, s.with);
  return out;
}

void update_usercron_job(const std::filesystem::path& path, std::string_view id, std::optional<bool> enabled,
                         const std::optional<std::string>& thread_id) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw base::os_error("cannot read " + path.string(), errno);
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) throw base::Error("cannot read " + path.string());
  const std::string text = buf.str();
  base::text::check_utf8(text);
  const std::string edited = edit_usercron_text(text, id, enabled, thread_id);
  // The user's directory may hold anything: only this file's own stale
  // temporaries are removed.
  base::fs::remove_stale_temporaries(path);
  // A random temporary name created exclusively beside the file; the user's
  // mode is kept.
  base::fs::write_atomic_keep_mode(path, edited);
}

}  // namespace velmar::core::cron
