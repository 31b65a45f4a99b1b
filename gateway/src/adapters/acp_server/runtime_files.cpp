/*
 * Decides whether a prompt can be used for steering, picks the text that stands for it in a
 * receipt, and looks up when the configured credential expires. The prompt check and the receipt
 * text return pointers or views into the caller's JSON, so that JSON must outlive them.
 */
#include "gateway/src/adapters/acp_server/runtime_files.hpp"

#include "gateway/src/adapters/acp_server/settings.hpp"

namespace velmar::gateway::adapters::acp_server {

namespace {

namespace json = boost::json;

// Only these six ASCII characters are blank; a UTF-8 no-break space counts as visible text.
bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

bool has_visible_text(std::string_view s) {
  for (char c : s) {
    if (!blank(c)) return true;
  }
  return false;
}

bool local_file_uri(std::string_view uri) {
  constexpr std::string_view kPrefix = "file:///";
  if (uri.size() < kPrefix.size()) return false;
  for (std::size_t i = 0; i < kPrefix.size(); ++i) {
    char c = uri[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kPrefix[i]) return false;
  }
  return true;
}

bool steerable(const json::value& block) {
  const auto* o = block.if_object();
  if (!o) return false;
  const auto* type = o->if_contains("type");
  if (!type || !type->is_string()) return false;
  if (type->get_string() == "text") {
    const auto* text = o->if_contains("text");
    return text && text->is_string() && has_visible_text(text->get_string());
  }
  if (type->get_string() == "resource_link") {
    const auto* name = o->if_contains("name");
    const auto* uri = o->if_contains("uri");
    return name && name->is_string() && uri && uri->is_string() && local_file_uri(uri->get_string());
  }
  return false;
}

}  // namespace

const json::array* steering_prompt(const json::value* params) {
  if (!params || !params->is_object()) return nullptr;
  const auto* prompt = params->get_object().if_contains("prompt");
  if (!prompt || !prompt->is_array() || prompt->get_array().empty()) return nullptr;
  // One unacceptable block refuses the whole prompt; blocks are never filtered out.
  for (const auto& block : prompt->get_array()) {
    if (!steerable(block)) return nullptr;
  }
  return &prompt->get_array();
}

// Goes by the "text" member alone, whatever the block's type, so a prompt of bare resource links
// gives an empty view.
std::string_view steering_receipt_text(const json::array& blocks) {
  for (const auto& block : blocks) {
    const auto* o = block.if_object();
    if (!o) continue;
    if (const auto* text = o->if_contains("text"); text && text->is_string()) return text->get_string();
  }
  return {};
}

std::optional<std::string> runtime_credential_expires_at(const AcpConfig* settings) {
  if (!settings || !settings->auth_file) return std::nullopt;
  return runtime_login::credential_expires_at(*settings->auth_file);
}

}  // namespace velmar::gateway::adapters::acp_server
