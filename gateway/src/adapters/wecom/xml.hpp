// WeCom's callback XML: a small pull reader of element texts, and the two
// records read from it. Element names are matched exactly, prefixes kept.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace velmar::gateway::adapters::wecom {

struct WecomEnvelope {
  std::string encrypt;       // required, non-empty
  std::string to_user_name;  // empty when absent
};

struct WecomMessage {
  std::string from_user_name;
  std::string msg_type;
  std::string content;
  std::string msg_id;
  std::string pic_url;
  std::string media_id;
  std::string file_name;
};

inline constexpr std::size_t kMaxXmlDepth = 32;

// Element name -> the text pieces that arrived while it was the current
// element, concatenated: text as written, CDATA content, the five named
// entities and numeric references expanded. A DOCTYPE is skipped whole
// (nothing declared in it is expanded); comments and processing
// instructions are ignored; end tags must match; input may end with open
// elements. Throws base::Error: "unknown xml entity &{};", "xml parse error:
// {}" (for example "mismatched end tag: expected </Content>, found </MsgId>",
// "elements nested deeper than 32"), or the text of a bad character
// reference.
std::map<std::string, std::string> parse_xml_fields(std::string_view xml);

// "missing Encrypt field in callback XML" when Encrypt is absent or empty.
WecomEnvelope parse_envelope_xml(std::string_view body);
WecomMessage parse_message_xml(std::string_view xml);

}  // namespace velmar::gateway::adapters::wecom
