// Percent-encoding of URI components.
#pragma once

#include <string>
#include <string_view>

namespace velmar::base::text {

// Keeps the unreserved characters A-Z a-z 0-9 - . _ ~ and, when
// `keep_slash`, "/"; every other byte becomes "%" and two upper-case hex
// digits (the form SigV4 signs, and the form of a query value).
std::string uri_encode(std::string_view text, bool keep_slash);
// Each "%" and two hex digits (either case) becomes its byte; every other
// byte, a "%" without two hex digits after it included, stays as it is.
std::string uri_decode(std::string_view text);

}  // namespace velmar::base::text
