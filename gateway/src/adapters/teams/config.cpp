/*
 * Builds the Teams adapter's settings and holds its synchronous parts: the tenant check and the
 * bounded memory of which inbound activity belongs to which published event. from_env feeds
 * from_reader with environment lookups, and the resulting TeamsConfig is moved into the adapter.
 * From then on check_tenant only reads it, while record_activity and activity_of share two
 * containers under activities_mu_.
 */
#include "gateway/src/adapters/teams/config.hpp"

#include "base/text/env.hpp"
#include "core/src/config/platforms.hpp"

namespace velmar::gateway::adapters::teams {

std::optional<TeamsConfig> TeamsConfig::from_env() {
  return from_reader([](std::string_view key) { return base::text::env_var(key); });
}

std::optional<TeamsConfig> TeamsConfig::from_reader(const Lookup& lookup) {
  auto app_id = lookup("TEAMS_APP_ID");
  if (!app_id) return std::nullopt;
  auto app_secret = lookup("TEAMS_APP_SECRET");
  if (!app_secret) return std::nullopt;
  TeamsConfig c;
  c.app_id = std::move(*app_id);
  c.app_secret = Secret(std::move(*app_secret));
  c.oauth_endpoint = lookup("TEAMS_OAUTH_ENDPOINT").value_or(core::config::kTeamsDefaultOauthEndpoint);
  c.openid_metadata = lookup("TEAMS_OPENID_METADATA").value_or(core::config::kTeamsDefaultOpenidMetadata);
  c.allowed_tenants = base::text::split_list(lookup("TEAMS_ALLOWED_TENANTS").value_or(""));
  return c;
}

std::string ensure_trailing_slash(std::string_view url) {
  std::string out(url);
  if (out.empty() || out.back() != '/') out.push_back('/');
  return out;
}

std::optional<std::string> Activity::resolved_tenant_id() const {
  if (tenant && tenant->id) return tenant->id;
  if (channel_data && channel_data->tenant && channel_data->tenant->id) return channel_data->tenant->id;
  if (conversation && conversation->tenant_id) return conversation->tenant_id;
  return std::nullopt;
}

TeamsAdapter::TeamsAdapter(TeamsConfig config, boost::asio::any_io_executor executor)
    : TeamsAdapter(std::move(config), std::move(executor), TeamsOptions{}) {}

// Members are initialized in the order the class declares them: client_ and jwks_ read options_,
// so options_ must stay declared before both.
TeamsAdapter::TeamsAdapter(TeamsConfig config, boost::asio::any_io_executor executor, TeamsOptions options)
    : config_(std::move(config)),
      options_(std::move(options)),
      client_(std::make_shared<base::http::Client>(std::move(executor), options_.client)),
      jwks_(*options_.clock, options_.timings.key_sets) {}

bool TeamsAdapter::check_tenant(const Activity& activity) const {
  if (config_.allowed_tenants.empty()) return true;
  const auto tenant = activity.resolved_tenant_id();
  // With a list in force, an activity that names no tenant is refused.
  if (!tenant) return false;
  for (const auto& allowed : config_.allowed_tenants)
    if (allowed == *tenant) return true;
  return false;
}

void TeamsAdapter::record_activity(std::string event_id, std::string activity_id) {
  std::lock_guard lock(activities_mu_);
  // Makes room before inserting: at a limit of 3 with a, b and c held, adding d drops a. The
  // empty() test keeps front() off an empty queue when the limit is 0.
  if (activities_.size() >= options_.timings.recorded_activities && !activity_order_.empty()) {
    activities_.erase(activity_order_.front());
    activity_order_.pop_front();
  }
  // An event id still held keeps its first activity id and is not queued again, so the queue lists
  // each map key once. event_id is copied into the map because the queue takes it next.
  if (activities_.emplace(event_id, std::move(activity_id)).second) activity_order_.push_back(std::move(event_id));
}

std::optional<std::string> TeamsAdapter::activity_of(std::string_view event_id) const {
  std::lock_guard lock(activities_mu_);
  auto it = activities_.find(event_id);
  if (it == activities_.end()) return std::nullopt;
  return it->second;
}

}  // namespace velmar::gateway::adapters::teams
