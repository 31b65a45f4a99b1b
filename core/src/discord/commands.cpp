// READY, interaction dispatch, the menus and the session and reminder commands.
#include "core/src/discord/commands.hpp"

#include <cmath>
#include <limits>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/async/runtime.hpp"
#include "base/crypto/random.hpp"
#include "base/log/log.hpp"
#include "base/text/env.hpp"
#include "base/time/sleep.hpp"
#include "core/src/acp/pool.hpp"
#include "core/src/adapter/router.hpp"
#include "core/src/discord/adapter.hpp"
#include "core/src/discord/export.hpp"
#include "core/src/discord/ids.hpp"
#include "core/src/discord/rest_api.hpp"
#include "core/src/discord/text.hpp"
#include "core/src/dispatch/dispatcher.hpp"

namespace velmar::core::discord {

namespace json = boost::json;
using base::log::kv;

namespace {

constexpr std::size_t kPageSize = 25;
constexpr std::string_view kNotAllowed = "🚫 You are not allowed to use this bot.";
constexpr std::size_t kMaxReminderMessage = 1800;
constexpr std::size_t kMaxTargets = 10;
constexpr std::size_t kMaxRemindersPerUser = 5;

json::object command(std::string_view name, std::string_view description, json::array options = {}) {
  json::object c{{"name", name}, {"description", description}, {"type", 1}};
  if (!options.empty()) c["options"] = std::move(options);
  return c;
}

json::object option(std::string_view name, int type, bool required, std::string_view description) {
  return json::object{{"name", name}, {"type", type}, {"description", description}, {"required", required}};
}

json::object ephemeral(std::string_view content) {
  return json::object{{"content", content}};
}

std::optional<std::string> string_option(const Interaction& i, std::string_view name) {
  for (const auto& o : i.options) {
    if (o.name == name && o.value.is_string() && !o.value.as_string().empty()) return std::string(o.value.as_string());
  }
  return std::nullopt;
}

std::size_t scalar_count(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

json::array command_set() {
  json::array remind_opts{option("targets", 3, true, "Users/roles to mention (e.g. @user1 @role1)"),
                          option("message", 3, true, "Reminder message"),
                          option("delay", 3, true, "Delay before firing (e.g. 30m, 2h, 1d)")};
  json::array export_opts{option("limit", 4, false, "Export only the most recent N messages (1–5000)"),
                          option("since", 3, false, "Export messages after this message ID"),
                          option("days", 4, false, "Export messages from the last N days (1–365)"),
                          option("all", 5, false, "Export all messages (up to 5000). Default is last 100.")};
  return json::array{command("models", "Select the AI model for this session"),
                     command("agents", "Select the agent mode for this session"),
                     command("cancel", "Cancel the current operation"),
                     command("cancel-all", "Cancel current operation and drop all buffered messages"),
                     command("reset", "Reset the conversation session"),
                     command("remind", "Set a one-shot reminder to mention users/roles after a delay",
                             std::move(remind_opts)),
                     command("auth", "Authenticate the backend agent (device flow)"),
                     command("usage", "Show backend account usage and billing information"),
                     command("export-thread", "Download this thread as a text file", std::move(export_opts))};
}

std::optional<json::array> build_config_components(const std::vector<acp::ConfigOption>& options,
                                                   std::string_view category, std::optional<std::uint64_t> page) {
  const acp::ConfigOption* opt = nullptr;
  for (const auto& o : options) {
    if (o.category && *o.category == category) {
      opt = &o;
      break;
    }
  }
  if (!opt) return std::nullopt;
  const std::uint64_t pages = (opt->options.size() + kPageSize - 1) / kPageSize;
  const std::uint64_t last = pages == 0 ? 0 : pages - 1;
  const std::uint64_t current = page ? std::min(*page, last) : 0;
  std::vector<const acp::ConfigOptionValue*> order;
  for (const auto& v : opt->options) {
    if (v.value == opt->current_value) order.push_back(&v);
  }
  for (const auto& v : opt->options) {
    if (v.value != opt->current_value) order.push_back(&v);
  }
  if (current * kPageSize >= order.size()) return std::nullopt;
  json::array select_options;
  for (std::size_t i = current * kPageSize; i < order.size() && i < (current + 1) * kPageSize; ++i) {
    const auto& v = *order[i];
    json::object so{{"label", truncate_for_discord(v.name, 100)}, {"value", v.value}};
    if (v.description) so["description"] = truncate_for_discord(*v.description, 100);
    if (v.value == opt->current_value) so["default"] = true;
    select_options.push_back(std::move(so));
  }
  std::string display = opt->current_value;
  for (const auto& v : opt->options) {
    if (v.value == opt->current_value) {
      display = v.name;
      break;
    }
  }
  const std::string placeholder = pages > 1 ? fmt::format("Current: {} (page {}/{})", display, current + 1, pages)
                                            : fmt::format("Current: {}", display);
  json::object select{{"type", 3},
                      {"custom_id", "acp_config_" + opt->id},
                      {"options", std::move(select_options)},
                      {"placeholder", placeholder}};
  json::array rows{json::object{{"type", 1}, {"components", json::array{std::move(select)}}}};
  if (pages > 1) {
    auto button = [](std::string label, std::string id, bool disabled) {
      return json::object{{"type", 2}, {"style", 2}, {"label", label}, {"custom_id", id}, {"disabled", disabled}};
    };
    json::array buttons{
        button("◀", fmt::format("acp_pg:{}:{}", category, current == 0 ? 0 : current - 1), current == 0),
        button(fmt::format("{}/{}", current + 1, pages), "acp_pg_noop", true),
        button("▶", fmt::format("acp_pg:{}:{}", category, current + 1), current + 1 >= pages)};
    rows.push_back(json::object{{"type", 1}, {"components", std::move(buttons)}});
  }
  return rows;
}

json::object config_menu_reply(const std::vector<acp::ConfigOption>& options,
                               const std::optional<std::string>& failure, std::string_view category,
                               std::optional<std::uint64_t> page) {
  if (failure) {
    VLOG_ERROR(kLogTarget, "could not read the session's configuration options", kv("error", *failure),
               kv("category", category));
    json::object data{{"content", fmt::format("⚠️ Could not read the {} options: {}", category, *failure)}};
    if (page) data["components"] = json::array{};
    return data;
  }
  auto rows = build_config_components(options, category, page);
  if (rows) return json::object{{"content", fmt::format("🔧 Select a {}:", category)}, {"components", std::move(*rows)}};
  if (page) {
    return json::object{{"content", fmt::format("⚠️ No {} options available.", category)}, {"components", json::array{}}};
  }
  return json::object{
      {"content", fmt::format("⚠️ No {} options available. Start a conversation first by @mentioning the bot.", category)}};
}

UsageReply build_usage_reply(const acp::UsageReport& report) {
  std::vector<std::string> lines;
  bool over = false;
  for (const auto& b : report.usage_breakdowns) {
    if (b.limit) {
      std::uint64_t pct = 0;
      if (b.percentage) {
        pct = *b.percentage;
      } else if (*b.limit > 0) {
        const double r = std::round(b.used / *b.limit * 100.0);
        if (r <= 0 || std::isnan(r)) pct = 0;
        else if (r >= 18446744073709551615.0) pct = std::numeric_limits<std::uint64_t>::max();
        else pct = static_cast<std::uint64_t>(r);
      }
      const std::uint64_t filled = std::min<std::uint64_t>(pct, 100) / 10;
      std::string bar;
      for (std::uint64_t i = 0; i < 10; ++i) bar += i < filled ? "█" : "░";
      if (pct > 100) over = true;
      lines.push_back(fmt::format("{}: {:.2f} / {:.0f} `{}` {}%{}", b.display_name, b.used, *b.limit, bar, pct,
                                  pct > 100 ? " ⚠️" : ""));
    } else {
      lines.push_back(fmt::format("{}: {:.2f} used", b.display_name, b.used));
    }
    if (b.overage_charges && *b.overage_charges > 0) {
      lines.push_back(fmt::format("Overage charges: {:.2f} {}", *b.overage_charges, b.currency.value_or("USD")));
    }
  }
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) joined += '\n';
    joined += lines[i];
  }
  UsageReply out;
  out.text = fmt::format("📊 **Usage — {}**\n{}", report.plan_name, joined);
  out.embed = json::object{{"color", over ? 15158332 : 3066993}};
  if (report.billing_cycle_reset) {
    out.embed["footer"] = json::object{{"text", "Billing cycle resets " + *report.billing_cycle_reset}};
  }
  return out;
}

std::vector<std::string> collect_targets(std::string_view text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    // Words split at white space (ASCII and the common Unicode spaces).
    auto is_space = [&](std::size_t at, std::size_t& len) {
      const unsigned char c = static_cast<unsigned char>(text[at]);
      len = 1;
      if (c == ' ' || (c >= '\t' && c <= '\r')) return true;
      static constexpr std::string_view kWide[] = {"\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003",
                                                   "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009",
                                                   "\u200a", "\u2028", "\u2029", "\u202f", "\u205f", "\u3000",
                                                   "\u0085"};
      for (auto w : kWide) {
        if (text.substr(at, w.size()) == w) {
          len = w.size();
          return true;
        }
      }
      return false;
    };
    std::size_t len = 0;
    if (is_space(i, len)) {
      i += len;
      continue;
    }
    std::size_t j = i;
    while (j < text.size() && !is_space(j, len)) ++j;
    const std::string_view word = text.substr(i, j - i);
    i = j;
    if (!word.starts_with("<@") || !word.ends_with(">") || word.size() < 4) continue;
    std::string_view digits = word.substr(2, word.size() - 3);
    if (!digits.empty() && (digits.front() == '!' || digits.front() == '&')) digits.remove_prefix(1);
    if (digits.empty() || digits.size() > 20) continue;
    bool ok = true;
    for (char c : digits) ok = ok && c >= '0' && c <= '9';
    if (!ok) continue;
    const auto v = base::text::parse_unsigned(digits);
    if (!v || *v == 0) continue;
    out.emplace_back(word);
  }
  return out;
}

