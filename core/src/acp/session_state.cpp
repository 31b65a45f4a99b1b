#include "core/src/acp/session_state.hpp"

#include <algorithm>
#include <vector>

#include "base/crypto/random.hpp"
#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"
#include "core/src/acp/protocol.hpp"

namespace velmar::core::acp {

namespace json = boost::json;

namespace {

// Sets o[key] = v; true when that changed the object.
bool put(json::object& o, std::string_view key, json::value v) {
  auto it = o.find(key);
  if (it != o.end()) {
    if (it->value() == v) return false;
    it->value() = std::move(v);
    return true;
  }
  o.emplace(key, std::move(v));
  return true;
}

bool is_text(const json::value* v, std::string_view want) {
  return v && v->is_string() && v->get_string() == want;
}

const json::string* text_at(const json::object& o, std::string_view key) {
  if (auto* v = o.if_contains(key)) return v->if_string();
  return nullptr;
}

json::object& object_member(json::object& o, std::string_view key) {
  auto& v = o[key];
  if (!v.is_object()) v = json::object();
  return v.get_object();
}

bool end_unstarted_tools(json::object& state) {
  auto& tools = object_member(state, "tools");
  std::vector<std::string> gone;
  for (auto& e : tools)
    if (auto* t = e.value().if_object(); t && is_text(t->if_contains("status"), "pending")) gone.emplace_back(e.key());
  for (auto& k : gone) tools.erase(k);
  return !gone.empty();
}

bool end_cancelled_tools(json::object& state) {
  auto& tools = object_member(state, "tools");
  std::vector<std::string> gone;
  for (auto& e : tools) {
    const json::value* bg = e.value().is_object() ? e.value().get_object().if_contains("background") : nullptr;
    if (!(bg && bg->is_bool() && bg->get_bool())) gone.emplace_back(e.key());
  }
  for (auto& k : gone) tools.erase(k);
  return !gone.empty();
}

void bump(json::object& state, bool changed) {
  if (!changed) return;
  std::uint64_t rev = 0;
  if (auto* r = state.if_contains("revision")) {
    if (r->is_uint64()) rev = r->get_uint64();
    else if (r->is_int64() && r->get_int64() >= 0) rev = static_cast<std::uint64_t>(r->get_int64());
  }
  state["revision"] = rev + 1;
}

// The first `n` Unicode scalar values of s.
std::string first_chars(std::string_view s, std::size_t n) {
  std::size_t pos = 0, count = 0;
  while (pos < s.size() && count < n) {
    base::text::next_code_point(s, pos);
    ++count;
  }
  return std::string(s.substr(0, pos));
}

std::size_t char_count(std::string_view s) {
  std::size_t pos = 0, count = 0;
  while (pos < s.size()) {
    base::text::next_code_point(s, pos);
    ++count;
  }
  return count;
}

std::string collapse_white_space(std::string_view s) {
  std::string out;
  std::size_t pos = 0;
  bool pending_space = false;
  while (pos < s.size()) {
    std::size_t start = pos;
    char32_t cp = base::text::next_code_point(s, pos);
    if (base::text::is_white_space(cp)) {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out += ' ';
    pending_space = false;
    out.append(s.substr(start, pos - start));
  }
  return out;
}

std::optional<std::string> step_description(const json::object& update) {
  const json::string* title = text_at(update, "title");
  if (!title || !title->starts_with("mcp")) return std::nullopt;
  const json::value* source = nullptr;
  if (title->starts_with("mcp__")) {
    source = update.if_contains("rawInput");
  } else if (title->size() > 3 && (*title)[3] == '.') {
    if (auto* raw = update.if_contains("rawInput"); raw && raw->is_object()) source = raw->get_object().if_contains("arguments");
  } else {
    return std::nullopt;
  }
  if (!source || !source->is_object()) return std::nullopt;
  const json::string* text = text_at(source->get_object(), "description");
  if (!text) text = text_at(source->get_object(), "label");
  if (!text) return std::nullopt;
  std::string collapsed = collapse_white_space(*text);
  if (collapsed.empty()) return std::nullopt;
  return first_chars(collapsed, 200);
}

// Drops the front of `s` so that at most kTerminalOutputCap bytes stay,
// starting on a character boundary.
bool cap_output(json::string& s) {
  if (s.size() <= kTerminalOutputCap) return false;
  std::size_t cut = s.size() - kTerminalOutputCap;
  while (cut < s.size() && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) ++cut;
  s.erase(0, cut);
  return true;
}

// `meta` is the update's "_meta" (nullptr when missing).
bool apply_terminal_fields(json::object& entry, const json::object& update, const json::value* meta) {
  auto at = [&](std::string_view p) -> const json::value* { return meta ? find_pointer(*meta, p) : nullptr; };
  std::optional<std::string> terminal_id;
  if (auto* content = update.if_contains("content"); content && content->is_array()) {
    for (auto& el : content->get_array()) {
      auto* o = el.if_object();
      if (!o || !is_text(o->if_contains("type"), "terminal")) continue;
      if (auto* tid = text_at(*o, "terminalId")) {
        terminal_id = std::string(*tid);
        break;
      }
    }
  }
  if (!terminal_id)
    if (auto* v = at("/terminal_info/terminalId"); v && v->is_string())
      terminal_id = std::string(v->get_string());
  if (!terminal_id)
    if (auto* t = entry.if_contains("terminal"); t && t->is_object())
      if (auto* tid = text_at(t->get_object(), "terminalId")) terminal_id = std::string(*tid);
  if (!terminal_id) return false;

  bool changed = false;
  auto it = entry.find("terminal");
  if (it == entry.end() || !it->value().is_object()) {
    entry["terminal"] = json::object();
    changed = true;
  }
  auto& term = entry["terminal"].get_object();
  changed |= put(term, "terminalId", json::string(*terminal_id));
  const json::value* cmd = at("/terminal_info/command");
  if (!(cmd && cmd->is_string())) cmd = update.if_contains("title");
  if (cmd && cmd->is_string()) changed |= put(term, "command", *cmd);
  if (auto* full = at("/terminal_output"); full && full->is_string()) {
    json::string out = full->get_string();
    bool cut = cap_output(out);
    changed |= put(term, "output", std::move(out));
    if (cut) changed |= put(term, "outputTruncated", true);
  }
  if (auto* delta = at("/terminal_output_delta"); delta && delta->is_string()) {
    auto& out_v = term["output"];
    if (!out_v.is_string()) {
      out_v = json::string();
      changed = true;
    }
    auto& out = out_v.get_string();
    if (!delta->get_string().empty()) {
      out.append(delta->get_string());
      changed = true;
    }
    if (cap_output(out)) changed |= put(term, "outputTruncated", true);
  }
  changed |= put(term, "status", "running");
  return changed;
}

std::optional<json::object> agent_command(const json::value& element) {
  auto* o = element.if_object();
  if (!o) return std::nullopt;
  const json::string* name = text_at(*o, "name");
  if (!name) return std::nullopt;
  std::size_t n = char_count(*name);
  if (n < 1 || n > 64) return std::nullopt;
  json::object entry;
  const json::string* desc = text_at(*o, "description");
  entry["description"] = desc ? first_chars(*desc, 200) : std::string();
  if (auto* hint = find_pointer(element, "/input/hint"); hint && hint->is_string())
    entry["hint"] = first_chars(hint->get_string(), 100);
  entry["name"] = *name;
  return entry;
}

void write_stamp(json::object& update, const json::value& token, const json::value& epoch, bool background) {
  auto& meta = update["_meta"];
  if (!meta.is_object()) meta = json::object();
  auto& m = meta.get_object();
  m["velmar-ext/taskToken"] = token;
  m["velmar-ext/taskEpoch"] = epoch;
  m["velmar-ext/backgroundTool"] = background;
}

}  // namespace

json::value sorted_copy(const json::value& v) {
  if (const auto* o = v.if_object()) {
    std::vector<const json::key_value_pair*> kv;
    for (const auto& e : *o) kv.push_back(&e);
    std::sort(kv.begin(), kv.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
    json::object out;
    out.reserve(kv.size());
    for (auto* e : kv) out.emplace(e->key(), sorted_copy(e->value()));
    return out;
  }
  if (const auto* a = v.if_array()) {
    json::array out;
    out.reserve(a->size());
    for (const auto& e : *a) out.push_back(sorted_copy(e));
    return out;
  }
  return v;
}

SessionState::SessionState() {
  obj_["activity"] = "working";
  obj_["asyncTasks"] = json::object();
  obj_["epoch"] = base::crypto::uuid_v4();
  obj_["operation"] = "none";
  obj_["providerDetails"] = nullptr;
  obj_["providerState"] = "unknown";
  obj_["revision"] = 0u;
  obj_["state"] = "unknown";
  obj_["tools"] = json::object();
}

json::value SessionState::snapshot() const {
  std::lock_guard lock(mu_);
  return sorted_copy(obj_);
}

std::string SessionState::epoch() const {
  std::lock_guard lock(mu_);
  const json::string* e = text_at(obj_, "epoch");
  return e ? std::string(*e) : std::string();
}

std::uint64_t SessionState::revision() const {
  std::lock_guard lock(mu_);
  auto* r = obj_.if_contains("revision");
  return r && r->is_uint64() ? r->get_uint64() : (r && r->is_int64() && r->get_int64() > 0 ? r->get_int64() : 0);
}

void SessionState::set(std::string_view word) {
  std::lock_guard lock(mu_);
  bool changed = put(obj_, "state", json::string(word));
  if (word == "interrupted") {
    changed |= end_unstarted_tools(obj_);
    changed |= put(obj_, "operation", "none");
    changed |= put(obj_, "planStep", nullptr);
  }
  changed |= put(obj_, "providerState", json::string(word));
  bump(obj_, changed);
}

void SessionState::operation(std::string_view op) {
  std::lock_guard lock(mu_);
  bool changed = false;
  if (is_text(obj_.if_contains("operation"), "cancelling") && op != "cancelling") changed |= end_cancelled_tools(obj_);
  changed |= put(obj_, "operation", json::string(op));
  if (op != "prompt")
    changed |= put(obj_, "planStep", nullptr);
  else
    changed |= put(obj_, "activity", "working");
  bump(obj_, changed);
}

void SessionState::initialized() {
  std::lock_guard lock(mu_);
  bool changed = false;
  if (is_text(obj_.if_contains("state"), "unknown") && is_text(obj_.if_contains("providerState"), "unknown")) {
    changed |= put(obj_, "state", "idle");
    changed |= put(obj_, "providerState", "idle");
    changed |= put(obj_, "providerDetails", json::object{{"source", "session_initialized"}});
  }
  bump(obj_, changed);
}

bool SessionState::observe_locked(const json::object& update) {
  const json::string* kind = text_at(update, "sessionUpdate");
  if (!kind) return false;
  // JSON pointers below are taken from the update object.
  auto ptr = [&](std::string_view p) -> const json::value* {
    if (!p.starts_with("/_meta")) return nullptr;
    auto* meta = update.if_contains("_meta");
    if (!meta) return nullptr;
    return find_pointer(*meta, p.substr(6));
  };
  bool changed = false;
  if (*kind == "plan") {
    if (!is_text(obj_.if_contains("operation"), "prompt")) return false;
    json::value step = nullptr;
    if (auto* entries = update.if_contains("entries"); entries && entries->is_array()) {
      for (auto& el : entries->get_array()) {
        auto* o = el.if_object();
        if (!o || !is_text(o->if_contains("status"), "in_progress")) continue;
        const json::string* content = text_at(*o, "content");
        if (!content || base::text::trim(*content).empty()) continue;
        step = *content;
        break;
      }
    }
    return put(obj_, "planStep", std::move(step));
  }
  if (*kind == "tool_call" || *kind == "tool_call_update") {
    if (auto* a = obj_.if_contains("activity"); a && a->is_object()) changed |= put(obj_, "activity", "working");
    const json::string* id = text_at(update, "toolCallId");
    if (!id) return changed;
    auto& tools = object_member(obj_, "tools");
    const json::string* status = text_at(update, "status");
    bool finished = (status && (*status == "completed" || *status == "failed" || *status == "cancelled" || *status == "stopped")) ||
                    ptr("/_meta/terminal_exit") != nullptr;
    if (finished) {
      changed |= tools.erase(*id) > 0;
      return changed;
    }
    if (*kind == "tool_call_update" && !tools.contains(*id)) return changed;
    auto& slot = tools[*id];
    if (!slot.is_object()) {
      slot = json::object{{"id", *id}, {"ownershipToken", base::crypto::uuid_v4()}, {"status", "pending"}};
      changed = true;
    }
    auto& entry = slot.get_object();
    for (const char* key : {"status", "title", "kind"})
      if (const json::string* v = text_at(update, key)) changed |= put(entry, key, *v);
    if (auto d = step_description(update)) changed |= put(entry, "description", json::string(*d));
    changed |= apply_terminal_fields(entry, update, update.if_contains("_meta"));
    return changed;
  }
  if (*kind == "agent_message_chunk") return put(obj_, "activity", "responding");
  if (*kind == "agent_thought_chunk") return put(obj_, "activity", "thinking");
  if (*kind == "session_info_update") {
    if (auto* err = ptr("/_meta/dever/error"); err && err->is_object()) {
      auto& eo = err->get_object();
      auto* will = eo.if_contains("willRetry");
      if (will && will->is_bool() && will->get_bool()) {
        auto* details = eo.if_contains("additionalDetails");
        auto* message = eo.if_contains("message");
        json::object retry{{"additionalDetails", details ? *details : json::value(nullptr)},
                           {"message", message ? *message : json::value(nullptr)}};
        changed |= put(obj_, "activity", json::object{{"retry", std::move(retry)}});
      }
    }
    std::optional<std::string> word;
    if (auto* s = ptr("/_meta/tarkel-ext~1sessionState/state")) {
      if (s->is_string()) word = std::string(s->get_string());
    } else if (auto* t = ptr("/_meta/dever/threadStatus/type"); t && t->is_string()) {
      word = std::string(t->get_string());
    }
    if (auto* d = ptr("/_meta/dever/threadStatus"))
      changed |= put(obj_, "providerDetails", *d);
    else if (auto* d2 = ptr("/_meta/tarkel-ext~1sessionState"))
      changed |= put(obj_, "providerDetails", *d2);
    if (word) {
      changed |= put(obj_, "providerState", json::string(*word));
      std::string_view state = "unknown";
      if (*word == "idle") {
        if (is_text(obj_.if_contains("operation"), "cancelling")) {
          changed |= end_cancelled_tools(obj_);
          changed |= put(obj_, "operation", "none");
        }
        changed |= end_unstarted_tools(obj_);
        for (auto& e : object_member(obj_, "tools"))
          if (auto* t = e.value().if_object()) changed |= put(*t, "background", true);
        state = "idle";
      } else if (*word == "active") {
        state = "active";
      } else if (*word == "interrupted" || *word == "systemError" || *word == "notLoaded") {
        changed |= put(obj_, "planStep", nullptr);
        changed |= end_unstarted_tools(obj_);
        state = "interrupted";
      }
      changed |= put(obj_, "state", json::string(state));
    }
    return changed;
  }
  if (*kind == "async_task_spawned" || *kind == "async_task_state_update") {
    const json::string* tid = text_at(update, "asyncTaskId");
    if (!tid) return false;
    auto& tasks = object_member(obj_, "asyncTasks");
    auto& slot = tasks[*tid];
    if (!slot.is_object()) {
      slot = json::object{{"id", *tid}};
      changed = true;
    }
    auto& task = slot.get_object();
    for (const char* key : {"state", "name", "toolCallId"})
      if (const json::string* v = text_at(update, key)) changed |= put(task, key, *v);
    if (*kind == "async_task_spawned") {
      bool keep = is_text(task.if_contains("state"), "running") && text_at(task, "ownershipToken") != nullptr;
      if (!keep) changed |= put(task, "ownershipToken", json::string(base::crypto::uuid_v4()));
      changed |= put(task, "state", "running");
    }
    return changed;
  }
  if (*kind == "available_commands_update") {
    auto* list = update.if_contains("availableCommands");
    if (!list || !list->is_array()) return false;
    json::array commands;
    for (auto& el : list->get_array()) {
      if (commands.size() >= 100) break;
      if (auto c = agent_command(el)) commands.push_back(std::move(*c));
    }
    return put(obj_, "commands", std::move(commands));
  }
  return false;
}

void SessionState::observe(const json::value* params) {
  if (!params || !params->is_object()) return;
  auto* update = params->get_object().if_contains("update");
  if (!update) return;
  std::lock_guard lock(mu_);
  bool changed = update->is_object() && observe_locked(update->get_object());
  bump(obj_, changed);
}

void SessionState::observe_and_stamp(json::value* params) {
  if (!params || !params->is_object()) return;
  auto* update_v = params->get_object().if_contains("update");
  if (!update_v) return;
  std::lock_guard lock(mu_);
  auto* update = update_v->if_object();
  // The token and background mark of the call before the fold: the update
  // that finishes a call removes its entry but is still stamped with it.
  json::value prev_token = nullptr;
  bool prev_background = false, prev_exists = false;
  const json::string* tool_id = update ? text_at(*update, "toolCallId") : nullptr;
  std::string tool_id_copy = tool_id ? std::string(*tool_id) : std::string();
  if (tool_id) {
    if (auto* t = object_member(obj_, "tools").if_contains(*tool_id); t && t->is_object()) {
      prev_exists = true;
      if (auto* tok = t->get_object().if_contains("ownershipToken")) prev_token = *tok;
      auto* bg = t->get_object().if_contains("background");
      prev_background = bg && bg->is_bool() && bg->get_bool();
    }
  }
  bump(obj_, update && observe_locked(*update));
  if (!update) return;
  const json::string* kind = text_at(*update, "sessionUpdate");
  if (!kind) return;
  bool tool_kind = *kind == "tool_call" || *kind == "tool_call_update";
  bool task_kind = *kind == "async_task_spawned" || *kind == "async_task_state_update";
  if (!tool_kind && !task_kind) return;
  json::value epoch = nullptr;
  if (auto* e = obj_.if_contains("epoch")) epoch = *e;
  json::value token = nullptr;
  bool background = false;
  if (tool_kind && tool_id) {
    auto& tools = object_member(obj_, "tools");
    if (auto* t = tools.if_contains(tool_id_copy); t && !t->is_null()) {
      if (auto* o = t->if_object()) {
        if (auto* tok = o->if_contains("ownershipToken")) token = *tok;
        auto* bg = o->if_contains("background");
        background = bg && bg->is_bool() && bg->get_bool();
      }
    } else if (prev_exists) {
      token = prev_token;
      background = prev_background;
    }
    if (background) {
      for (auto& e : object_member(obj_, "asyncTasks"))
        if (auto* task = e.value().if_object(); task && is_text(task->if_contains("toolCallId"), tool_id_copy)) {
          background = false;
          break;
        }
    }
  } else if (task_kind) {
    if (const json::string* tid = text_at(*update, "asyncTaskId")) {
      if (auto* t = object_member(obj_, "asyncTasks").if_contains(*tid); t && t->is_object())
        if (auto* tok = t->get_object().if_contains("ownershipToken")) token = *tok;
    }
  }
  write_stamp(*update, token, epoch, background);
}

}  // namespace velmar::core::acp
