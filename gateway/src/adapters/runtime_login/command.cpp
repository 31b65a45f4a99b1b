#include "gateway/src/adapters/runtime_login/command.hpp"

#include <boost/json.hpp>

#include "base/log/log.hpp"
#include "base/text/env.hpp"
#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"
#include "gateway/src/adapters/runtime_login/log_detail.hpp"

extern char** environ;

namespace velmar::gateway::adapters::runtime_login {

using detail::kTarget;

std::optional<LoginCommand> parse_login_command(std::string_view text) {
  const std::string_view t = base::text::trim(text);
  std::vector<std::string> words;
  if (!t.empty() && t.front() == '[') {
    boost::json::error_code ec;
    const auto v = boost::json::parse(boost::json::string_view(t.data(), t.size()), ec);
    std::string error = ec ? ec.message() : std::string();
    if (!ec && !v.is_array()) error = "not an array";
    if (error.empty()) {
      for (const auto& e : v.get_array()) {
        if (!e.is_string()) {
          error = "an element is not a string";
          break;
        }
        words.emplace_back(e.get_string());
      }
    }
    if (!error.empty()) {
      VLOG_WARN(kTarget, "a command is not a JSON string array; it is ignored", base::log::kv("error", error));
      return std::nullopt;
    }
  } else {
    std::size_t pos = 0;
    std::string word;
    while (pos < t.size()) {
      const std::size_t start = pos;
      const char32_t cp = base::text::next_code_point(t, pos);
      if (base::text::is_white_space(cp)) {
        if (!word.empty()) words.push_back(std::move(word));
        word.clear();
      } else {
        word.append(t.substr(start, pos - start));
      }
    }
    if (!word.empty()) words.push_back(std::move(word));
  }
  if (words.empty()) return std::nullopt;
  LoginCommand c;
  c.program = std::move(words.front());
  c.args.assign(std::make_move_iterator(words.begin() + 1), std::make_move_iterator(words.end()));
  return c;
}

std::optional<LoginCommand> env_command(std::string_view name) {
  const auto v = base::text::env_var(name);
  if (!v) return std::nullopt;
  return parse_login_command(*v);
}

bool valid_attempt_id(std::string_view id) noexcept {
  if (id.empty() || id.size() > 128) return false;
  for (const char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::vector<std::pair<std::string, std::string>> own_environment() {
  std::vector<std::pair<std::string, std::string>> env;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    env.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return env;
}

}  // namespace velmar::gateway::adapters::runtime_login