json::object reminder_mentions(const cron::Reminder& reminder) {
  json::array users, roles;
  std::set<std::string> seen_users, seen_roles;
  auto add_user = [&](std::string id) {
    if (seen_users.insert(id).second) users.emplace_back(id);
  };
  add_user(id_text(reminder.sender_id));
  for (const auto& t : reminder.targets) {
    std::string_view body(t);
    body = body.substr(2, body.size() - 3);
    if (body.starts_with("&")) {
      std::string id(body.substr(1));
      if (seen_roles.insert(id).second) roles.emplace_back(id);
    } else {
      if (body.starts_with("!")) body.remove_prefix(1);
      add_user(std::string(body));
    }
  }
  return json::object{{"parse", json::array{}}, {"users", std::move(users)}, {"roles", std::move(roles)}};
}

boost::asio::awaitable<void> RestPoster::post_message(const cron::Reminder& reminder, std::string content) {
  json::object body{{"content", content}, {"allowed_mentions", reminder_mentions(reminder)}};
  try {
    co_await api::create_message(*rest_, reminder.channel_id, std::move(body));
  } catch (const RestError& e) {
    std::optional<int> status;
    if (e.status() != 0) status = e.status();
    throw cron::PostError(e.message(), status);
  }
}

// ---- the replier ----

