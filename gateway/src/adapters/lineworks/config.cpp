/*
 * Builds a complete adapter configuration from named settings, or nothing at all. from_env wraps
 * the process environment in a reader and hands it to from_reader, so both sources obey the same
 * rules. Required values are read first and stop the work at the first gap; the key is then
 * checked by parsing it, and the optional settings follow. Credentials are registered with the log
 * as soon as they are read.
 */
#include "gateway/src/adapters/lineworks/config.hpp"

#include <exception>

#include "base/crypto/signature.hpp"
#include "base/fs/small_file.hpp"
#include "base/log/log.hpp"
#include "base/text/env.hpp"
#include "base/text/utf8.hpp"
#include "gateway/src/adapters/lineworks/log_detail.hpp"

namespace velmar::gateway::adapters::lineworks {
namespace {

using base::log::kv;
using detail::kTarget;

// A value that counts: present and not empty.
std::optional<std::string> non_empty(const LineWorksConfig::Reader& read, std::string_view name) {
  // An empty value counts as unset, so a variable left blank does not pass for a credential.
  auto v = read(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

// The key text: the inline key, else the key file's contents; nullopt when
// neither is given or the file cannot be read (logged).
std::optional<std::string> key_text(const LineWorksConfig::Reader& read) {
  // The inline key wins: when it is given, the file setting is not even read.
  if (auto inline_key = non_empty(read, "LINEWORKS_PRIVATE_KEY")) return inline_key;
  auto path = non_empty(read, "LINEWORKS_PRIVATE_KEY_FILE");
  if (!path) return std::nullopt;
  try {
    return base::fs::read_small_file(*path);
  } catch (const base::Error& e) {
    // Logs the path and the cause; the caller then returns no configuration and adds no line of
    // its own.
    VLOG_ERROR(kTarget, "lineworks: cannot read private key file", kv("path", *path), kv("err", e.message()));
    return std::nullopt;
  }
}

}  // namespace

bool setting_on(const std::optional<std::string>& text) noexcept {
  if (!text) return true;
  if (*text == "0") return false;
  constexpr std::string_view kFalse = "false";
  // The length test settles most values at once and keeps the indexing below in range. "FALSE"
  // turns a setting off, while an empty text, "no", "off" and " false" with its leading space
  // leave it on.
  if (text->size() != kFalse.size()) return true;
  for (std::size_t i = 0; i < kFalse.size(); ++i) {
    const char c = (*text)[i];
    // Lowers A to Z by hand, so the result does not depend on the locale.
    const char lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    if (lower != kFalse[i]) return true;
  }
  return false;
}

bool valid_private_key(std::string_view pem) {
  try {
    // A key of another type may parse well and still gives false, because RS256 needs RSA. Parse
    // errors are turned into false, so callers need no try block.
    return base::crypto::PrivateKey::from_pem(pem).type() == base::crypto::KeyType::Rsa;
  } catch (const std::exception&) {
    return false;
  }
}

std::optional<LineWorksConfig> LineWorksConfig::from_reader(const Reader& read) {
  LineWorksConfig c;
  auto bot_id = non_empty(read, "LINEWORKS_BOT_ID");
  if (!bot_id) return std::nullopt;
  auto bot_secret = non_empty(read, "LINEWORKS_BOT_SECRET");
  if (!bot_secret) return std::nullopt;
  // Registered right after reading, not at the end: a later check may log or return early, and the
  // value should be known for redaction by then.
  base::log::register_secret(*bot_secret);
  auto client_id = non_empty(read, "LINEWORKS_CLIENT_ID");
  if (!client_id) return std::nullopt;
  auto client_secret = non_empty(read, "LINEWORKS_CLIENT_SECRET");
  if (!client_secret) return std::nullopt;
  base::log::register_secret(*client_secret);
  auto service_account = non_empty(read, "LINEWORKS_SERVICE_ACCOUNT");
  if (!service_account) return std::nullopt;
  auto key = key_text(read);
  if (!key) return std::nullopt;
  // Must come before the check below, whose failure writes a log line.
  base::log::register_secret(*key);
  if (!valid_private_key(*key)) {
    VLOG_ERROR(kTarget, "lineworks: private key is not valid RS256 PEM material \u2014 adapter disabled");
    return std::nullopt;
  }
  // The values are moved in once the required ones are present and the key has parsed, so a
  // half-filled configuration is not returned.
  c.bot_id = std::move(*bot_id);
  c.bot_secret = Secret(std::move(*bot_secret));
  c.client_id = std::move(*client_id);
  c.client_secret = Secret(std::move(*client_secret));
  c.service_account = std::move(*service_account);
  c.private_key = Secret(std::move(*key));
  // Assigned only when given; otherwise the member's default path stays.
  if (auto path = non_empty(read, "LINEWORKS_WEBHOOK_PATH")) c.webhook_path = std::move(*path);
  // Read without the empty filter, which changes nothing here: setting_on treats unset and empty
  // alike as on.
  c.require_mention = setting_on(read("LINEWORKS_REQUIRE_MENTION"));
  c.bot_name = non_empty(read, "LINEWORKS_BOT_NAME");
  c.rich_messages = setting_on(read("LINEWORKS_RICH_MESSAGES"));
  c.ack_message = non_empty(read, "LINEWORKS_ACK_MESSAGE");
  return c;
}

std::optional<LineWorksConfig> LineWorksConfig::from_env() {
  return from_reader([](std::string_view name) -> std::optional<std::string> {
    auto v = base::text::env_var(name);
    // An ill-formed value acts like a missing one: for a required credential that means no
    // configuration, and for the inline key it means falling back to the key file.
    if (!v || !base::text::is_valid_utf8(*v)) return std::nullopt;
    return v;
  });
}

}  // namespace velmar::gateway::adapters::lineworks
