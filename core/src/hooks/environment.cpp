#include "core/src/hooks/environment.hpp"

#include <array>

#include "base/text/utf8.hpp"

extern char** environ;

namespace velmar::core::hooks {

namespace {

constexpr std::array<std::string_view, 7> kCloudPrefixes = {
    "AWS_", "AMAZON_", "ECS_CONTAINER_METADATA_URI", "GOOGLE_", "GCLOUD_", "CLOUDSDK_", "AZURE_"};

constexpr std::array<std::string_view, 7> kHookNames = {
    "TASK_FAMILY",        "STATE_BUCKET",         "BOOTSTRAP_URI",         "VELMAR_AGENT_NAME",
    "BOOTSTRAP_BASE_URI", "VELMAR_BACKEND_AGENT", "BOOTSTRAP_PERSONAL_URI"};

constexpr std::array<std::string_view, 3> kBasics = {"HOME", "PATH", "USER"};

}  // namespace

bool is_cloud_pass_through(std::string_view name) noexcept {
  for (auto prefix : kCloudPrefixes)
    if (name.starts_with(prefix)) return true;
  return false;
}

bool is_hook_pass_through(std::string_view name) noexcept {
  for (auto n : kHookNames)
    if (name == n) return true;
  return false;
}

Environment select_environment(const Environment& from, bool hook_names) {
  Environment out;
  auto valid = [](const std::pair<std::string, std::string>& v) {
    return base::text::is_valid_utf8(v.first) && base::text::is_valid_utf8(v.second);
  };
  // The basics first, each once, as the broker has them.
  for (auto basic : kBasics) {
    for (const auto& v : from) {
      if (v.first == basic) {
        if (valid(v)) out.push_back(v);
        break;
      }
    }
  }
  for (const auto& v : from) {
    if (!valid(v)) continue;
    if (is_cloud_pass_through(v.first) || (hook_names && is_hook_pass_through(v.first))) out.push_back(v);
  }
  return out;
}

Environment operator_environment(bool hook_names) {
  Environment all;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    all.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return select_environment(all, hook_names);
}

}  // namespace velmar::core::hooks
