// The firing of one due cron job: the optional goal check (a shell command
// whose output marks the job's goal as reached, which disables the job), the
// notice in the job's channel, a thread on it where the platform has them,
// and one agent turn in that thread as if the notice were a chat message.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/process/child.hpp"
#include "base/time/clock.hpp"
#include "core/src/chat/chat_adapter.hpp"
#include "core/src/config/config.hpp"
#include "core/src/cron/scheduler.hpp"

namespace velmar::core::adapter {
class AdapterRouter;
}

namespace velmar::core::dispatch {

// What the scheduler calls for each due job. The adapters are keyed by the
// jobs' platform names.
cron::FireJob cron_firing(std::shared_ptr<const adapter::AdapterRouter> router,
                          std::map<std::string, chat::ChatAdapterPtr> adapters);

// One firing; never fails (every failure is logged, and posted where useful).
boost::asio::awaitable<void> fire_cronjob(std::shared_ptr<const adapter::AdapterRouter> router,
                                          std::map<std::string, chat::ChatAdapterPtr> adapters,
                                          cron::FiringRequest request);

struct GoalCheck {
  bool achieved = false;
  // Why not: "command failed to start", "command timed out", "command wait
  // failed", "command exited non-zero" or "success marker not found".
  std::string reason;
};

// Runs the trimmed command under `limit` and looks for `marker` in its
// standard output, else its standard error (after a successful exit only).
boost::asio::awaitable<GoalCheck> check_disable_on_success(const config::CronJobConfig& job, std::string command,
                                                           std::string marker, std::chrono::seconds limit);

// "sh" "-c" text, with a minimal environment (PATH, HOME, USER, LANG of the
// broker), standard input from /dev/null and both outputs captured.
base::process::Command shell_command(std::string command);

// False for a job with a thread, and on platforms without threads.
bool should_create_cron_thread(const config::CronJobConfig& job);
// The thread id the agent is told: the thread, else the channel when it has
// a parent, else none.
std::optional<std::string> cron_sender_thread_id(const chat::ChannelRef& channel);

// The turn of a firing: the notice as an arrival on the turn channel's
// session, restored once when the agent lost it. Throws the turn's error.
boost::asio::awaitable<void> handle_cron_message(std::shared_ptr<const adapter::AdapterRouter> router,
                                                 chat::ChatAdapterPtr adapter, chat::ChannelRef channel,
                                                 std::string sender_json, std::string text, chat::MessageRef trigger);

}  // namespace velmar::core::dispatch
