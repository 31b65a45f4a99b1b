// The remote gateway client: one long-lived task that connects to the
// configured gateway over WebSocket, routes responses to the adapter's
// waiting senders, hands events to the intake (one event worker per
// connection), and reconnects with backoff until shutdown.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/async/watch.hpp"
#include "base/log/redact.hpp"
#include "base/time/clock.hpp"
#include "core/src/config/config.hpp"
#include "core/src/gateway/timings.hpp"

namespace boost::asio::ssl {
class context;
}
namespace velmar::core::adapter {
class AdapterRouter;
}
namespace velmar::core::dispatch {
class Dispatcher;
}
namespace velmar::core::media {
class MediaOps;
}
namespace velmar::core::filestore {
class Filestore;
}

namespace velmar::core::gateway {

struct GatewayParams {
  std::string url;
  std::string platform;
  std::optional<base::log::Secret> token;
  std::optional<std::string> bot_username;
  std::vector<std::string> trusted_bot_ids;
  bool allow_bot_messages = false;
  bool streaming = false;
  bool streaming_placeholder = true;
  bool telegram_rich_messages = true;
  config::SttConfig stt;
  // The shared file store; null without [filestore].
  std::shared_ptr<const filestore::Filestore> filestore;

  // From the [gateway] section as parsed and the resolved speech-to-text settings.
  static GatewayParams from_config(const config::GatewayConfig& section, const config::SttConfig& stt);
};

// Test seams; a deployed broker uses the defaults.
struct GatewayClientOptions {
  GatewayTimings timings;
  // The backoff sleeps and the echo throttle.
  const base::time::Clock* clock = &base::time::real_clock();
  // The race's coin: true polls the first branch first. Default: random.
  std::function<bool()> coin;
  // wss:// trust; default: the system store.
  std::shared_ptr<boost::asio::ssl::context> tls;
  // The attachments' transcription and uploads; default: the media module's.
  std::shared_ptr<media::MediaOps> media;
};

// The URL with "token=" and the percent-encoded token added to its query
// (the fragment dropped). A URL that does not parse gets the text appended.
std::string build_connection_url(std::string_view url, const std::optional<std::string>& token);

// A ws:// URL to a host that is not loopback ("localhost", 127.0.0.0/8, ::1).
bool is_plain_ws_to_remote_host(std::string_view url);

// The event worker's queue: at most this many frames and bytes of frame text.
inline constexpr std::size_t kMaxQueuedFrames = 256;
inline constexpr std::size_t kMaxQueuedBytes = 67108864;
inline constexpr std::size_t kMaxFrameBytes = 67108864;

// Returns only once the shutdown watch turned true; never fails.
boost::asio::awaitable<void> run_gateway_adapter(GatewayParams params, base::async::WatchReceiver<bool> shutdown,
                                                 std::shared_ptr<dispatch::Dispatcher> dispatcher,
                                                 std::shared_ptr<const adapter::AdapterRouter> router);
boost::asio::awaitable<void> run_gateway_adapter(GatewayParams params, base::async::WatchReceiver<bool> shutdown,
                                                 std::shared_ptr<dispatch::Dispatcher> dispatcher,
                                                 std::shared_ptr<const adapter::AdapterRouter> router,
                                                 GatewayClientOptions options);

}  // namespace velmar::core::gateway