std::shared_ptr<Replier> Replier::arm(boost::asio::any_io_executor ex, RestClientPtr rest, const Interaction& i,
                                      std::chrono::milliseconds deadline, const base::time::Clock& clock) {
  std::shared_ptr<Replier> r(new Replier());
  r->rest_ = std::move(rest);
  r->id_ = i.id;
  r->application_id_ = i.application_id ? i.application_id : r->rest_->application_id();
  r->token_ = i.token;
  r->component_ = i.type == kInteractionComponent;
  r->label_ = r->component_ ? i.custom_id : i.command_name;
  r->clock_ = &clock;
  auto task = r->deadline_task(deadline);
  base::async::spawn(ex, std::move(task), "discord interaction deadline");
  return r;
}

Task<void> Replier::deadline_task(std::chrono::milliseconds deadline) {
  auto self = shared_from_this();
  co_await base::time::sleep_for(*clock_, deadline);
  auto g = co_await mu_.lock();
  if (state_ != State::Pending) co_return;
  json::object body = component_ ? json::object{{"type", 6}} : json::object{{"type", 5}, {"data", json::object{{"flags", 64}}}};
  std::optional<std::string> error;
  try {
    co_await api::create_interaction_response(*rest_, id_, token_, std::move(body));
  } catch (const base::Error& e) {
    error = e.message();
  }
  if (error) {
    state_ = State::DeferFailed;
    VLOG_ERROR(kLogTarget, "failed to defer interaction response", kv("error", *error), kv("interaction", label_));
  } else {
    state_ = State::Deferred;
  }
}

Task<void> Replier::answer(json::object data) {
  auto self = shared_from_this();
  auto g = co_await mu_.lock();
  data["allowed_mentions"] = no_mentions();
  if (state_ == State::DeferFailed) co_return;
  if (state_ == State::Deferred) {
    data.erase("flags");
    co_await api::edit_original_response(*rest_, application_id_, token_, std::move(data));
    co_return;
  }
  state_ = State::Answered;
  if (!component_) data["flags"] = 64;
  json::object body{{"type", component_ ? 7 : 4}, {"data", std::move(data)}};
  co_await api::create_interaction_response(*rest_, id_, token_, std::move(body));
}

Task<void> Replier::defer() {
  auto self = shared_from_this();
  auto g = co_await mu_.lock();
  if (state_ != State::Pending) co_return;
  state_ = State::Deferred;
  json::object body{{"type", 5}, {"data", json::object{{"flags", 64}}}};
  co_await api::create_interaction_response(*rest_, id_, token_, std::move(body));
}

Task<void> Replier::followup(json::object data) {
  data["flags"] = 64;
  data["allowed_mentions"] = no_mentions();
  co_await api::create_followup(*rest_, application_id_, token_, std::move(data));
}

Task<void> Replier::followup_with_file(json::object data, std::string filename, std::string content) {
  data["flags"] = 64;
  data["allowed_mentions"] = no_mentions();
  data["attachments"] = json::array{json::object{{"id", 0}, {"filename", filename}}};
  co_await api::create_followup_with_file(*rest_, application_id_, token_, std::move(data), std::move(filename),
                                          std::move(content));
}

