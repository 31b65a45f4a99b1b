#include "gateway/src/adapters/lineworks/config.hpp"

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "base/crypto/signature.hpp"
#include "gateway/tests/adapters/fake_service.hpp"
#include "test/support/temp_dir.hpp"

namespace velmar::gateway::adapters::lineworks {
namespace {

using test_fakes::LogLines;
using Vars = std::map<std::string, std::string, std::less<>>;

TEST(LineWorksKey, OnlyAnRsaPrivateKeyInPemCounts) {
  const auto rsa = base::crypto::PrivateKey::generate_rsa(2048);
  const std::string rsa_pem = rsa.to_pem();
  const struct {
    std::string pem;
    bool valid;
    const char* fault;
  } cases[] = {
      {rsa_pem, true, "an RSA key refused"},
      {base::crypto::PrivateKey::generate_ec_p256().to_pem(), false, "an EC key taken, which cannot sign RS256"},
      {rsa.public_key().to_pem(), false, "the public half taken for the key"},
      {rsa_pem.substr(0, rsa_pem.size() / 2), false, "a cut PEM taken"},
      {"not a key", false, "any text taken"},
      {"", false, "the empty text taken"},
  };
  for (const auto& c : cases) EXPECT_EQ(valid_private_key(c.pem), c.valid) << c.fault;
}

class LineWorksSettings : public ::testing::Test {
 protected:
  static const std::string& pem() {
    static const std::string p = base::crypto::PrivateKey::generate_rsa(2048).to_pem();
    return p;
  }
  Vars complete() {
    return {{"LINEWORKS_BOT_ID", "bot-1"},          {"LINEWORKS_BOT_SECRET", "bs"},
            {"LINEWORKS_CLIENT_ID", "client-1"},    {"LINEWORKS_CLIENT_SECRET", "cs"},
            {"LINEWORKS_SERVICE_ACCOUNT", "sa@x"}, {"LINEWORKS_PRIVATE_KEY", pem()}};
  }
  // Reads `vars`, counting how often each name is asked for.
  std::optional<LineWorksConfig> read(const Vars& vars) {
    asked.clear();
    return LineWorksConfig::from_reader([&](std::string_view name) -> std::optional<std::string> {
      ++asked[std::string(name)];
      auto it = vars.find(name);
      if (it == vars.end()) return std::nullopt;
      return it->second;
    });
  }
  std::map<std::string, int> asked;
  velmar::test::TempDir dir;
};

TEST_F(LineWorksSettings, ACompleteSetGivesTheRecordWithTheFixedBasesAndDefaults) {
  auto c = read(complete());
  ASSERT_TRUE(c);
  EXPECT_EQ(c->bot_id, "bot-1");
  EXPECT_EQ(c->bot_secret.expose(), "bs");
  EXPECT_EQ(c->client_id, "client-1");
  EXPECT_EQ(c->client_secret.expose(), "cs");
  EXPECT_EQ(c->service_account, "sa@x");
  EXPECT_EQ(c->private_key.expose(), pem());
  EXPECT_EQ(c->webhook_path, "/webhook/lineworks");
  EXPECT_EQ(c->api_base, "https://www.worksapis.com/v1.0");
  EXPECT_EQ(c->auth_base, "https://auth.worksmobile.com");
  EXPECT_FALSE(c->bot_name);
  EXPECT_FALSE(c->ack_message);
  EXPECT_TRUE(c->require_mention);
  EXPECT_TRUE(c->rich_messages);
  for (const auto& [name, n] : asked) EXPECT_EQ(n, 1) << name << " asked more than once";
  EXPECT_FALSE(asked.contains("LINEWORKS_PRIVATE_KEY_FILE")) << "the file asked for although the inline key is set";
}

TEST_F(LineWorksSettings, AMissingOrEmptyCredentialGivesNoRecordSilently) {
  for (const char* name : {"LINEWORKS_BOT_ID", "LINEWORKS_BOT_SECRET", "LINEWORKS_CLIENT_ID", "LINEWORKS_CLIENT_SECRET",
                           "LINEWORKS_SERVICE_ACCOUNT", "LINEWORKS_PRIVATE_KEY"}) {
    LogLines logs;
    auto unset = complete();
    unset.erase(unset.find(name));
    EXPECT_FALSE(read(unset)) << name << " unset still gave a record";
    auto empty = complete();
    empty[name] = "";
    EXPECT_FALSE(read(empty)) << name << " empty still gave a record";
    EXPECT_FALSE(logs.has("ERROR")) << name << ": " << logs.all();
  }
}

TEST_F(LineWorksSettings, TheKeyComesInlineElseFromItsFileAndABadOneIsLogged) {
  const auto good = dir.path() / "key.pem";
  velmar::test::write_file(good, pem());
  const auto bad = dir.path() / "bad.pem";
  velmar::test::write_file(bad, "not a key");
  const std::string invalid = "lineworks: private key is not valid RS256 PEM material \u2014 adapter disabled";
  const std::string unreadable = "ERROR velmar_gateway::adapters::lineworks: lineworks: cannot read private key file";
  struct Case {
    const char* fault;
    std::optional<std::string> inline_key;
    std::optional<std::string> file;
    bool record;
    std::string log;
  };
  const Case cases[] = {
      {"the file not read when the inline key is empty", "", good.string(), true, ""},
      {"the file preferred to the inline key", pem(), bad.string(), true, ""},
      {"a missing file not reported", std::nullopt, (dir.path() / "missing.pem").string(), false, unreadable},
      {"an endless file read without a cap", std::nullopt, "/dev/zero", false, "file larger than 1048576 bytes"},
      {"a file that is no key taken", std::nullopt, bad.string(), false, invalid},
      {"an inline text that is no key taken", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n",
       std::nullopt, false, invalid},
      {"an empty file name read", std::nullopt, "", false, ""},
  };
  for (const auto& c : cases) {
    LogLines logs;
    auto vars = complete();
    vars.erase(vars.find("LINEWORKS_PRIVATE_KEY"));
    if (c.inline_key) vars["LINEWORKS_PRIVATE_KEY"] = *c.inline_key;
    if (c.file) vars["LINEWORKS_PRIVATE_KEY_FILE"] = *c.file;
    auto r = read(vars);
    EXPECT_EQ(r.has_value(), c.record) << c.fault;
    if (r) {
      EXPECT_EQ(r->private_key.expose(), pem()) << c.fault;
    }
    if (c.log.empty()) {
      EXPECT_FALSE(logs.has("ERROR")) << c.fault << ": " << logs.all();
    } else {
      EXPECT_TRUE(logs.has(c.log)) << c.fault << ": " << logs.all();
    }
  }
}

TEST_F(LineWorksSettings, BooleansAreOffOnlyForZeroOrFalseInAnyCase) {
  const struct {
    std::optional<std::string> text;
    bool on;
  } cases[] = {
      {std::nullopt, true}, {"", true},     {"0", false},   {"false", false}, {"FALSE", false}, {"FaLsE", false},
      {"no", true},         {"off", true},  {"00", true},   {" false", true}, {"falsey", true}, {"1", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(setting_on(c.text), c.on) << (c.text ? "\"" + *c.text + "\"" : "unset");
    auto vars = complete();
    if (c.text) {
      vars["LINEWORKS_REQUIRE_MENTION"] = *c.text;
      vars["LINEWORKS_RICH_MESSAGES"] = *c.text;
    }
    auto r = read(vars);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->require_mention, c.on) << "require_mention read by another rule";
    EXPECT_EQ(r->rich_messages, c.on) << "rich_messages read by another rule";
  }
}

TEST_F(LineWorksSettings, EmptyOptionalTextsCountAsUnset) {
  auto vars = complete();
  vars["LINEWORKS_WEBHOOK_PATH"] = "";
  vars["LINEWORKS_BOT_NAME"] = "";
  vars["LINEWORKS_ACK_MESSAGE"] = "";
  auto r = read(vars);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->webhook_path, "/webhook/lineworks");
  EXPECT_FALSE(r->bot_name);
  EXPECT_FALSE(r->ack_message);
  vars["LINEWORKS_WEBHOOK_PATH"] = "/hooks/lw";
  vars["LINEWORKS_BOT_NAME"] = "@Bot";
  vars["LINEWORKS_ACK_MESSAGE"] = "Got it";
  r = read(vars);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->webhook_path, "/hooks/lw");
  EXPECT_EQ(r->bot_name, "@Bot");
  EXPECT_EQ(r->ack_message, "Got it");
}

}  // namespace
}  // namespace velmar::gateway::adapters::lineworks
