/*
 * Renders Markdown as a Feishu "post" document, and sends, edits and deletes messages through the
 * open API. markdown_to_post makes one paragraph of each line, except that a fenced block becomes
 * a single code element. The three request coroutines build a request, await its answer and report
 * transport errors and refused statuses as return values after logging them. Editing also reads
 * and updates the adapter's edit counts, so that a message at its cap costs no further request.
 */
#include "gateway/src/adapters/feishu/post.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <vector>

#include <boost/json/array.hpp>

#include "base/json/write.hpp"
#include "base/log/log.hpp"
#include "base/text/quote.hpp"
#include "base/text/unicode.hpp"
#include "base/text/uri.hpp"
#include "gateway/src/adapters/feishu/adapter.hpp"
#include "gateway/src/adapters/feishu/edits.hpp"
#include "gateway/src/adapters/feishu/log_detail.hpp"
#include "gateway/src/lib/platform_http.hpp"

namespace velmar::gateway::adapters::feishu {
namespace {
namespace post_local {

namespace http = base::http;
namespace log = base::log;
using detail::kTarget;
using feishu_card::status_display;

constexpr std::string_view kFence = "```";
constexpr std::size_t kNone = std::string_view::npos;

// One line of the post: the runs of "*", "~" and backticks found in one
// pass, and cursors that only move forward (each scan position, and so each
// query, lies beyond the one before).
class InlineLine {
 public:
  // Indexes the marker runs once, left to right, so each list of starts is ascending, as the
  // forward cursors require. "a**b*" gives a run of 2 at 1 and a run of 1 at 4.
  explicit InlineLine(std::string_view line) : line_(line) {
    for (std::size_t i = 0; i < line.size();) {
      const char c = line[i];
      if (c != '*' && c != '~' && c != '`') {
        ++i;
        continue;
      }
      std::size_t n = 1;
      while (i + n < line.size() && line[i + n] == c) ++n;
      runs_.push_back({i, n});
      // Keyed by marker and length, so "**" is closed only by another "**", never by "*" or "***".
      by_length_[{c, n}].starts.push_back(i);
      i += n;
    }
  }

  // Markers are removed, not turned into styles: "**hi** [x](u)" gives the text "hi " and then the
  // link. Plain text gathers in `run` until a link or the end of the line flushes it. Call it once
  // per object, as the cursors do not rewind.
  boost::json::array render() {
    boost::json::array para;
    std::string run;
    std::size_t i = 0;
    const std::size_t n = line_.size();
    while (i < n) {
      const std::size_t special = line_.find_first_of("[*~`", i);
      run.append(line_.substr(i, (special == kNone ? n : special) - i));
      if (special == kNone) break;
      i = special;
      const char c = line_[i];
      if (c == '[') {
        if (const auto end = link_at(i, run, para)) {
          i = *end;
        } else {
          // Only the bracket itself becomes text. Scanning resumes right after it, so markers that
          // follow are still handled.
          run += '[';
          ++i;
        }
        continue;
      }
      const std::size_t len = run_length_at(i);
      const std::size_t after = i + len;
      if (after == n) {
        if (c != '`') run.append(line_.substr(i));  // trailing markers stay; trailing backticks go
        break;
      }
      const std::size_t close = next_run(c, len, after);
      if (close != kNone) {
        // The enclosed text is copied as it stands, without looking for markers or links in it:
        // "**a `b`**" gives "a `b`" with its backticks.
        run.append(line_.substr(after, close - after));
        i = close + len;
      } else if (c == '`') {
        // Nothing after this is scanned, so "`a *b*" gives "a *b*" with its asterisks.
        run.append(line_.substr(after));  // an unmatched backtick run is dropped, the rest kept
        break;
      } else {
        // An unpaired "*" or "~" run is ordinary text: "2 * 3" stays as it is.
        run.append(line_.substr(i, len));
        i = after;
      }
    }
    // An empty line still gets one empty text element, so no paragraph is an empty array. A line
    // that ends in a link gets no trailing text.
    if (!run.empty() || para.empty()) para.push_back(text_element(run));
    return para;
  }

 private:
  struct Run {
    std::size_t start;
    std::size_t length;
  };
  struct Starts {
    std::vector<std::size_t> starts;
    std::size_t cursor = 0;
  };

  static boost::json::object text_element(std::string_view text) {
    return boost::json::object{{"tag", "text"}, {"text", text}};
  }

