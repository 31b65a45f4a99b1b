/*
 * Runs form_encode over lists of pairs and compares the exact string, which pins the order, the
 * %20 for a space, uppercase hex and the trailing = of an empty value.
 */
#include "base/http/form.hpp"

#include <gtest/gtest.h>

namespace velmar::base::http {
namespace {

TEST(FormEncode, PairsInOrderWithEveryReservedByteEscaped) {
  struct Case {
    std::vector<FormPair> pairs;
    const char* want;
    // Printed when the row fails, so it words the wrong behaviour rather than the expected one.
    const char* fault;
  };
  const std::vector<Case> cases = {
      {{}, "", "an empty form not empty"},
      {{{"file_id", "AgAD-_.~9"}}, "file_id=AgAD-_.~9", "an unreserved character escaped"},
      {{{"b", "2"}, {"a", "1"}}, "b=2&a=1", "pairs reordered"},
      {{{"q", "a b+c&d=e/f"}}, "q=a%20b%2Bc%26d%3De%2Ff", "a separator or slash left raw in a value"},
      {{{"k y", "\xC3\xA9"}}, "k%20y=%C3%A9", "a name or a non-ASCII byte left raw"},
      {{{"e", ""}}, "e=", "an empty value dropped"},
  };
  for (const auto& c : cases) EXPECT_EQ(form_encode(c.pairs), c.want) << c.fault;
  EXPECT_EQ(form_encode({{"corpid", "ww1"}, {"corpsecret", "s/1"}}), "corpid=ww1&corpsecret=s%2F1");
}

}  // namespace
}  // namespace velmar::base::http
