/*
 * Builds a table of routes and picks the one that answers a request, next to small lookups on
 * requests and factories for responses. A pattern is cut into segments once, when its route is
 * registered; find() cuts the request's path the same way and compares the two lists place by
 * place. Registration refuses a route that find() could not tell from an earlier one, so the
 * choice does not hinge on two equal entries. The result of find() points at a route the Router
 * owns, so it must not outlive the Router.
 */
#include <algorithm>
#include <cctype>

#include <boost/url/parse_path.hpp>
#include <fmt/format.h>

#include "base/http/server.hpp"
#include "base/http/server_detail.hpp"
#include "base/http/text_detail.hpp"

namespace velmar::base::http {
namespace {

using detail::ascii_iequals;

// With duplicate names the first entry wins. The returned view points into the list's own string,
// so it is good only while that entry stays unchanged.
std::optional<std::string_view> find_in(const std::vector<Header>& list, std::string_view name, bool fold) {
  for (const auto& h : list) {
    if (fold ? ascii_iequals(h.name, name) : h.name == name) return std::string_view(h.value);
  }
  return std::nullopt;
}

// "/users/{id}" becomes the literal "users" and the parameter "id", while "/" becomes no segments
// at all. A trailing slash counts: "/a/" yields "a" and an empty literal, a different route from
// "/a". Literals are stored as written and later compared with decoded path segments, so a space
// in a pattern is written as a space, not as "%20".
std::vector<Router::Route::Segment> parse_pattern(std::string_view pattern) {
  auto bad = [&](std::string_view why) { return Error(fmt::format("invalid route pattern \"{}\": {}", pattern, why)); };
  if (pattern.empty() || pattern.front() != '/') throw bad("it must begin with \"/\"");
  std::vector<Router::Route::Segment> out;
  if (pattern == "/") return out;
  std::string_view rest = pattern.substr(1);
  for (;;) {
    auto slash = rest.find('/');
    // Without a further slash the count is npos, and substr then takes all that is left.
    std::string_view seg = rest.substr(0, slash);
    Router::Route::Segment s;
    if (!seg.empty() && seg.front() == '{') {
      // Fewer than three characters means "{}" or a lone "{", neither of which has a name.
      if (seg.size() < 3 || seg.back() != '}') throw bad("a parameter is written \"{name}\" and fills a whole segment");
      std::string_view name = seg.substr(1, seg.size() - 2);
      if (!std::all_of(name.begin(), name.end(),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; })) {
        throw bad("a parameter name holds letters, digits and \"_\" only");
      }
      for (const auto& prev : out) {
        // Lookup by name stops at the first hit, so the value of a second parameter of that name
        // could not be reached.
        if (prev.param && prev.text == name) throw bad("a parameter name is used twice");
      }
      s.param = true;
      s.text = std::string(name);
    } else {
      if (seg.find_first_of("{}") != std::string_view::npos) throw bad("a parameter must fill a whole segment");
      s.text = std::string(seg);
    }
    out.push_back(std::move(s));
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
  return out;
}

// Parameter names are ignored: "/a/{x}" and "/a/{y}" fit the same paths and so clash, while
// "/a/{x}" and "/a/b" do not.
bool same_shape(const Router::Route& a, const Router::Route& b) {
  if (a.segments.size() != b.segments.size() || a.prefix != b.prefix) return false;
  for (std::size_t i = 0; i < a.segments.size(); ++i) {
    if (a.segments[i].param != b.segments[i].param) return false;
    if (!a.segments[i].param && a.segments[i].text != b.segments[i].text) return false;
  }
  return true;
}

// True when `a` is more specific than `b`: at the first place where they
// differ in kind, `a` has the literal.
bool more_specific(const Router::Route& a, const Router::Route& b) {
  // "/b/{c}" beats "/{a}/x" because the first difference, at place 0, decides. When the kinds
  // agree throughout, the answer is false in both directions, which find() reads as a tie.
  for (std::size_t i = 0; i < a.segments.size() && i < b.segments.size(); ++i) {
    if (a.segments[i].param != b.segments[i].param) return !a.segments[i].param;
  }
  return false;
}

std::string upper(std::string_view s) {
  std::string out(s);
  // The cast matters: toupper is undefined for a negative char.
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

// Header names ignore ASCII case; path and query parameter names below must match exactly.
std::optional<std::string_view> ServerRequest::header(std::string_view name) const { return find_in(headers, name, true); }
std::optional<std::string_view> ServerRequest::param(std::string_view name) const { return find_in(path_params, name, false); }
std::optional<std::string_view> ServerRequest::query_param(std::string_view name) const { return find_in(query, name, false); }

// The header may be repeated and each one may hold a comma-separated list, so "chat, v2" followed
// by "v3" gives three names in that order. Empty items are dropped and duplicates are kept.
std::vector<std::string> ServerRequest::websocket_protocols() const {
  std::vector<std::string> out;
  for (const auto& h : headers) {
    if (!ascii_iequals(h.name, "sec-websocket-protocol")) continue;
    std::string_view rest = h.value;
    for (;;) {
      auto comma = rest.find(',');
      auto item = detail::trim_ows(rest.substr(0, comma));
      if (!item.empty()) out.emplace_back(item);
      if (comma == std::string_view::npos) break;
      rest = rest.substr(comma + 1);
    }
  }
  return out;
}

ServerResponse ServerResponse::text(int status, std::string body) {
  ServerResponse r;
  r.status = status;
  r.headers.push_back({"Content-Type", "text/plain; charset=utf-8"});
  r.body = std::move(body);
  return r;
}

ServerResponse ServerResponse::json(int status, std::string body) {
  ServerResponse r;
  r.status = status;
  r.headers.push_back({"Content-Type", "application/json"});
  r.body = std::move(body);
  return r;
}

ServerResponse ServerResponse::html(int status, std::string body) {
  ServerResponse r;
  r.status = status;
  r.headers.push_back({"Content-Type", "text/html; charset=utf-8"});
  r.body = std::move(body);
  return r;
}

ServerResponse ServerResponse::empty(int status) {
  ServerResponse r;
  r.status = status;
  return r;
}

// The caller's headers are taken as they are; no Content-Type is added at this point.
ServerResponse ServerResponse::event_stream(std::function<boost::asio::awaitable<void>(SseWriter&)> body,
                                            std::vector<Header> headers) {
  ServerResponse r;
  r.status = 200;
  r.headers = std::move(headers);
  r.event_stream_body = std::move(body);
  return r;
}

ServerResponse ServerResponse::websocket(std::function<boost::asio::awaitable<void>(WebSocket)> session,
                                         std::optional<std::string> subprotocol) {
  ServerResponse r;
  // 101 is Switching Protocols: the session function takes the place of a body.
  r.status = 101;
  r.websocket_session = std::move(session);
  r.websocket_subprotocol = std::move(subprotocol);
  return r;
}

// Defaulted here because destroying a unique_ptr to Route needs the complete type, which the
// public header does not give.
Router::Router() = default;
Router::~Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

// Every check runs before the push_back, so a throw leaves the table as it was. The method is part
// of the duplicate test: GET and "*" may share a pattern, and find() then prefers GET.
Router& Router::route(std::string_view method, std::string_view pattern, Handler handler, RouteOptions options) {
  if (!handler) throw Error(fmt::format("route {} {} has no handler", method, pattern));
  auto r = std::make_unique<Route>();
  r->method = method == "*" ? std::string("*") : upper(method);
  r->pattern = std::string(pattern);
  r->segments = parse_pattern(pattern);
  r->handler = std::move(handler);
  r->options = std::move(options);
  for (const auto& existing : routes_) {
    if (existing->method == r->method && same_shape(*existing, *r)) {
      throw Error(fmt::format("route {} {} is already registered (as {})", r->method, pattern, existing->pattern));
    }
  }
  routes_.push_back(std::move(r));
  return *this;
}

Router& Router::get(std::string_view pattern, Handler handler, RouteOptions options) {
  return route("GET", pattern, std::move(handler), options);
}
Router& Router::post(std::string_view pattern, Handler handler, RouteOptions options) {
  return route("POST", pattern, std::move(handler), options);
}
Router& Router::del(std::string_view pattern, Handler handler, RouteOptions options) {
  return route("DELETE", pattern, std::move(handler), options);
}
Router& Router::any(std::string_view pattern, Handler handler, RouteOptions options) {
  return route("*", pattern, std::move(handler), options);
}
Router& Router::prefix(std::string_view pattern, Handler handler, RouteOptions options) {
  if (!handler) throw Error(fmt::format("route * {} has no handler", pattern));
  auto r = std::make_unique<Route>();
  r->method = "*";
  r->pattern = std::string(pattern);
  r->segments = parse_pattern(pattern);
  r->prefix = true;
  r->handler = std::move(handler);
  r->options = std::move(options);
  for (const auto& existing : routes_) {
    // The method need not be compared: prefix routes all have "*", and same_shape() already tells
    // them from plain routes.
    if (same_shape(*existing, *r)) {
      throw Error(fmt::format("route * {} is already registered (as {})", pattern, existing->pattern));
    }
  }
  routes_.push_back(std::move(r));
  return *this;
}

Router& Router::websocket(std::string_view pattern, Handler handler) {
  route("GET", pattern, std::move(handler), {});
  // Relies on route() having appended the new entry last; if it throws, this line is not reached
  // and no other route gets the flag.
  routes_.back()->websocket = true;
  return *this;
}

// Routes are moved over one at a time, so when a clash throws, those before it have already been
// added.
Router& Router::merge(Router other) {
  for (auto& r : other.routes_) {
    for (const auto& existing : routes_) {
      if (existing->method == r->method && same_shape(*existing, *r)) {
        throw Error(fmt::format("route {} {} is already registered (as {})", r->method, r->pattern, existing->pattern));
      }
    }
    routes_.push_back(std::move(r));
  }
  return *this;
}

Router::Match Router::find(std::string_view method, std::string_view path) const {
  Match match;
  auto parsed = boost::urls::parse_path(path);
  // A relative or malformed path ends here with the match as it was default-built.
  if (!parsed || !parsed->is_absolute()) return match;
  std::vector<std::string> segments;
  // Decoding comes after the split, so "/a%2Fb" stays one segment, "a/b", and cannot pass for two.
  for (auto seg : *parsed) segments.push_back(seg.decode());
  // "/" parses as one empty segment; the pattern "/" has none.
  if (segments.size() == 1 && segments[0].empty()) segments.clear();

  const Route* best = nullptr;
  const std::string wanted = upper(method);
  const Route* by_prefix = nullptr;
  for (const auto& r : routes_) {
    if (r->prefix) {
      // A prefix may be as long as the path or shorter: "/api" takes "/api" and "/api/x", and "/"
      // takes every path. "/api/" ends in an empty segment, so it does not take "/api/x".
      if (r->segments.size() > segments.size()) continue;
      bool ok = true;
      for (std::size_t i = 0; ok && i < r->segments.size(); ++i) {
        const auto& s = r->segments[i];
        // A parameter does not match an empty segment, so "/users/" does not reach "/users/{id}".
        ok = s.param ? !segments[i].empty() : s.text == segments[i];
      }
      // The longest matching prefix is the most specific one.
      if (ok && (!by_prefix || r->segments.size() > by_prefix->segments.size())) by_prefix = r.get();
      continue;
    }
    if (r->segments.size() != segments.size()) continue;
    bool ok = true;
    for (std::size_t i = 0; ok && i < segments.size(); ++i) {
      const auto& s = r->segments[i];
      ok = s.param ? !segments[i].empty() : s.text == segments[i];
    }
    if (!ok) continue;
    // The path fits but the method does not. The method is noted, once each, in case no other
    // route takes the request and the answer is MethodNotAllowed.
    if (r->method != "*" && r->method != wanted) {
      if (!match.on_path) match.on_path = r.get();
      if (std::find(match.allowed.begin(), match.allowed.end(), r->method) == match.allowed.end()) {
        match.allowed.push_back(r->method);
      }
      continue;
    }
    // Among equally specific routes a named method beats "*".
    if (!best || more_specific(*r, *best) ||
        (!more_specific(*best, *r) && best->method == "*" && r->method != "*")) {
      // Shape is weighed before method: for GET "/a/b", a "*" route on "/a/b" beats a GET route on
      // "/a/{x}".
      best = r.get();
    }
  }
  // A prefix is the last resort. With POST "/api/x" and the prefix "/api", a GET of "/api/x" gives
  // MethodNotAllowed instead of falling to the prefix.
  if (!best && match.allowed.empty() && by_prefix) best = by_prefix;
  if (!best) {
    match.outcome = match.allowed.empty() ? Match::Outcome::NotFound : Match::Outcome::MethodNotAllowed;
    return match;
  }
  match.outcome = Match::Outcome::Found;
  match.route = best;
  match.pattern = best->pattern;
  // Other routes may have left these behind during the scan; they have meaning only when no route
  // was found.
  match.allowed.clear();
  match.on_path = nullptr;
  // The route's own length bounds the loop, as a prefix may have fewer segments than the path.
  // Values are stored decoded.
  for (std::size_t i = 0; i < best->segments.size(); ++i) {
    if (best->segments[i].param) match.params.push_back(Header{best->segments[i].text, segments[i]});
  }
  return match;
}

}  // namespace velmar::base::http
