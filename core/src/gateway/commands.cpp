/*
 * Turns control events and chat commands into calls on the session pool and the dispatcher, and
 * the outcomes into reply text. Everything that concerns one conversation goes by a single key,
 * platform plus thread or channel id, so a cancel, a reset and a config change for that key
 * address the same session. The command coroutines take strings and shared pointers by value,
 * which keeps them alive in the coroutine frame across suspensions. Pool failures derived from
 * std::exception become text or a log entry here; a failed send reaches the caller.
 */
#include "core/src/gateway/commands.hpp"

#include <chrono>
#include <vector>

#include <fmt/format.h>

#include "base/async/runtime.hpp"
#include "base/log/log.hpp"
#include "base/text/env.hpp"
#include "base/text/unicode.hpp"
#include "base/time/sleep.hpp"
#include "core/src/acp/pool.hpp"
#include "core/src/adapter/router.hpp"
#include "core/src/dispatch/dispatcher.hpp"

namespace velmar::core::gateway {
namespace {

using base::log::kv;

// Each failure is treated as "not ready yet", whatever its cause, until the deadline. The deadline
// is tested only after a failed attempt, so at least one attempt is made, and a running attempt is
// not cut short.
boost::asio::awaitable<void> cancel_with_retries(std::shared_ptr<acp::SessionPool> pool, std::string key,
                                                 GatewayTimings timings) {
  const auto deadline = std::chrono::steady_clock::now() + timings.cancel_deadline;
  for (;;) {
    std::string error;
    try {
      co_await pool->cancel_session(key);
      co_return;
    } catch (const std::exception& e) {
      // The text is copied out because co_await is not allowed inside a catch handler, and the
      // sleep below has to suspend.
      error = e.what();
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      VLOG_WARN(kLogTarget, "gateway ACP session cancel failed", kv("error", error));
      co_return;
    }
    co_await base::time::sleep_for(base::time::real_clock(), timings.cancel_retry);
    VLOG_TRACE(kLogTarget, "ACP runtime cancel handle not ready; retrying", kv("error", error));
  }
}

// One selectable value, flattened out of its option. It carries the option's id because choices of
// several options share one numbered list, and setting a value needs both.
struct Choice {
  std::string option_id;
  std::string value;
  std::string name;
  bool current = false;
};

}  // namespace

std::string conversation_key(const GatewayEvent& event) {
  std::string key = event.platform;
  key += ':';
  // The thread id replaces the channel id instead of joining it: platform "telegram", channel
  // "42", thread "7" gives "telegram:7", and without a thread "telegram:42".
  key += event.channel.thread_id ? *event.channel.thread_id : event.channel.id;
  return key;
}

bool route_gateway_control_event(const boost::asio::any_io_executor& ex,
                                 const std::shared_ptr<const adapter::AdapterRouter>& router, const GatewayEvent& event,
                                 const GatewayTimings& timings) {
  if (event.platform != "acp" || event.event_type != "session_cancel") return false;
  auto pool = router->pool();
  std::string key = conversation_key(event);
  // The task owns its pool pointer, key and timings, so it needs neither the event nor the router
  // after this function returns. True therefore means the event was claimed, not that the cancel
  // succeeded.
  base::async::spawn(ex, cancel_with_retries(std::move(pool), std::move(key), timings), "gateway acp cancel");
  return true;
}

boost::asio::awaitable<std::string> run_cancel_command(std::shared_ptr<const adapter::AdapterRouter> router,
                                                       std::string key) {
  std::string error;
  try {
    co_await router->pool()->cancel_session(key);
    co_return std::string("🛑 Cancel signal sent.");
  } catch (const std::exception& e) {
    error = e.what();
  }
  co_return fmt::format("⚠️ {}", error);
}

boost::asio::awaitable<std::string> run_reset_command(std::shared_ptr<const adapter::AdapterRouter> router,
                                                      std::shared_ptr<dispatch::Dispatcher> dispatcher,
                                                      std::string platform, std::string conversation_id,
                                                      std::string key) {
  // Dropping comes before the reset suspends, so messages buffered up to now are not left waiting
  // while the session is replaced. The count stands even if the reset then fails, hence four
  // possible answers.
  const std::size_t dropped = dispatcher->cancel_buffered_thread(platform, conversation_id);
  bool reset = false;
  try {
    co_await router->pool()->reset_session(key);
    reset = true;
  } catch (const std::exception&) {
    // Any failure counts as "no active session".
  }
  if (reset && dropped > 0) {
    co_return fmt::format("🔄 Session reset. Dropped {} buffered message(s). Start a new conversation!", dropped);
  }
  if (reset) co_return std::string("🔄 Session reset. Start a new conversation!");
  if (dropped > 0) co_return fmt::format("🔄 Dropped {} buffered message(s). No active session to reset.", dropped);
  co_return std::string("⚠️ No active session to reset.");
}

boost::asio::awaitable<std::optional<std::string>> handle_config_command(std::string text, std::string key,
                                                                         std::shared_ptr<const adapter::AdapterRouter> router) {
  // The forms: "/model", "/models", "/agent", "/agents", or "/model" or
  // "/agent" with an action and its argument.
  std::string kind, action, arg;
  if (text == "/model" || text == "/models") {
    kind = "model";
    action = "list";
  } else if (text == "/agent" || text == "/agents") {
    kind = "agent";
    action = "list";
  } else if (text.size() > 7 && (text.starts_with("/model ") || text.starts_with("/agent "))) {
    // Both command words have five letters, so the same offsets serve both: "/model set 3" gives
    // kind "model", action "set" and argument "3".
    kind = text.substr(1, 5);
    const std::string_view rest = base::text::trim(std::string_view(text).substr(7));
    const std::size_t sp = rest.find(' ');
    if (sp == std::string_view::npos) {
      action = std::string(rest);
    } else {
      action = std::string(rest.substr(0, sp));
      arg = std::string(base::text::trim(rest.substr(sp + 1)));
    }
  } else {
    co_return std::nullopt;
  }

  // The choices of the kind's categories, numbered across options.
  auto options = co_await router->pool()->get_config_options(key);
  std::vector<Choice> choices;
  bool kept = false;
  for (const auto& opt : options) {
    if (!opt.category) continue;
    // The agent commands cover two categories, "agent" and "mode"; options without a category were
    // skipped above.
    const bool match = kind == "model" ? *opt.category == "model" : (*opt.category == "agent" || *opt.category == "mode");
    if (!match) continue;
    // Records a matching option rather than a choice, so an option with no values still counts as
    // available.
    kept = true;
    for (const auto& v : opt.options) choices.push_back(Choice{opt.id, v.value, v.name, v.value == opt.current_value});
  }
  if (!kept) co_return fmt::format("⚠️ No {} options available. Start a conversation first.", kind);

  // "list": every choice by its number, the current one marked.
  if (action == "list") {
    std::string out = fmt::format("🔧 Available {}s:", kind);
    for (std::size_t i = 0; i < choices.size(); ++i) {
      out += fmt::format("\n  {}. {}", i + 1, choices[i].name);
      if (choices[i].current) out += " ✅";
    }
    out += fmt::format("\n\nUsage: /{} set <number or name>", kind);
    co_return out;
  }
  // Any action but "list" and "set" is answered with the usage.
  if (action != "set") {
    co_return fmt::format("Unknown action \"{}\". Usage: /{} list | /{} set <name>", action, kind, kind);
  }
  // "set": a choice by its number or, case-insensitively, its value or name.
  if (arg.empty()) co_return fmt::format("Usage: /{} set <number or name>", kind);
  const Choice* taken = nullptr;
  // True for digits with at most one leading plus. It catches what parse_unsigned rejects for
  // size: "99999999999999999999" is answered as an invalid number, while "3b" is looked up as a
  // name.
  const bool digits = !arg.empty() && arg.find_first_not_of("+0123456789") == std::string::npos &&
                      arg.find('+', 1) == std::string::npos && arg != "+";
  if (auto n = base::text::parse_unsigned(arg); n || digits) {
    // Digits too large for 64 bits are a bad number, not a name.
    if (!n || *n < 1 || *n > choices.size()) {
      co_return fmt::format("⚠️ Invalid number. Use 1–{}.", choices.size());
    }
    taken = &choices[*n - 1];
  } else {
    const std::string wanted = base::text::to_lower(arg);
    for (const auto& c : choices) {
      // The first match in list order wins, so a name shared by two options selects the lower
      // number; the other stays reachable by its number.
      if (base::text::to_lower(c.value) == wanted || base::text::to_lower(c.name) == wanted) {
        taken = &c;
        break;
      }
    }
    if (!taken) {
      co_return fmt::format("⚠️ No {} matching \"{}\". Use /{} list to see options.", kind, arg, kind);
    }
  }
  const Choice chosen = *taken;
  std::string error;
  try {
    co_await router->pool()->set_config_option(key, chosen.option_id, chosen.value);
    co_return fmt::format("✅ Switched to **{}**", chosen.name);
  } catch (const base::Error& e) {
    error = e.message();
  } catch (const std::exception& e) {
    error = e.what();
  }
  co_return fmt::format("❌ Failed to switch: {}", error);
}

// No pending entry is registered, so no response is awaited, but the write itself is: an error
// from the sink is thrown to the caller.
boost::asio::awaitable<void> send_fire_and_forget(WriterPtr writer, chat::ChannelRef channel, std::string text) {
  GatewayReply r;
  r.reply_to = channel.origin_event_id.value_or("");
  r.platform = channel.platform;
  r.channel.id = channel.channel_id;
  r.channel.thread_id = channel.thread_id;
  r.content.text = std::move(text);
  co_await send_frame(std::move(writer), write_gateway_reply(r));
}

}  // namespace velmar::core::gateway
