// The wizard's two character rules.

#include <gtest/gtest.h>

#include "core/src/setup/validate.hpp"

namespace velmar::core::setup {
namespace {

template <class F>
std::string refusal(F f, std::string_view text) {
  try {
    f(text);
  } catch (const ValidationError& e) {
    return e.message();
  }
  return "";
}

TEST(Validate, BotToken) {
  const std::string chars = "Token must only contain ASCII letters, numbers, dash, period, underscore, slash, or equals";
  const std::pair<std::string, std::string> cases[] = {
      {"MTIz.abc-_/=XYZ09", ""},  {"", "Token cannot be empty"}, {" MTIz", chars}, {"MTIz ", chars},
      {"a+b", chars},             {"t\xc3\xa9st", chars},        {"a\nb", chars},
  };
  for (const auto& [token, error] : cases) EXPECT_EQ(refusal(validate_bot_token, token), error) << token;
}

TEST(Validate, ChannelId) {
  const std::string digits = "Channel ID must be numeric only";
  const std::pair<std::string, std::string> cases[] = {
      {"0123456789", ""}, {"007", ""},    {"", "Channel ID cannot be empty"}, {"12 34", digits},
      {"-5", digits},     {"1e3", digits}, {"+5", digits}, {"\xef\xbc\x91", digits},  // full-width 1
  };
  for (const auto& [id, error] : cases) EXPECT_EQ(refusal(validate_channel_id, id), error) << id;
}

}  // namespace
}  // namespace velmar::core::setup
