// Owners of PCRE2 handles, for the format sources that compile patterns.
#pragma once

#ifndef PCRE2_CODE_UNIT_WIDTH
#define PCRE2_CODE_UNIT_WIDTH 8
#endif
#include <pcre2.h>

namespace velmar::core::format::detail {

struct CodeFree {
  void operator()(pcre2_code* c) const noexcept { pcre2_code_free(c); }
};
struct MatchFree {
  void operator()(pcre2_match_data* m) const noexcept { pcre2_match_data_free(m); }
};

}  // namespace velmar::core::format::detail
