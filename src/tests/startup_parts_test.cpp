// Start-up helpers that read the configuration and the environment: webhook
// platform detection, the trust table and Discord id lists.
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/crypto/signature.hpp"
#include "core/src/config/loader.hpp"
#include "gateway/src/lib/acp_registries.hpp"
#include "src/platform_detect.hpp"
#include "src/platform_registry.hpp"
#include "src/trust_assembly.hpp"
#include "test/support/temp_dir.hpp"

namespace velmar::app {
namespace {

using core::trust::Decision;

// Sets the given variables for one scope and clears every variable the
// start-up helpers read, so cases never leak into each other.
class Env {
 public:
  // Clearing runs before setting, so a value inherited from the surrounding shell cannot reach a
  // case. The last argument, 1, overwrites. An empty string still creates the variable, which is
  // not the same as leaving it out: {"TELEGRAM_BOT_TOKEN", ""} turns detection on, an empty map
  // does not.
  explicit Env(const std::map<std::string, std::string>& vars) {
    for (const char* n : kRead) ::unsetenv(n);
    for (const auto& [k, v] : vars) ::setenv(k.c_str(), v.c_str(), 1);
  }
  // Variables are removed here, not put back: whatever the process inherited under these names is
  // gone after the first Env. One Env must end before the next begins, since an inner one would
  // wipe the outer one's values.
  ~Env() {
    for (const char* n : kRead) ::unsetenv(n);
  }

 private:
  // Only names in this list are cleared. A variable used by a new case has to be added here too,
  // or it stays set after its Env and changes the outcome of later cases.
  static constexpr const char* kRead[] = {
      "TELEGRAM_BOT_TOKEN", "LINE_CHANNEL_SECRET", "FEISHU_APP_ID", "WECOM_CORP_ID", "TEAMS_APP_ID",
      "GOOGLE_CHAT_ENABLED", "VELMAR_ACP_ENABLED", "GATEWAY_ALLOW_ALL_CHANNELS", "GATEWAY_ALLOWED_CHANNELS",
      "GATEWAY_ALLOW_ALL_USERS", "GATEWAY_ALLOWED_USERS", "TELEGRAM_ALLOWED_USERS", "TELEGRAM_ALLOW_ALL_USERS",
      "LINE_ALLOWED_USERS", "LINE_ALLOW_ALL_USERS", "WECOM_ALLOWED_USERS", "WECOM_ALLOW_ALL_USERS",
      "WECOM_SECRET", "WECOM_TOKEN", "WECOM_ENCODING_AES_KEY", "WECOM_AGENT_ID", "LINEWORKS_BOT_ID"};
};

// The agent table is put in front so that a case writes only the sections it is about. The text
// passed in must therefore be empty or open with a section header; a bare key at its start would
// land inside [agent].
core::config::Config parse(const std::string& toml) {
  return core::config::parse_config_str("[agent]\ncommand = \"agent\"\n" + toml, "test.toml");
}

// The rows come in contrasting pairs. The WeCom section is off with four keys and on once agent_id
// joins them. VELMAR_ACP_ENABLED is matched exactly, so "true" and "1" count while "TRUE" and
// "yes" do not, a stricter reading than the access flags get in the trust table cases below.
TEST(PlatformDetect, WebhookPlatformsComeFromTheEnvironmentOrCompleteSections) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string toml;
    bool want;
  };
  const Case cases[] = {
      {{}, "", false},
      {{{"TELEGRAM_BOT_TOKEN", ""}}, "", true},  // an empty value counts as set
      {{{"LINE_CHANNEL_SECRET", "s"}}, "", true},
      {{{"FEISHU_APP_ID", "a"}}, "", true},
      {{{"WECOM_CORP_ID", "c"}}, "", true},
      {{{"TEAMS_APP_ID", "t"}}, "", true},
      {{}, "[line]\n[feishu]\n[teams]\n[telegram]\n", false},  // sections alone need their variables
      {{}, "[wecom]\ncorp_id = \"c\"\nsecret = \"s\"\ntoken = \"t\"\nencoding_aes_key = \"k\"\n", false},
      {{}, "[wecom]\ncorp_id = \"c\"\nsecret = \"s\"\ntoken = \"t\"\nencoding_aes_key = \"k\"\nagent_id = \"1\"\n", true},
      {{{"VELMAR_ACP_ENABLED", "true"}}, "", true},
      {{{"VELMAR_ACP_ENABLED", "1"}}, "", true},
      {{{"VELMAR_ACP_ENABLED", "TRUE"}}, "", false},
      {{{"VELMAR_ACP_ENABLED", "yes"}}, "", false},
      {{{"GOOGLE_CHAT_ENABLED", "true"}}, "", true},
  };
  for (const auto& c : cases) {
    // Built anew for each row and destroyed at the end of the loop body, so the parse and the
    // detection below have to run inside this scope to see the row's variables.
    Env env(c.env);
    EXPECT_EQ(has_unified_platform(parse(c.toml)), c.want) << c.toml << " with " << c.env.size() << " variables";
  }
}

