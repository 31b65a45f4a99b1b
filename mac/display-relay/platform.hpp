// The seams between the screen host's portable core and the platform it runs
// on. Each interface stands for one group of macOS facilities; the program
// passes the Linux stand-in layer (mac/display-relay/linux), tests pass fakes.
// Nothing here names X, x264 or Linux.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

struct sockaddr_un;

namespace velmar::mac::display_relay {

using Bytes = std::vector<std::uint8_t>;
// A presentation time: the steady time of the capture.
using MediaTime = std::chrono::nanoseconds;

struct Point {
  double x = 0;
  double y = 0;
  bool operator==(const Point&) const = default;
};

struct Size {
  double width = 0;
  double height = 0;
  bool operator==(const Size&) const = default;
};

// Global coordinates, origin at the top left of the main display.
struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  double minX() const { return x; }
  double minY() const { return y; }
  double maxX() const { return x + width; }
  double maxY() const { return y + height; }
  bool operator==(const Rect&) const = default;
};

// The display to show: its id, its bounds on the global plane and its size in points.
struct Display {
  std::uint32_t id = 0;
  Rect bounds;
  int width = 0;
  int height = 0;
};

// A window as the platform knows it; only the platform gives tokens meaning,
// and only WindowSystem::same says whether two tokens are one window.
struct WindowRef {
  std::uint64_t token = 0;
};

// The failure of a query or a set-up, with the platform's own description.
class PlatformError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Screen Recording and Accessibility.
class Permissions {
 public:
  virtual ~Permissions() = default;
  virtual bool screenCaptureAllowed() = 0;
  // Lets the system ask the user; nothing to do where nobody can be asked.
  virtual void requestScreenCapture() = 0;
  virtual bool accessibilityTrusted(bool prompt) = 0;
};

class Screens {
 public:
  virtual ~Screens() = default;
  // The main display (else the first), or none when no display is there now.
  // Throws PlatformError when the query itself fails.
  virtual std::optional<Display> find() = 0;
  // Declares user activity, so that a sleeping display wakes up.
  virtual void wake() = 0;
};

// A captured image, 4:2:0 bi-planar full range (NV12). It belongs to its
// stream's pool and goes back there when the last reference is dropped.
struct Image {
  int width = 0;
  int height = 0;
  const std::uint8_t* luma = nullptr;
  int lumaStride = 0;
  const std::uint8_t* chroma = nullptr;  // interleaved Cb Cr, height / 2 rows
  int chromaStride = 0;
};
using ImagePtr = std::shared_ptr<const Image>;

// The frame status of a delivered sample; only complete frames are encoded.
enum class FrameStatus { complete = 0, idle = 1, blank = 2, suspended = 3, started = 4, stopped = 5 };

struct CapturedFrame {
  ImagePtr image;                     // none: the sample carries no image
  std::optional<FrameStatus> status;  // none: the sample carries no status
  MediaTime time{};
};

struct CaptureConfig {
  int width = 0;
  int height = 0;
  std::chrono::nanoseconds minimumFrameInterval{};
  int queueDepth = 0;
  bool showsCursor = false;
};

// A window the capture service can stream, as its window list gives it.
struct CapturableWindow {
  WindowRef window;
  pid_t owner = 0;
  int layer = 0;
  Rect frame;
};

struct CaptureContent {
  Display display;
  std::optional<CapturableWindow> window;  // none: the whole display
};

class CaptureStream;

// Receives a stream's samples on the stream's own thread.
class CaptureOutput {
 public:
  virtual ~CaptureOutput() = default;
  virtual void streamOutput(const CaptureStream& from, CapturedFrame frame) = 0;
};

class CaptureStream {
 public:
  virtual ~CaptureStream() = default;
  // Starts delivering. `failed` is called at most once, on the stream's own
  // thread, when the capture cannot start or stops with an error.
  virtual void start(std::function<void(std::string description)> failed) = 0;
  // Returns once nothing more is delivered and no callback runs. Idempotent.
  virtual void stop() = 0;
};

class CaptureFactory {
 public:
  virtual ~CaptureFactory() = default;
  // A stream (not started) that delivers to `output`; throws PlatformError
  // when the output cannot be added.
  virtual std::unique_ptr<CaptureStream> create(const CaptureConfig& config, const CaptureContent& content,
                                                CaptureOutput& output) = 0;
};

// One encoded frame as the encoder hands it over.
struct EncodedSample {
  std::optional<Bytes> data;  // NAL units, each after a 4-byte big-endian length; none: no data buffer
  bool notSync = false;       // the sample is marked as not a sync (key) frame
  // The parameter sets of the format description, in index order (an entry
  // that cannot be fetched is none); none: the sample has no format description.
  std::optional<std::vector<std::optional<Bytes>>> parameterSets;
};

