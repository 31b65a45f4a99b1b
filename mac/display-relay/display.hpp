// Finding the display to show (waking it when needed) and the H.264 encoder
// of one capture stream, whose output leaves as an Annex B byte stream.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "base/time/clock.hpp"
#include "mac/display-relay/platform.hpp"

namespace velmar::mac::display_relay {

struct AwakeTimings {
  std::chrono::milliseconds limit{5000};  // how long a missing display is waited for
  std::chrono::milliseconds poll{250};    // between two looks after waking it
};

// A display; or none when none appeared within the limit; or the error the
// query raised.
struct AwakeResult {
  std::optional<Display> display;
  std::optional<std::string> error;
};

// Races a finder (find; with none, wake once, then find every poll interval)
// against a timer of `limit`; the first result wins and the other task is
// cancelled. Both wait on `clock`.
boost::asio::awaitable<AwakeResult> awakeDisplay(std::function<void()> wake, std::function<std::optional<Display>()> find,
                                                 const base::time::Clock& clock, AwakeTimings timings = {});

// The encoder of one capture stream.
class Encoder {
 public:
  // The encoder, or the platform's non-zero status when there is none.
  static std::variant<std::unique_ptr<Encoder>, int> create(EncoderFactory& factory, int width, int height);

  // `completion` receives the frame's Annex B bytes, or none when encoding
  // or the conversion failed, on the encoder's own thread.
  void encode(ImagePtr image, MediaTime time, bool keyFrame, std::function<void(std::optional<Bytes>)> completion);

 private:
  explicit Encoder(std::unique_ptr<EncoderSession> s) : session(std::move(s)) {}
  std::unique_ptr<EncoderSession> session;
};

}  // namespace velmar::mac::display_relay