  // "[label](target)" at `i`: the current run, then the link, go into the
  // paragraph; the position after ")" is returned.
  std::optional<std::size_t> link_at(std::size_t i, std::string& run, boost::json::array& para) {
    // Searches again only once the remembered "]" lies behind `i`. A line full of "[" is thus not
    // rescanned to its end for each of them, and kNone stays final.
    if (bracket_ != kNone && bracket_ <= i) bracket_ = line_.find(']', i + 1);
    const std::size_t rb = bracket_;
    // The first "]" after the bracket decides. "[a[b](u)" is one link labelled "a[b", while "[a]
    // (u)" is no link.
    if (rb == kNone || rb + 1 >= line_.size() || line_[rb + 1] != '(') return std::nullopt;
    // The target ends at the first ")": "[x](a(b))" links to "a(b" and leaves ")" as text.
    if (paren_ != kNone && paren_ < rb + 2) paren_ = line_.find(')', rb + 2);
    const std::size_t rp = paren_;
    if (rp == kNone) return std::nullopt;
    // Text before the link is flushed first, to keep the order of the line. A failed match returns
    // earlier and leaves `run` and the paragraph untouched.
    if (!run.empty()) para.push_back(text_element(run));
    run.clear();
    para.push_back(boost::json::object{
        {"tag", "a"}, {"text", line_.substr(i + 1, rb - i - 1)}, {"href", line_.substr(rb + 2, rp - rb - 2)}});
    return rp + 1;
  }

  std::size_t run_length_at(std::size_t i) {
    while (run_cursor_ < runs_.size() && runs_[run_cursor_].start < i) ++run_cursor_;
    // The loop above has skipped the runs that lay inside a matched pair or a link.
    if (run_cursor_ < runs_.size() && runs_[run_cursor_].start == i) return runs_[run_cursor_].length;
    std::size_t n = 1;  // not reached: every scan position is the start of a run
    while (i + n < line_.size() && line_[i + n] == line_[i]) ++n;
    return n;
  }

  // The start of the first run of exactly `len` markers `c` at or after `from`.
  std::size_t next_run(char c, std::size_t len, std::size_t from) {
    const auto it = by_length_.find({c, len});
    if (it == by_length_.end()) return kNone;
    Starts& s = it->second;
    while (s.cursor < s.starts.size() && s.starts[s.cursor] < from) ++s.cursor;
    // Skipped starts are gone for good, which is correct only because `from` never decreases
    // during a render. The cursor stays on the start it returns.
    return s.cursor < s.starts.size() ? s.starts[s.cursor] : kNone;
  }

  std::string_view line_;
  std::vector<Run> runs_;
  std::size_t run_cursor_ = 0;
  std::map<std::pair<char, std::size_t>, Starts> by_length_;
  std::size_t bracket_ = 0;  // the next "]" looked for; kNone once there is none
  std::size_t paren_ = 0;    // likewise ")"
};

// Indented fences count too. The same test finds the closing line, so a line such as "```json"
// inside a block ends it.
bool opens_fence(std::string_view line) { return base::text::trim_start(line).starts_with(kFence); }

// The lines are views into `text`, which must outlive them. "a\n" gives "a" and an empty line, and
// empty text gives one empty line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (;;) {
    const auto lf = text.find('\n', start);
    if (lf == kNone) break;
    lines.push_back(text.substr(start, lf - start));
    start = lf + 1;
  }
  lines.push_back(text.substr(start));
  return lines;
}

// The code block opened at lines[i]; `i` moves past its closing line.
boost::json::array code_block(const std::vector<std::string_view>& lines, std::size_t& i) {
  const std::string_view opener = base::text::trim_start(lines[i]);
  // Whatever follows the three backticks is the language; the member is left out when that is
  // blank.
  const std::string_view language = base::text::trim(opener.substr(kFence.size()));
  std::string code;
  // Without a closing line the block runs to the end of the text.
  for (++i; i < lines.size() && !opens_fence(lines[i]); ++i) {
    if (!code.empty()) code += '\n';
    code += lines[i];
  }
  if (i < lines.size()) ++i;  // the closing line
  boost::json::object element{{"tag", "code_block"}, {"text", code}};
  if (!language.empty()) element["language"] = language;
  return boost::json::array{std::move(element)};
}

bool is_2xx(int status) { return status >= 200 && status <= 299; }

// Logs an absent value as None, apart from an empty string, which shows as a quoted empty one.
std::string debug_option(const std::optional<std::string>& v) {
  return v ? "Some(" + base::text::quoted(*v) + ")" : std::string("None");
}

// The content travels as a string holding JSON, not as a nested object, so it is serialised here
// and escaped again with the body around it.
std::string post_content(std::string_view text) { return base::json::to_sorted_json(markdown_to_post(text)); }

std::string message_path(std::string_view message_id) {
  return "/open-apis/im/v1/messages/" + base::text::uri_encode(message_id, false);
}

}  // namespace post_local
}  // namespace

