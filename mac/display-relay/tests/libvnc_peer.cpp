/*
 * Runs libvncclient as a viewer whose callbacks fill the `VideoLog` of their `Libvnc`. The
 * constructor installs the callbacks and the log before it connects, because connecting already
 * calls `countResize`. After that, `runUntil` handles messages on the caller's thread, and
 * `readVideo`, `countResize` and `noteFinished` run inside it, so its `done` condition can read
 * the log without a lock.
 */
#include "mac/display-relay/tests/libvnc_peer.hpp"

#include <rfb/rfbclient.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace velmar::mac::display_relay::support {
namespace {

// Its address is the key; its value is never read.
int videoTag;  // the client-data tag of a client's VideoLog
// The 0 ends the list.
int h264Encodings[] = {50, 0};

VideoLog& logOf(rfbClient* client) { return *static_cast<VideoLog*>(rfbClientGetClientData(client, &videoTag)); }

// FALSE means either another encoding or a connection that failed within the rectangle.
rfbBool readVideo(rfbClient* client, rfbFramebufferUpdateRectHeader* rect) {
  if (rect->encoding != 50) return FALSE;
  std::uint8_t head[8];
  if (!ReadFromRFBServer(client, reinterpret_cast<char*>(head), 8)) return FALSE;
  // Both fields are big-endian: 0, 0, 1, 2 is 258. The first byte is widened before its shift, as
  // 0x80 << 24 would overflow an int.
  const std::uint32_t length = (std::uint32_t{head[0]} << 24) | (head[1] << 16) | (head[2] << 8) | head[3];
  const std::uint32_t flags = (std::uint32_t{head[4]} << 24) | (head[5] << 16) | (head[6] << 8) | head[7];
  Bytes data(length);
  if (length && !ReadFromRFBServer(client, reinterpret_cast<char*>(data.data()), length)) return FALSE;
  logOf(client).rects.push_back({rect->r.w, rect->r.h, flags, std::move(data), std::chrono::steady_clock::now()});
  return TRUE;
}

rfbClientProtocolExtension h264Extension{h264Encodings, readVideo, nullptr, nullptr, nullptr, nullptr};

// The connection's first buffer is counted too, so a real resize brings the count to 2.
rfbBool countResize(rfbClient* client) {
  ++logOf(client).desktopSizes;
  const std::size_t bytes = static_cast<std::size_t>(client->width) * client->height * 4;
  std::free(client->frameBuffer);
  client->frameBuffer = static_cast<std::uint8_t*>(std::malloc(bytes));
  return client->frameBuffer != nullptr;
}

void noteFinished(rfbClient* client) { logOf(client).finished.push_back(std::chrono::steady_clock::now()); }

}  // namespace

Libvnc::Libvnc(const std::string& path) {
  static std::once_flag registered;
  // The library keeps extensions in one global linked list; adding the same node twice would link
  // it to itself.
  std::call_once(registered, [] { rfbClientRegisterExtension(&h264Extension); });
  rfbEnableClientLogging = FALSE;
  client_ = rfbGetClient(8, 3, 4);
  client_->MallocFrameBuffer = countResize;
  client_->FinishedFrameBufferUpdate = noteFinished;
  client_->canHandleNewFBSize = TRUE;
  rfbClientSetClientData(client_, &videoTag, &log);
  std::free(client_->serverHost);  // rfbGetClient's own empty host
  // A host that names a socket file makes libvncclient connect over a Unix socket.
  client_->serverHost = strdup(path.c_str());
  connected_ = rfbInitClient(client_, nullptr, nullptr);
  if (!connected_) client_ = nullptr;  // rfbInitClient cleaned it up
}

Libvnc::~Libvnc() {
  if (!client_) return;
  // This buffer comes from `countResize`, and `rfbClientCleanup` does not free it.
  std::free(client_->frameBuffer);
  rfbClientCleanup(client_);
}

std::string Libvnc::desktopName() const { return client_ && client_->desktopName ? client_->desktopName : ""; }
int Libvnc::width() const { return client_ ? client_->width : 0; }
int Libvnc::height() const { return client_ ? client_->height : 0; }

bool Libvnc::runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    // Waits at most 50 ms, so a silent server cannot hold up the check of the limit.
    const int n = WaitForMessage(client_, 50'000);
    if (n < 0) return false;
    if (n > 0 && !HandleRFBServerMessage(client_)) return false;
  }
  return true;
}

void Libvnc::write(const Bytes& bytes) {
  WriteToRFBServer(client_, reinterpret_cast<const char*>(bytes.data()), static_cast<unsigned>(bytes.size()));
}

void Libvnc::pointer(int x, int y, int buttons) { SendPointerEvent(client_, x, y, buttons); }
void Libvnc::key(std::uint32_t keysym, bool down) { SendKeyEvent(client_, keysym, down ? TRUE : FALSE); }

Bytes setDesktopSizeMessage(int width, int height, int screens) {
  // Sizes are big-endian: 800 is sent as 3, 32. Each screen adds 16 bytes, with id 1 at position
  // 0, 0.
  Bytes b{251, 0, static_cast<std::uint8_t>(width >> 8), static_cast<std::uint8_t>(width),
          static_cast<std::uint8_t>(height >> 8), static_cast<std::uint8_t>(height), static_cast<std::uint8_t>(screens), 0};
  for (int i = 0; i < screens; ++i) {
    b.insert(b.end(), {0, 0, 0, 1, 0, 0, 0, 0, static_cast<std::uint8_t>(width >> 8), static_cast<std::uint8_t>(width),
                       static_cast<std::uint8_t>(height >> 8), static_cast<std::uint8_t>(height), 0, 0, 0, 0});
  }
  return b;
}

}  // namespace velmar::mac::display_relay::support
