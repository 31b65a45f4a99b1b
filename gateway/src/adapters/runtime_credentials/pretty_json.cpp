/*
 * Walks a JSON value recursively and appends its indented text to a single string, which the
 * public function creates and returns. Containers are laid out here, while strings and other
 * scalars go to the base JSON writers, so escaping and number forms are decided there.
 */
#include "gateway/src/adapters/runtime_credentials/pretty_json.hpp"

#include <boost/json.hpp>

#include "base/json/strict.hpp"
#include "base/json/write.hpp"

namespace velmar::gateway::adapters::runtime_credentials {

namespace {

// The caller has already placed the cursor, so only inner lines and the closing bracket are
// padded. An array [1] at indent 1 puts 1 after four spaces and "]" after two.
void append_pretty_value(std::string& out, const boost::json::value& v, std::size_t indent) {
  const auto pad = [&](std::size_t n) { out.append(n * 2, ' '); };
  if (const auto* o = v.if_object()) {
    if (o->empty()) {
      out += "{}";
      return;
    }
    out += "{\n";
    std::size_t i = 0;
    for (const auto& e : *o) {
      pad(indent + 1);
      base::json::append_json_string(out, std::string_view(e.key().data(), e.key().size()));
      out += ": ";
      append_pretty_value(out, e.value(), indent + 1);
      // i counts the members written so far, so the last one gets no comma.
      if (++i < o->size()) out += ',';
      out += '\n';
    }
    pad(indent);
    out += '}';
  } else if (const auto* a = v.if_array()) {
    if (a->empty()) {
      out += "[]";
      return;
    }
    out += "[\n";
    for (std::size_t i = 0; i < a->size(); ++i) {
      pad(indent + 1);
      append_pretty_value(out, (*a)[i], indent + 1);
      if (i + 1 < a->size()) out += ',';
      out += '\n';
    }
    pad(indent);
    out += ']';
  } else if (const auto* s = v.if_string()) {
    base::json::append_json_string(out, std::string_view(s->data(), s->size()));
  } else {
    out += base::json::serialize(v);
  }
}

}  // namespace

std::string write_pretty_json(const boost::json::value& value) {
  std::string out;
  append_pretty_value(out, value, 0);
  return out;
}

}  // namespace velmar::gateway::adapters::runtime_credentials
