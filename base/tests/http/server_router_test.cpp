/*
 * Checks route lookup, pattern validation and the request's header and query accessors without
 * opening a socket. One router built from a fixed set of routes is queried with a table of method
 * and path pairs, each listing the expected outcome, pattern, decoded parameters and allowed
 * methods. The other tests build small routers or a request by hand and check which patterns are
 * refused and how names are matched. Handlers are registered but not run.
 */
#include <gtest/gtest.h>

#include "base/http/server.hpp"

namespace velmar::base::http {
namespace {

using Outcome = Router::Match::Outcome;

Handler tagged(std::string tag) {
  return [tag](ServerRequest) -> boost::asio::awaitable<ServerResponse> { co_return ServerResponse::text(200, tag); };
}

// The parameter routes for /webhook and /console go in before their literal rivals, so a literal
// match cannot win merely by being registered first.
Router sample() {
  Router r;
  r.get("/health", tagged("health"));
  r.get("/", tagged("root"));
  r.post("/webhook/{platform}", tagged("webhook-any"));
  r.post("/webhook/line", tagged("webhook-line"));
  r.get("/_velmar/api/{id}", tagged("api-get"));
  r.route("DELETE", "/_velmar/api/{id}", tagged("api-delete"));
  r.get("/a/{x}/b/{y}", tagged("two"));
  r.any("/console/{page}", tagged("console"));
  r.get("/console/home", tagged("console-home"));
  return r;
}

TEST(Router, TableOfLookups) {
  const Router r = sample();
  struct Case {
    const char* method;
    const char* path;
    Outcome outcome;
    // Null when no route is expected; the loop then skips the route and pattern checks.
    const char* pattern;  // of the chosen route
    std::vector<Header> params;
    // Compared as a whole vector, so order counts: GET before DELETE, as sample() registers them.
    std::vector<std::string> allowed;
  };
  const Case cases[] = {
      {"GET", "/health", Outcome::Found, "/health", {}, {}},
      {"get", "/health", Outcome::Found, "/health", {}, {}},  // method names are folded
      {"GET", "/", Outcome::Found, "/", {}, {}},
      {"GET", "/health/", Outcome::NotFound, nullptr, {}, {}},  // trailing slash is another path
      {"GET", "/healthz", Outcome::NotFound, nullptr, {}, {}},
      {"GET", "/nope", Outcome::NotFound, nullptr, {}, {}},
      {"POST", "/webhook/telegram", Outcome::Found, "/webhook/{platform}", {{"platform", "telegram"}}, {}},
      // The literal route wins over the parameter at the same place.
      {"POST", "/webhook/line", Outcome::Found, "/webhook/line", {}, {}},
      {"POST", "/webhook/", Outcome::NotFound, nullptr, {}, {}},  // a parameter is never empty
      {"POST", "/webhook/a/b", Outcome::NotFound, nullptr, {}, {}},
      {"GET", "/webhook/telegram", Outcome::MethodNotAllowed, nullptr, {}, {"POST"}},
      {"PUT", "/_velmar/api/7", Outcome::MethodNotAllowed, nullptr, {}, {"GET", "DELETE"}},
      {"DELETE", "/_velmar/api/7", Outcome::Found, "/_velmar/api/{id}", {{"id", "7"}}, {}},
      // Parameters are percent-decoded; an encoded "/" stays inside its segment.
      {"GET", "/_velmar/api/a%2Fb%20c", Outcome::Found, "/_velmar/api/{id}", {{"id", "a/b c"}}, {}},
      {"GET", "/a/1/b/2", Outcome::Found, "/a/{x}/b/{y}", {{"x", "1"}, {"y", "2"}}, {}},
      {"PATCH", "/console/settings", Outcome::Found, "/console/{page}", {{"page", "settings"}}, {}},
      {"GET", "/console/home", Outcome::Found, "/console/home", {}, {}},
      {"POST", "/console/home", Outcome::Found, "/console/{page}", {{"page", "home"}}, {}},
      {"GET", "/_velmar/api/%zz", Outcome::NotFound, nullptr, {}, {}},  // malformed escape
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    const auto m = r.find(c.method, c.path);
    EXPECT_EQ(m.outcome, c.outcome);
    if (c.pattern) {
      ASSERT_NE(m.route, nullptr);
      EXPECT_EQ(m.pattern, c.pattern);
    }
    // Must be fatal: the loop below indexes both vectors up to the expected size.
    ASSERT_EQ(m.params.size(), c.params.size());
    for (std::size_t i = 0; i < c.params.size(); ++i) {
      EXPECT_EQ(m.params[i].name, c.params[i].name);
      EXPECT_EQ(m.params[i].value, c.params[i].value);
    }
    EXPECT_EQ(m.allowed, c.allowed);
  }
}

TEST(Router, RefusesMalformedAndDuplicatePatterns) {
  const char* bad[] = {"", "health", "/x/{", "/x/{}", "/x/a{id}", "/x/{id}/{id}", "/x/{a-b}"};
  for (const char* p : bad) {
    SCOPED_TRACE(p);
    // A fresh router for each pattern, so a throw cannot come from a clash with an earlier one.
    Router r;
    EXPECT_THROW(r.get(p, tagged("x")), Error);
  }
  Router r;
  r.post("/webhook/{platform}", tagged("a"));
  // Same shape, other parameter name: still the same route.
  EXPECT_THROW(r.post("/webhook/{name}", tagged("b")), Error);
  // Accepted because the method differs; this GET is also what the merge below collides with, as
  // {x} and {name} have the same shape.
  EXPECT_NO_THROW(r.get("/webhook/{name}", tagged("c")));
  Router other;
  other.get("/webhook/{x}", tagged("d"));
  EXPECT_THROW(r.merge(std::move(other)), Error);
}

TEST(ServerRequest, LooksUpHeadersWithoutCaseAndSplitsSubprotocols) {
  ServerRequest req;
  // The same header twice in different case: header() returns the first value untrimmed, while
  // websocket_protocols() goes through both, trims the entries and drops the empty one in "x,,y",
  // which leaves four.
  req.headers = {{"Sec-WebSocket-Protocol", " acp.v1 , velmar.bearer.abc"}, {"sec-websocket-protocol", "x,,y"}};
  req.query = {{"Key", "1"}};
  EXPECT_EQ(req.header("SEC-WEBSOCKET-PROTOCOL"), " acp.v1 , velmar.bearer.abc");
  EXPECT_EQ(req.websocket_protocols(), (std::vector<std::string>{"acp.v1", "velmar.bearer.abc", "x", "y"}));
  EXPECT_EQ(req.query_param("Key"), "1");
  // Unlike header names, query names are matched with case.
  EXPECT_EQ(req.query_param("key"), std::nullopt);
}

}  // namespace
}  // namespace velmar::base::http
