#include "core/src/acp/bridge/json_line.hpp"

#include <boost/json/parse.hpp>

#include "core/src/acp/protocol.hpp"
#include "base/json/write.hpp"

namespace velmar::core::bridge {

std::optional<boost::json::value> parse_json(std::string_view text) {
  boost::json::parse_options opts;
  opts.max_depth = kMaxJsonDepth;
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec, {}, opts);
  if (ec) return std::nullopt;
  return v;
}

std::string json_line(const boost::json::value& v) {
  std::string out;
  base::json::append_sorted_json(out, v);
  out.push_back('\n');
  return out;
}

}  // namespace velmar::core::bridge
