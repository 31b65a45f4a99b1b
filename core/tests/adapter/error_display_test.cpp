#include "core/src/adapter/error_display.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velmar::core::adapter {
namespace {

using acp::AcpRequestError;
using acp::JsonRpcError;
using acp::SessionStartError;

struct CodedCase {
  std::int64_t code;
  std::string message;
  std::optional<std::string> details;
  std::string expected;
};

TEST(FormatCodedError, Table) {
  const std::string note =
      "\n\n_The agent did not return any error details. Please check the agent's own logs for more information._";
  const CodedCase cases[] = {
      {404, "M", std::nullopt, "**Not Found** (code: 404)\nM"},
      {429, "", std::nullopt, "**Rate Limited** (code: 429)"},
      {-32050, "", std::nullopt, "**Server Error** (code: -32050)"},
      {-32000, "x", std::nullopt, "**Server Error** (code: -32000)\nx"},
      {-32099, "x", std::nullopt, "**Server Error** (code: -32099)\nx"},
      {-32100, "x", std::nullopt, "**Error** (code: -32100)\nx"},
      {-32700, "x", std::nullopt, "**Error** (code: -32700)\nx"},
      {-32603, "Internal error", std::nullopt, "**Internal Error** (code: -32603)\nInternal error" + note},
      {-32603, "Internal error", "D", "**Internal Error** (code: -32603)\nInternal error\n> D"},
      {-32603, "Internal error: D", "D", "**Internal Error** (code: -32603)\nInternal error: D"},
      {-32603, "Internal error then more", std::nullopt, "**Internal Error** (code: -32603)\nInternal error then more"},
      {-32603, "   ", std::string("  \n"), "**Internal Error** (code: -32603)\n   " + note},
      {-32603, "", std::nullopt, "**Internal Error** (code: -32603)" + note},
      {-32603, " Internal errorInternal error ", std::nullopt,
       "**Internal Error** (code: -32603)\n Internal errorInternal error " + note},
      // Details are what the agent gave: they get no note even for -32603.
      {-32603, "", std::string("why"), "**Internal Error** (code: -32603)\n> why"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_coded_error(c.code, c.message, c.details), c.expected) << c.code << " " << c.message;
}

SessionStartError agent_error(std::int64_t code, std::string message, std::optional<boost::json::value> data = {}) {
  JsonRpcError e{code, std::move(message), std::move(data)};
  return SessionStartError::request(AcpRequestError::agent(std::move(e)));
}

TEST(FormatUserError, ByKind) {
  EXPECT_EQ(format_user_error(SessionStartError::pool_exhausted(4)),
            "**Service Busy**\nAll agent sessions are in use, please try again shortly.");
  EXPECT_EQ(format_user_error(SessionStartError::spawn("kiro", base::Error("No such file or directory"))),
            "**Agent Not Found**\nCould not start the agent \u2014 please check your configuration.");
  auto full = SessionStartError::spawn("kiro", base::Error("posix_spawn: No space left on device"));
  EXPECT_EQ(format_user_error(full),
            "**Disk Full**\nThe machine running the agent is out of disk space, so the agent could not start. Free up "
            "disk space there or switch to another runtime, then try again.\n> " +
                full.message());
  EXPECT_EQ(format_user_error(SessionStartError::request(AcpRequestError::timeout("session/new"))),
            "**Request Timeout**\nTimeout waiting for session/new, please try again.");
  EXPECT_EQ(format_user_error(SessionStartError::request(AcpRequestError::connection_closed("initialize", std::nullopt))),
            "**Connection Lost**\nThe connection to the agent was lost, please try again.");
  EXPECT_EQ(format_user_error(agent_error(-32603, " Internal error ")),
            "**Internal Error** (code: -32603)\nThe agent failed without reporting a reason. Try again; if it keeps "
            "happening, check the agent's logs or switch to another runtime.");
  // With details it is an ordinary error.
  auto detailed = agent_error(-32603, "Internal error", boost::json::value("quota"));
  EXPECT_EQ(format_user_error(detailed), "**Error**\n" + detailed.message());
  EXPECT_EQ(format_user_error(SessionStartError::other(base::Error(""))), "**Error**\nAn unknown error occurred.");
  EXPECT_EQ(format_user_error(SessionStartError::other(base::Error("boom"))), "**Error**\nboom");
}

TEST(FormatUserError, TailIsCutAt200Characters) {
  // Two-byte characters so that a byte count would cut elsewhere.
  std::string c200, c201;
  for (int i = 0; i < 200; ++i) c200 += "\u00e9";
  c201 = c200 + "x";
  EXPECT_EQ(format_user_error(SessionStartError::request(AcpRequestError::connection_closed("session/new", c200))),
            "**Agent Output**\n" + c200);
  std::string c199 = c200.substr(0, 199 * 2);
  EXPECT_EQ(format_user_error(SessionStartError::request(AcpRequestError::connection_closed("session/new", c201))),
            "**Agent Output**\n" + c199 + "\u2026");
}

TEST(FormatUserError, SignInAndDiskFullByText) {
  const std::string sign_in =
      "**Sign-in Required**\nThe agent's sign-in with its model provider is missing or no longer valid, so it could "
      "not start. Sign the agent in again (or update its API key), then try again.\n> ";
  auto auth = agent_error(-32000, "AUTHENTICATION REQUIRED");
  EXPECT_EQ(format_user_error(auth), sign_in + auth.message());
  // The marker only counts for -32000; other codes go by the text rules.
  auto other_code = agent_error(-32001, "Authentication required");
  EXPECT_EQ(format_user_error(other_code), "**Error**\n" + other_code.message());
  for (const char* text : {"Invalid API key given", "HTTP 401 Unauthorized", "please run /login first",
                           "Failed to authenticate"}) {
    auto e = SessionStartError::other(base::Error(text));
    EXPECT_EQ(format_user_error(e), sign_in + text) << text;
  }
  auto disk = SessionStartError::other(base::Error("write: NO SPACE LEFT ON DEVICE"));
  EXPECT_EQ(format_user_error(disk).substr(0, 14), "**Disk Full**\n");
  EXPECT_TRUE(format_user_error(disk).ends_with("\n> write: NO SPACE LEFT ON DEVICE"));
  // Disk full wins over a sign-in word in the same text.
  auto both = SessionStartError::other(base::Error("ENOSPC while unauthorized"));
  EXPECT_EQ(format_user_error(both).substr(0, 14), "**Disk Full**\n");
}

}  // namespace
}  // namespace velmar::core::adapter
