// The "lineworks" registration: the overlay reads the resolved [lineworks]
// section by the settings' own rules, its route is the adapter's path, and
// its reply operation reports what the delivery did.
#include <gtest/gtest.h>

#include "core/src/config/config.hpp"
#include "core/src/config/loader.hpp"
#include "gateway/src/adapters/lineworks/registration.hpp"
#include "gateway/tests/adapters/lineworks/lineworks_fixture.hpp"

namespace velmar::gateway::adapters::lineworks {
namespace {

class LineWorksRegistration : public LineWorksFixture {
 protected:
  core::config::Config parse(const std::string& section) {
    return core::config::parse_config_str("[agent]\ncommand = \"agent\"\n[lineworks]\n" + section, "test.toml");
  }
  std::string complete() {
    const auto key = inbox.path() / "key.pem";
    velmar::test::write_file(key, test_key().to_pem());
    return "bot_id = \"bot-9\"\nbot_secret = \"bs\"\nclient_id = \"client-1\"\nclient_secret = \"cs\"\n"
           "service_account = \"sa@example\"\nprivate_key_file = \"" + key.string() + "\"\n";
  }
};

TEST_F(LineWorksRegistration, TheSectionIsReadByTheSameRulesAndReplacesTheAdapter) {
  LogLines logs;
  const auto r = lineworks_registration(options());
  ASSERT_TRUE(r.apply_config && r.route_path && r.mount_routes && r.reply && r.from_env);
  lib::AppState s;
  r.apply_config(s, rt.executor(),
                 parse(complete() + "webhook_path = \"/lw\"\nrequire_mention = false\nrich_messages = false\n"
                                    "bot_name = \"Bot\"\nack_message = \"ok\"\n"));
  ASSERT_TRUE(s.lineworks) << logs.all();
  const auto& c = s.lineworks->config();
  EXPECT_EQ(c.bot_id, "bot-9");
  EXPECT_EQ(c.private_key.expose(), test_key().to_pem()) << "the key file of the section not read";
  EXPECT_EQ(c.webhook_path, "/lw");
  EXPECT_FALSE(c.require_mention) << "a false boolean of the section read as true";
  EXPECT_FALSE(c.rich_messages) << "a false boolean of the section read as true";
  EXPECT_EQ(c.bot_name, "Bot");
  EXPECT_EQ(c.ack_message, "ok");
  EXPECT_EQ(c.api_base, "https://www.worksapis.com/v1.0");
  EXPECT_EQ(r.route_path(s), "/lw");

  lib::AppState defaults;
  r.apply_config(defaults, rt.executor(), parse(complete()));
  ASSERT_TRUE(defaults.lineworks);
  EXPECT_TRUE(defaults.lineworks->config().require_mention) << "an absent boolean read as false";
  EXPECT_EQ(defaults.lineworks->config().webhook_path, "/webhook/lineworks");

  lib::AppState bad;
  r.apply_config(bad, rt.executor(), parse(complete() + "private_key = \"not a key\"\n"));
  EXPECT_FALSE(bad.lineworks) << "an adapter built from a bad inline key";
  EXPECT_TRUE(logs.has("ERROR velmar_gateway::adapters::lineworks: lineworks: private key is not valid RS256 PEM "
                       "material \u2014 adapter disabled"));
  EXPECT_EQ(r.route_path(bad), "");
}

TEST_F(LineWorksRegistration, TheReplyOperationReportsTheDelivery) {
  const auto r = lineworks_registration(options());
  auto s = state(adapter());
  schema::GatewayReply reply;
  reply.platform = "lineworks";
  reply.channel.id = "c-1";
  reply.content.text = "hello";
  lib::ReplyInputs in;
  in.state = s;
  EXPECT_EQ(rt.block_on(r.reply(reply, in)), std::optional<bool>(true));
  reply.command = "edit_message";
  EXPECT_EQ(rt.block_on(r.reply(reply, in)), std::optional<bool>(false)) << "an ignored command reported as delivered";
  lib::ReplyInputs none;
  none.state = state(nullptr);
  EXPECT_EQ(rt.block_on(r.reply(reply, none)), std::nullopt) << "a reply without an adapter reported";
}

}  // namespace
}  // namespace velmar::gateway::adapters::lineworks
