/*
 * Sends authorised GET requests to Discord one at a time and turns the JSON answers into plain
 * values, blocking the calling thread meanwhile. Each public call goes through Impl::get, then
 * check_status, then parse_body, and then through the field helpers, which copy strings out of the
 * document. A status outside 2xx or a body of the wrong shape ends in a base::Error. The
 * io_context inside Impl runs only while get drives it.
 */
#include "core/src/setup/discord_client.hpp"

#include <exception>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/http/client.hpp"
#include "base/json/strict.hpp"

namespace velmar::core::setup {

namespace asio = boost::asio;

namespace {

base::http::Client::Options client_options(const DiscordClientOptions& o) {
  base::http::Client::Options out;
  out.ca_file = o.ca_file;
  out.user_agent = "Velmar setup wizard";
  return out;
}

[[noreturn]] void decode_error(std::string detail) {
  throw base::Error("error decoding response body", {std::move(detail)});
}

// The reference points into v, so the parsed document must outlive it; callers keep it in a local
// named doc.
const boost::json::object& as_object(const boost::json::value& v, std::string_view record) {
  if (!v.is_object()) decode_error(fmt::format("invalid type: expected {}", record));
  return v.as_object();
}

std::string string_field(const boost::json::object& o, std::string_view key, std::string_view record) {
  const auto* v = o.if_contains(key);
  if (!v) decode_error(fmt::format("missing field `{}` in {}", key, record));
  if (!v->is_string()) decode_error(fmt::format("invalid type for field `{}` in {}: expected a string", key, record));
  return std::string(v->as_string());
}

const boost::json::array& as_array(const boost::json::value& v, std::string_view record) {
  if (!v.is_array()) decode_error(fmt::format("invalid type: expected a sequence of {}", record));
  return v.as_array();
}

boost::json::value parse_body(const std::string& body) {
  try {
    return base::json::parse_strict(body);
  } catch (const base::json::ParseError& e) {
    decode_error(e.message());
  }
}

}  // namespace

// http is built from ioc and options, and members are built in declaration order and destroyed in
// reverse, so http must stay last.
struct DiscordClient::Impl {
  base::log::Secret token;
  DiscordClientOptions options;
  asio::io_context ioc;
  base::http::Client http;

  Impl(base::log::Secret t, DiscordClientOptions o)
      : token(std::move(t)), options(std::move(o)), http(ioc.get_executor(), client_options(options)) {}

  // One GET on the client's own loop, driven on this thread until it is done.
  base::http::Response get(const std::string& path) {
    base::http::Request request;
    request.url = options.api_base + path;
    request.headers = {{"Authorization", "Bot " + token.expose()}, {"User-Agent", "Velmar setup wizard"}};
    request.timeout = options.timeout;
    request.connect_timeout = options.timeout;
    // Taken before the request is moved away below, since the error text needs the address later.
    const std::string shown = base::log::redact_url(request.url);
    std::optional<base::http::Response> result;
    std::exception_ptr error;
    bool done = false;
    // The handler writes to locals of this call by reference; that holds because the loop below
    // does not end before done is set.
    asio::co_spawn(ioc, http.fetch(std::move(request)),
                   [&](std::exception_ptr e, base::http::Response r) {
                     if (e)
                       error = e;
                     else
                       result = std::move(r);
                     done = true;
                   });
    // An io_context that has run out of work stays stopped, and run_one on it returns at once;
    // without the restart a second request would spin here forever.
    ioc.restart();
    while (!done) ioc.run_one();
    if (error) {
      try {
        std::rethrow_exception(error);
      } catch (const base::Error& e) {
        std::vector<std::string> causes{e.message()};
        causes.insert(causes.end(), e.causes().begin(), e.causes().end());
        throw base::Error(fmt::format("error sending request for url ({})", shown), std::move(causes));
      }
    }
    return std::move(*result);
  }
};

DiscordClient::DiscordClient(base::log::Secret token) : DiscordClient(std::move(token), DiscordClientOptions{}) {}

DiscordClient::DiscordClient(base::log::Secret token, DiscordClientOptions options)
    : impl_(std::make_unique<Impl>(std::move(token), std::move(options))) {}

// Defined here because unique_ptr needs the complete Impl to destroy it.
DiscordClient::~DiscordClient() = default;

namespace {
void check_status(const base::http::Response& r, std::string_view what) {
  if (r.status < 200 || r.status > 299)
    throw base::Error(fmt::format("{}: HTTP {} {}", what, r.status, base::http::reason_phrase(r.status)));
}
}  // namespace

std::string DiscordClient::verify_token() {
  const auto r = impl_->get("/users/@me");
  check_status(r, "Token verification failed");
  const auto doc = parse_body(r.body);
  const auto& o = as_object(doc, "struct MeResponse");
  // The id is read only to insist that it is there and is a string; its value is dropped.
  string_field(o, "id", "struct MeResponse");
  return string_field(o, "username", "struct MeResponse");
}

std::vector<NamedId> DiscordClient::fetch_guilds() {
  const auto r = impl_->get("/users/@me/guilds");
  check_status(r, "Failed to fetch guilds");
  const auto doc = parse_body(r.body);
  std::vector<NamedId> out;
  for (const auto& g : as_array(doc, "struct Guild")) {
    const auto& o = as_object(g, "struct Guild");
    NamedId item;
    item.id = string_field(o, "id", "struct Guild");
    item.name = string_field(o, "name", "struct Guild");
    out.push_back(std::move(item));
  }
  return out;
}

std::vector<NamedId> DiscordClient::fetch_channels(std::string_view guild_id) {
  // The id came from the network and becomes part of the path.
  bool digits = !guild_id.empty();
  // One bad character makes the result false for good: "12/3" is refused before a request is sent.
  for (char c : guild_id) digits = digits && c >= '0' && c <= '9';
  if (!digits) throw base::Error(fmt::format("Invalid server id from Discord: {}", guild_id));
  const auto r = impl_->get(fmt::format("/guilds/{}/channels", guild_id));
  check_status(r, "Failed to fetch channels");
  const auto doc = parse_body(r.body);
  std::vector<NamedId> out;
  for (const auto& c : as_array(doc, "struct Channel")) {
    const auto& o = as_object(c, "struct Channel");
    NamedId item;
    item.id = string_field(o, "id", "struct Channel");
    item.name = string_field(o, "name", "struct Channel");
    const auto* type = o.if_contains("type");
    if (!type) decode_error("missing field `type` in struct Channel");
    std::optional<std::int64_t> t;
    if (type->is_int64()) t = type->as_int64();
    // The bound is tested before the cast, so a large unsigned number cannot wrap to a negative
    // one.
    if (type->is_uint64() && type->as_uint64() <= 255) t = static_cast<std::int64_t>(type->as_uint64());
    // A number held as a double leaves t empty. One entry with a bad type fails the whole fetch,
    // whereas a valid type such as 2 is merely left out of the list.
    if (!t || *t < 0 || *t > 255)
      decode_error("invalid value for field `type` in struct Channel: expected an integer from 0 to 255");
    if (*t == 0) out.push_back(std::move(item));
  }
  return out;
}

}  // namespace velmar::core::setup