class EncoderSession {
 public:
  virtual ~EncoderSession() = default;
  // `done` receives the sample, or none when encoding failed, on the
  // encoder's own thread (at once on this thread when the call itself fails).
  // Dropping the session completes what it still holds with none.
  virtual void encode(ImagePtr image, MediaTime time, bool keyFrame,
                      std::function<void(std::optional<EncodedSample>)> done) = 0;
};

struct EncoderCreation {
  std::unique_ptr<EncoderSession> session;
  int status = 0;  // non-zero when there is no session
};

class EncoderFactory {
 public:
  virtual ~EncoderFactory() = default;
  virtual EncoderCreation create(int width, int height) = 0;
};

// The events Input posts, with exactly the fields the event carries.
enum class EventKind {
  leftMouseDown,
  leftMouseUp,
  rightMouseDown,
  rightMouseUp,
  mouseMoved,
  leftMouseDragged,
  rightMouseDragged,
  scrollWheel,
  keyDown,
  keyUp,
  flagsChanged,
};
enum class MouseButton { left, right };

struct InputEvent {
  EventKind kind = EventKind::mouseMoved;
  MouseButton button = MouseButton::left;  // mouse events
  Point point;                             // mouse events
  std::optional<std::int64_t> clickState;  // button events only
  std::optional<std::uint64_t> flags;      // none: not set on the event
  std::uint16_t keyCode = 0;               // keyboard and flags-changed events
  bool down = false;                       // keyboard and flags-changed events
  std::u16string text;                     // the Unicode string of a typing event
  std::int32_t wheelVertical = 0;          // scroll events, pixels
  std::int32_t wheelHorizontal = 0;
  bool operator==(const InputEvent&) const = default;
};

class InputSink {
 public:
  virtual ~InputSink() = default;
  virtual void post(const InputEvent& event) = 0;
};

class InputSinkFactory {
 public:
  virtual ~InputSinkFactory() = default;
  // One sink per Input; used on its session thread only.
  virtual std::unique_ptr<InputSink> create() = 0;
};

class WindowSystem {
 public:
  virtual ~WindowSystem() = default;
  virtual std::optional<pid_t> frontmostApplication() = 0;
  virtual std::optional<WindowRef> focusedWindow(pid_t application) = 0;
  virtual std::optional<WindowRef> mainWindow(pid_t application) = 0;
  virtual std::optional<Rect> frame(WindowRef window) = 0;
  // Position first, then size; failures are ignored.
  virtual void setFrame(WindowRef window, const Rect& frame) = 0;
  virtual bool same(WindowRef a, WindowRef b) = 0;
  // The on-screen windows the capture service lists, in its order; empty when
  // the query fails.
  virtual std::vector<CapturableWindow> capturableWindows() = 0;
};

class ProcessHost {
 public:
  virtual ~ProcessHost() = default;
  // The process at the other end of a connected Unix socket.
  virtual std::optional<pid_t> peerProcess(int fd) = 0;
  // Calls `exited` on `executor` once `pid` has ended. The watch lasts while
  // the returned handle is held.
  virtual std::shared_ptr<void> watchExit(boost::asio::any_io_executor executor, pid_t pid,
                                          std::function<void()> exited) = 0;
  // Binds `fd` so that the socket file has mode 0600 from its creation on;
  // returns bind's result, with errno set on failure.
  virtual int bindPrivate(int fd, const sockaddr_un& address) = 0;
  // The executable to respawn: the program's own, else `programName`.
  virtual std::string executablePath(const std::string& programName) = 0;
  // Marks the respawn so that the child holds its own privacy permissions;
  // non-zero when the system refuses.
  virtual int disclaimResponsibility() = 0;
  // posix_spawn of `path` with exactly these arguments and environment
  // ("NAME=value" entries); 0 and the child's pid, or the error code.
  virtual int spawn(const std::string& path, const std::vector<std::string>& arguments,
                    const std::vector<std::string>& environment, pid_t& child) = 0;
};

// Everything platform-bound the process and its sessions use.
struct Platform {
  Permissions& permissions;
  Screens& screens;
  CaptureFactory& captures;
  EncoderFactory& encoders;
  InputSinkFactory& inputs;
  WindowSystem& windows;
  ProcessHost& host;
};

// Where the program's lines go: standard output and standard error.
class Output {
 public:
  virtual ~Output() = default;
  virtual void out(std::string_view line) = 0;
  virtual void err(std::string_view line) = 0;
};

}  // namespace velmar::mac::display_relay
