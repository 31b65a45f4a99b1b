/*
 * Turns loosely shaped JSON from the agent into typed values, and writes configuration options
 * back in the protocol's form. Small helpers look up a member and check its type, and the readers
 * chain them, so a wrong shape at some depth shows up as a missing value instead of an exception.
 * The newer option list is taken whole or not at all, with the older lists as the fallback;
 * unreadable entries of models, modes and usage are skipped one by one. The fresh-session notice
 * is built and recognised here by one shared marker key.
 */
#include "core/src/acp/payload.hpp"

namespace velmar::core::acp {

namespace {

constexpr std::string_view kSessionRestored = "velmar-ext/sessionRestored";

// Null both for a missing key and for a value that is not an object, so callers can look into JSON
// of unknown shape without a type check. The pointer refers into `v` and lasts only as long as `v`
// does.
const json::value* member(const json::value& v, std::string_view key) {
  auto* o = v.if_object();
  return o ? o->if_contains(key) : nullptr;
}

std::optional<std::string> opt_string(const json::value* v) {
  if (v && v->is_string()) return std::string(v->get_string());
  return std::nullopt;
}

// Required text: present and a string. Optional text: absent, null or a string.
bool req_text(const json::value* v, std::string& out) {
  if (!v || !v->is_string()) return false;
  out = std::string(v->get_string());
  return true;
}
// False means a wrong type, not absence: a missing or null member returns true and leaves `out` as
// it was.
bool opt_text(const json::value* v, std::optional<std::string>& out) {
  if (!v || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = std::string(v->get_string());
  return true;
}

std::optional<ConfigOptionValue> read_value(const json::value& v) {
  ConfigOptionValue out;
  if (auto* a = v.if_array()) {
    // The array form is positional: value, name, description. The third place must exist but may
    // be null, so ["a","A"] is refused and ["a","A",null] reads. Further elements are ignored.
    if (a->size() < 3) return std::nullopt;
    if (!req_text(&(*a)[0], out.value) || !req_text(&(*a)[1], out.name) || !opt_text(&(*a)[2], out.description))
      return std::nullopt;
    return out;
  }
  if (!v.is_object()) return std::nullopt;
  if (!req_text(member(v, "value"), out.value) || !req_text(member(v, "name"), out.name) ||
      !opt_text(member(v, "description"), out.description))
    return std::nullopt;
  return out;
}

std::optional<ConfigOption> read_option(const json::value& v) {
  ConfigOption out;
  // Both input forms fill the same seven slots, so one set of checks serves both. The key list
  // below must keep the order of the array form. A slot is null when its key is missing from the
  // object form.
  const json::value* f[7];
  if (auto* a = v.if_array()) {
    if (a->size() < 7) return std::nullopt;
    for (int i = 0; i < 7; ++i) f[i] = &(*a)[static_cast<std::size_t>(i)];
  } else if (v.is_object()) {
    const char* keys[7] = {"id", "name", "description", "category", "type", "currentValue", "options"};
    for (int i = 0; i < 7; ++i) f[i] = member(v, keys[i]);
  } else {
    return std::nullopt;
  }
  if (!req_text(f[0], out.id) || !req_text(f[1], out.name) || !opt_text(f[2], out.description) ||
      !opt_text(f[3], out.category) || !req_text(f[4], out.type) || !req_text(f[5], out.current_value))
    return std::nullopt;
  if (!f[6] || !f[6]->is_array()) return std::nullopt;
  // One unreadable value refuses the whole option instead of shortening its list. An empty list is
  // accepted.
  for (auto& e : f[6]->get_array()) {
    auto val = read_value(e);
    if (!val) return std::nullopt;
    out.options.push_back(std::move(*val));
  }
  return out;
}

// Takes whole numbers from 0 up in either integer kind of the JSON library; -1, 3.5 and "3" give
// an absent count.
std::optional<std::uint64_t> count(const json::value* v) {
  if (!v) return std::nullopt;
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
  return std::nullopt;
}

// A JSON 5 parses as an integer and 5.5 as a double, so all three numeric kinds are accepted.
std::optional<double> number(const json::value* v) {
  if (!v) return std::nullopt;
  if (v->is_double()) return v->get_double();
  if (v->is_int64()) return static_cast<double>(v->get_int64());
  if (v->is_uint64()) return static_cast<double>(v->get_uint64());
  return std::nullopt;
}

}  // namespace

// The ACP form: an option read from the older "modes" and "models" lists
// is kept as "enum" with the category "agent" for the chat menus, which the
// protocol writes "select" and "mode".
json::object ConfigOption::to_json() const {
  // Keys go in alphabetically, and Boost.JSON keeps the insertion order, so the written text has a
  // fixed key order. Absent optional fields are left out, not written as null.
  json::object o;
  if (category) o["category"] = *category == "agent" ? std::string_view("mode") : std::string_view(*category);
  o["currentValue"] = current_value;
  if (description) o["description"] = *description;
  o["id"] = id;
  o["name"] = name;
  json::array vals;
  for (const auto& v : options) {
    json::object e;
    if (v.description) e["description"] = *v.description;
    e["name"] = v.name;
    e["value"] = v.value;
    vals.push_back(std::move(e));
  }
  o["options"] = std::move(vals);
  o["type"] = type == "enum" ? std::string_view("select") : std::string_view(type);
  return o;
}

json::array config_options_to_json(const std::vector<ConfigOption>& options) {
  json::array a;
  for (const auto& o : options) a.push_back(o.to_json());
  return a;
}

std::vector<ConfigOption> parse_config_options(const json::value& v) {
  // The list counts only if it has entries and all of them read. Otherwise the partial result is
  // dropped and the older lists are tried: an empty "configOptions" beside a filled "modes" still
  // yields the agent option.
  if (auto* list = member(v, "configOptions"); list && list->is_array()) {
    std::vector<ConfigOption> out;
    bool ok = true;
    for (auto& e : list->get_array()) {
      auto opt = read_option(e);
      if (!opt) {
        ok = false;
        break;
      }
      out.push_back(std::move(*opt));
    }
    if (ok && !out.empty()) return out;
  }
  std::vector<ConfigOption> out;
  if (auto* models = member(v, "models")) {
    std::string current = opt_string(member(*models, "currentModelId")).value_or("");
    std::vector<ConfigOptionValue> vals;
    if (auto* avail = member(*models, "availableModels"); avail && avail->is_array()) {
      for (auto& e : avail->get_array()) {
        const json::value* key = member(e, "modelId");
        // "id" is tried only when "modelId" is missing; a "modelId" that is not a string skips the
        // entry.
        if (!key) key = member(e, "id");
        if (!key || !key->is_string()) continue;
        ConfigOptionValue cv;
        cv.value = std::string(key->get_string());
        cv.name = opt_string(member(e, "name")).value_or(cv.value);
        cv.description = opt_string(member(e, "description"));
        vals.push_back(std::move(cv));
      }
    }
    if (!vals.empty())
      out.push_back(ConfigOption{"model", "Model", "AI model selection", "model", "enum", current, std::move(vals)});
  }
  if (auto* modes = member(v, "modes")) {
    std::string current = opt_string(member(*modes, "currentModeId")).value_or("");
    std::vector<ConfigOptionValue> vals;
    if (auto* avail = member(*modes, "availableModes"); avail && avail->is_array()) {
      for (auto& e : avail->get_array()) {
        const json::value* key = member(e, "id");
        if (!key || !key->is_string()) continue;
        ConfigOptionValue cv;
        cv.value = std::string(key->get_string());
        cv.name = opt_string(member(e, "name")).value_or(cv.value);
        cv.description = opt_string(member(e, "description"));
        vals.push_back(std::move(cv));
      }
    }
    // Without a usable entry no option is added, so the older lists do not produce an empty menu.
    if (!vals.empty())
      out.push_back(ConfigOption{"agent", "Agent", "Agent mode selection", "agent", "enum", current, std::move(vals)});
  }
  return out;
}

bool TurnResult::is_silent_failure() const noexcept {
  // An absent output count is not zero: a turn without usage data is not reported as silent.
  return stop_reason == "end_turn" && output_tokens && *output_tokens == 0;
}

TurnResult parse_turn_result(const json::value& r) {
  TurnResult t;
  t.stop_reason = opt_string(member(r, "stopReason"));
  if (auto* usage = member(r, "usage")) {
    t.input_tokens = count(member(*usage, "inputTokens"));
    t.output_tokens = count(member(*usage, "outputTokens"));
    t.total_tokens = count(member(*usage, "totalTokens"));
  }
  return t;
}

std::optional<UsageReport> parse_usage_report(const json::value& v) {
  auto* success = member(v, "success");
  if (!success || !success->is_bool() || !success->get_bool()) return std::nullopt;
  auto* data = member(v, "data");
  if (!data) return std::nullopt;
  auto plan = opt_string(member(*data, "planName"));
  if (!plan) return std::nullopt;
  UsageReport rep;
  rep.plan_name = *plan;
  rep.billing_cycle_reset = opt_string(member(*data, "billingCycleReset"));
  if (auto* list = member(*data, "usageBreakdowns"); list && list->is_array()) {
    for (auto& e : list->get_array()) {
      auto name = opt_string(member(e, "displayName"));
      auto used = number(member(e, "used"));
      if (!name || !used) continue;
      UsageBreakdown b;
      b.display_name = *name;
      b.used = *used;
      auto* has_limit_v = member(e, "hasLimit");
      auto limit = number(member(e, "limit"));
      // A boolean "hasLimit" decides; without one, a readable "limit" does. So
      // {"hasLimit":false,"limit":50} gives no limit and {"limit":50} alone gives 50.
      bool has_limit = has_limit_v && has_limit_v->is_bool() ? has_limit_v->get_bool() : limit.has_value();
      if (has_limit) b.limit = limit;
      b.percentage = count(member(e, "percentage"));
      b.overage_charges = number(member(e, "overageCharges"));
      b.currency = opt_string(member(e, "currency"));
      rep.usage_breakdowns.push_back(std::move(b));
    }
  }
  return rep;
}

json::object fresh_session_chunk() {
  json::object content;
  content["text"] = kFreshSessionNotice;
  content["type"] = "text";
  json::object meta;
  meta[kSessionRestored] = false;
  json::object u;
  u["_meta"] = std::move(meta);
  u["content"] = std::move(content);
  u["sessionUpdate"] = "agent_message_chunk";
  return u;
}

// Goes by the marker and not by the text: a missing marker, or one that is true, means an ordinary
// chunk. Types are checked before values are taken, which noexcept relies on, as a mismatched get
// would throw.
bool is_fresh_session_chunk(const json::value& update) noexcept {
  const auto* u = update.if_object();
  const auto* kind = u ? u->if_contains("sessionUpdate") : nullptr;
  if (!kind || !kind->is_string() || kind->get_string() != "agent_message_chunk") return false;
  const auto* meta = u->if_contains("_meta");
  const auto* m = meta ? meta->if_object() : nullptr;
  const auto* restored = m ? m->if_contains(kSessionRestored) : nullptr;
  return restored && restored->is_bool() && !restored->get_bool();
}

std::optional<AcpEvent> classify_notification(const JsonRpcMessage& m) {
  if (!m.params) return std::nullopt;
  auto* update = member(*m.params, "update");
  if (!update) return std::nullopt;
  auto kind = opt_string(member(*update, "sessionUpdate"));
  if (!kind) return std::nullopt;
  // A missing id or title becomes "" and does not drop the event.
  std::string id = opt_string(member(*update, "toolCallId")).value_or("");
  std::string title = opt_string(member(*update, "title")).value_or("");
  if (*kind == "agent_message_chunk") {
    auto* content = member(*update, "content");
    auto text = content ? opt_string(member(*content, "text")) : std::nullopt;
    if (!text) return std::nullopt;
    return event::Text{*text};
  }
  if (*kind == "agent_thought_chunk") return event::Thinking{};
  if (*kind == "tool_call") return event::ToolStart{id, title};
  if (*kind == "tool_call_update") {
    std::string status = opt_string(member(*update, "status")).value_or("");
    // These two states end a tool call. Another status, or none, is reported as a start again with
    // the same id, so consumers must expect repeated starts.
    if (status == "completed" || status == "failed") return event::ToolDone{id, title, status};
    return event::ToolStart{id, title};
  }
  if (*kind == "config_option_update") return event::ConfigUpdate{parse_config_options(*update)};
  if (*kind == "plan") return event::Plan{};
  return std::nullopt;
}

}  // namespace velmar::core::acp
