/*
 * Talks to the WeCom API on behalf of the adapter: gets and caches the access token, posts
 * messages with it, splits long texts and filters repeated callbacks. A send runs from `send_text`
 * through `post_with_token_retry`, which takes a token from the cache, posts once, and on an
 * expired token refreshes and posts once more. Success is judged by the "errcode" in the JSON
 * answer, and failures surface as `base::Error`. The token cache is shared by concurrent
 * coroutines under an async lock, while the repeat filter uses a plain mutex because it never
 * suspends.
 */
#include "gateway/src/adapters/wecom/api.hpp"

#include <fmt/format.h>

#include <boost/json/serialize.hpp>

#include "base/error/error.hpp"
#include "base/http/client.hpp"
#include "base/http/form.hpp"
#include "base/log/log.hpp"
#include "gateway/src/adapters/wecom/log_detail.hpp"
#include "gateway/src/lib/platform_http.hpp"

namespace velmar::gateway::adapters::wecom {
namespace {

namespace http = base::http;
namespace json = boost::json;
using detail::kTarget;

// Seconds before expiry at which a token stops being served. With a lifetime of 7200, it is reused
// up to an age of 6899 s, as 6899 + 300 < 7200, and refetched from 6900 s on.
constexpr std::uint64_t kRefreshMargin = 300;

// The answer's JSON object; throws the client's error (no URL) or the
// decoding error.
boost::asio::awaitable<json::object> fetch_object(http::Client& client, http::Request req) {
  lib::JsonAnswer answer;
  try {
    answer = co_await lib::fetch_json_answer(client, std::move(req));
  } catch (const http::TransportError& e) {
    // The URL is removed because its query carries the corp secret or the access token, and the
    // error text may end up in a log.
    throw base::Error(lib::error_without_url(e.message()));
  }
  if (!answer.json) throw base::Error(answer.not_json);
  if (!answer.json->is_object()) throw base::Error("WeCom answer is not a JSON object");
  co_return std::move(answer.json->as_object());
}

// One attempt; the errcode is left for the caller to judge, which has to tell an expired token
// from other refusals.
boost::asio::awaitable<json::object> post_once(http::Client& client, const WecomTokenCache& cache,
                                               const std::string& api_path, const std::string& token,
                                               const std::string& body) {
  const http::FormPair query[] = {{"access_token", token}};
  auto req = wecom_request("POST", cache.api_base() + api_path + "?" + http::form_encode(query), cache.request_timeout());
  req.headers.push_back(http::Header{"Content-Type", "application/json"});
  req.body = body;
  auto answer = co_await fetch_object(client, std::move(req));
  co_return answer;
}

// True for a byte that starts a UTF-8 character; continuation bytes have the bit form 10xxxxxx, so
// 0xE4 is a cut byte and 0xB8 is not.
bool is_cut_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }

}  // namespace

http::Request wecom_request(std::string method, std::string url, std::chrono::milliseconds timeout) {
  http::Request req;
  req.method = std::move(method);
  req.url = std::move(url);
  req.timeout = timeout;
  req.max_redirects = 10;
  return req;
}

std::int64_t errcode_of(const json::object& answer) {
  const auto* v = answer.if_contains("errcode");
  // The fallback must not be 0, since callers read 0 as success; an answer without a usable code
  // thus counts as failed.
  if (!v) return -1;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64() && v->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(v->get_uint64());
  }
  return -1;
}

std::string errmsg_of(const json::object& answer) {
  const auto* v = answer.if_contains("errmsg");
  // Serialized, not extracted, so a value of any JSON type can be shown; a string keeps its quotes
  // in the error text.
  return v ? json::serialize(*v) : "null";
}

WecomTokenCache::WecomTokenCache(std::string api_base, const base::time::Clock& clock,
                                 std::chrono::milliseconds request_timeout)
    : api_base_(std::move(api_base)), clock_(clock), request_timeout_(request_timeout) {}

// The caller must hold `lock_`, for reading or writing, since `entry_` is read here without
// locking.
std::optional<std::string> WecomTokenCache::fresh() const {
  if (!entry_) return std::nullopt;
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(clock_.now_steady() - entry_->fetched);
  // Clamped at 0 before the cast, as a negative value would become a huge unsigned age.
  const auto secs = static_cast<std::uint64_t>(std::max<std::int64_t>(0, elapsed.count()));
  if (secs + kRefreshMargin < entry_->lifetime) return entry_->token;
  return std::nullopt;
}

