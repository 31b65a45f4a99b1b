// Tags checked against sha256sum, so a change of digest or encoding shows.
#include "core/src/acp/redact.hpp"

#include <gtest/gtest.h>

namespace velmar::core::acp {
namespace {

TEST(RedactSessionIds, KnownTags) {
  const std::pair<const char*, const char*> cases[] = {
      {"acp:sess_abc", "acp:#ba7816bf"},
      {"acp_x", "#2d711642"},
      {"acp_", "acp_"},
      {"sess_", "sess_"},
      {"discord:", "discord:"},
      {"::acp_abc::", "::#ba7816bf::"},
      {"slack:acp_abc:sess_abc", "slack:#ba7816bf:#ba7816bf"},
      {"ACP_abc", "ACP_abc"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(redact_session_ids(in), out) << in;
  EXPECT_EQ(hash_tag(""), "#e3b0c442");
  EXPECT_EQ(hash_tag("abc"), "#ba7816bf");
}

}  // namespace
}  // namespace velmar::core::acp
