// The HTTP request head that the server role attaches to each request it
// hands a handler: what a handler may judge the caller by.
#pragma once

#include <string>
#include <vector>

#include "base/http/client.hpp"

namespace velmar::mcp::protocol {

struct RequestHead {
  std::string method;
  std::string target;
  std::vector<base::http::Header> headers;  // in the order received
};

}  // namespace velmar::mcp::protocol