// ---- READY ----

std::shared_ptr<cron::MessagePoster> Handler::poster_for(const EventContext& ctx) {
  std::lock_guard lock(adapter_mu_);
  if (!poster_) poster_ = std::make_shared<RestPoster>(ctx.rest);
  return poster_;
}

Task<void> Handler::ready(EventContext ctx, ReadyEvent ready) {
  auto self = shared_from_this();
  VLOG_INFO(kLogTarget, "discord bot connected", kv("user", ready.user.username));
  if (in_.messenger_cell && ctx.shard) in_.messenger_cell->set(ctx.shard);
  {
    std::optional<std::string> error;
    try {
      auto commands = command_set();
      co_await api::bulk_overwrite_global_commands(*ctx.rest, std::move(commands));
    } catch (const base::Error& e) {
      error = e.message();
    }
    if (error) VLOG_WARN(kLogTarget, "failed to register global slash commands", kv("error", *error));
    else VLOG_INFO(kLogTarget, "registered global slash commands");
  }
  for (auto guild : ready.guild_ids) {
    std::optional<std::string> error;
    try {
      json::array none;
      co_await api::bulk_overwrite_guild_commands(*ctx.rest, guild, std::move(none));
    } catch (const base::Error& e) {
      error = e.message();
    }
    if (error) VLOG_WARN(kLogTarget, "failed to clear stale guild slash commands", kv("guild_id", guild), kv("error", *error));
  }
  if (!in_.reminders) co_return;
  auto pending = co_await in_.reminders->pending();
  if (pending.empty()) co_return;
  auto poster = poster_for(ctx);
  auto ex = co_await boost::asio::this_coro::executor;
  auto g = co_await scheduled_mu_.lock();
  std::int32_t count = 0;
  for (auto& r : pending) {
    if (!scheduled_reminders_.insert(r.id).second) continue;
    cron::schedule_reminder(ex, poster, *in_.reminders, r, clock());
    ++count;
  }
  if (count > 0) VLOG_INFO(kLogTarget, "re-scheduled pending reminders", kv("count", count));
}

// ---- /export-thread ----

namespace {

// The option of that name and JSON kind; another kind counts as absent.
const json::value* typed_option(const Interaction& it, std::string_view name, json::kind kind) {
  for (const auto& o : it.options) {
    if (o.name != name) continue;
    const bool integer = kind == json::kind::int64 && (o.value.is_int64() || o.value.is_uint64());
    if (integer || o.value.kind() == kind) return &o.value;
  }
  return nullptr;
}

// An integer option as a signed value; one above int64 reads as out of range.
std::int64_t option_int(const json::value& v) {
  if (v.is_int64()) return v.as_int64();
  return std::numeric_limits<std::int64_t>::max();
}

}  // namespace

