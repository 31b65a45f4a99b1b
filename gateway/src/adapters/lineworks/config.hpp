// The LINE WORKS adapter's own settings, read from the LINEWORKS_ variables
// or from a reader over the resolved [lineworks] section: one set of rules
// for both. The key check is shared with start-up.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/log/redact.hpp"

namespace velmar::gateway::adapters::lineworks {

using base::log::Secret;

inline constexpr std::string_view kApiBase = "https://www.worksapis.com/v1.0";
inline constexpr std::string_view kAuthBase = "https://auth.worksmobile.com";
inline constexpr std::string_view kDefaultWebhookPath = "/webhook/lineworks";

struct LineWorksConfig {
  std::string bot_id;
  Secret bot_secret;  // the HMAC key of the callback signature
  std::string client_id;
  Secret client_secret;
  std::string service_account;
  Secret private_key;  // PEM text, parsed again for each token
  std::string webhook_path{kDefaultWebhookPath};
  // Both readers set the platform's own bases; only tests point them elsewhere.
  std::string api_base{kApiBase};
  std::string auth_base{kAuthBase};
  std::optional<std::string> bot_name;
  std::optional<std::string> ack_message;
  bool require_mention = true;
  bool rich_messages = true;

  // Asked for the LINEWORKS_ names, each at most once; nullopt: unset.
  using Reader = std::function<std::optional<std::string>(std::string_view name)>;

  // Nothing when a credential or the key is missing (silently), when the key
  // file cannot be read or the key is no RSA PEM (each with its ERROR line).
  // The credentials and the key text read are registered for redaction.
  static std::optional<LineWorksConfig> from_reader(const Reader& read);
  // The process environment; a value that is not valid UTF-8 counts as unset.
  static std::optional<LineWorksConfig> from_env();
};

// False only for exactly "0" or "false" in any ASCII case; unset is true.
bool setting_on(const std::optional<std::string>& text) noexcept;

// Whether `pem` parses as an RSA private key in PEM form, which can sign
// RS256. Start-up asks the same to decide whether LINE WORKS is configured.
bool valid_private_key(std::string_view pem);

}  // namespace velmar::gateway::adapters::lineworks
