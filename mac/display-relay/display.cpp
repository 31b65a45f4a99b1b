#include "mac/display-relay/display.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/time/sleep.hpp"
#include "mac/display-relay/annexb.hpp"

namespace velmar::mac::display_relay {
namespace {

using boost::asio::experimental::awaitable_operators::operator||;

boost::asio::awaitable<AwakeResult> finderTask(std::function<void()> wake, std::function<std::optional<Display>()> find,
                                               const base::time::Clock& clock, std::chrono::milliseconds poll) {
  try {
    std::optional<Display> display = find();
    if (!display) {
      wake();
      while (!display) {
        co_await base::time::sleep_for(clock, poll);
        display = find();
      }
    }
    AwakeResult found;
    found.display = std::move(display);
    co_return found;
  } catch (const PlatformError& e) {
    AwakeResult failed;
    failed.error = e.what();
    co_return failed;
  }
}

boost::asio::awaitable<AwakeResult> timerTask(const base::time::Clock& clock, std::chrono::milliseconds limit) {
  co_await base::time::sleep_for(clock, limit);
  co_return AwakeResult{};
}

}  // namespace

boost::asio::awaitable<AwakeResult> awakeDisplay(std::function<void()> wake, std::function<std::optional<Display>()> find,
                                                 const base::time::Clock& clock, AwakeTimings timings) {
  auto finder = finderTask(std::move(wake), std::move(find), clock, timings.poll);
  auto timer = timerTask(clock, timings.limit);
  auto first = co_await (std::move(finder) || std::move(timer));
  co_return std::visit([](AwakeResult r) { return r; }, std::move(first));
}

std::variant<std::unique_ptr<Encoder>, int> Encoder::create(EncoderFactory& factory, int width, int height) {
  EncoderCreation made = factory.create(width, height);
  if (!made.session) return made.status;
  return std::unique_ptr<Encoder>(new Encoder(std::move(made.session)));
}

void Encoder::encode(ImagePtr image, MediaTime time, bool keyFrame, std::function<void(std::optional<Bytes>)> completion) {
  session->encode(std::move(image), time, keyFrame,
                  [completion = std::move(completion)](std::optional<EncodedSample> sample) {
                    if (!sample) {
                      completion(std::nullopt);
                    } else {
                      completion(annexBStream(*sample));
                    }
                  });
}

}  // namespace velmar::mac::display_relay