boost::asio::awaitable<std::string> WecomTokenCache::get_token(http::Client& client, std::string corp_id,
                                                               base::log::Secret secret) {
  {
    // The inner scope releases the read lock before the write lock is requested; keeping it would
    // make this coroutine wait for itself.
    auto read = co_await lock_.read();
    if (auto t = fresh()) co_return *t;
  }
  auto write = co_await lock_.write();
  // Checked again because another caller may have fetched a token while this one waited for the
  // write lock. Callers that queue behind a fetch therefore share its token instead of each
  // sending a request.
  if (auto t = fresh()) co_return *t;
  const http::FormPair query[] = {{"corpid", corp_id}, {"corpsecret", secret.expose()}};
  auto req = wecom_request("GET", api_base_ + "/cgi-bin/gettoken?" + http::form_encode(query), request_timeout_);
  const json::object answer = co_await fetch_object(client, std::move(req));
  if (const auto code = errcode_of(answer); code != 0) {
    throw base::Error(fmt::format("wecom gettoken failed: errcode={}, errmsg={}", code, errmsg_of(answer)));
  }
  const auto* token = answer.if_contains("access_token");
  if (!token || !token->is_string()) throw base::Error("missing access_token in response");
  // The entry is stored only once complete, so a refusal or a malformed answer throws with the
  // cache unchanged. Age counts from the arrival of the answer.
  Entry e;
  e.token = std::string(token->get_string());
  e.fetched = clock_.now_steady();
  // A missing, negative or non-integer "expires_in" leaves the default of 7200 s. A lifetime of
  // 300 or less is stored, but `fresh` never serves it, so each call fetches anew.
  if (const auto* exp = answer.if_contains("expires_in")) {
    if (exp->is_uint64()) e.lifetime = exp->get_uint64();
    if (exp->is_int64() && exp->get_int64() >= 0) e.lifetime = static_cast<std::uint64_t>(exp->get_int64());
  }
  entry_ = e;
  co_return e.token;
}

boost::asio::awaitable<std::string> WecomTokenCache::force_refresh(http::Client& client, std::string corp_id,
                                                                   base::log::Secret secret) {
  {
    // The scope must end before `get_token`, which takes the same lock. If another caller fetches
    // a token in between, `get_token` returns that one without a further request.
    auto write = co_await lock_.write();
    entry_.reset();
  }
  auto token = co_await get_token(client, std::move(corp_id), std::move(secret));
  co_return token;
}

boost::asio::awaitable<json::object> post_with_token_retry(std::shared_ptr<http::Client> client,
                                                           std::shared_ptr<WecomTokenCache> cache, std::string corp_id,
                                                           base::log::Secret secret, std::string api_path,
                                                           json::object body) {
  // Serialized once so that both attempts send the same bytes.
  const std::string text = json::serialize(body);
  std::string token = co_await cache->get_token(*client, corp_id, secret);
  json::object answer = co_await post_once(*client, *cache, api_path, token, text);
  auto code = errcode_of(answer);
  if (code == 0) co_return answer;
  // Only 42001, the expired token, is worth a second attempt. Other codes throw at once, as do
  // transport errors from `fetch_object`; a second 42001 throws below, so there is no loop.
  if (code != 42001) {
    throw base::Error(fmt::format("wecom {} failed: errcode={}, errmsg={}", api_path, code, errmsg_of(answer)));
  }
  VLOG_WARN(kTarget, "wecom: access_token expired, refreshing and retrying", base::log::kv("api_path", api_path));
  token = co_await cache->force_refresh(*client, corp_id, secret);
  answer = co_await post_once(*client, *cache, api_path, token, text);
  code = errcode_of(answer);
  if (code == 0) co_return answer;
  throw base::Error(fmt::format("wecom {} retry failed: errcode={}, errmsg={}", api_path, code, errmsg_of(answer)));
}