boost::json::object markdown_to_post(std::string_view text) {
  using namespace post_local;
  const std::vector<std::string_view> lines = split_lines(text);
  boost::json::array paragraphs;
  for (std::size_t i = 0; i < lines.size();) {
    if (opens_fence(lines[i])) {
      // code_block moves `i` itself, past at least the opening line, so the loop always advances.
      paragraphs.push_back(code_block(lines, i));
    } else {
      paragraphs.push_back(InlineLine(lines[i]).render());
      ++i;
    }
  }
  return boost::json::object{{"zh_cn", boost::json::object{{"content", std::move(paragraphs)}}}};
}

feishu_card::OpenApi open_api(const FeishuAdapter& adapter) {
  const auto& t = adapter.timings();
  // Holds a pointer to the adapter's client, so the result must not outlive the adapter.
  return feishu_card::OpenApi{&adapter.http_client(), adapter.api_base(),
                              feishu_card::RequestLimits{t.request_timeout, t.connect_timeout, t.max_redirects}};
}

// Returns the new message's id. An empty result covers failures, but also a 2xx answer without a
// readable id, so it does not prove that nothing was sent.
boost::asio::awaitable<std::optional<std::string>> send_post_message(const feishu_card::OpenApi& api,
                                                                     const base::log::Secret& token,
                                                                     std::string_view chat_id,
                                                                     const std::optional<std::string>& reply_to,
                                                                     std::string_view text) {
  using namespace post_local;
  boost::json::object body{{"msg_type", "post"}, {"content", post_content(text)}};
  std::string path;
  // A reply is addressed by the message it answers, so chat_id then serves only the log.
  if (reply_to) {
    path = message_path(*reply_to) + "/reply";
  } else {
    path = "/open-apis/im/v1/messages?receive_id_type=chat_id";
    body["receive_id"] = chat_id;
  }
  http::Request req =
      feishu_card::open_api_request(api, "POST", std::move(path), token, base::json::to_sorted_json(body));
  lib::JsonAnswer answer;
  try {
    answer = co_await lib::fetch_json_answer(*api.client, std::move(req));
  } catch (const http::TransportError& e) {
    VLOG_ERROR(kTarget, "feishu send post message request failed", log::kv("err", e.message()));
    co_return std::nullopt;
  }
  if (!is_2xx(answer.status)) {
    VLOG_ERROR(kTarget, "feishu send post message failed", log::kv("status", status_display(answer.status)),
               log::kv("body", lib::logged_body(answer.body)));
    co_return std::nullopt;
  }
  // The 2xx status has already settled the send, so an unreadable body costs only the id and is a
  // warning.
  if (!answer.json) VLOG_WARN(kTarget, "feishu post: failed to parse response body", log::kv("err", answer.not_json));
  std::optional<std::string> id;
  // Each step yields null when the one before is missing or of another type, which leaves `id`
  // empty.
  const auto* obj = answer.json ? answer.json->if_object() : nullptr;
  const auto* data = obj ? obj->if_contains("data") : nullptr;
  const auto* data_obj = data ? data->if_object() : nullptr;
  const auto* mid = data_obj ? data_obj->if_contains("message_id") : nullptr;
  if (mid && mid->is_string()) id = std::string(mid->get_string());
  VLOG_INFO(kTarget, "feishu post message sent", log::kv("chat_id", chat_id),
            log::kv("reply_to", debug_option(reply_to)), log::kv("message_id", debug_option(id)));
  co_return id;
}