TEST(PlatformDetect, LineWorksNeedsAReadableRsaKey) {
  // With the listed variables cleared, a positive answer from the whole detection at the end of
  // this test has to come from the [lineworks] section.
  Env env({});
  test::TempDir dir;
  const auto rsa = base::crypto::PrivateKey::generate_rsa(2048).to_pem();
  // An EC key is well-formed PEM of the wrong kind. It separates "the file can be read" from "the
  // key is RSA", which the missing file and the garbage text cannot do.
  const auto ec = base::crypto::PrivateKey::generate_ec_p256().to_pem();
  test::write_file(dir / "rsa.pem", rsa);
  test::write_file(dir / "ec.pem", ec);
  // The other fields hold fixed values, so the key line alone decides each result. An empty
  // key_line gives a section with neither private_key nor private_key_file.
  auto section = [&](const std::string& key_line) {
    return "[lineworks]\nbot_id = \"b\"\nbot_secret = \"s\"\nclient_id = \"c\"\nclient_secret = \"x\"\n"
           "service_account = \"sa\"\n" + key_line + "\n";
  };
  EXPECT_TRUE(lineworks_activated(parse(section("private_key_file = \"" + (dir / "rsa.pem").string() + "\"")).lineworks));
  EXPECT_FALSE(lineworks_activated(parse(section("private_key_file = \"" + (dir / "ec.pem").string() + "\"")).lineworks));
  EXPECT_FALSE(lineworks_activated(parse(section("private_key_file = \"" + (dir / "missing.pem").string() + "\"")).lineworks));
  // Here the key text stands in the configuration itself instead of behind a path; text that does
  // not parse as a key has to give false, not an exception.
  EXPECT_FALSE(lineworks_activated(parse(section("private_key = \"not a key\"")).lineworks));
  // An endless device is read up to the key-file cap, then counts as unreadable.
  EXPECT_FALSE(lineworks_activated(parse(section("private_key_file = \"/dev/zero\"")).lineworks));
  // The last two negatives differ: first a section is present but names no key, then there is no
  // section at all.
  EXPECT_FALSE(lineworks_activated(parse(section("")).lineworks));
  EXPECT_FALSE(lineworks_activated(std::nullopt));
  // The section that passed on its own must also switch on the overall answer, which shows that
  // has_unified_platform takes LINE WORKS into account.
  EXPECT_TRUE(has_unified_platform(parse(section("private_key_file = \"" + (dir / "rsa.pem").string() + "\""))));
}

