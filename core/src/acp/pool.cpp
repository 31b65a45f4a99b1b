#include "core/src/acp/pool.hpp"

#include "base/error/error.hpp"

namespace velmar::core::acp {

namespace asio = boost::asio;

namespace {
[[noreturn]] void not_yet() { throw base::Error("session pool: not implemented yet"); }
}  // namespace

struct SessionPool::Impl {
  PoolSettings settings;
};

std::uint64_t hung_threshold_secs(std::uint64_t a, std::uint64_t b) noexcept {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

PoolSettings PoolSettings::from_config(const config::AgentConfig& agent, const config::PoolConfig& pool,
                                       const std::filesystem::path& home_dir) {
  PoolSettings s;
  s.agent = agent;
  s.max_sessions = pool.max_sessions;
  s.hung_after_secs = hung_threshold_secs(pool.prompt_hard_timeout_secs, pool.hung_grace_secs);
  s.default_config_options = pool.default_config_options;
  s.state_dir = home_dir / ".velmar";
  return s;
}

SessionPool::SessionPool(asio::any_io_executor, PoolSettings settings) : impl_(std::make_shared<Impl>()) {
  impl_->settings = std::move(settings);
}
SessionPool::~SessionPool() = default;
SessionPool& SessionPool::with_prewarm(bool) { return *this; }
SessionPool& SessionPool::with_facade_sessions(std::shared_ptr<acp_mcp::SessionTokenRegistrar>, std::optional<std::string>,
                                               FacadeConfigWriter) {
  return *this;
}
asio::awaitable<bool> SessionPool::get_or_restore(std::string, std::optional<std::string>, std::vector<json::value>,
                                                  std::optional<json::value>, bool) {
  not_yet();
  co_return false;
}
asio::awaitable<bool> SessionPool::get_or_create(std::string, std::optional<std::string>, std::vector<json::value>,
                                                 std::optional<json::value>) {
  not_yet();
  co_return false;
}
asio::awaitable<void> SessionPool::restore_for_config(std::string, std::vector<json::value>, std::optional<json::value>) {
  not_yet();
  co_return;
}
asio::awaitable<void> SessionPool::cleanup_idle(std::uint64_t) { co_return; }
asio::awaitable<void> SessionPool::reset_session(std::string) {
  not_yet();
  co_return;
}
asio::awaitable<void> SessionPool::suspend_session(std::string) { co_return; }
asio::awaitable<void> SessionPool::cancel_session(std::string) {
  not_yet();
  co_return;
}
asio::awaitable<void> SessionPool::shutdown() { co_return; }
bool SessionPool::closed() const noexcept { return false; }
asio::awaitable<void> SessionPool::refresh_session_credentials(std::string, json::value, json::value) {
  not_yet();
  co_return;
}
asio::awaitable<RpcResult> SessionPool::steer_session(std::string, json::value) {
  co_return RpcFailure{-32004, "This session does not support native steering"};
}
asio::awaitable<std::vector<ConfigOption>> SessionPool::get_config_options(std::string) { co_return std::vector<ConfigOption>{}; }
asio::awaitable<std::vector<ConfigOption>> SessionPool::set_config_option(std::string, std::string, std::string) {
  not_yet();
  co_return std::vector<ConfigOption>{};
}
asio::awaitable<RpcResult> SessionPool::fresh_config_options(std::optional<std::string>) {
  co_return RpcFailure{-32603, "Agent did not start"};
}
asio::awaitable<RpcResult> SessionPool::session_config_options(std::string, std::optional<std::pair<std::string, std::string>>) {
  co_return RpcFailure{-32004, "Session is not running; send a message to resume it"};
}
asio::awaitable<bool> SessionPool::session_alive(std::string) { co_return false; }
asio::awaitable<ConnectionLease> SessionPool::lease_connection(std::string) {
  not_yet();
  co_return ConnectionLease(nullptr, {});
}
asio::awaitable<bool> SessionPool::stopped_since(std::string, base::time::SteadyTime) { co_return false; }
asio::awaitable<UsageReport> SessionPool::get_usage(std::string) {
  not_yet();
  co_return UsageReport{};
}
asio::awaitable<json::object> SessionPool::execution_snapshot(std::string) { co_return json::object{{"state", "dormant"}}; }
asio::awaitable<std::vector<std::string>> SessionPool::execution_session_keys() { co_return std::vector<std::string>{}; }
asio::awaitable<bool> SessionPool::has_active_session(std::string) { co_return false; }
asio::awaitable<std::optional<std::string>> SessionPool::take_instructions_update(std::string) {
  co_return std::nullopt;
}
asio::awaitable<PoolView> SessionPool::view() { co_return PoolView{}; }
const base::time::Clock& SessionPool::clock() const noexcept { return *impl_->settings.clock; }
const std::filesystem::path& SessionPool::mapping_path() const noexcept { return impl_->settings.state_dir; }
const std::filesystem::path& SessionPool::meta_path() const noexcept { return impl_->settings.state_dir; }
const std::filesystem::path& SessionPool::credentials_root() const noexcept { return impl_->settings.state_dir; }
std::uint64_t SessionPool::max_sessions() const noexcept { return impl_->settings.max_sessions; }
std::uint64_t SessionPool::hung_after_secs() const noexcept { return impl_->settings.hung_after_secs; }
bool SessionPool::has_spare() const noexcept { return false; }

}  // namespace velmar::core::acp
