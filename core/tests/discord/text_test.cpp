// The pure helpers: ids, cuts, URL separation, mentions, menus, usage, targets.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/log/log.hpp"
#include "core/src/discord/adapter.hpp"
#include "core/src/discord/commands.hpp"
#include "core/src/discord/ids.hpp"
#include "core/src/discord/rest_client.hpp"
#include "core/src/discord/text.hpp"

namespace velmar::core::discord {
namespace {

namespace json = boost::json;

TEST(DiscordIds, ParseRule) {
  struct Case {
    const char* text;
    std::uint64_t want;  // 0: refused
  } cases[] = {
      {"123", 123},   {"+123", 123}, {"18446744073709551615", 18446744073709551615ULL},
      {"18446744073709551616", 0},   {"", 0},  {"+", 0}, {"-1", 0}, {" 5", 0}, {"5a", 0}, {"0", 0}, {"00", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.want) {
      EXPECT_EQ(parse_id(c.text), c.want);
    } else {
      try {
        parse_id(c.text);
        ADD_FAILURE() << "accepted";
      } catch (const InvalidIdError& e) {
        EXPECT_EQ(e.message(), std::string("invalid Discord id: \"") + c.text + "\"");
      }
    }
  }
}

TEST(DiscordText, TruncateCountsScalarValues) {
  EXPECT_EQ(truncate_for_discord("abcdef", 4), "abc\u2026");
  EXPECT_EQ(truncate_for_discord("abcd", 4), "abcd");
  EXPECT_EQ(truncate_for_discord("a", 0), "\u2026");
  EXPECT_EQ(truncate_for_discord("", 0), "");
  EXPECT_EQ(truncate_for_discord("\u00e9\u00e9\u00e9", 3), "\u00e9\u00e9\u00e9");
  EXPECT_EQ(truncate_for_discord("\U0001F600\U0001F600\U0001F600", 2), "\U0001F600\u2026");
}

TEST(DiscordText, UrlSeparation) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"open:https://x.io", "open:\nhttps://x.io"},
      {"open: https://x.io", "open: https://x.io"},
      {"(http://a)", "(\nhttp://a)"},
      {"ahttp://b and chttps://d", "a\nhttp://b and c\nhttps://d"},
      {"aHTTPS://x", "aHTTPS://x"},
      {"https://start", "https://start"},
      {"a\nhttps://x", "a\nhttps://x"},
      {"\u00e9https://x", "\u00e9\nhttps://x"},
      {"a\u00a0https://x", "a\u00a0https://x"},  // Unicode white space is not \S
  };
  for (const auto& c : cases) EXPECT_EQ(ensure_url_separation(c.in), c.out) << c.in;
}

TEST(DiscordText, ResolveMentions) {
  const std::set<std::uint64_t> roles{77};
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"<@42> hello", "hello"},
      {"<@!42>hi <@42>", "hi"},
      {"<@&77> ping <@&78>", "ping @(role)"},
      {"<@43> and <#5>", "<@43> and <#5>"},
      {"  <@42>  ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_mentions(c.in, 42, roles), c.out) << c.in;
}

TEST(DiscordText, ThreadExistsErrorReadsOnlyItsOwnText) {
  EXPECT_TRUE(is_thread_already_exists_error(base::Error("Discord API error 160004: x (HTTP 400)")));
  EXPECT_TRUE(is_thread_already_exists_error(base::Error("A thread has already been created for this message")));
  EXPECT_FALSE(is_thread_already_exists_error(base::Error("Already Been Created")));
  EXPECT_FALSE(is_thread_already_exists_error(base::Error("outer", {"160004 already been created"})));
}

TEST(DiscordText, Utf16Length) {
  EXPECT_EQ(utf16_length("abc"), 3u);
  EXPECT_EQ(utf16_length("\u00e9\u200b"), 2u);
  EXPECT_EQ(utf16_length("\U0001F600"), 2u);
}

TEST(DiscordRestErrors, DisplayTexts) {
  std::int64_t code = -1;
  EXPECT_EQ(describe_error_response(400, "Bad Request",
                                    R"({"code":50035,"message":"Invalid Form Body","errors":{"name":{"_errors":[{"code":"BASE_TYPE_REQUIRED","message":"This field is required"}]}}})",
                                    &code),
            "Discord API error 50035: Invalid Form Body (name: This field is required) (HTTP 400)");
  EXPECT_EQ(code, 50035);
  EXPECT_EQ(describe_error_response(403, "Forbidden", R"({"code":50001,"message":"Missing Access"})", &code),
            "Discord API error 50001: Missing Access (HTTP 403)");
  EXPECT_EQ(describe_error_response(502, "Bad Gateway", "<html>", &code), "Discord API returned HTTP 502 Bad Gateway");
  EXPECT_EQ(code, 0);
}

