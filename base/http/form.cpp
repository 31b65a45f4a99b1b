/*
 * Builds the encoded string in one loop, which the list overload reuses.
 */
#include "base/http/form.hpp"

#include "base/text/uri.hpp"

namespace velmar::base::http {

std::string form_encode(std::span<const FormPair> pairs) {
  std::string out;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (i > 0) out += '&';
    // Encoded before joining, so a "&" inside a name becomes "%26", not a separator.
    out += text::uri_encode(pairs[i].first, false);
    out += '=';
    out += text::uri_encode(pairs[i].second, false);
  }
  return out;
}

std::string form_encode(std::initializer_list<FormPair> pairs) {
  return form_encode(std::span<const FormPair>(pairs.begin(), pairs.size()));
}

}  // namespace velmar::base::http
