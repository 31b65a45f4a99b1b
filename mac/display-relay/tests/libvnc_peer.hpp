// libvncclient connected to the relay's socket, with an encoding-50
// extension that keeps each H.264 rectangle it reads (libvncclient does not
// decode that encoding itself) and counts the DesktopSize resizes it handles.
// The tests and the benchmarks share it.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "mac/display-relay/platform.hpp"

struct _rfbClient;

namespace velmar::mac::display_relay::support {

// What the encoding-50 extension has read for one client.
struct VideoLog {
  struct Rect {
    int width = 0, height = 0;
    std::uint32_t flags = 0;
    Bytes data;
    std::chrono::steady_clock::time_point read;  // when its data was read whole
  };
  std::vector<Rect> rects;
  int desktopSizes = 0;
  // Each time libvncclient finished handling a FramebufferUpdate, just
  // before it asks for the next (incremental) one.
  std::vector<std::chrono::steady_clock::time_point> finished;
};

class Libvnc {
 public:
  explicit Libvnc(const std::string& path);
  ~Libvnc();
  Libvnc(const Libvnc&) = delete;
  Libvnc& operator=(const Libvnc&) = delete;

  bool connected() const { return connected_; }
  _rfbClient* get() { return client_; }
  std::string desktopName() const;
  int width() const;
  int height() const;

  // Handles messages until `done` holds or `limit` passes.
  bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20));
  void write(const Bytes& bytes);
  void pointer(int x, int y, int buttons);
  void key(std::uint32_t keysym, bool down);

  VideoLog log;

 private:
  _rfbClient* client_ = nullptr;
  bool connected_ = false;
};

// A SetDesktopSize message of `screens` equal screens (none: 0 screens).
Bytes setDesktopSizeMessage(int width, int height, int screens);

}  // namespace velmar::mac::display_relay::support
