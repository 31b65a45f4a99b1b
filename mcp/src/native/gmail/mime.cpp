#include "mcp/src/native/gmail/mime.hpp"

#include <fmt/format.h>

#include "base/crypto/encoding.hpp"
#include "base/text/quote.hpp"
#include "base/text/unicode.hpp"

namespace velmar::mcp::native::gmail {

namespace {

constexpr std::size_t kMaxAddressBytes = 320;
constexpr std::size_t kBodyLine = 76;

bool injects_header(std::string_view value) { return value.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos; }

base::Error injection_error() { return base::Error("header value contains a control character (possible header injection)"); }

bool is_ascii(std::string_view text) {
  for (unsigned char c : text)
    if (c >= 0x80) return false;
  return true;
}

}  // namespace

std::string join_addresses(const std::vector<std::string>& addresses) {
  std::string out;
  for (const auto& raw : addresses) {
    const auto address = base::text::trim(raw);
    if (address.empty() || address.find('@') == std::string_view::npos || address.size() > kMaxAddressBytes)
      throw base::Error(fmt::format("invalid email address {}", base::text::quoted(address)));
    if (injects_header(address)) throw injection_error();
    if (!out.empty()) out += ", ";
    out += address;
  }
  return out;
}

std::string build_mime(const std::vector<std::string>& to, const std::vector<std::string>& cc,
                       const std::vector<std::string>& bcc, std::string_view subject, std::string_view body,
                       const std::optional<std::string>& message_id) {
  std::string out = "To: " + join_addresses(to) + "\r\n";
  if (!cc.empty()) out += "Cc: " + join_addresses(cc) + "\r\n";
  if (!bcc.empty()) out += "Bcc: " + join_addresses(bcc) + "\r\n";
  if (injects_header(subject)) throw injection_error();
  out += "Subject: ";
  if (is_ascii(subject)) out += subject;
  else out += "=?UTF-8?B?" + base::crypto::base64_encode(subject) + "?=";
  out += "\r\n";
  if (message_id) {
    if (injects_header(*message_id)) throw injection_error();
    out += "In-Reply-To: " + *message_id + "\r\nReferences: " + *message_id + "\r\n";
  }
  out += "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=UTF-8\r\nContent-Transfer-Encoding: base64\r\n\r\n";
  const std::string encoded = base::crypto::base64_encode(body);
  out.reserve(out.size() + encoded.size() + encoded.size() / kBodyLine * 2 + 2);
  for (std::size_t at = 0; at < encoded.size(); at += kBodyLine) {
    if (at != 0) out += "\r\n";
    out.append(encoded, at, kBodyLine);
  }
  return out;
}

boost::json::object draft_request_body(std::string_view message, const std::optional<std::string>& thread_id) {
  boost::json::object m{{"raw", base::crypto::base64_encode(message, base::crypto::Base64Variant::UrlSafeNoPad)}};
  if (thread_id) m["threadId"] = *thread_id;
  return boost::json::object{{"message", std::move(m)}};
}

}  // namespace velmar::mcp::native::gmail
