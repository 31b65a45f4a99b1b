/*
 * Calls a text blank when trimming its leading whitespace leaves nothing over.
 */
#include "core/src/format/text_util.hpp"

#include "base/text/unicode.hpp"

namespace velmar::core::format::detail {

bool is_blank(std::string_view text) noexcept { return base::text::trim_start(text).empty(); }

}  // namespace velmar::core::format::detail
