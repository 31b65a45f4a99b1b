// The one form encoder (application/x-www-form-urlencoded) of the tree, for
// query strings and form bodies.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace velmar::base::http {

using FormPair = std::pair<std::string_view, std::string_view>;

// "name=value" pairs in the given order joined by "&", each name and value
// through `base::text::uri_encode(…, false)`: the unreserved characters stay,
// every other byte becomes "%XX" (a space "%20", which form readers decode
// as they would "+"). No "?" in front.
std::string form_encode(std::span<const FormPair> pairs);
std::string form_encode(std::initializer_list<FormPair> pairs);

}  // namespace velmar::base::http