// Fills `current` line by line and emits it when the next line would not fit. With a limit of 4,
// "ab\ncdef\ng" gives "ab", "cdef" and "g": joining "ab" and "cdef" would take 2 + 1 + 4 = 7
// bytes. An empty text gives one empty piece.
std::vector<std::string> split_text_lines(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return {std::string(text)};
  std::vector<std::string> pieces;
  std::string current;
  std::size_t start = 0;
  for (;;) {
    const auto nl = text.find('\n', start);
    const std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (line.size() > max_bytes) {
      // Emitted first so that an overlong line starts its own piece. Its tail stays in `current`,
      // where following lines may still join it.
      if (!current.empty()) pieces.push_back(std::exchange(current, {}));
      std::size_t i = 0;
      while (i < line.size()) {
        std::size_t j = i + 1;
        while (j < line.size() && !is_cut_byte(line[j])) ++j;
        // Whole characters are added, so a piece may end below the limit: with 4 bytes, two 3-byte
        // characters become two pieces. The emptiness test keeps an empty piece from being
        // emitted.
        if (current.size() + (j - i) > max_bytes && !current.empty()) pieces.push_back(std::exchange(current, {}));
        current.append(line.substr(i, j - i));
        i = j;
      }
    } else if (!current.empty() && current.size() + 1 + line.size() > max_bytes) {
      pieces.push_back(std::exchange(current, std::string(line)));
    } else {
      // A blank line met while `current` is empty leaves it empty, so blank lines at the start of
      // a piece vanish. An over-limit text made only of newlines gives no pieces at all.
      if (!current.empty()) current += '\n';
      current += line;
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  if (!current.empty()) pieces.push_back(std::move(current));
  return pieces;
}

bool DedupeCache::check_and_insert(const std::string& msg_id) {
  // Held over look-up and insert together, so of two simultaneous callbacks with the same id only
  // one gets true.
  std::lock_guard lock(mu_);
  const auto now = clock_.now_steady();
  // Old ids are removed only once 10,000 have gathered, which spares most calls the full scan.
  // Expired entries can therefore linger, and the look-up below checks the age itself.
  if (seen_.size() >= kSweepAt) std::erase_if(seen_, [&](const auto& e) { return now - e.second >= kWindow; });
  // A refused repeat does not renew the time: an id accepted at 0 s is refused at 20 s and
  // accepted again at 30 s.
  if (auto it = seen_.find(msg_id); it != seen_.end() && now - it->second < kWindow) return false;
  seen_[msg_id] = now;
  return true;
}

std::size_t DedupeCache::size() const {
  std::lock_guard lock(mu_);
  return seen_.size();
}

WecomAdapter::WecomAdapter(WecomConfig config, boost::asio::any_io_executor executor, WecomOptions options)
    : config_(std::move(config)), options_(std::move(options)), executor_(std::move(executor)) {
  http::Client::Options o;
  o.ca_file = options_.ca_file;
  client_ = std::make_shared<http::Client>(executor_, std::move(o));
  // Built from the members because the constructor parameters have been moved from. The cache and
  // the filter keep a reference to the clock, which must outlive them.
  token_cache_ = std::make_shared<WecomTokenCache>(options_.api_base, *options_.clock, options_.timings.request_timeout);
  pending_ = std::make_shared<PendingReplies>();
  dedupe_ = std::make_unique<DedupeCache>(*options_.clock);
}

std::shared_ptr<WecomAdapter> WecomAdapter::create(WecomConfig config, boost::asio::any_io_executor executor) {
  return create(std::move(config), std::move(executor), WecomOptions{});
}

std::shared_ptr<WecomAdapter> WecomAdapter::create(WecomConfig config, boost::asio::any_io_executor executor,
                                                   WecomOptions options) {
  // The constructor is private, so `std::make_shared` cannot reach it; the object has to be owned
  // by a `shared_ptr` for `shared_from_this` to work.
  return std::shared_ptr<WecomAdapter>(new WecomAdapter(std::move(config), std::move(executor), std::move(options)));
}

boost::asio::awaitable<std::string> WecomAdapter::send_text(std::string to_user, std::string text) const {
  json::object body;
  body["touser"] = std::move(to_user);
  body["msgtype"] = "text";
  // Sent as a number; a configured id that `parse_u64` rejects goes out as 0.
  body["agentid"] = parse_u64(config_.agent_id).value_or(0);
  body["text"] = json::object{{"content", std::move(text)}};
  std::string path = "/cgi-bin/message/send";
  auto answer = co_await post_with_token_retry(client_, token_cache_, config_.corp_id, config_.secret, std::move(path),
                                               std::move(body));
  const auto* id = answer.if_contains("msgid");
  co_return id && id->is_string() ? std::string(id->get_string()) : std::string();
}

}  // namespace velmar::gateway::adapters::wecom
