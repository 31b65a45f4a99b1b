#include "base/log/redact.hpp"

#include <openssl/evp.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

namespace velmar::base::log {

std::string redact_url(std::string_view text) {
  auto parsed = boost::urls::parse_uri_reference(text);
  if (!parsed) return "<invalid url>";
  boost::urls::url u(*parsed);
  u.remove_userinfo();
  if (!u.has_query()) return std::string(u.buffer());
  // "…" is not a valid URL character, so the query is rebuilt as text.
  std::string query;
  bool first = true;
  for (auto param : u.encoded_params()) {
    if (!first) query += '&';
    first = false;
    query += std::string_view(param.key);
    if (param.has_value) query += "=\xE2\x80\xA6";
  }
  std::string fragment = u.has_fragment() ? "#" + std::string(u.encoded_fragment()) : std::string();
  u.remove_query();
  u.remove_fragment();
  return std::string(u.buffer()) + "?" + query + fragment;
}

std::string short_tag(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 4; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 0xF];
  }
  return out;
}

}  // namespace velmar::base::log