TEST(DiscordMentions, RoleListIsAscendingAndCapped) {
  std::set<std::uint64_t> roles;
  for (std::uint64_t i = 101; i >= 1; --i) roles.insert(i * 10);
  const auto list = allowed_role_list(roles);
  ASSERT_EQ(list.size(), 100u);
  EXPECT_EQ(list.front(), "10");
  EXPECT_EQ(list.back(), "1000");
  EXPECT_EQ(json::serialize(answer_mentions({"5"}, true)), R"({"parse":["users"],"roles":["5"],"replied_user":true})");
  EXPECT_EQ(json::serialize(answer_mentions({}, false)), R"({"parse":["users"],"roles":[]})");
}

TEST(DiscordRemind, TargetWords) {
  struct Case {
    const char* in;
    std::vector<std::string> want;
  } cases[] = {
      {"<@1> <@&2> word <@!3>", {"<@1>", "<@&2>", "<@!3>"}},
      {"@bob plain", {}},
      {"<@1>@everyone<@2> <@abc> <@0> <@>", {}},
      {"<@18446744073709551615> <@18446744073709551616>", {"<@18446744073709551615>"}},
      {"<@1>\u3000<@2>", {"<@1>", "<@2>"}},
  };
  for (const auto& c : cases) EXPECT_EQ(collect_targets(c.in), c.want) << c.in;
  cron::Reminder r;
  r.sender_id = 9;
  r.targets = {"<@1>", "<@&2>", "<@!1>", "<@9>", "<@&2>"};
  EXPECT_EQ(json::serialize(reminder_mentions(r)), R"({"parse":[],"users":["9","1"],"roles":["2"]})");
}

acp::ConfigOption model_option(int n, std::string current) {
  acp::ConfigOption o;
  o.id = "model";
  o.category = "model";
  o.current_value = std::move(current);
  for (int i = 0; i < n; ++i) o.options.push_back({"v" + std::to_string(i), "Name " + std::to_string(i), std::nullopt});
  return o;
}

TEST(DiscordMenus, PagesAndPlaceholders) {
  struct Case {
    int values;
    std::string current;
    std::optional<std::uint64_t> page;
    std::size_t rows;
    std::string placeholder;
    std::string first_value;
    std::string indicator;
  } cases[] = {
      {25, "v3", std::nullopt, 1, "Current: Name 3", "v3", ""},
      {26, "v3", std::nullopt, 2, "Current: Name 3 (page 1/2)", "v3", "1/2"},
      {60, "v59", 7, 2, "Current: Name 59 (page 3/3)", "v49", "3/3"},
      {30, "gone", std::nullopt, 2, "Current: gone (page 1/2)", "v0", "1/2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.placeholder);
    auto rows = build_config_components({model_option(c.values, c.current)}, "model", c.page);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), c.rows);
    const auto& select = (*rows)[0].as_object().at("components").as_array()[0].as_object();
    EXPECT_EQ(select.at("custom_id").as_string(), "acp_config_model");
    EXPECT_EQ(select.at("placeholder").as_string(), c.placeholder);
    EXPECT_EQ(select.at("options").as_array()[0].as_object().at("value").as_string(), c.first_value);
    if (c.rows == 2) {
      const auto& buttons = (*rows)[1].as_object().at("components").as_array();
      EXPECT_EQ(buttons[1].as_object().at("label").as_string(), c.indicator);
      const bool first = c.indicator.starts_with("1/");
      const bool last = c.indicator == "3/3" || c.indicator == "2/2";
      EXPECT_EQ(buttons[0].as_object().at("disabled").as_bool(), first);
      EXPECT_EQ(buttons[2].as_object().at("disabled").as_bool(), last);
    }
  }
  // The current value leads page 1 and is the only default.
  auto rows = build_config_components({model_option(30, "v28")}, "model", std::nullopt);
  const auto& opts = (*rows)[0].as_object().at("components").as_array()[0].as_object().at("options").as_array();
  EXPECT_EQ(opts[0].as_object().at("value").as_string(), "v28");
  EXPECT_TRUE(opts[0].as_object().at("default").as_bool());
  EXPECT_FALSE(opts[1].as_object().contains("default"));
  // Exact category, first option only, and no values means no menu.
  auto other = model_option(3, "v0");
  other.category = "Model";
  EXPECT_FALSE(build_config_components({other}, "model", std::nullopt));
  EXPECT_FALSE(build_config_components({model_option(0, "")}, "model", std::nullopt));
}

