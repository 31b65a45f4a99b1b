// The JSON records of the Bot Framework that the Teams adapter reads: the
// inbound activity, the key-set documents and the token answer. Read with
// the gateway's record reader: a listed key given twice, a wrong type and a
// missing required key refuse the document (errors name "struct Activity"
// and the like); unknown keys are skipped; null is absence for an optional
// member.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/log/redact.hpp"

namespace velmar::gateway::adapters::teams {

struct TenantInfo {
  std::optional<std::string> id;
};

struct ChannelData {
  std::optional<TenantInfo> tenant;
};

struct ChannelAccount {
  std::optional<std::string> id;
  std::optional<std::string> name;
  std::optional<std::string> aad_object_id;  // "aadObjectId", not used
};

struct ConversationAccount {
  std::optional<std::string> id;
  std::optional<bool> is_group;  // "isGroup", not used
  std::optional<std::string> conversation_type;
  std::optional<std::string> tenant_id;
};

struct Activity {
  std::string type;
  std::optional<std::string> id;
  std::optional<std::string> timestamp;  // not used
  std::optional<std::string> service_url;
  std::optional<std::string> channel_id;
  std::optional<ChannelAccount> from;
  std::optional<ConversationAccount> conversation;
  std::optional<std::string> text;
  std::optional<TenantInfo> tenant;
  std::optional<ChannelData> channel_data;

  // The tenant id from the first of the activity's tenant, its channel
  // data's tenant and its conversation's tenantId that holds one (a present
  // empty id included).
  std::optional<std::string> resolved_tenant_id() const;
};

struct JwkKey {
  std::optional<std::string> kid;
  std::string n;
  std::string e;
  std::string kty;
  std::vector<std::string> endorsements;  // absent: empty; null: refused
};

struct JwksResponse {
  std::vector<JwkKey> keys;
};

struct OpenIdConfig {
  std::string jwks_uri;
};

struct TokenResponse {
  base::log::Secret access_token;
  std::uint64_t expires_in = 0;
};

// Each throws gateway::records::ReadError.
Activity read_activity(std::string_view body);
JwksResponse read_jwks(std::string_view body);
OpenIdConfig read_openid_config(std::string_view body);
TokenResponse read_token_response(std::string_view body);

}  // namespace velmar::gateway::adapters::teams
