// The quoted form of a name or a text inside a message: what every
// "{:?}" of the product's texts writes.
#pragma once

#include <string>
#include <string_view>

namespace velmar::base::text {

// `text` between double quotes, with \" \\ \0 \t \n \r for those characters
// and \u{hex} (lower-case hex, no leading zeros) for every other character
// that does not print: C0, DEL, C1 and the Unicode format characters (Cf).
// Printable non-ASCII characters and "'" stay as they are; a bad UTF-8
// sequence is shown as U+FFFD.
// Call it qualified (base::text::quoted): with a std::string argument an
// unqualified call also finds std::quoted.
std::string quoted(std::string_view text);

}  // namespace velmar::base::text
