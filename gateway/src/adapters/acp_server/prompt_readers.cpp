// The readers of a prompt's params and of a session's pass-through: pure
// functions that never fail (bad input gives a refusal text or nothing).
#include <boost/json/array.hpp>
#include <boost/json/serializer.hpp>

#include "base/log/log.hpp"
#include "base/text/unicode.hpp"
#include "gateway/src/adapters/acp_server/declarations.hpp"
#include "gateway/src/adapters/acp_server/prompt.hpp"
#include "gateway/src/adapters/acp_server/settings.hpp"

namespace velmar::gateway::adapters::acp_server {

namespace {

// An absent key and a value that is no string both give null, so callers report the two alike as
// missing. The pointer leads into the object and lasts only as long as it does.
const json::string* string_member(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v ? v->if_string() : nullptr;
}

// Compact JSON length without building the text.
std::size_t compact_size(const json::value& v) {
  json::serializer sr;
  sr.reset(&v);
  // Each read overwrites the buffer and only the length of the piece counts, so a large value is
  // measured with 4,096 bytes.
  char buf[4096];
  std::size_t n = 0;
  while (!sr.done()) n += sr.read(buf, sizeof buf).size();
  return n;
}

}  // namespace

std::variant<PromptParams, std::string> extract_prompt_params(const std::optional<json::value>& params) {
  if (!params) return std::string("Missing params");
  const auto* obj = params->if_object();
  // Params that are no object end in the same refusal as an object without a string sessionId.
  const auto* sid = obj ? string_member(*obj, "sessionId") : nullptr;
  if (!sid) return std::string("Missing sessionId");
  const auto* prompt = obj->if_contains("prompt");
  if (!prompt) return std::string("Missing prompt");
  const auto* blocks = prompt->if_array();
  if (!blocks) return std::string("Invalid prompt: 'prompt' must be an array of content blocks");
  PromptParams out;
  out.session_id = std::string(*sid);
  out.texts.reserve(blocks->size());
  // The first bad block ends the read with its refusal, and the texts gathered so far are dropped.
  for (const auto& b : *blocks) {
    const auto* block = b.if_object();
    const auto* type = block ? string_member(*block, "type") : nullptr;
    if (!type) return std::string("Prompt content block missing 'type'");
    if (*type == "text") {
      const auto* text = string_member(*block, "text");
      if (!text) return std::string("Text content block missing 'text'");
      out.texts.emplace_back(*text);
    } else if (*type == "resource_link") {
      const auto* name = string_member(*block, "name");
      if (!name) return std::string("resource_link content block missing required 'name'");
      const auto* uri = string_member(*block, "uri");
      if (!uri) return std::string("resource_link content block missing required 'uri'");
      // Name "notes" and uri "docs/a.md" become "[notes](docs/a.md)".
      std::string link = "[";
      link.append(name->data(), name->size());
      link += "](";
      link.append(uri->data(), uri->size());
      link += ")";
      out.texts.push_back(std::move(link));
    } else {
      return "Unsupported prompt content block type '" + std::string(*type) +
             "' \xE2\x80\x94 this agent advertises no such capability (base accepts text and resource_link)";
    }
  }
  // One text that is not blank is enough, and blank ones beside it stay: "" and "hi" pass as two
  // texts. An empty block array is refused here, while a link passes through its brackets alone.
  bool any = false;
  for (const auto& t : out.texts) any = any || !base::text::trim(t).empty();
  if (!any) return std::string("Empty prompt");
  return out;
}

std::optional<json::object> parse_session_meta(const std::optional<json::value>& params) {
  if (!params) return std::nullopt;
  const auto* obj = params->if_object();
  const auto* meta = obj ? obj->if_contains("_meta") : nullptr;
  if (!meta || !meta->is_object()) return std::nullopt;
  // The parsed value is measured, so whitespace the client sent between tokens does not count.
  // 262,144 bytes pass, 262,145 are dropped.
  const std::size_t bytes = compact_size(*meta);
  if (bytes > kMaxSessionMetaBytes) {
    VLOG_WARN(kLogTarget, "ACP: session _meta exceeds size cap; dropped", base::log::kv("bytes", bytes),
              base::log::kv("max", kMaxSessionMetaBytes));
    return std::nullopt;
  }
  return meta->get_object();
}

// Each of the two members is judged alone: one that is absent or of the wrong type leaves the
// session's earlier value in place.
void refresh_session_passthrough(AcpSession& session, const std::optional<json::value>& params) {
  if (!params) return;
  const auto* obj = params->if_object();
  const auto* meta = obj ? obj->if_contains("_meta") : nullptr;
  const auto* meta_obj = meta ? meta->if_object() : nullptr;
  if (!meta_obj) return;
  if (const auto* servers = meta_obj->if_contains("velmar-ext/mcpServers"); servers && servers->is_array()) {
    session.mcp_servers = http_mcp_servers_of(servers->get_array());
  }
  if (const auto* sm = meta_obj->if_contains("velmar-ext/sessionMeta"); sm && sm->is_object()) {
    // parse_session_meta looks for "_meta" inside params, so the object is wrapped to go through
    // the same size cap. An oversized one gives nothing and the earlier session_meta stays.
    json::object wrapper;
    wrapper["_meta"] = *sm;
    if (auto parsed = parse_session_meta(json::value(std::move(wrapper)))) session.session_meta = std::move(*parsed);
  }
}

}  // namespace velmar::gateway::adapters::acp_server
