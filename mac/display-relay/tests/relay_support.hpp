// What the screen host's tests share: programs they start (Xvfb, the relay,
// the X client), a raw RFB client, and an H.264 decoder for what it receives.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "mac/display-relay/platform.hpp"

namespace velmar::mac::display_relay::support {

using namespace std::chrono_literals;

// The built program and the tests' X client.
std::string relayProgram();
std::string xClientProgram();

// This process's environment with `set` applied (an empty optional removes).
std::vector<std::string> environmentWith(const std::map<std::string, std::optional<std::string>>& set);

// A program the test started: standard output and error on pipes (standard
// input too when asked), killed and reaped at the end if still running.
class Child {
 public:
  Child(const std::vector<std::string>& arguments, const std::vector<std::string>& environment, bool withInput = false);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // The next line of standard output, none at end of stream or after `limit`.
  std::optional<std::string> readLine(std::chrono::milliseconds limit);
  // Standard error read until end of stream or `limit`.
  std::string readErrors(std::chrono::milliseconds limit);
  // True when standard output reached its end with nothing more on it within `limit`.
  bool outputEnds(std::chrono::milliseconds limit);
  void write(const std::string& text);
  // The exit status (128 + the signal for a signal), none when still running after `limit`.
  std::optional<int> wait(std::chrono::milliseconds limit);
  // Once `wait` has seen the end: its CPU seconds (user and system) and its peak resident size.
  double cpuSeconds() const;
  long maxResidentKib() const { return usage_.ru_maxrss; }
  void signal(int number);

 private:
  pid_t pid_ = -1;
  int out_ = -1, err_ = -1, in_ = -1;
  std::string buffered_;
  std::optional<int> status_;
  struct rusage usage_ {};
};

// An X server of the test's own on a free display; it keeps its state when
// the last client leaves (-noreset) and has a black root (-br).
class Xvfb {
 public:
  static bool available();
  explicit Xvfb(const std::vector<std::string>& extra = {}, const std::string& screen = "1280x800x24");
  ~Xvfb();
  const std::string& display() const { return display_; }
  bool ok() const { return !display_.empty(); }

 private:
  std::unique_ptr<Child> server_;
  std::string display_;
};

struct WindowSpec {
  int x, y, width, height;
  std::uint32_t colour;  // 0xRRGGBB
};

// The tests' X client, with its windows mapped and painted.
class XClient {
 public:
  XClient(const std::string& display, const std::vector<WindowSpec>& windows, int focus = -1, double animateHz = 0);
  bool ready() const { return !windows.empty() || readyLine; }
  // The next event line holding every key/value of `want`, within `limit`.
  std::optional<boost::json::object> waitFor(const boost::json::object& want, std::chrono::milliseconds limit = 5s);
  // A command of its standard input, answered once done.
  bool command(const std::string& line);
  pid_t pid = 0;
  std::vector<std::uint32_t> windows;

 private:
  std::unique_ptr<Child> child_;
  bool readyLine = false;
};

// A raw RFB client over the relay's Unix socket.
class RfbSocket {
 public:
  // Connects within `limit` (the socket file may not exist yet).
  explicit RfbSocket(const std::string& path, std::chrono::milliseconds limit = 5s);
  // Takes a connected descriptor (one end of a socket pair).
  explicit RfbSocket(int fd) : fd_(fd) {}
  ~RfbSocket();
  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  std::optional<Bytes> read(std::size_t n, std::chrono::milliseconds limit = 5s);
  void write(const Bytes& bytes);
  // True when the relay ended the stream with no byte left for us within `limit`.
  bool endsWithoutData(std::chrono::milliseconds limit = 5s);
  // The whole 3.8 exchange; the ServerInit's width, height and name.
  struct ServerInit {
    int width = 0, height = 0;
    std::string name;
  };
  std::optional<ServerInit> handshake();

  struct Rectangle {
    int x = 0, y = 0, width = 0, height = 0;
    std::int32_t encoding = 0;
    std::uint32_t flags = 0;
    Bytes data;
  };
  // One FramebufferUpdate, none when none came within `limit`.
  std::optional<std::vector<Rectangle>> update(std::chrono::milliseconds limit = 5s);
  void requestUpdate(bool incremental, int width = 1, int height = 1);
  void setDesktopSize(int width, int height, int screens = 1, std::uint32_t firstId = 1);
  void pointer(std::uint8_t mask, int x, int y);
  void key(std::uint32_t keysym, bool down);
  void cutText(std::uint32_t length);
  // Shuts down the sending side: the relay's next read sees the end.
  void shutdownWrite();

 private:
  int fd_ = -1;
};

// A decoded picture as RGB.
struct Picture {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgb;
  std::uint32_t at(int x, int y) const;  // 0xRRGGBB
};

// libavcodec's H.264 decoder fed with Annex B access units.
class H264Decoder {
 public:
  H264Decoder();
  ~H264Decoder();
  H264Decoder(const H264Decoder&) = delete;
  H264Decoder& operator=(const H264Decoder&) = delete;
  std::optional<Picture> decode(const Bytes& annexB);

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// Every channel within `tolerance` of the other.
bool closeColour(std::uint32_t a, std::uint32_t b, int tolerance = 24);

// A socket path in a fresh directory of the test's.
std::string socketPathIn(const std::string& dir);

}  // namespace velmar::mac::display_relay::support