// /models, /agents and a page of their menu: a failure to read the options
// is told as that failure and logged, not as "no options".
TEST(DiscordMenus, AFailureToReadTheOptionsIsToldAndLogged) {
  const std::optional<std::uint64_t> command;  // /models itself, not a page
  const std::optional<std::uint64_t> page = 0;
  const std::optional<std::string> none;
  const std::optional<std::string> failed = std::string("agent connection closed");
  const struct {
    std::vector<acp::ConfigOption> options;
    std::optional<std::string> failure;
    std::optional<std::uint64_t> page;
    const char* content;
    int components;  // -1: no components key
    bool logged;
    const char* fault;
  } cases[] = {
      {{}, failed, command, "⚠️ Could not read the model options: agent connection closed", -1, true,
       "a failed read of /models shown as no options"},
      {{}, failed, page, "⚠️ Could not read the model options: agent connection closed", 0, true,
       "a failed read of a page shown as no options, or the old menu left"},
      {{model_option(3, "v0")}, failed, command, "⚠️ Could not read the model options: agent connection closed", -1,
       true, "options shown past a failure"},
      {{}, none, command, "⚠️ No model options available. Start a conversation first by @mentioning the bot.", -1, false,
       "no session told as a failure"},
      {{}, none, page, "⚠️ No model options available.", 0, false, "no options on a page told as a failure"},
      {{model_option(3, "v0")}, none, command, "🔧 Select a model:", 1, false, "the menu lost"},
      {{model_option(3, "v0")}, none, page, "🔧 Select a model:", 1, false, "the page's menu lost"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    std::vector<std::string> lines;
    base::log::init(base::log::Options{.colour = false, .filter = std::string("velmar=info")});
    base::log::set_capture(&lines);
    const auto data = config_menu_reply(c.options, c.failure, "model", c.page);
    base::log::set_capture(nullptr);
    EXPECT_EQ(data.at("content").as_string(), c.content);
    if (c.components < 0) {
      EXPECT_FALSE(data.contains("components"));
    } else {
      ASSERT_TRUE(data.contains("components"));
      EXPECT_EQ(data.at("components").as_array().size(), static_cast<std::size_t>(c.components));
    }
    std::size_t errors = 0;
    for (const auto& l : lines) {
      if (l.find("ERROR") != std::string::npos &&
          l.find("could not read the session's configuration options") != std::string::npos &&
          l.find("agent connection closed") != std::string::npos && l.find("category=model") != std::string::npos)
        ++errors;
    }
    EXPECT_EQ(errors, c.logged ? 1u : 0u);
  }
}

TEST(DiscordUsage, Reply) {
  acp::UsageReport r;
  r.plan_name = "Pro";
  r.usage_breakdowns.push_back({"Credits", 45, 50.0, std::nullopt, std::nullopt, std::nullopt});
  r.usage_breakdowns.push_back({"Zero", 3, 0.0, std::nullopt, 2.5, std::nullopt});
  r.usage_breakdowns.push_back({"Free", 1.234, std::nullopt, std::nullopt, std::nullopt, std::nullopt});
  auto u = build_usage_reply(r);
  EXPECT_EQ(u.text,
            "📊 **Usage — Pro**\nCredits: 45.00 / 50 `█████████░` 90%\nZero: 3.00 / 0 `░░░░░░░░░░` 0%\n"
            "Overage charges: 2.50 USD\nFree: 1.23 used");
  EXPECT_EQ(u.embed.at("color").as_int64(), 3066993);
  r.usage_breakdowns = {{"Credits", 60, 50.0, std::nullopt, std::nullopt, std::nullopt}};
  r.billing_cycle_reset = "2026-01-01";
  u = build_usage_reply(r);
  EXPECT_EQ(u.text, "📊 **Usage — Pro**\nCredits: 60.00 / 50 `██████████` 120% ⚠️");
  EXPECT_EQ(u.embed.at("color").as_int64(), 15158332);
  EXPECT_EQ(u.embed.at("footer").as_object().at("text").as_string(), "Billing cycle resets 2026-01-01");
  r.usage_breakdowns.clear();
  EXPECT_EQ(build_usage_reply(r).text, "📊 **Usage — Pro**\n");
}

TEST(DiscordCommands, NineInOrder) {
  const auto set = command_set();
  std::vector<std::string> names;
  for (const auto& c : set) names.emplace_back(c.as_object().at("name").as_string());
  EXPECT_EQ(names, (std::vector<std::string>{"models", "agents", "cancel", "cancel-all", "reset", "remind", "auth",
                                             "usage", "export-thread"}));
  const auto& remind = set[5].as_object().at("options").as_array();
  EXPECT_EQ(remind.size(), 3u);
  EXPECT_TRUE(remind[0].as_object().at("required").as_bool());
}

}  // namespace
}  // namespace velmar::core::discord