Task<void> Handler::handle_export_thread_command(const EventContext& ctx, const Interaction& it, Replier& replier) {
  const auto& s = in_.settings;
  auto answer = [&replier](std::string_view text, std::string_view line) -> Task<void> {
    auto data = ephemeral(text);
    std::optional<std::string> error;
    try {
      co_await replier.answer(std::move(data));
    } catch (const base::Error& e) {
      error = e.message();
    }
    if (error && !line.empty()) VLOG_ERROR(kLogTarget, std::string(line), kv("error", *error));
  };

  // The channel: a DM (when allowed) or an allowed thread.
  bool allowed = false;
  std::string channel_name;
  std::optional<Channel> channel;
  std::optional<std::string> fetch_error;
  try {
    channel = co_await api::get_channel(*ctx.rest, it.channel_id);
  } catch (const base::Error& e) {
    fetch_error = e.message();
  }
  if (fetch_error) {
    VLOG_WARN(kLogTarget, "failed to inspect channel for export", kv("channel_id", it.channel_id),
              kv("error", *fetch_error));
  } else if (channel->is_private()) {
    allowed = s.allow_dm;
    channel_name = "dm";
  } else if (channel->has_thread_metadata) {
    allowed = s.allow_all_channels || s.allowed_channels.count(it.channel_id) != 0 ||
              (channel->parent_id && s.allowed_channels.count(*channel->parent_id) != 0);
    channel_name = channel->name.value_or("");
  }
  if (!allowed) {
    co_await answer("⚠️ Run this command inside an allowed Discord thread or DM.",
                    "failed to respond to /export-thread rejection");
    co_return;
  }

  const auto* limit = typed_option(it, "limit", json::kind::int64);
  const auto* since = typed_option(it, "since", json::kind::string);
  const auto* days = typed_option(it, "days", json::kind::int64);
  const auto* all = typed_option(it, "all", json::kind::bool_);
  const bool all_on = all && all->as_bool();
  if ((limit != nullptr) + (since != nullptr) + (days != nullptr) + all_on > 1) {
    co_await answer("⚠️ Please specify only one filter: `limit`, `since`, `days`, or `all`.", "");
    co_return;
  }
  ExportFilter filter;
  if (all_on) {
    filter.kind = ExportFilter::Kind::All;
  } else if (limit) {
    const auto n = option_int(*limit);
    if (n < 1 || n > static_cast<std::int64_t>(kExportCap)) {
      co_await answer("⚠️ `limit` must be between 1 and 5000.", "");
      co_return;
    }
    filter.limit = static_cast<std::uint32_t>(n);
  } else if (since) {
    const std::uint64_t id = try_parse_id(std::string_view(since->as_string()));
    if (id == 0) {
      co_await answer("⚠️ `since` must be a valid message ID (right-click a message → Copy Message ID).", "");
      co_return;
    }
    filter.kind = ExportFilter::Kind::Since;
    filter.since = id;
  } else if (days) {
    const auto n = option_int(*days);
    if (n < 1 || n > 365) {
      co_await answer("⚠️ `days` must be between 1 and 365.", "");
      co_return;
    }
    filter.kind = ExportFilter::Kind::Since;
    filter.since = days_cutoff_id(clock().now_system(), n);
  }

  {
    auto data = ephemeral("Preparing thread export...");
    std::optional<std::string> error;
    try {
      co_await replier.answer(std::move(data));
    } catch (const base::Error& e) {
      error = e.message();
    }
    if (error) {
      VLOG_ERROR(kLogTarget, "failed to acknowledge /export-thread command", kv("error", *error));
      co_return;
    }
  }

  std::optional<ExportResult> result;
  std::optional<std::string> export_error;
  try {
    result = co_await export_channel_messages(*ctx.rest, it.channel_id, channel_name, filter,
                                              it.attachment_size_limit, clock().now_system());
  } catch (const base::Error& e) {
    export_error = e.message();
  }
  std::optional<std::string> send_error;
  if (result) {
    json::object data{{"content", export_summary(*result)}};
    try {
      co_await replier.followup_with_file(std::move(data), result->file_name, std::move(result->transcript));
    } catch (const base::Error& e) {
      send_error = e.message();
    }
    if (send_error) VLOG_ERROR(kLogTarget, "failed to send /export-thread attachment", kv("error", *send_error));
  } else {
    VLOG_WARN(kLogTarget, "failed to export thread", kv("channel_id", it.channel_id), kv("error", *export_error));
    auto data = ephemeral("⚠️ Failed to export thread: " + *export_error);
    try {
      co_await replier.followup(std::move(data));
    } catch (const base::Error& e) {
      send_error = e.message();
    }
    if (send_error) VLOG_ERROR(kLogTarget, "failed to send /export-thread error", kv("error", *send_error));
  }
}

// ---- interactions ----

// One interaction being answered: where it came from, its replier, and the
// session it is about.
struct Handler::CommandCall {
  const EventContext& ctx;
  const Interaction& it;
  boost::asio::any_io_executor ex;
  std::shared_ptr<Replier> replier;
  User user;
  std::string key;
  std::shared_ptr<acp::SessionPool> pool;

  // Sends one answer; a refusal is logged with `line` (and `category` when
  // given), or not at all when `line` is empty.
  Task<void> reply(json::object data, std::string_view line, const std::string* category) const {
    std::optional<std::string> error;
    try {
      co_await replier->answer(std::move(data));
    } catch (const base::Error& e) {
      error = e.message();
    }
    if (error && !line.empty()) {
      if (category) VLOG_ERROR(kLogTarget, std::string(line), kv("error", *error), kv("category", *category));
      else VLOG_ERROR(kLogTarget, std::string(line), kv("error", *error));
    }
  }
  // An ephemeral refusal whose failure is not logged.
  Task<void> refuse(std::string_view text) const {
    auto data = ephemeral(text);
    co_await reply(std::move(data), "", nullptr);
  }
  // The category's menu at `page` (its first without one), from the
  // session's options as the pool reads them now, or the reason it could not.
  Task<json::object> config_menu(const std::string& category, std::optional<std::uint64_t> page) const {
    std::vector<acp::ConfigOption> options;
    std::optional<std::string> failure;
    try {
      options = co_await pool->get_config_options(key);
    } catch (const base::Error& e) {
      failure = e.message();
    }
    co_return config_menu_reply(options, failure, category, page);
  }
};

// /models and /agents: the first page of the category's menu.
Task<void> Handler::handle_config_menu_command(const CommandCall& call, std::string category) {
  auto data = co_await call.config_menu(category, std::nullopt);
  co_await call.reply(std::move(data), "failed to respond to slash command", &category);
}