TEST(TrustAssembly, GatewayWideValuesAndPlatformOverrides) {
  // One question to the table. Each platform, channel and user is listed in that order, so
  // {"discord", "999", "43"} asks about user 43 in channel 999.
  struct Probe {
    std::string platform, channel, user;
    Decision want;
  };
  // Several probes may share one environment and one configuration, so a row can show who gets in
  // and who stays out under the same settings. The first field is printed when a probe fails.
  struct Case {
    const char* what;
    std::map<std::string, std::string> env;
    std::string toml;
    std::vector<Probe> probes;
  };
  // DenyScope means the channel was refused and DenyIdentity the user. To pin the channel rule,
  // the closed channels row sets GATEWAY_ALLOW_ALL_USERS to 1, leaving the channel as the only
  // ground for refusal. The last row shows precedence: with all users allowed gateway-wide, a bare
  // [teams] section still yields DenyIdentity, while googlechat, which has no section, follows the
  // variable and allows.
  const Case cases[] = {
      {"defaults: every channel, no user", {}, "",
       {{"telegram", "c", "u", Decision::DenyIdentity}, {"acp", "c", "u", Decision::Allow},
        {"lineworks", "c", "u", Decision::DenyIdentity}}},
      // The access-flag reading: trimmed, the empty value counts as unset,
      // "no"/"off" are off, unknown words are on.
      {"empty GATEWAY_ALLOW_ALL_USERS is unset", {{"GATEWAY_ALLOW_ALL_USERS", ""}}, "",
       {{"line", "c", "u", Decision::DenyIdentity}}},
      {"yes is on", {{"GATEWAY_ALLOW_ALL_USERS", "yes"}}, "", {{"teams", "c", "u", Decision::Allow}}},
      {"an unknown word is on", {{"GATEWAY_ALLOW_ALL_USERS", "00"}}, "", {{"teams", "c", "u", Decision::Allow}}},
      {"FALSE in any case is off", {{"GATEWAY_ALLOW_ALL_USERS", "FaLsE"}}, "", {{"teams", "c", "u", Decision::DenyIdentity}}},
      {"blanks are trimmed", {{"GATEWAY_ALLOW_ALL_USERS", " false "}}, "", {{"teams", "c", "u", Decision::DenyIdentity}}},
      {"no is off", {{"GATEWAY_ALLOW_ALL_USERS", "no"}}, "", {{"teams", "c", "u", Decision::DenyIdentity}}},
      {"empty GATEWAY_ALLOW_ALL_CHANNELS keeps the default", {{"GATEWAY_ALLOW_ALL_CHANNELS", ""}, {"GATEWAY_ALLOW_ALL_USERS", "1"}}, "",
       {{"feishu", "c", "u", Decision::Allow}}},
      {"closed channels", {{"GATEWAY_ALLOW_ALL_CHANNELS", "false"}, {"GATEWAY_ALLOW_ALL_USERS", "1"}}, "",
       {{"feishu", "c", "u", Decision::DenyScope}}},
      {"gateway section under its platform",
       {},
       "[gateway]\nurl = \"wss://g\"\nplatform = \"telegram\"\nallowed_users = [\"u1\"]\n",
       {{"telegram", "any", "u1", Decision::Allow}, {"telegram", "any", "u2", Decision::DenyIdentity}}},
      {"telegram variables replace the gateway section",
       {{"TELEGRAM_ALLOWED_USERS", "u2"}},
       "[gateway]\nurl = \"wss://g\"\nplatform = \"telegram\"\nallowed_users = [\"u1\"]\n",
       {{"telegram", "any", "u2", Decision::Allow}, {"telegram", "any", "u1", Decision::DenyIdentity}}},
      {"discord users from its section, every channel",
       {},
       "[discord]\nbot_token = \"t\"\nallowed_users = [\"42\"]\nallowed_channels = [\"1\"]\n",
       {{"discord", "999", "42", Decision::Allow}, {"discord", "999", "43", Decision::DenyIdentity}}},
      {"slack without users admits every user", {}, "[slack]\nbot_token = \"b\"\napp_token = \"a\"\n",
       {{"slack", "C1", "U1", Decision::Allow}}},
      {"wecom from its own variables", {{"WECOM_ALLOWED_USERS", "w1"}}, "",
       {{"wecom", "c", "w1", Decision::Allow}, {"wecom", "c", "u", Decision::DenyIdentity}}},
      {"activated wecom keeps the gateway-wide users",
       {{"WECOM_CORP_ID", "corp"}, {"GATEWAY_ALLOWED_USERS", "g1"}},
       "",
       {{"wecom", "c", "g1", Decision::Allow}}},
      {"a present section without user keys admits nobody", {{"GATEWAY_ALLOW_ALL_USERS", "1"}}, "[teams]\n",
       {{"teams", "c", "u", Decision::DenyIdentity}, {"googlechat", "c", "u", Decision::Allow}}},
  };
  for (const auto& c : cases) {
    Env env(c.env);
    // Parsing and assembly both happen while the row's Env is alive; assembled after it, the table
    // would show the defaults.
    auto table = assemble_trust(parse(c.toml));
    for (const auto& p : c.probes) {
      EXPECT_EQ(table.decide(p.platform, p.channel, false, p.user), p.want) << c.what << ": " << p.platform;
    }
  }
}

// The endpoint authenticates ACP callers itself: whatever the gateway-wide
// variables close, "acp" admits every channel and sender, while the seven
// webhook platforms follow them.
TEST(TrustAssembly, AcpAdmitsEverySenderWhateverTheGatewayVariablesSay) {
  // User x is admitted gateway-wide but channels are closed. A webhook probe as x can then fail
  // only on its channel, hence DenyScope below and not DenyIdentity.
  Env env({{"GATEWAY_ALLOW_ALL_CHANNELS", "false"}, {"GATEWAY_ALLOWED_USERS", "x"}});
  const auto table = assemble_trust(parse(""));
  EXPECT_EQ(table.decide("acp", "acp_1", false, "acp_client"), Decision::Allow);
  // The flag and the sender both change from the probe above, and neither may alter the answer.
  EXPECT_EQ(table.decide("acp", "acp_2", true, "anyone"), Decision::Allow);
  for (std::string_view p : gateway::lib::kWebhookPlatforms) {
    EXPECT_EQ(table.decide(p, "c", false, "x"), Decision::DenyScope) << p;
    // Comparing the whole entry also pins what a decision hides: the user list {"x"} is kept
    // although the closed channels already refuse the probe.
    EXPECT_EQ(table.get(p), core::trust::TrustConfig(false, {}, std::nullopt, false, std::vector<std::string>{"x"}))
        << p;
  }
}

