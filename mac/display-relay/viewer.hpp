// One RFB 3.8 viewer session: the fixed handshake without authentication, the
// client's messages, framebuffer updates carrying H.264 (encoding 50) paced
// by the client's requests, a DesktopSize announcement after each size change,
// and SetDesktopSize served by fitting the frontmost window.
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time/clock.hpp"
#include "mac/display-relay/connection.hpp"
#include "mac/display-relay/display.hpp"
#include "mac/display-relay/fitting.hpp"
#include "mac/display-relay/input.hpp"
#include "mac/display-relay/platform.hpp"

namespace velmar::mac::display_relay {

// Big-endian serialisation; be16 keeps the low 16 bits.
std::array<std::uint8_t, 4> be32(std::uint32_t value);
std::array<std::uint8_t, 2> be16(std::uint32_t value);

inline constexpr std::int32_t kEncodingOpenH264 = 50;
inline constexpr std::int32_t kEncodingDesktopSize = -223;
inline constexpr std::uint32_t kMaxCutText = 0xFFFFF;
inline constexpr int kMaxScreens = 16;
inline constexpr std::string_view kDesktopName = "Tarkel Mac";

// One client message as the loop reads it.
struct ClientMessage {
  enum class Type { setPixelFormat, setEncodings, updateRequest, keyEvent, pointerEvent, cutText, setDesktopSize };
  Type type = Type::setPixelFormat;
  bool incremental = false;           // updateRequest
  bool down = false;                  // keyEvent
  std::uint32_t keysym = 0;           // keyEvent
  std::uint8_t buttonMask = 0;        // pointerEvent
  std::uint16_t x = 0, y = 0;         // pointerEvent
  std::uint16_t width = 0, height = 0;  // setDesktopSize
  int screens = 0;                    // setDesktopSize
  std::optional<std::uint32_t> firstScreenId;  // setDesktopSize
};

// Reads one message through `read` (exactly n bytes, or none); none ends the
// session: a failed read, an unsupported type, a cut text above 1,048,575
// bytes or more than 16 screens.
std::optional<ClientMessage> readClientMessage(const std::function<std::optional<Bytes>(std::size_t)>& read);

// The size a SetDesktopSize message asks for, or none for the whole display.
std::optional<Size> requestedSize(const ClientMessage& setDesktopSize);

// What a session needs of the process around it.
struct ViewerServices {
  Permissions& permissions;
  CaptureFactory& captures;
  EncoderFactory& encoders;
  InputSinkFactory& inputs;
  WindowSystem& windows;
  FittedRegistry& registry;
  const base::time::Clock& clock;
  pid_t self = 0;
  pid_t parent = 0;
  // Writes "display-relay: " and the text on standard error.
  std::function<void(std::string_view)> report;
  // The same, then ends the process with status 1.
  std::function<void(std::string_view)> fail;
  // Whether this session is the only one running.
  std::function<bool()> alone;
};

struct ViewerTimings {
  std::chrono::milliseconds fitPause{150};        // after fitting, before looking up the window
  std::chrono::milliseconds handshakeLimit{10'000};  // up to and including the shared flag
};

class Viewer final : public CaptureOutput {
 public:
  Viewer(std::unique_ptr<Connection> connection, Display display, const ViewerServices& services,
         ViewerTimings timings = {});
  Viewer(const Viewer&) = delete;
  Viewer& operator=(const Viewer&) = delete;
  // Stops the stream and the encoders; their threads have ended when it returns.
  ~Viewer() override;

  // The handshake and the message loop on the calling thread; returns after finish.
  void run();
  // Starts an encode when one is due (any thread).
  void pump();
  // Frames of the current stream, on its thread.
  void streamOutput(const CaptureStream& from, CapturedFrame frame) override;

 private:
  struct Latest {
    ImagePtr image;
    MediaTime time{};
  };

  bool handshake();
  void messageLoop();
  bool show(std::optional<Size> requested);
  bool startCapture(std::optional<CapturableWindow> window);
  void finish();
  void encoded(std::optional<Bytes> bytes, bool resizedTaken, int takenWidth, int takenHeight);
  void captureFailed(const CaptureStream* failing, const std::string& description);
  void noEncoder(int status);
  void stopStream();
  void release(std::shared_ptr<Encoder> old);
  void dropRetired();
  Point origin();

  std::unique_ptr<Connection> connection;
  const Display display;
  const ViewerServices services;
  const ViewerTimings timings;
  int width = 0;
  int height = 0;
  std::optional<FittedWindow> fitted;
  bool resized = false;
  std::mutex lock;
  std::unique_ptr<InputSink> sink;
  Input input;
  std::shared_ptr<Encoder> encoder;
  std::unique_ptr<CaptureStream> stream;
  std::optional<Latest> latest;
  bool fresh = false;
  bool wanted = false;
  bool keyframe = true;
  bool encoding = false;
  // Teardown: encoders a pump still held when they were replaced, the pumps
  // running, and whether the viewer is going away.
  std::vector<std::shared_ptr<Encoder>> retired;
  int pumping = 0;
  bool ending = false;
  std::condition_variable pumpsDone;
};

}  // namespace velmar::mac::display_relay