// A menu's page button ("acp_pg:{category}:{page}"): that page in place.
Task<void> Handler::handle_config_page(const CommandCall& call) {
  const auto& it = call.it;
  std::vector<std::string_view> parts;
  std::string_view rest(it.custom_id);
  for (int i = 0; i < 2; ++i) {
    auto at = rest.find(':');
    if (at == std::string_view::npos) break;
    parts.push_back(rest.substr(0, at));
    rest.remove_prefix(at + 1);
  }
  parts.push_back(rest);
  if (parts.size() != 3) co_return;
  const auto page = base::text::parse_unsigned(parts[2]);
  const std::string category(parts[1]);
  if (!page || (category != "model" && category != "agent")) co_return;
  auto data = co_await call.config_menu(category, *page);
  co_await call.reply(std::move(data), "failed to respond to pagination", &category);
}

// A menu choice ("acp_config_{option}"): the option set, its new value named.
Task<void> Handler::handle_config_select(const CommandCall& call) {
  const auto& it = call.it;
  const std::string option_id = it.custom_id.substr(std::string_view("acp_config_").size());
  if (option_id.empty() || it.values.empty()) co_return;
  const std::string value = it.values.front();
  std::optional<std::vector<acp::ConfigOption>> updated;
  std::string error;
  try {
    updated = co_await call.pool->set_config_option(call.key, option_id, value);
  } catch (const base::Error& e) {
    error = e.message();
  }
  json::object data;
  if (updated) {
    std::string display = value;
    for (const auto& o : *updated) {
      if (o.id != option_id) continue;
      for (const auto& v : o.options) {
        if (v.value == value) {
          display = v.name;
          break;
        }
      }
      break;
    }
    data = json::object{{"content", fmt::format("✅ Switched to **{}**", display)}, {"components", json::array{}}};
  } else {
    VLOG_ERROR(kLogTarget, "failed to set config option", kv("error", error));
    data = json::object{{"content", fmt::format("❌ Failed to switch: {}", error)}, {"components", json::array{}}};
  }
  co_await call.reply(std::move(data), "failed to respond to config select", nullptr);
}

// /cancel: the session's turn cancelled.
Task<void> Handler::handle_cancel_command(const CommandCall& call) {
  std::optional<std::string> error;
  try {
    co_await call.pool->cancel_session(call.key);
  } catch (const base::Error& e) {
    error = e.message();
  }
  auto data = ephemeral(error ? "⚠️ " + *error : std::string("🛑 Cancel signal sent."));
  co_await call.reply(std::move(data), "failed to respond to /cancel command", nullptr);
}

namespace {

// What /cancel-all and /reset did to a thread: the buffered messages dropped,
// and whether the pool had a session to act on.
struct ThreadCleared {
  std::size_t dropped = 0;
  bool had_session = true;
};

// The thread's buffered messages dropped, then the pool's action on its
// session (lazy until awaited here); a failed action means no session.
Task<ThreadCleared> drop_buffered_then(dispatch::Dispatcher& dispatcher, const Interaction& it,
                                       Task<void> session_action) {
  ThreadCleared out;
  out.dropped = dispatcher.cancel_buffered_thread("discord", id_text(it.channel_id));
  try {
    co_await std::move(session_action);
  } catch (const base::Error&) {
    out.had_session = false;
  }
  co_return out;
}

}  // namespace

// /cancel-all: the thread's buffered messages dropped and its turn cancelled.
Task<void> Handler::handle_cancel_all_command(const CommandCall& call) {
  const auto [dropped, ok] = co_await drop_buffered_then(*in_.dispatcher, call.it, call.pool->cancel_session(call.key));
  std::string text;
  if (ok) text = dropped > 0 ? "🛑 Cancel signal sent. Buffered messages cleared." : "🛑 Cancel signal sent.";
  else text = dropped > 0 ? "🛑 Buffered messages cleared. No active session to cancel."
                          : "⚠️ Nothing to cancel — no active session and no buffered messages.";
  auto data = ephemeral(text);
  co_await call.reply(std::move(data), "failed to respond to /cancel-all command", nullptr);
}

// /reset: the thread's buffered messages dropped and its session reset.
Task<void> Handler::handle_reset_command(const CommandCall& call) {
  const auto [dropped, ok] = co_await drop_buffered_then(*in_.dispatcher, call.it, call.pool->reset_session(call.key));
  std::string text;
  if (ok) {
    text = dropped > 0 ? fmt::format("🔄 Session reset. Dropped {} buffered message(s). Start a new conversation!", dropped)
                       : std::string("🔄 Session reset. Start a new conversation!");
  } else {
    text = dropped > 0 ? fmt::format("🔄 Dropped {} buffered message(s). No active session to reset.", dropped)
                       : std::string("⚠️ No active session to reset. Start a conversation first by @mentioning the bot.");
  }
  auto data = ephemeral(text);
  co_await call.reply(std::move(data), "failed to respond to /reset command", nullptr);
}

