/*
 * Reads Bot Framework JSON bodies into the adapter's records. Each record type has a small reader
 * with a table that ties a JSON key to a presence rule and to a function storing the value. A
 * public read function hands the body and its root reader to read_body, and members that are
 * objects themselves go through the reader of their own type. Nothing is kept between calls, so
 * the readers share no mutable state.
 */
#include "gateway/src/adapters/teams/records.hpp"

#include <array>

#include "gateway/src/records/reader.hpp"

namespace velmar::gateway::adapters::teams {
namespace {

using records::Cursor;
using records::Field;
using records::Presence;
using records::emplace_record;

void read_tenant(Cursor& c, TenantInfo& r) {
  // The array size must match the rows: too small does not compile, too large leaves blank rows at
  // the end. The name passed to record below is the one errors show.
  static constexpr std::array<Field<TenantInfo>, 1> kFields{{
      {"id", Presence::Optional, [](Cursor& c, TenantInfo& r) { r.id = c.string(); }},
  }};
  c.record("struct TenantInfo", kFields, r);
}

// read_tenant has to be declared above this point because it is passed as a template argument; for
// the same reason inner records come before the outer ones that use them.
void read_channel_data(Cursor& c, ChannelData& r) {
  static constexpr std::array<Field<ChannelData>, 1> kFields{{
      {"tenant", Presence::Optional,
       [](Cursor& c, ChannelData& r) { emplace_record<TenantInfo, read_tenant>(c, r.tenant); }},
  }};
  c.record("struct ChannelData", kFields, r);
}

void read_account(Cursor& c, ChannelAccount& r) {
  static constexpr std::array<Field<ChannelAccount>, 3> kFields{{
      {"id", Presence::Optional, [](Cursor& c, ChannelAccount& r) { r.id = c.string(); }},
      {"name", Presence::Optional, [](Cursor& c, ChannelAccount& r) { r.name = c.string(); }},
      {"aadObjectId", Presence::Optional, [](Cursor& c, ChannelAccount& r) { r.aad_object_id = c.string(); }},
  }};
  c.record("struct ChannelAccount", kFields, r);
}

void read_conversation(Cursor& c, ConversationAccount& r) {
  using C = ConversationAccount;
  static constexpr std::array<Field<C>, 4> kFields{{
      {"id", Presence::Optional, [](Cursor& c, C& r) { r.id = c.string(); }},
      {"isGroup", Presence::Optional, [](Cursor& c, C& r) { r.is_group = c.boolean(); }},
      {"conversationType", Presence::Optional, [](Cursor& c, C& r) { r.conversation_type = c.string(); }},
      {"tenantId", Presence::Optional, [](Cursor& c, C& r) { r.tenant_id = c.string(); }},
  }};
  c.record("struct ConversationAccount", kFields, r);
}

// Only "type" is required, so code that uses an Activity has to test id, service_url, conversation
// and the other optional members before reading them.
void read_activity_record(Cursor& c, Activity& r) {
  using A = Activity;
  static constexpr std::array<Field<A>, 10> kFields{{
      {"type", Presence::Required, [](Cursor& c, A& r) { r.type = c.string(); }},
      {"id", Presence::Optional, [](Cursor& c, A& r) { r.id = c.string(); }},
      {"timestamp", Presence::Optional, [](Cursor& c, A& r) { r.timestamp = c.string(); }},
      {"serviceUrl", Presence::Optional, [](Cursor& c, A& r) { r.service_url = c.string(); }},
      {"channelId", Presence::Optional, [](Cursor& c, A& r) { r.channel_id = c.string(); }},
      {"from", Presence::Optional, [](Cursor& c, A& r) { emplace_record<ChannelAccount, read_account>(c, r.from); }},
      {"conversation", Presence::Optional,
       [](Cursor& c, A& r) { emplace_record<ConversationAccount, read_conversation>(c, r.conversation); }},
      {"text", Presence::Optional, [](Cursor& c, A& r) { r.text = c.string(); }},
      {"tenant", Presence::Optional, [](Cursor& c, A& r) { emplace_record<TenantInfo, read_tenant>(c, r.tenant); }},
      {"channelData", Presence::Optional,
       [](Cursor& c, A& r) { emplace_record<ChannelData, read_channel_data>(c, r.channel_data); }},
  }};
  c.record("struct Activity", kFields, r);
}

// n, e and kty are taken as plain text: nothing here decodes them or limits kty to one value. A
// key without "kid" is still accepted.
void read_key(Cursor& c, JwkKey& r) {
  static constexpr std::array<Field<JwkKey>, 5> kFields{{
      {"kid", Presence::Optional, [](Cursor& c, JwkKey& r) { r.kid = c.string(); }},
      {"n", Presence::Required, [](Cursor& c, JwkKey& r) { r.n = c.string(); }},
      {"e", Presence::Required, [](Cursor& c, JwkKey& r) { r.e = c.string(); }},
      {"kty", Presence::Required, [](Cursor& c, JwkKey& r) { r.kty = c.string(); }},
      {"endorsements", Presence::Defaulted,
       [](Cursor& c, JwkKey& r) { r.endorsements = c.list<std::string>([](Cursor& c) { return c.string(); }); }},
  }};
  c.record("struct JwkKey", kFields, r);
}

// A key lacking n, e or kty refuses the whole set, not just that key, since a missing required
// member refuses the document.
void read_key_set(Cursor& c, JwksResponse& r) {
  static constexpr std::array<Field<JwksResponse>, 1> kFields{{
      {"keys", Presence::Required,
       [](Cursor& c, JwksResponse& r) { r.keys = records::list_of<JwkKey, read_key>(c); }},
  }};
  c.record("struct JwksResponse", kFields, r);
}

void read_openid(Cursor& c, OpenIdConfig& r) {
  static constexpr std::array<Field<OpenIdConfig>, 1> kFields{{
      {"jwks_uri", Presence::Required, [](Cursor& c, OpenIdConfig& r) { r.jwks_uri = c.string(); }},
  }};
  c.record("struct OpenIdConfig", kFields, r);
}

// The token goes into a Secret as soon as it is read, so the record has no plain string member for
// it. Both keys are required, so the 0 that expires_in starts with never stands for a lifetime the
// answer left out.
void read_token(Cursor& c, TokenResponse& r) {
  static constexpr std::array<Field<TokenResponse>, 2> kFields{{
      {"access_token", Presence::Required,
       [](Cursor& c, TokenResponse& r) { r.access_token = base::log::Secret(c.string()); }},
      {"expires_in", Presence::Required, [](Cursor& c, TokenResponse& r) { r.expires_in = c.u64(); }},
  }};
  c.record("struct TokenResponse", kFields, r);
}

}  // namespace

// This and the three functions below differ only in the record type and root reader they pass. A
// refused body throws, so a returned record has its required keys filled from the document.
Activity read_activity(std::string_view body) {
  return records::read_body<Activity>(body, records::Options{}, &read_activity_record);
}

JwksResponse read_jwks(std::string_view body) {
  return records::read_body<JwksResponse>(body, records::Options{}, &read_key_set);
}

OpenIdConfig read_openid_config(std::string_view body) {
  return records::read_body<OpenIdConfig>(body, records::Options{}, &read_openid);
}

TokenResponse read_token_response(std::string_view body) {
  return records::read_body<TokenResponse>(body, records::Options{}, &read_token);
}

}  // namespace velmar::gateway::adapters::teams
