// The spare agent: one agent started and initialized ahead of need
// (TARKEL_PREWARM=1), taken by the next open and refilled at once.
#include "base/async/runtime.hpp"
#include "base/log/log.hpp"
#include "core/src/acp/pool_impl.hpp"

namespace velmar::core::acp::detail {

namespace asio = boost::asio;
namespace log = base::log;
using std::chrono::milliseconds;

struct Spare {
  asio::any_io_executor ex;
  LaunchSpec launch;
  std::vector<milliseconds> backoff;
  Timeouts timeouts;
  std::shared_ptr<std::atomic<bool>> closed;
  base::async::AsyncMutex slot_mu;
  std::shared_ptr<AcpConnection> slot;  // under slot_mu
};

namespace {

asio::awaitable<void> spare_refill_task(std::shared_ptr<Spare> sp) {
  auto g = co_await sp->slot_mu.lock();
  if (sp->closed->load()) co_return;
  if (sp->slot && sp->slot->alive()) co_return;
  try {
    create_dirs_private(sp->launch.cwd);
  } catch (const std::exception&) {
  }
  try {
    auto c = co_await spawn_initialized(sp->ex, sp->launch, sp->backoff, sp->timeouts);
    // No agent may outlive a pool that shut down meanwhile.
    if (sp->closed->load()) co_return;
    sp->slot = std::move(c);
  } catch (const SessionStartError& e) {
    VLOG_WARN(kPoolTarget, "could not start the spare agent", log::kv("error", e.message()));
  } catch (const base::Error& e) {
    VLOG_WARN(kPoolTarget, "could not start the spare agent", log::kv("error", e.message()));
  }
}

void spare_refill(const std::shared_ptr<Spare>& sp) {
  if (sp->closed->load()) return;
  base::async::spawn(sp->ex, spare_refill_task(sp), "pool spare refill");
}

}  // namespace

std::shared_ptr<Spare> make_spare(const asio::any_io_executor& ex, const PoolSettings& settings,
                                  std::shared_ptr<std::atomic<bool>> closed) {
  auto sp = std::make_shared<Spare>();
  sp->ex = ex;
  sp->launch = LaunchSpec{settings.agent.command, settings.agent.args, settings.agent.working_dir, settings.agent.env,
                          settings.agent.inherit_env};
  // Moved in, not assigned from a literal: g++ 12 warns falsely on the inlined copy.
  sp->launch.env.insert_or_assign(std::string("TARKEL_PREWARM"), std::string("1"));
  sp->backoff = settings.timeouts.backoff;
  sp->timeouts = settings.timeouts.connection;
  sp->closed = std::move(closed);
  spare_refill(sp);
  return sp;
}

std::shared_ptr<AcpConnection> take_spare(const std::shared_ptr<Spare>& sp) {
  std::shared_ptr<AcpConnection> out;
  if (auto g = sp->slot_mu.try_lock()) {
    auto c = std::move(sp->slot);
    sp->slot.reset();
    if (c && c->alive()) out = std::move(c);
    // A dead spare is dropped here, which stops its group.
  }
  spare_refill(sp);
  return out;
}

asio::awaitable<void> close_spare(std::shared_ptr<Spare> sp, milliseconds wait) {
  try {
    auto g = co_await base::async::with_timeout(sp->slot_mu.lock(), wait);
    auto c = std::move(sp->slot);
    sp->slot.reset();
    c.reset();
  } catch (const std::exception&) {
    VLOG_WARN(kPoolTarget, "spare agent slot busy at shutdown");
  }
}

}  // namespace velmar::core::acp::detail
