#include "mcp/src/protocol/credentials.hpp"

#include <limits>

#include <boost/json/array.hpp>

#include "base/text/unicode.hpp"

namespace velmar::mcp::protocol {

namespace bj = boost::json;

namespace {

[[noreturn]] void bad_member(std::string_view name, std::string_view what) {
  throw base::Error("\"" + std::string(name) + "\": " + std::string(what));
}

std::optional<std::uint64_t> read_unsigned(const bj::object& o, std::string_view name) {
  const auto* v = o.if_contains(name);
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
  bad_member(name, "expected an unsigned integer");
}

std::string read_string(const bj::object& o, std::string_view name) {
  const auto* v = o.if_contains(name);
  if (v == nullptr) bad_member(name, "missing");
  if (!v->is_string()) bad_member(name, "expected a string");
  return std::string(v->get_string());
}

std::optional<std::string> read_optional_string(const bj::object& o, std::string_view name) {
  const auto* v = o.if_contains(name);
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (!v->is_string()) bad_member(name, "expected a string");
  return std::string(v->get_string());
}

const bj::object& as_object(const bj::value& v, std::string_view what) {
  if (!v.is_object()) throw base::Error(std::string(what) + " is not an object");
  return v.get_object();
}

bool non_empty_string(const bj::object* o, std::string_view name) {
  if (o == nullptr) return false;
  const auto* v = o->if_contains(name);
  return v != nullptr && v->is_string() && !v->get_string().empty();
}

std::optional<std::uint64_t> non_negative_integer(const bj::value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
  return std::nullopt;
}

}  // namespace

bj::object StoredTokenResponse::to_json() const {
  bj::object o;
  o["access_token"] = access_token;
  o["token_type"] = token_type;
  if (expires_in) o["expires_in"] = *expires_in;
  if (refresh_token) o["refresh_token"] = *refresh_token;
  if (scope) o["scope"] = *scope;
  for (const auto& [k, v] : extra) {
    if (!o.contains(k)) o[k] = v;
  }
  return o;
}

StoredTokenResponse StoredTokenResponse::from_json(const bj::value& v) {
  const auto& o = as_object(v, "\"token_response\"");
  StoredTokenResponse r;
  r.access_token = read_string(o, "access_token");
  r.token_type = read_string(o, "token_type");
  if (base::text::ascii_iequals(r.token_type, "bearer")) r.token_type = "bearer";
  r.expires_in = read_unsigned(o, "expires_in");
  r.refresh_token = read_optional_string(o, "refresh_token");
  r.scope = read_optional_string(o, "scope");
  for (const auto& [k, val] : o) {
    if (k != "access_token" && k != "token_type" && k != "expires_in" && k != "refresh_token" && k != "scope")
      r.extra[k] = val;
  }
  return r;
}

bj::object StoredOAuthCredentials::to_json() const {
  bj::object o;
  o["client_id"] = client_id;
  o["token_response"] = token_response ? bj::value(token_response->to_json()) : bj::value(nullptr);
  bj::array scopes;
  for (const auto& s : granted_scopes) scopes.emplace_back(s);
  o["granted_scopes"] = std::move(scopes);
  o["token_received_at"] = token_received_at ? bj::value(*token_received_at) : bj::value(nullptr);
  return o;
}

StoredOAuthCredentials StoredOAuthCredentials::from_json(const bj::value& v) {
  const auto& o = as_object(v, "a stored login");
  StoredOAuthCredentials c;
  c.client_id = read_string(o, "client_id");
  if (const auto* tr = o.if_contains("token_response"); tr != nullptr && !tr->is_null())
    c.token_response = StoredTokenResponse::from_json(*tr);
  if (const auto* gs = o.if_contains("granted_scopes"); gs != nullptr && !gs->is_null()) {
    if (!gs->is_array()) bad_member("granted_scopes", "expected an array of strings");
    for (const auto& s : gs->get_array()) {
      if (!s.is_string()) bad_member("granted_scopes", "expected an array of strings");
      c.granted_scopes.emplace_back(s.get_string());
    }
  }
  c.token_received_at = read_unsigned(o, "token_received_at");
  return c;
}

StoredCredsClass classify_stored_creds(const StoredOAuthCredentials& creds, base::time::SystemTime now) {
  // Judged on the JSON form, as every program sharing the file judges it.
  const bj::object json = creds.to_json();
  const auto* tr = json.if_contains("token_response");
  const bj::object* token = tr != nullptr && tr->is_object() ? &tr->get_object() : nullptr;
  StoredCredsClass out;
  out.has_access_token = non_empty_string(token, "access_token");
  out.has_refresh_token = non_empty_string(token, "refresh_token");
  const auto lifetime = non_negative_integer(token ? token->if_contains("expires_in") : nullptr);
  const auto received = non_negative_integer(json.if_contains("token_received_at"));
  if (!lifetime || !received) return out;
  const auto since_epoch = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  std::uint64_t age_plus_margin = 60;
  if (since_epoch >= 0) {
    const auto now_s = static_cast<std::uint64_t>(since_epoch);
    const std::uint64_t age = now_s > *received ? now_s - *received : 0;
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    age_plus_margin = age > kMax - 60 ? kMax : age + 60;
  }
  out.expiring = age_plus_margin >= *lifetime;
  return out;
}

StoredCredsClass classify_stored_creds(const StoredOAuthCredentials& creds) {
  return classify_stored_creds(creds, std::chrono::system_clock::now());
}

}  // namespace velmar::mcp::protocol
