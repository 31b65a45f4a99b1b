/*
 * Reads callback XML in one forward pass into a flat map from element name to text, and builds the
 * envelope and message records from that map. The reader dispatches on "<": markup moves the
 * element stack and the current name, while text, CDATA and references are appended to the current
 * element's entry. Nesting is checked but not kept, so elements with the same name share one
 * entry. Absent fields become empty strings, and only Encrypt is required.
 */
#include "gateway/src/adapters/wecom/xml.hpp"

#include <fmt/format.h>

#include <vector>

#include "base/error/error.hpp"
#include "base/text/utf8.hpp"

namespace velmar::gateway::adapters::wecom {
namespace {

[[noreturn]] void ill_formed(std::string_view what) { throw base::Error(fmt::format("xml parse error: {}", what)); }

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The reader over one document: the element stack, the current element and
// the map its pieces go to.
class FieldReader {
 public:
  // Keeps a view, not a copy: the document has to outlive the reader. The returned map owns its
  // strings.
  explicit FieldReader(std::string_view xml) : s_(xml) {}

  std::map<std::string, std::string> run() {
    while (pos_ < s_.size()) {
      if (s_[pos_] == '<') {
        markup();
      } else {
        text();
      }
    }
    // Moves the map out, so a reader is good for one run.
    return std::move(fields_);
  }

 private:
  // Text with no current element, such as line breaks between fields, is dropped. Repeated
  // elements are joined: "<a>1</a><a>2</a>" gives "12".
  void piece(std::string_view p) {
    if (!current_.empty()) fields_[current_].append(p);
  }

  // Skips past `end`, or fails with `what` when the input ends first.
  std::string_view until(std::string_view end, std::string_view what) {
    const auto at = s_.find(end, pos_);
    if (at == std::string_view::npos) ill_formed(what);
    const auto inner = s_.substr(pos_, at - pos_);
    pos_ = at + end.size();
    return inner;
  }

  void markup() {
    const std::string_view rest = s_.substr(pos_);
    if (rest.starts_with("<!--")) {
      // The opener is stepped over before the search; otherwise "<!-->" would count as a complete
      // comment, its own dashes serving as the end.
      pos_ += 4;
      until("-->", "unterminated comment");
    } else if (rest.starts_with("<![CDATA[")) {
      pos_ += 9;
      // CDATA goes in without entity expansion, so "&amp;" inside it stays five characters.
      piece(base::text::utf8_lossy(until("]]>", "unterminated CDATA section")));
    } else if (rest.starts_with("<!DOCTYPE")) {
      doctype();
    } else if (rest.starts_with("<?")) {
      pos_ += 2;
      until("?>", "unterminated processing instruction");
    } else if (rest.starts_with("</")) {
      end_tag();
    } else {
      // The fallback has to come last: it would take any of the forms above for an element name.
      start_tag();
    }
  }

  // The whole declaration, its internal subset and quoted strings included.
  void doctype() {
    pos_ += 9;
    int depth = 0;
    char quote = 0;
    for (; pos_ < s_.size(); ++pos_) {
      const char c = s_[pos_];
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '[') {
        ++depth;
      } else if (c == ']') {
        // A ">" ends the declaration only outside quotes and brackets. In <!DOCTYPE a [<!ENTITY b
        // "c>">]> the first is quoted, the second is at depth 1, and the third, after "]" brings
        // the depth to 0, ends it.
        --depth;
      } else if (c == '>' && depth <= 0) {
        ++pos_;
        return;
      }
    }
    ill_formed("unterminated DOCTYPE");
  }

  // Advances `at` to the first character after the name; the result may be empty.
  std::string_view name_at(std::size_t& at) {
    const std::size_t start = at;
    while (at < s_.size() && !is_space(s_[at]) && s_[at] != '>' && s_[at] != '/') ++at;
    return s_.substr(start, at - start);
  }

  void start_tag() {
    std::size_t at = pos_ + 1;
    const std::string_view name = name_at(at);
    if (name.empty()) ill_formed("empty element name");
    // Attributes are skipped, not read. Quotes are tracked so that a ">" inside a value does not
    // end the tag.
    char quote = 0;
    for (; at < s_.size(); ++at) {
      const char c = s_[at];
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '>') {
        break;
      }
    }
    if (at >= s_.size()) ill_formed("unterminated start tag");
    const bool self_closing = s_[at - 1] == '/';
    pos_ = at + 1;
    // Stack and current element stay untouched, so "<a>x<b/>y</a>" gives a = "xy".
    if (self_closing) return;
    // Tested before the push: 32 open elements are allowed and the 33rd fails. This bounds the
    // stack for hostile or broken input.
    if (stack_.size() >= kMaxXmlDepth) ill_formed(fmt::format("elements nested deeper than {}", kMaxXmlDepth));
    stack_.emplace_back(name);
    current_ = base::text::utf8_lossy(name);
  }

