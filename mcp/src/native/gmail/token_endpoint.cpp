/*
 * Turns a token request into typed fields in separate steps. A caller builds the body with
 * form_body, awaits post_token_form for the JSON object and hands that to read_token_fields. The
 * request step throws for a failed transfer, a body that is not JSON and a status outside 2xx. The
 * field step leaves a missing or mistyped field unset instead of throwing, so its caller must
 * check the fields it cannot do without.
 */
#include "mcp/src/native/gmail/token_endpoint.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "base/text/uri.hpp"

namespace velmar::mcp::native::gmail {

namespace bj = boost::json;

std::string form_body(const std::vector<std::pair<std::string_view, std::string_view>>& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    // Each pair adds at least "=", so a non-empty `out` means that a pair came before: {a, 1}, {b,
    // 2} gives "a=1&b=2".
    if (!out.empty()) out += '&';
    out += name;
    out += '=';
    out += base::text::uri_encode(value, false);
  }
  return out;
}

boost::asio::awaitable<bj::object> post_token_form(base::http::Client& http, std::string url, std::string form,
                                                   TokenRequestTexts texts) {
  base::http::Request req;
  req.method = "POST";
  req.url = std::move(url);
  req.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
  req.body = std::move(form);
  base::http::Response response;
  std::optional<base::Error> failed;
  try {
    const base::http::BodyCap cap{kTokenAnswerCap};
    response = co_await http.fetch(std::move(req), cap);
  } catch (const std::exception& e) {
    failed = base::error_from(e).context(std::string(texts.request));
  }
  if (failed) throw *failed;
  boost::system::error_code ec;
  // Parsed before the status is looked at, so a 502 with an HTML page ends in texts.response and
  // its status is not reported.
  bj::value body = bj::parse(response.body, ec);
  if (ec) throw base::Error(std::string(texts.response), {ec.message()});
  const auto* answer = body.if_object();
  if (response.status < 200 || response.status > 299) {
    // A 400 with {"error":"invalid_grant"} reads "(400 Bad Request): invalid_grant" after
    // texts.failed; an `error` that is not a string counts as absent.
    const auto* err = answer != nullptr ? answer->if_contains("error") : nullptr;
    std::string_view phrase = base::http::reason_phrase(response.status);
    if (phrase.empty()) phrase = "<unknown status code>";
    throw base::Error(fmt::format("{} ({} {}): {}{}", texts.failed, response.status, phrase,
                                  err != nullptr && err->is_string() ? std::string_view(err->get_string())
                                                                     : std::string_view("unknown error"),
                                  texts.failed_tail));
  }
  co_return answer != nullptr ? *answer : bj::object{};
}

namespace {

std::optional<std::string> non_empty_string(const bj::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (v == nullptr || !v->is_string() || v->get_string().empty()) return std::nullopt;
  return std::string(v->get_string());
}

}  // namespace

TokenFields read_token_fields(const bj::object& answer) {
  TokenFields out;
  out.access_token = non_empty_string(answer, "access_token");
  out.refresh_token = non_empty_string(answer, "refresh_token");
  if (const auto* e = answer.if_contains("expires_in")) {
    // Boost.JSON parses 3599 as int64 and uses uint64 only above the int64 range, so both kinds
    // are tested. -1 and 3599.0 (a double) leave the field unset.
    if (e->is_uint64()) out.expires_in = e->get_uint64();
    if (e->is_int64() && e->get_int64() >= 0) out.expires_in = static_cast<std::uint64_t>(e->get_int64());
  }
  if (const auto* s = answer.if_contains("scope"); s != nullptr && s->is_string()) out.scope = std::string(s->get_string());
  return out;
}

}  // namespace velmar::mcp::native::gmail
