#include "core/src/discord/model.hpp"

#include <algorithm>

#include <boost/json.hpp>

#include "base/text/env.hpp"
#include "core/src/discord/ids.hpp"
#include "core/src/trust/timestamp.hpp"

namespace velmar::core::discord {

namespace json = boost::json;

namespace {

const json::object* obj_of(const json::value& v) { return v.if_object(); }

const json::value* field(const json::object* o, std::string_view key) {
  if (!o) return nullptr;
  const auto* v = o->if_contains(key);
  return v && !v->is_null() ? v : nullptr;
}

std::optional<std::string> str(const json::object* o, std::string_view key) {
  const auto* v = field(o, key);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->as_string());
}

std::optional<std::uint64_t> id(const json::object* o, std::string_view key) {
  const auto* v = field(o, key);
  if (!v) return std::nullopt;
  std::uint64_t out = 0;
  if (v->is_string()) out = try_parse_id(v->as_string());
  else if (v->is_uint64()) out = v->as_uint64();
  else if (v->is_int64() && v->as_int64() > 0) out = static_cast<std::uint64_t>(v->as_int64());
  if (out == 0) return std::nullopt;
  return out;
}

std::optional<std::int64_t> integer(const json::object* o, std::string_view key) {
  const auto* v = field(o, key);
  if (!v) return std::nullopt;
  if (v->is_int64()) return v->as_int64();
  if (v->is_uint64() && v->as_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(v->as_uint64());
  return std::nullopt;
}

bool boolean(const json::object* o, std::string_view key) {
  const auto* v = field(o, key);
  return v && v->is_bool() && v->as_bool();
}

const json::array* arr(const json::object* o, std::string_view key) {
  const auto* v = field(o, key);
  return v ? v->if_array() : nullptr;
}

}  // namespace

User decode_user(const json::value& v) {
  const auto* o = obj_of(v);
  User u;
  u.id = id(o, "id").value_or(0);
  u.username = str(o, "username").value_or("");
  u.global_name = str(o, "global_name");
  u.bot = boolean(o, "bot");
  return u;
}

Member decode_member(const json::value& v) {
  const auto* o = obj_of(v);
  Member m;
  m.nick = str(o, "nick");
  if (const auto* u = field(o, "user"); u && u->is_object()) m.user = decode_user(*u);
  if (auto p = str(o, "permissions")) m.permissions = base::text::parse_unsigned(*p);
  return m;
}

Channel decode_channel(const json::value& v) {
  const auto* o = obj_of(v);
  Channel c;
  c.id = id(o, "id").value_or(0);
  c.type = static_cast<int>(integer(o, "type").value_or(0));
  c.guild_id = id(o, "guild_id");
  c.parent_id = id(o, "parent_id");
  c.owner_id = id(o, "owner_id");
  c.name = str(o, "name");
  c.has_thread_metadata = field(o, "thread_metadata") != nullptr;
  return c;
}

Message decode_message(const json::value& v) {
  const auto* o = obj_of(v);
  Message m;
  m.id = id(o, "id").value_or(0);
  m.channel_id = id(o, "channel_id").value_or(0);
  m.guild_id = id(o, "guild_id");
  if (const auto* a = field(o, "author")) m.author = decode_user(*a);
  if (const auto* mem = field(o, "member"); mem && mem->is_object()) m.member = decode_member(*mem);
  m.content = str(o, "content").value_or("");
  m.type = static_cast<int>(integer(o, "type").value_or(0));
  if (const auto* list = arr(o, "mentions")) {
    for (const auto& u : *list) {
      if (auto i = id(u.if_object(), "id")) m.mentions.push_back(*i);
    }
  }
  if (const auto* list = arr(o, "mention_roles")) {
    for (const auto& r : *list) {
      if (r.is_string()) {
        if (auto i = try_parse_id(r.as_string())) m.mention_roles.push_back(i);
      }
    }
  }
  if (const auto* list = arr(o, "attachments")) {
    for (const auto& a : *list) {
      const auto* ao = a.if_object();
      if (!ao) continue;
      Attachment at;
      at.id = id(ao, "id").value_or(0);
      at.filename = str(ao, "filename").value_or("");
      at.url = str(ao, "url").value_or("");
      at.content_type = str(ao, "content_type");
      at.size = static_cast<std::uint64_t>(std::max<std::int64_t>(0, integer(ao, "size").value_or(0)));
      m.attachments.push_back(std::move(at));
    }
  }
  m.timestamp = str(o, "timestamp").value_or("");
  if (const auto* t = field(o, "thread"); t && t->is_object()) m.thread = decode_channel(*t);
  return m;
}

ReactionEvent decode_reaction(const json::value& v) {
  const auto* o = obj_of(v);
  ReactionEvent r;
  r.user_id = id(o, "user_id");
  r.channel_id = id(o, "channel_id").value_or(0);
  r.message_id = id(o, "message_id").value_or(0);
  r.guild_id = id(o, "guild_id");
  if (const auto* mem = field(o, "member"); mem && mem->is_object()) r.member = decode_member(*mem);
  if (const auto* e = field(o, "emoji"); e && e->is_object()) {
    r.emoji.id = id(e->if_object(), "id");
    r.emoji.name = str(e->if_object(), "name");
  }
  r.message_author_id = id(o, "message_author_id");
  return r;
}

User Interaction::invoker() const {
  if (member && member->user) return *member->user;
  return user.value_or(User{});
}

Interaction decode_interaction(const json::value& v) {
  const auto* o = obj_of(v);
  Interaction i;
  i.id = id(o, "id").value_or(0);
  i.application_id = id(o, "application_id").value_or(0);
  i.type = static_cast<int>(integer(o, "type").value_or(0));
  i.token = str(o, "token").value_or("");
  i.guild_id = id(o, "guild_id");
  i.channel_id = id(o, "channel_id").value_or(0);
  if (const auto limit = integer(o, "attachment_size_limit"); limit && *limit >= 0) {
    i.attachment_size_limit = static_cast<std::uint32_t>(std::min<std::int64_t>(*limit, 0xFFFFFFFF));
  }
  if (const auto* c = field(o, "channel"); c && c->is_object()) {
    i.channel = decode_channel(*c);
    if (i.channel_id == 0) i.channel_id = i.channel->id;
  }
  if (const auto* m = field(o, "member"); m && m->is_object()) i.member = decode_member(*m);
  if (const auto* u = field(o, "user"); u && u->is_object()) i.user = decode_user(*u);
  if (const auto* d = field(o, "data"); d && d->is_object()) {
    const auto* dob = d->if_object();
    i.command_name = str(dob, "name").value_or("");
    i.custom_id = str(dob, "custom_id").value_or("");
    if (const auto* list = arr(dob, "options")) {
      for (const auto& opt : *list) {
        const auto* oo = opt.if_object();
        if (!oo) continue;
        CommandOption co;
        co.name = str(oo, "name").value_or("");
        if (const auto* val = field(oo, "value")) co.value = *val;
        i.options.push_back(std::move(co));
      }
    }
    if (const auto* list = arr(dob, "values")) {
      for (const auto& val : *list) {
        if (val.is_string()) i.values.emplace_back(val.as_string());
      }
    }
  }
  return i;
}

std::optional<std::int64_t> decode_heartbeat_interval(const json::value& d) {
  const auto* o = d.if_object();
  if (!field(o, "heartbeat_interval")) return kDefaultHeartbeatMs;
  const auto ms = integer(o, "heartbeat_interval");
  if (!ms || *ms < 1 || *ms > kMaxHeartbeatMs) return std::nullopt;
  return ms;
}

ReadyEvent decode_ready(const json::value& v) {
  const auto* o = obj_of(v);
  ReadyEvent r;
  if (const auto* u = field(o, "user")) r.user = decode_user(*u);
  r.session_id = str(o, "session_id").value_or("");
  r.resume_gateway_url = str(o, "resume_gateway_url").value_or("");
  if (const auto* a = field(o, "application"); a && a->is_object()) r.application_id = id(a->if_object(), "id").value_or(0);
  if (const auto* list = arr(o, "guilds")) {
    for (const auto& g : *list) {
      if (auto i = id(g.if_object(), "id")) r.guild_ids.push_back(*i);
    }
  }
  return r;
}

std::string snowflake_time(std::uint64_t id) {
  const std::uint64_t ms = (id >> 22) + 1420070400000ULL;
  return trust::format_utc_millis(ms / 1000, static_cast<std::uint32_t>(ms % 1000));
}

}  // namespace velmar::core::discord