  void end_tag() {
    std::size_t at = pos_ + 2;
    const std::string_view name = name_at(at);
    while (at < s_.size() && is_space(s_[at])) ++at;
    if (at >= s_.size() || s_[at] != '>') ill_formed("unterminated end tag");
    pos_ = at + 1;
    if (stack_.empty()) ill_formed(fmt::format("unexpected end tag </{}>", name));
    if (stack_.back() != name) ill_formed(fmt::format("mismatched end tag: expected </{}>, found </{}>", stack_.back(), name));
    stack_.pop_back();
    // The parent does not become current again, so text after a closed child is dropped:
    // "<a>x<b>y</b>z</a>" gives a = "x" and b = "y".
    current_.clear();
  }

  void text() {
    while (pos_ < s_.size() && s_[pos_] != '<') {
      const auto amp = s_.find_first_of("&<", pos_);
      const auto stop = amp == std::string_view::npos ? s_.size() : amp;
      piece(s_.substr(pos_, stop - pos_));
      pos_ = stop;
      if (pos_ < s_.size() && s_[pos_] == '&') reference();
    }
  }

  void reference() {
    const auto semi = s_.find(';', pos_);
    // Allows a name of up to 31 characters, so a stray "&" does not run on to a distant ";".
    if (semi == std::string_view::npos || semi - pos_ > 32) ill_formed("unterminated entity reference");
    const std::string_view name = s_.substr(pos_ + 1, semi - pos_ - 1);
    pos_ = semi + 1;
    if (name.starts_with('#')) {
      std::string ch;
      base::text::append_utf8(ch, character(name));
      piece(ch);
      return;
    }
    static constexpr std::pair<std::string_view, std::string_view> kNamed[] = {
        {"quot", "\""}, {"apos", "'"}, {"amp", "&"}, {"lt", "<"}, {"gt", ">"}};
    for (const auto& [n, v] : kNamed) {
      if (n == name) {
        piece(v);
        return;
      }
    }
    throw base::Error(fmt::format("unknown xml entity &{};", name));
  }

  // A numeric reference's character: 0, surrogates and values past U+10FFFF
  // are no characters.
  static char32_t character(std::string_view ref) {
    // ref still begins with "#": "#x41" is read as 4 × 16 + 1 = 65, the same character as "#65".
    // Only a lowercase "x" marks hexadecimal.
    const bool hex = ref.size() > 1 && (ref[1] == 'x');
    const std::string_view digits = ref.substr(hex ? 2 : 1);
    std::uint32_t v = 0;
    // Eight digits at most keep v within 32 bits: the largest values are 0xFFFFFFFF and
    // 99,999,999. Leading zeros count towards the eight.
    bool ok = !digits.empty() && digits.size() <= 8;
    for (const char c : digits) {
      int d = -1;
      if (c >= '0' && c <= '9') d = c - '0';
      if (hex && c >= 'a' && c <= 'f') d = c - 'a' + 10;
      if (hex && c >= 'A' && c <= 'F') d = c - 'A' + 10;
      if (d < 0) ok = false;
      v = v * (hex ? 16 : 10) + static_cast<std::uint32_t>(d < 0 ? 0 : d);
    }
    if (!ok || v == 0 || (v >= 0xD800 && v <= 0xDFFF) || v > 0x10FFFF) {
      throw base::Error(fmt::format("invalid character reference &{};", ref));
    }
    return static_cast<char32_t>(v);
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  // Views into s_, compared byte for byte with the end tags.
  std::vector<std::string_view> stack_;
  std::string current_;
  std::map<std::string, std::string> fields_;
};

// Moves the value out, so each name is to be taken once per map.
std::string take(std::map<std::string, std::string>& fields, const char* name) {
  auto it = fields.find(name);
  return it == fields.end() ? std::string() : std::move(it->second);
}

}  // namespace

std::map<std::string, std::string> parse_xml_fields(std::string_view xml) { return FieldReader(xml).run(); }

WecomEnvelope parse_envelope_xml(std::string_view body) {
  auto fields = parse_xml_fields(body);
  WecomEnvelope e;
  e.encrypt = take(fields, "Encrypt");
  // An absent and an empty element look alike after take, so this one test covers both.
  if (e.encrypt.empty()) throw base::Error("missing Encrypt field in callback XML");
  e.to_user_name = take(fields, "ToUserName");
  return e;
}

// Requires no field: accept_callback ignores a message whose type came out empty.
WecomMessage parse_message_xml(std::string_view xml) {
  auto fields = parse_xml_fields(xml);
  WecomMessage m;
  m.from_user_name = take(fields, "FromUserName");
  m.msg_type = take(fields, "MsgType");
  m.content = take(fields, "Content");
  m.msg_id = take(fields, "MsgId");
  m.pic_url = take(fields, "PicUrl");
  m.media_id = take(fields, "MediaId");
  m.file_name = take(fields, "FileName");
  return m;
}

}  // namespace velmar::gateway::adapters::wecom
