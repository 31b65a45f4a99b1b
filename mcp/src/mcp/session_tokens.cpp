#include "mcp/src/mcp/session_tokens.hpp"

#include <array>
#include <cstdint>
#include <mutex>

#include "base/crypto/encoding.hpp"
#include "base/crypto/random.hpp"

namespace velmar::mcp::mcp {

SessionTokens::SessionTokens() : table_(std::make_shared<Table>()) {}

std::string SessionTokens::mint(std::string_view session_id) const {
  std::array<std::uint8_t, 32> raw{};
  base::crypto::fill_random(raw);
  std::string token = base::crypto::base64_encode(raw, base::crypto::Base64Variant::UrlSafeNoPad);
  SessionCtx ctx{std::string(session_id)};
  std::unique_lock lock(table_->mu);
  table_->entries.insert_or_assign(token, std::move(ctx));
  return token;
}

void SessionTokens::revoke_token(std::string_view token) const {
  std::unique_lock lock(table_->mu);
  if (auto it = table_->entries.find(token); it != table_->entries.end()) table_->entries.erase(it);
}

std::optional<SessionCtx> SessionTokens::resolve(std::string_view token) const {
  std::optional<SessionCtx> found;
  std::shared_lock lock(table_->mu);
  // No early exit and no ordered lookup: a map search would compare prefixes.
  for (const auto& [key, ctx] : table_->entries) {
    if (key.size() != token.size()) continue;
    if (base::crypto::constant_time_equal(key, token) && !found) found = ctx;
  }
  return found;
}

std::optional<SessionCtx> session_ctx_from_authorization(std::optional<std::string_view> first_authorization,
                                                         const SessionTokens& tokens) {
  if (!first_authorization) return std::nullopt;
  const std::string_view value = *first_authorization;
  for (const char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 0x20 || b > 0x7e)) return std::nullopt;
  }
  constexpr std::string_view kScheme = "Bearer ";
  if (!value.starts_with(kScheme)) return std::nullopt;
  return tokens.resolve(value.substr(kScheme.size()));
}

std::optional<SessionCtx> session_ctx_from_extensions(const protocol::RequestHead* head, const SessionTokens& tokens) {
  if (head == nullptr) return std::nullopt;
  return session_ctx_from_authorization(base::http::find_header(head->headers, "Authorization"), tokens);
}

}  // namespace velmar::mcp::mcp
