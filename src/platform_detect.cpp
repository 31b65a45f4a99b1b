/*
 * Decides from settings alone which webhook platforms are wanted and how many busy turns "/acp"
 * may hold. The platform checks run one after another and stop at the first hit, so the LINE WORKS
 * check, which may read a key file, comes last.
 */
#include "src/platform_detect.hpp"

#include <limits>
#include <string>

#include "base/error/error.hpp"
#include "base/fs/small_file.hpp"
#include "base/text/env.hpp"
#include "gateway/src/adapters/lineworks/config.hpp"

namespace velmar::app {
namespace {

// The key file's text; nullopt when it cannot be read.
std::optional<std::string> read_key_file(const std::string& path) {
  try {
    // Only base::Error counts as unreadable; another exception type passes through to the caller.
    return base::fs::read_small_file(path);
  } catch (const base::Error&) {
    return std::nullopt;
  }
}

}  // namespace

bool wecom_complete(const core::config::WecomConfig& section) {
  const auto w = section.resolve();
  return w.corp_id && w.secret && w.token && w.encoding_aes_key && w.agent_id;
}

bool lineworks_activated(const std::optional<core::config::LineWorksConfig>& section) {
  // An absent section is replaced by a default one, so resolve() runs either way.
  const auto resolved = section.value_or(core::config::LineWorksConfig{}).resolve();
  if (!resolved.is_complete()) return false;
  std::optional<std::string> key;
  // An inline key wins, and the file is not read then, even if the inline key proves invalid.
  if (resolved.private_key) {
    key = resolved.private_key->expose();
  } else if (resolved.private_key_file) {
    key = read_key_file(*resolved.private_key_file);
  }
  return key && gateway::adapters::lineworks::valid_private_key(*key);
}

bool has_unified_platform(const core::config::Config& config) {
  using base::text::env_present;
  if (env_present("TELEGRAM_BOT_TOKEN") || env_present("LINE_CHANNEL_SECRET") || env_present("FEISHU_APP_ID") ||
      env_present("WECOM_CORP_ID")) {
    return true;
  }
  // This needs a [wecom] section; without one, only WECOM_CORP_ID above selects WeCom.
  if (config.wecom && wecom_complete(*config.wecom)) return true;
  if (env_present("TEAMS_APP_ID")) return true;
  if (config.googlechat.value_or(core::config::GoogleChatConfig{}).resolve().enabled) return true;
  if (base::text::env_exact_on("VELMAR_ACP_ENABLED")) return true;
  return lineworks_activated(config.lineworks);
}

std::size_t acp_busy_share(bool chat_platforms_beside, std::uint64_t max_sessions) {
  if (!chat_platforms_beside) return 0;
  // Integer division rounds down: 10 sessions give 5, 5 give 2, and 1 or 0 give 0, which the next
  // line raises to 1.
  const std::uint64_t half = max_sessions / 2;
  if (half == 0) return 1;
  return half > std::numeric_limits<std::size_t>::max() ? std::numeric_limits<std::size_t>::max()
                                                         : static_cast<std::size_t>(half);
}

}  // namespace velmar::app