TEST(TrustAssembly, IdSets) {
  // Entries that do not parse are dropped one by one as long as something remains: "+7" is read as
  // 7, while " 456" with its leading blank, "-1" and "" fall out, so five entries leave {7, 123}.
  EXPECT_EQ(parse_id_set({"123", " 456", "+7", "-1", ""}, "discord.allowed_users"), (std::set<std::uint64_t>{7, 123}));
  // An empty list is no error, unlike a list whose entries all fail.
  EXPECT_EQ(parse_id_set({}, "x"), std::set<std::uint64_t>{});
  // The first number is the largest 64-bit unsigned value, 2^64 - 1. The second is one more and is
  // dropped, not wrapped round to 0.
  EXPECT_EQ(parse_id_set({"18446744073709551615", "18446744073709551616"}, "x"),
            (std::set<std::uint64_t>{18446744073709551615ull}));
  // When no entry of a non-empty list survives, the call has to throw. The failure after it
  // catches a silent return of an empty set, and the message must name the setting given as the
  // second argument.
  try {
    parse_id_set({"abc"}, "discord.allowed_channels");
    ADD_FAILURE() << "no error";
  } catch (const base::Error& e) {
    EXPECT_EQ(e.message(), "all discord.allowed_channels entries failed to parse — refusing to start with an empty allowlist");
  }
}

// What the shipped program is built with besides the chat platforms: the
// unified adapter over the gateway state, the "/acp" endpoint's registration
// and its (empty) tunnel registry; the webhook platforms built so far, so
// start-up names every other one a configuration asks for as not built.
TEST(ShippedRegistry, HasTheUnifiedAdapterTheAcpEndpointAndTheBuiltWebhookPlatforms) {
  const PlatformRegistry& shipped = PlatformRegistry::instance();
  // What is checked here is the factory, before the next statement calls it; the assertion ends
  // the test if there is none.
  ASSERT_TRUE(shipped.unified_adapter());
  auto adapter = shipped.unified_adapter()(std::make_shared<const gateway::lib::AppState>(),
                                           std::make_shared<const gateway::lib::Registrations>());
  ASSERT_NE(adapter, nullptr);
  EXPECT_EQ(adapter->platform(), "unified");
  ASSERT_TRUE(shipped.tunnel_directory());
  // The first pair of parentheses fetches the factory and the second calls it.
  auto tunnels = shipped.tunnel_directory()();
  ASSERT_NE(tunnels, nullptr);
  EXPECT_TRUE(tunnels->first_two("acp_1").empty());
  EXPECT_TRUE(tunnels->attached_server_names("acp_1").empty());
  const auto* acp = shipped.registrations().acp();
  ASSERT_NE(acp, nullptr);
  EXPECT_TRUE(acp->from_env && acp->settings && acp->mount && acp->reply);
  // The loop checks both directions: a listed name must have a registration and any other webhook
  // name must have none. Building in another platform therefore means adding it here.
  const std::set<std::string_view> built = {"telegram", "feishu", "wecom", "teams", "googlechat"};
  for (std::string_view name : gateway::lib::kWebhookPlatforms) {
    EXPECT_EQ(shipped.registrations().webhook(name) != nullptr, built.contains(name)) << name;
  }
  // Telegram and WeCom: their routes and reply operations, WeCom with its
  // steps of start-up and its path.
  for (std::string_view name : {"telegram", "wecom"}) {
    const auto* r = shipped.registrations().webhook(name);
    ASSERT_NE(r, nullptr) << name;
    EXPECT_TRUE(r->mount_routes && r->reply) << name;
    // The three optional hooks are expected for wecom and must be absent for telegram, so each
    // comparison is between two booleans: hook present, and name equal to "wecom".
    EXPECT_EQ(static_cast<bool>(r->from_env), name == std::string_view("wecom")) << name;
    EXPECT_EQ(static_cast<bool>(r->apply_config), name == std::string_view("wecom")) << name;
    EXPECT_EQ(static_cast<bool>(r->route_path), name == std::string_view("wecom")) << name;
  }
}

}  // namespace
}  // namespace velmar::app