boost::asio::awaitable<EditOutcome> edit_feishu_message(const FeishuAdapter& adapter, const std::string& message_id,
                                                        std::string_view text) {
  using namespace post_local;
  EditCountsCache& counts = *adapter.edit_counts;
  // Tested before the token is fetched, so a message known to be capped causes no traffic.
  if (counts.is_edit_cap_reached(message_id)) co_return EditOutcome::cap_reached();
  std::optional<Secret> token;
  std::string token_error;
  // Only base::Error becomes a failed outcome; other exceptions leave the coroutine.
  try {
    token = co_await adapter.get_token();
  } catch (const base::Error& e) {
    token_error = e.message();
  }
  if (!token) {
    VLOG_ERROR(kTarget, "feishu: cannot get token for edit", log::kv("err", token_error));
    co_return EditOutcome::failed("token error: " + token_error);
  }
  const feishu_card::OpenApi api = open_api(adapter);
  boost::json::object body{{"msg_type", "post"}, {"content", post_content(text)}};
  http::Request req =
      feishu_card::open_api_request(api, "PUT", message_path(message_id), *token, base::json::to_sorted_json(body));
  lib::JsonAnswer answer;
  try {
    answer = co_await lib::fetch_json_answer(*api.client, std::move(req));
  } catch (const http::TransportError& e) {
    VLOG_ERROR(kTarget, "feishu edit message request failed", log::kv("message_id", message_id),
               log::kv("err", e.message()));
    co_return EditOutcome::failed("request error: " + e.message());
  }
  const std::string status = status_display(answer.status);
  // Tested before the code and the status, which would report the cap as an ordinary failure. The
  // mark makes later edits of this message stop at the top.
  if (is_feishu_cap_reached_body(answer.body)) {
    counts.mark_edit_cap(message_id);
    VLOG_WARN(kTarget, "feishu edit cap reached (errcode 230072); signaling core for cap-reached recovery",
              log::kv("message_id", message_id), log::kv("status", status));
    co_return EditOutcome::cap_reached();
  }
  const std::string logged = lib::logged_body(answer.body);
  const auto* obj = answer.json ? answer.json->if_object() : nullptr;
  const auto* code = obj ? obj->if_contains("code") : nullptr;
  // An integer "code" settles the outcome whatever the HTTP status; the status decides only when
  // there is none.
  if (code && code->is_int64()) {
    if (code->get_int64() == 0) {
      // Only edits taken as successful are counted; failed ones leave the count alone.
      counts.increment_edit_count(message_id);
      VLOG_TRACE(kTarget, "feishu message edited", log::kv("message_id", message_id));
      co_return EditOutcome::edited();
    }
    VLOG_ERROR(kTarget, "feishu edit message failed", log::kv("message_id", message_id), log::kv("status", status),
               log::kv("code", code->get_int64()), log::kv("body", logged));
    co_return EditOutcome::failed(fmt::format("code {}: {}", code->get_int64(), logged));
  }
  if (is_2xx(answer.status)) {
    counts.increment_edit_count(message_id);
    VLOG_TRACE(kTarget, "feishu message edited (non-JSON 2xx body)", log::kv("message_id", message_id));
    co_return EditOutcome::edited();
  }
  VLOG_ERROR(kTarget, "feishu edit message failed", log::kv("message_id", message_id), log::kv("status", status),
             log::kv("body", logged));
  co_return EditOutcome::failed(fmt::format("HTTP {}: {}", status, logged));
}

// Here an empty result means success and a string is the error text, the reverse of
// send_post_message.
boost::asio::awaitable<std::optional<std::string>> delete_feishu_message(const FeishuAdapter& adapter,
                                                                         const std::string& message_id) {
  using namespace post_local;
  std::optional<Secret> token;
  std::string token_error;
  try {
    token = co_await adapter.get_token();
  } catch (const base::Error& e) {
    token_error = e.message();
  }
  if (!token) co_return "token error: " + token_error;
  const feishu_card::OpenApi api = open_api(adapter);
  http::Request req = feishu_card::open_api_request(api, "DELETE", message_path(message_id), *token, std::nullopt);
  lib::JsonAnswer answer;
  try {
    answer = co_await lib::fetch_json_answer(*api.client, std::move(req));
  } catch (const http::TransportError& e) {
    VLOG_WARN(kTarget, "feishu delete message request failed", log::kv("err", e.message()),
              log::kv("message_id", message_id));
    co_return "request error: " + e.message();
  }
  if (is_2xx(answer.status)) {
    VLOG_INFO(kTarget, "feishu message deleted", log::kv("message_id", message_id));
    co_return std::nullopt;
  }
  const std::string status = status_display(answer.status);
  const std::string logged = lib::logged_body(answer.body);
  VLOG_WARN(kTarget, "feishu delete message failed", log::kv("status", status), log::kv("body", logged),
            log::kv("message_id", message_id));
  co_return fmt::format("HTTP {}: {}", status, logged);
}

}  // namespace velmar::gateway::adapters::feishu
