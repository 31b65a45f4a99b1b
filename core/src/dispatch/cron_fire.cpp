#include "core/src/dispatch/cron_fire.hpp"

#include <ctime>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/async/runtime.hpp"
#include "base/log/log.hpp"
#include "base/process/run.hpp"
#include "base/text/env.hpp"
#include "base/time/rfc3339.hpp"
#include "base/time/sleep.hpp"
#include "core/src/acp/errors.hpp"
#include "core/src/acp/pool.hpp"
#include "core/src/acp/protocol.hpp"
#include "core/src/adapter/error_display.hpp"
#include "core/src/adapter/router.hpp"
#include "core/src/adapter/sender_context.hpp"
#include "core/src/cron/jobs.hpp"
#include "core/src/dispatch/dispatch_util.hpp"
#include "core/src/dispatch/dispatcher.hpp"
#include "core/src/dispatch/router_target.hpp"
#include "core/src/format/split.hpp"
#include "core/src/reactions/status_reactions.hpp"

namespace velmar::core::dispatch {
namespace {

namespace asio = boost::asio;
using base::log::kv;

// Firings log where the rest of the cron module does.
constexpr std::string_view kCronTarget = "velmar_core::cron";
constexpr std::string_view kCronSender = "velmar-cron";

Task<void> post_quietly(const chat::ChatAdapterPtr& adapter, const chat::ChannelRef& channel, std::string text) {
  co_await detail::attempt(adapter->send_message(channel, text));
}

// One write of the user cron file under the shared write lock; the error
// text on failure.
Task<std::optional<std::string>> update_usercron(const std::shared_ptr<base::async::AsyncMutex>& lock,
                                                 std::string path, std::string id, std::optional<bool> enabled,
                                                 std::optional<std::string> thread_id) {
  std::optional<base::async::AsyncMutex::Guard> guard;
  if (lock) guard.emplace(co_await lock->lock());
  auto write = [path, id, enabled, thread_id] { cron::update_usercron_job(path, id, enabled, thread_id); };
  std::exception_ptr failure = co_await detail::attempt(base::async::run_blocking(write));
  if (failure) co_return detail::one_line(failure);
  co_return std::nullopt;
}

Task<void> clear_after(std::shared_ptr<reactions::StatusReactionController> controller,
                       std::shared_ptr<const adapter::AdapterRouter> router, std::chrono::milliseconds hold) {
  co_await base::time::sleep_for(router->pool()->clock(), hold);
  co_await controller->clear();
}

}  // namespace

base::process::Command shell_command(std::string command) {
  base::process::Command cmd;
  cmd.program = "sh";
  cmd.args = {"-c", std::move(command)};
  // The broker's secrets stay out of a command that a file of the bot's
  // home may name.
  for (const char* name : {"PATH", "HOME", "USER", "LANG"}) {
    if (auto v = base::text::env_var(name)) cmd.env.emplace_back(name, std::move(*v));
  }
  cmd.in = base::process::Stdio::Null;
  cmd.out = base::process::Stdio::Pipe;
  cmd.err = base::process::Stdio::Pipe;
  return cmd;
}

bool should_create_cron_thread(const config::CronJobConfig& job) {
  if (job.thread_id) return false;
  return job.platform != "lineworks" && job.platform != "googlechat";
}

std::optional<std::string> cron_sender_thread_id(const chat::ChannelRef& channel) {
  if (channel.thread_id) return channel.thread_id;
  if (channel.parent_id) return channel.channel_id;
  return std::nullopt;
}

Task<GoalCheck> check_disable_on_success(const config::CronJobConfig& job, std::string command, std::string marker,
                                         std::chrono::seconds limit) {
  const std::string id = job.id.value_or("");
  auto cmd = shell_command(command);
  if (auto dir = cron::non_empty_opt(job.disable_on_success_working_dir)) cmd.cwd = *dir;
  base::process::RunOptions options;
  options.timeout = limit;
  base::process::RunResult result;
  std::exception_ptr failure;
  try {
    result = co_await base::process::run_with_timeout(std::move(cmd), options);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    if (detail::is_cancellation(failure)) std::rethrow_exception(failure);
    bool spawn = false;
    try {
      std::rethrow_exception(failure);
    } catch (const base::process::SpawnError&) {
      spawn = true;
    } catch (...) {
    }
    if (spawn) {
      VLOG_WARN(kCronTarget, "disable_on_success command failed to start", kv("id", id), kv("command", command),
                kv("error", detail::one_line(failure)));
      co_return GoalCheck{false, "command failed to start"};
    }
    VLOG_WARN(kCronTarget, "disable_on_success command wait failed", kv("id", id), kv("command", command),
              kv("error", detail::one_line(failure)));
    co_return GoalCheck{false, "command wait failed"};
  }
  if (result.timed_out) {
    VLOG_WARN(kCronTarget, "disable_on_success command timed out", kv("id", id), kv("command", command),
              kv("timeout_secs", limit.count()));
    co_return GoalCheck{false, "command timed out"};
  }
  if (!result.status.success()) co_return GoalCheck{false, "command exited non-zero"};
  if (acp::lossy_utf8(result.out).find(marker) != std::string::npos) co_return GoalCheck{true, ""};
  if (acp::lossy_utf8(result.err).find(marker) != std::string::npos) co_return GoalCheck{true, ""};
  co_return GoalCheck{false, "success marker not found"};
}

Task<void> handle_cron_message(std::shared_ptr<const adapter::AdapterRouter> router, chat::ChatAdapterPtr adapter,
                               chat::ChannelRef channel, std::string sender_json, std::string text,
                               chat::MessageRef trigger) {
  VLOG_DEBUG(kCronTarget, "processing message", kv("platform", adapter->platform()));
  auto blocks = adapter::AdapterRouter::pack_arrival_event(sender_json, text, {});
  // The job's own platform, as on the chat path: two platforms served by
  // one adapter never share a session, and a cron turn continues the
  // chat's session of the same thread.
  const std::string key = session_key(channel);

  std::optional<acp::SessionStartError> start_error;
  try {
    std::optional<std::string> no_dir;
    std::vector<boost::json::value> no_servers;
    std::optional<boost::json::value> no_meta;
    co_await router->pool()->get_or_create(key, no_dir, no_servers, no_meta);
  } catch (const acp::SessionStartError& e) {
    start_error = e;
  }
  if (start_error) {
    const std::string text = std::string(detail::kWarn) + adapter::format_user_error(*start_error);
    co_await post_quietly(adapter, channel, text);
    VLOG_ERROR(kCronTarget, "pool error", kv("error", start_error->message()));
    throw *start_error;
  }

  const bool assistant = adapter->uses_assistant_status();
  const config::ReactionsConfig& rc = router->reactions();
  auto controller = std::make_shared<reactions::StatusReactionController>(rc.enabled, adapter, trigger, rc.emojis,
                                                                          rc.timing, router->pool()->clock());
  if (!assistant) co_await controller->set_queued();

  // The router target runs the turn and restores a lost session once.
  auto target = router_target(router);
  std::optional<chat::StreamRecipient> no_recipient;
  std::exception_ptr failure =
      co_await detail::attempt(target->stream_prompt_blocks(adapter, key, std::move(blocks), channel, controller, false,
                                                            no_recipient, false));

  if (!assistant) {
    if (failure) {
      co_await controller->set_error();
    } else {
      co_await controller->set_done();
    }
    if (rc.remove_after_reply) {
      const auto hold = std::chrono::milliseconds(failure ? rc.timing.error_hold_ms : rc.timing.done_hold_ms);
      auto ex = co_await asio::this_coro::executor;
      base::async::spawn(ex, clear_after(controller, router, hold), "cron reaction clear");
    }
  }
  if (failure) {
    const std::string text = std::string(detail::kWarn) + base::error_from(failure).message();
    co_await post_quietly(adapter, channel, text);
    std::rethrow_exception(failure);
  }
}

Task<void> fire_cronjob(std::shared_ptr<const adapter::AdapterRouter> router,
                        std::map<std::string, chat::ChatAdapterPtr> adapters, cron::FiringRequest request) {
  const config::CronJobConfig& job = request.job;
  const std::string id = job.id.value_or("");
  const auto trimmed_id = cron::non_empty_opt(job.id);
  const auto& path = request.source_path;

  auto found = adapters.find(job.platform);
  if (found == adapters.end()) {
    VLOG_ERROR(kCronTarget, "no adapter for platform, skipping cronjob", kv("platform", job.platform));
    co_return;
  }
  const chat::ChatAdapterPtr adapter = found->second;
  const chat::ChannelRef job_channel{job.platform, job.channel, job.thread_id, std::nullopt, std::nullopt};

  // The goal check.
  if (auto command = cron::non_empty_opt(job.disable_on_success)) {
    auto marker = cron::non_empty_opt(job.disable_on_success_match);
    if (!marker) {
      VLOG_WARN(kCronTarget,
                "disable_on_success configured without disable_on_success_match, treating as not achieved",
                kv("id", id));
    } else {
      const auto limit = std::chrono::seconds(std::max<std::uint64_t>(job.disable_on_success_timeout_secs, 1));
      const GoalCheck check = co_await check_disable_on_success(job, *command, *marker, limit);
      if (!check.achieved) {
        VLOG_INFO(kCronTarget, "disable_on_success not achieved, firing cronjob normally", kv("id", id),
                  kv("reason", check.reason));
      } else {
        // The chat is told the job is disabled only once it is.
        std::optional<std::string> error;
        if (path && trimmed_id) {
          std::optional<bool> disabled = false;
          std::optional<std::string> no_thread;
          error = co_await update_usercron(request.usercron_write_lock, *path, *trimmed_id, disabled, no_thread);
          if (error)
            VLOG_ERROR(kCronTarget, "failed to disable completed usercron job", kv("path", *path), kv("id", id),
                       kv("error", *error));
        } else {
          VLOG_WARN(kCronTarget,
                    "completed disable_on_success job has no usercron path or id, cannot write enabled=false");
          error = "the job has no usercron path or id";
        }
        std::string text =
            error ? fmt::format("\u26a0\ufe0f Goal achieved: `{}` matched `{}`, but the cronjob could not be disabled: {}",
                                *command, *marker, *error)
                  : fmt::format("\u2705 Goal achieved: `{}` matched `{}`. Disabling cronjob.", *command, *marker);
        if (auto err = co_await detail::attempt(adapter->send_message(job_channel, text)))
          VLOG_ERROR(kCronTarget, "failed to send goal achieved message", kv("channel", job.channel),
                     kv("error", detail::one_line(err)));
        co_return;
      }
    }
  }

  // The notice.
  const std::string notice = fmt::format("\U0001F550 [{}]: {}", job.sender_name, job.message);
  chat::MessageRef trigger;
  {
    std::exception_ptr err;
    try {
      trigger = co_await adapter->send_message(job_channel, notice);
    } catch (...) {
      err = std::current_exception();
    }
    if (err) {
      if (detail::is_cancellation(err)) std::rethrow_exception(err);
      VLOG_ERROR(kCronTarget, "failed to send cron message", kv("channel", job.channel),
                 kv("error", detail::one_line(err)));
      co_return;
    }
  }

  // The thread.
  chat::ChannelRef turn_channel = job_channel;
  if (should_create_cron_thread(job)) {
    const std::string name = format::shorten_thread_name(job.message);
    std::exception_ptr err;
    try {
      turn_channel = co_await adapter->create_thread(job_channel, trigger, name);
    } catch (...) {
      err = std::current_exception();
    }
    if (err) {
      if (detail::is_cancellation(err)) std::rethrow_exception(err);
      const std::string text = detail::one_line(err);
      VLOG_ERROR(kCronTarget, "failed to create cron thread", kv("channel", job.channel), kv("error", text));
      const std::string post = "\u26a0\ufe0f cronjob: failed to create thread: " + text;
      co_await post_quietly(adapter, job_channel, post);
      co_return;
    }
    if (path && trimmed_id) {
      std::optional<std::string> thread = turn_channel.thread_id.value_or(turn_channel.channel_id);
      std::optional<bool> unchanged;
      if (auto error = co_await update_usercron(request.usercron_write_lock, *path, *trimmed_id, unchanged, thread))
        VLOG_WARN(kCronTarget, "failed to persist usercron thread_id", kv("path", *path), kv("id", id),
                  kv("error", *error));
    }
  }

  // The sender context.
  std::string sender_json;
  try {
    adapter::SenderContext ctx;
    ctx.sender_id = std::string(kCronSender);
    ctx.sender_name = job.sender_name;
    ctx.display_name = job.sender_name;
    ctx.channel = job.platform;
    ctx.channel_id = turn_channel.parent_id ? *turn_channel.parent_id : turn_channel.channel_id;
    ctx.thread_id = cron_sender_thread_id(turn_channel);
    ctx.is_bot = true;
    ctx.timestamp = base::time::format_rfc3339_offset(std::chrono::system_clock::now());
    sender_json = ctx.to_json();
  } catch (const std::exception& e) {
    VLOG_WARN(kCronTarget, "failed to serialize cron sender context, skipping",
              kv("error", base::error_from(e).one_line()));
    co_return;
  }

  // The turn.
  std::exception_ptr failure = co_await detail::attempt(
      handle_cron_message(router, adapter, turn_channel, std::move(sender_json), job.message, trigger));
  if (failure) {
    const std::string text = base::error_from(failure).message();
    VLOG_ERROR(kCronTarget, "cron handle_message error", kv("error", text));
    const std::string post = "\u26a0\ufe0f cronjob error: " + text;
    co_await post_quietly(adapter, turn_channel, post);
  }
  // The in-flight guard is released with the request, however this ends.
}

cron::FireJob cron_firing(std::shared_ptr<const adapter::AdapterRouter> router,
                          std::map<std::string, chat::ChatAdapterPtr> adapters) {
  return [router = std::move(router), adapters = std::move(adapters)](cron::FiringRequest request) {
    return fire_cronjob(router, adapters, std::move(request));
  };
}

}  // namespace velmar::core::dispatch