// /usage: deferred, then the agent's usage report as a follow-up.
Task<void> Handler::handle_usage_command(const CommandCall& call) {
  const bool active = co_await call.pool->has_active_session(call.key);
  if (!active) {
    auto data = ephemeral("⚠️ No active session. Start a conversation first by @mentioning the bot.");
    co_await call.reply(std::move(data), "failed to respond to /usage command", nullptr);
    co_return;
  }
  std::optional<std::string> defer_error;
  try {
    co_await call.replier->defer();
  } catch (const base::Error& e) {
    defer_error = e.message();
  }
  if (defer_error) {
    VLOG_ERROR(kLogTarget, "failed to defer /usage response", kv("error", *defer_error));
    co_return;
  }
  json::object data;
  try {
    auto report = co_await call.pool->get_usage(call.key);
    auto u = build_usage_reply(report);
    data = json::object{{"content", u.text}, {"embeds", json::array{std::move(u.embed)}}};
  } catch (const base::Error& e) {
    data = ephemeral("⚠️ " + e.message());
  }
  std::optional<std::string> error;
  try {
    co_await call.replier->followup(std::move(data));
  } catch (const base::Error& e) {
    error = e.message();
  }
  if (error) VLOG_ERROR(kLogTarget, "failed to send /usage followup", kv("error", *error));
}

// The refusal for the first role among `targets` the invoker may not
// mention, if any: in a guild, a member with MENTION_EVERYONE may mention
// any role, another only the roles marked mentionable (read once, when the
// first role is met; a failed read refuses); out of a guild, none.
Task<std::optional<std::string>> Handler::role_refusal(const CommandCall& call,
                                                       const std::vector<std::string>& targets) {
  const auto& it = call.it;
  std::optional<std::set<std::string>> mentionable;
  std::optional<std::string> roles_failure;
  for (const auto& t : targets) {
    if (!t.starts_with("<@&")) continue;
    const std::string role = t.substr(3, t.size() - 4);
    bool may = false;
    if (it.guild_id) {
      const bool everyone = it.member && it.member->permissions && (*it.member->permissions & kMentionEveryone);
      if (everyone) {
        may = true;
      } else {
        if (!mentionable) {
          mentionable.emplace();
          try {
            auto roles = co_await api::get_guild_roles(*call.ctx.rest, *it.guild_id);
            for (const auto& rv : roles) {
              const auto* ro = rv.if_object();
              if (!ro) continue;
              const auto* idv = ro->if_contains("id");
              const auto* mv = ro->if_contains("mentionable");
              if (idv && idv->is_string() && mv && mv->is_bool() && mv->as_bool()) {
                mentionable->insert(std::string(idv->as_string()));
              }
            }
          } catch (const base::Error& e) {
            roles_failure = e.message();
            VLOG_ERROR(kLogTarget, "could not read the guild's roles for /remind", kv("error", *roles_failure));
          }
        }
        if (roles_failure) {
          co_return fmt::format("⚠️ Could not check whether you may mention the role <@&{}>: {}", role, *roles_failure);
        }
        may = mentionable->count(role) != 0;
      }
    }
    if (!may) co_return fmt::format("⚠️ You may not mention the role <@&{}>.", role);
  }
  co_return std::nullopt;
}

// /remind: the fields checked in order (a human sender, all three present,
// the delay, the message length, the mentions, the posted length, the roles
// the invoker may mention, five pending per sender), then the reminder
// stored, scheduled and confirmed.
Task<void> Handler::handle_remind_command(const CommandCall& call) {
  if (!in_.reminders) co_return;
  const auto& it = call.it;
  const auto& user = call.user;
  if (user.bot) {
    co_await call.refuse("⚠️ Only humans can set reminders.");
    co_return;
  }
  const auto targets_text = string_option(it, "targets");
  const auto message = string_option(it, "message");
  const auto delay_text = string_option(it, "delay");
  if (!targets_text || !message || !delay_text) {
    co_await call.refuse("⚠️ All fields (targets, message, delay) are required.");
    co_return;
  }
  std::uint64_t delay = 0;
  std::optional<std::string> delay_error;
  try {
    delay = cron::parse_delay(*delay_text);
  } catch (const base::Error& e) {
    delay_error = e.message();
  }
  if (delay_error) {
    const std::string refusal = "⚠️ Invalid delay: " + *delay_error;
    co_await call.refuse(refusal);
    co_return;
  }
  if (scalar_count(*message) > kMaxReminderMessage) {
    const std::string refusal = fmt::format("⚠️ message too long (max {} characters)", kMaxReminderMessage);
    co_await call.refuse(refusal);
    co_return;
  }
  const auto sanitized = cron::sanitize_message(*message);
  auto targets = collect_targets(*targets_text);
  if (targets.empty()) {
    co_await call.refuse("⚠️ No valid mentions found in targets. Use @user or @role.");
    co_return;
  }
  if (targets.size() > kMaxTargets) {
    const std::string refusal = fmt::format("⚠️ Too many targets (max {}). Use a @role instead.", kMaxTargets);
    co_await call.refuse(refusal);
    co_return;
  }
  cron::Reminder r;
  r.id = base::crypto::uuid_v4();
  r.channel_id = it.channel_id;
  r.sender_id = user.id;
  r.targets = targets;
  r.message = sanitized;
  r.fire_at = clock().now_system() + std::chrono::seconds(delay);
  r.created_at = clock().now_system();
  // The posted text must fit Discord's limit.
  const auto posted = utf16_length(cron::reminder_text(r));
  if (posted > 2000) {
    const std::string refusal = fmt::format(
        "⚠️ Reminder too long: {} characters with the mentions (max 2000). Shorten the message or use fewer targets.",
        posted);
    co_await call.refuse(refusal);
    co_return;
  }
  const auto refusal = co_await role_refusal(call, targets);
  if (refusal) {
    co_await call.refuse(*refusal);
    co_return;
  }
  {
    // The count and the add under one lock: simultaneous commands cannot pass five together.
    auto g = co_await remind_mu_.lock();
    auto pending = co_await in_.reminders->pending();
    std::size_t mine = 0;
    for (const auto& p : pending) mine += p.sender_id == user.id;
    if (mine >= kMaxRemindersPerUser) {
      g.unlock();
      co_await call.refuse("⚠️ You already have 5 active reminders. Wait for some to fire before adding more.");
      co_return;
    }
    co_await in_.reminders->add(r);
  }
  {
    auto g = co_await scheduled_mu_.lock();
    if (scheduled_reminders_.insert(r.id).second) {
      cron::schedule_reminder(call.ex, poster_for(call.ctx), *in_.reminders, r, clock());
    }
  }
  std::string joined;
  for (std::size_t i = 0; i < targets.size(); ++i) joined += (i ? " " : "") + targets[i];
  auto data = ephemeral(fmt::format("⏰ Reminder set! Will fire in **{}** and mention {}", cron::format_delay(delay), joined));
  co_await call.reply(std::move(data), "failed to respond to /remind command", nullptr);
}

