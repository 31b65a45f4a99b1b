// The steering prompt check and receipt text, and the credential files'
// expiry, over files made in the test.
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "gateway/src/adapters/acp_server/runtime_files.hpp"
#include "gateway/src/adapters/acp_server/settings.hpp"
#include "test/support/temp_dir.hpp"

namespace velmar::gateway::adapters::acp_server {
namespace {

namespace json = boost::json;

TEST(AcpRuntimeFiles, SteeringAcceptsVisibleTextAndLocalFileLinksOnly) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {R"({"prompt":[{"type":"text","text":"go on"}]})", true},
      {R"({"prompt":[{"type":"text","text":"   "},{"type":"text","text":"x"}]})", false},  // every block must pass
      {R"({"prompt":[{"type":"text","text":" \t\n"}]})", false},
      {R"({"prompt":[{"type":"text","text":7}]})", false},
      {R"({"prompt":[{"type":"resource_link","name":"a","uri":"file:///etc/x"}]})", true},
      {R"({"prompt":[{"type":"resource_link","name":"a","uri":"FILE:///x"}]})", true},
      {R"({"prompt":[{"type":"resource_link","name":"a","uri":"file:///"}]})", true},
      {R"({"prompt":[{"type":"resource_link","name":"a","uri":"file://host/x"}]})", false},  // a remote host
      {R"({"prompt":[{"type":"resource_link","name":"a","uri":"https://x/y"}]})", false},
      {R"({"prompt":[{"type":"resource_link","name":"a","uri":"file:/"}]})", false},
      {R"({"prompt":[{"type":"resource_link","uri":"file:///x"}]})", false},
      {R"({"prompt":[{"type":"resource_link","name":"a","uri":5}]})", false},
      {R"({"prompt":[{"type":"text","text":"x"},{"type":"image","data":"AA=="}]})", false},
      {R"({"prompt":[{"text":"x"}]})", false},
      {R"({"prompt":["x"]})", false},
      {R"({"prompt":[]})", false},
      {R"({"prompt":{"type":"text","text":"x"}})", false},
      {R"({})", false},
      {R"([])", false},
  };
  for (const auto& [text, ok] : cases) {
    // Must outlive the pointer returned below, which points into this value.
    const auto params = json::parse(text);
    const auto* prompt = steering_prompt(&params);
    EXPECT_EQ(prompt != nullptr, ok) << text;
    if (prompt) {
      // Compares addresses, not contents: a copy with the same blocks would fail.
      EXPECT_EQ(prompt, &params.at("prompt").as_array()) << "a view of the params' own array";
    }
  }
  EXPECT_EQ(steering_prompt(nullptr), nullptr);
}

// Links before the first text block are skipped and later text is ignored. The text comes back
// untrimmed, with its spaces, and a prompt made of links alone gives an empty string, not an
// error.
TEST(AcpRuntimeFiles, TheReceiptTakesTheFirstTextOfThePrompt) {
  EXPECT_EQ(steering_receipt_text(json::parse(R"([{"type":"resource_link","name":"a","uri":"file:///x"},
                                                  {"type":"text","text":"  first "},{"type":"text","text":"second"}])")
                                      .as_array()),
            "  first ");
  EXPECT_EQ(steering_receipt_text(json::parse(R"([{"type":"resource_link","name":"a","uri":"file:///x"}])").as_array()),
            "");
}

TEST(AcpRuntimeFiles, TheExpiryComesFromTheFirstEntryThatSettlesIt) {
  test::TempDir dir;
  const auto path = [&](const std::string& name) { return (dir / name).string(); };
  test::write_file(dir / "future.json", R"({"expiresAt":"2999-01-01T00:00:00Z"})");
  test::write_file(dir / "past.json", R"({"expiresAt":"2000-01-01T00:00:00Z"})");
  test::write_file(dir / "odd.json", R"({"expiresAt":"next tuesday"})");
  test::write_file(dir / "number.json", R"({"expiresAt":17})");
  test::write_file(dir / "plain.txt", "a token");
  // Read through a pointer after "#": "/auth/token" finds a value, "/auth/empty" an empty string
  // and "/auth/none" nothing.
  test::write_file(dir / "token.json", R"({"auth":{"token":"t","empty":""}})");
  struct Case {
    std::string list;
    std::optional<std::string> want;
  };
  // The list is split at colons and read from the left. In the fourth row a missing file, a
  // numeric expiresAt and plain text settle nothing, so odd.json decides. A pointer that finds a
  // non-empty token settles the matter with no expiry, and future.json after it is not reported;
  // an empty or absent value passes on to it. Blank entries and surrounding spaces are ignored.
  const std::vector<Case> cases = {
      {path("future.json"), "2999-01-01T00:00:00Z"},
      {path("past.json"), "2000-01-01T00:00:00Z"},  // reported even when it lies in the past
      {path("odd.json"), "next tuesday"},           // and when it does not parse
      {path("missing.json") + ":" + path("number.json") + ":" + path("plain.txt") + ":" + path("odd.json"),
       "next tuesday"},
      {path("token.json") + "#/auth/token:" + path("future.json"), std::nullopt},  // a pointer credential has none
      {path("token.json") + "#/auth/empty:" + path("future.json"), "2999-01-01T00:00:00Z"},
      {path("token.json") + "#/auth/none:" + path("future.json"), "2999-01-01T00:00:00Z"},
      {" : " + path("past.json") + " ", "2000-01-01T00:00:00Z"},
      {path("plain.txt"), std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    AcpConfig settings;
    settings.auth_file = c.list;
    EXPECT_EQ(runtime_credential_expires_at(&settings), c.want) << c.list;
  }
  EXPECT_EQ(runtime_credential_expires_at(nullptr), std::nullopt);
  // A configuration with no auth_file set gives the same result as no configuration at all.
  const AcpConfig without_files;
  EXPECT_EQ(runtime_credential_expires_at(&without_files), std::nullopt);
}

// One entry that counts is enough. A file without an expiry counts, while a missing, empty or
// expired one does not, so "past.json" followed by "empty" shows no sign-in. A pointer entry
// counts when the value it finds is not empty.
TEST(AcpRuntimeFiles, CredentialFilesShowASignInUntilTheyExpire) {
  test::TempDir dir;
  const auto path = [&](const std::string& name) { return (dir / name).string(); };
  test::write_file(dir / "future.json", R"({"expiresAt":"2999-01-01T00:00:00Z"})");
  test::write_file(dir / "past.json", R"({"expiresAt":"2000-01-01T00:00:00Z"})");
  test::write_file(dir / "no_expiry.json", R"({"token":"t"})");
  test::write_file(dir / "empty", "");
  test::write_file(dir / "token.json", R"({"t":"x","e":""})");
  const std::vector<std::pair<std::string, bool>> cases = {
      {path("future.json"), true},
      {path("past.json"), false},
      {path("missing") + ":" + path("no_expiry.json"), true},
      {path("past.json") + ":" + path("empty"), false},
      {path("token.json") + "#/e", false},
      {path("token.json") + "#/t", true},
      {"", false},
  };
  // The list is passed directly here, not through AcpConfig as in the expiry test.
  for (const auto& [list, present] : cases) EXPECT_EQ(auth_files_present(list), present) << list;
}

}  // namespace
}  // namespace velmar::gateway::adapters::acp_server
