// Typed readers of the agent's free-form payloads: configuration options, the
// prompt result, the usage report and the display class of a session update.
// None of them fails: what does not read gives an absent value or an empty list.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include "core/src/acp/protocol.hpp"

namespace velmar::core::acp {

struct ConfigOptionValue {
  std::string value;
  std::string name;
  std::optional<std::string> description;
  friend bool operator==(const ConfigOptionValue&, const ConfigOptionValue&) = default;
};

struct ConfigOption {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> category;
  std::string type;
  std::string current_value;
  std::vector<ConfigOptionValue> options;

  json::object to_json() const;
  friend bool operator==(const ConfigOption&, const ConfigOption&) = default;
};

std::vector<ConfigOption> parse_config_options(const json::value& v);
json::array config_options_to_json(const std::vector<ConfigOption>& options);

struct TurnResult {
  std::optional<std::string> stop_reason;
  std::optional<std::uint64_t> input_tokens, output_tokens, total_tokens;

  // "end_turn" with an output count of exactly 0.
  bool is_silent_failure() const noexcept;
};
TurnResult parse_turn_result(const json::value& r);

struct UsageBreakdown {
  std::string display_name;
  double used = 0;
  std::optional<double> limit;
  std::optional<std::uint64_t> percentage;
  std::optional<double> overage_charges;
  std::optional<std::string> currency;
};
struct UsageReport {
  std::string plan_name;
  std::optional<std::string> billing_cycle_reset;
  std::vector<UsageBreakdown> usage_breakdowns;
};
std::optional<UsageReport> parse_usage_report(const json::value& v);

namespace event {
struct Text {
  std::string text;
};
struct Thinking {};
struct ToolStart {
  std::string id, title;
};
struct ToolDone {
  std::string id, title, status;
};
struct ConfigUpdate {
  std::vector<ConfigOption> options;
};
struct Plan {};
}  // namespace event
using AcpEvent = std::variant<event::Text, event::Thinking, event::ToolStart, event::ToolDone, event::ConfigUpdate, event::Plan>;

// Put at the start of a turn's text when its session had to be started anew.
inline constexpr std::string_view kFreshSessionNotice = "\u26a0\ufe0f _Session expired, starting fresh..._\n\n";

// The notice as an ACP client hears it: an agent_message_chunk of its own,
// before the answer, whose _meta "velmar-ext/sessionRestored" is false.
json::object fresh_session_chunk();
bool is_fresh_session_chunk(const json::value& update) noexcept;

// The display class of a "session/update" notification (only params are read).
std::optional<AcpEvent> classify_notification(const JsonRpcMessage& m);

}  // namespace velmar::core::acp
