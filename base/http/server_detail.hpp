// The route record shared by the router and the connection code. Include only
// from .cpp files of base/http.
#pragma once

#include <string>
#include <vector>

#include "base/http/server.hpp"

namespace velmar::base::http {

struct Router::Route {
  struct Segment {
    bool param = false;
    std::string text;  // the literal, or the parameter's name
  };
  std::string method;  // "*" for every method
  std::string pattern;
  std::vector<Segment> segments;
  bool websocket = false;
  bool prefix = false;  // also every path below the pattern's
  Handler handler;
  RouteOptions options;
};

}  // namespace velmar::base::http