namespace {

enum class Route { None, Models, Agents, Cancel, CancelAll, Reset, Usage, Remind, Auth, Export, Select, Page };

// Which handler an interaction goes to: a command by its name, a component
// by its custom id; None for anything else.
Route route_of(const Interaction& it) {
  if (it.type == kInteractionCommand) {
    const auto& n = it.command_name;
    if (n == "models") return Route::Models;
    if (n == "agents") return Route::Agents;
    if (n == "cancel") return Route::Cancel;
    if (n == "cancel-all") return Route::CancelAll;
    if (n == "reset") return Route::Reset;
    if (n == "usage") return Route::Usage;
    if (n == "remind") return Route::Remind;
    if (n == "auth") return Route::Auth;
    if (n == "export-thread") return Route::Export;
  } else if (it.type == kInteractionComponent) {
    if (it.custom_id.size() > 10 && it.custom_id.starts_with("acp_config_")) return Route::Select;
    if (it.custom_id.starts_with("acp_pg:")) return Route::Page;
  }
  return Route::None;
}

}  // namespace

Task<void> Handler::interaction_create(EventContext ctx, Interaction it) {
  auto self = shared_from_this();
  const auto& s = in_.settings;
  const Route route = route_of(it);
  if (route == Route::None) co_return;

  auto ex = co_await boost::asio::this_coro::executor;
  const CommandCall call{ctx,
                         it,
                         ex,
                         Replier::arm(ex, ctx.rest, it, in_.timings.interaction_deadline, clock()),
                         it.invoker(),
                         "discord:" + id_text(it.channel_id),
                         in_.router->pool()};

  const bool user_ok = s.allow_all_users || s.allowed_users.count(call.user.id) != 0;
  // /auth has admission checks of its own, in its own order.
  if (!user_ok && route != Route::Auth) {
    auto data = ephemeral(kNotAllowed);
    const std::string_view line = route == Route::Export ? "failed to deny /export-thread command" : "";
    co_await call.reply(std::move(data), line, nullptr);
    co_return;
  }

  switch (route) {
    case Route::Models:
    case Route::Agents: {
      std::string category = route == Route::Models ? "model" : "agent";
      co_await handle_config_menu_command(call, std::move(category));
      break;
    }
    case Route::Page:
      co_await handle_config_page(call);
      break;
    case Route::Select:
      co_await handle_config_select(call);
      break;
    case Route::Cancel:
      co_await handle_cancel_command(call);
      break;
    case Route::CancelAll:
      co_await handle_cancel_all_command(call);
      break;
    case Route::Reset:
      co_await handle_reset_command(call);
      break;
    case Route::Usage:
      co_await handle_usage_command(call);
      break;
    case Route::Remind:
      co_await handle_remind_command(call);
      break;
    case Route::Export:
      co_await handle_export_thread_command(ctx, it, *call.replier);
      break;
    case Route::Auth:
      co_await handle_auth_command(it, call.replier);
      break;
    case Route::None:
      break;
  }
}

}  // namespace velmar::core::discord
