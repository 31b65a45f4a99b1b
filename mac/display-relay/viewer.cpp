/*
 * Runs one RFB session that shows a display, or a window fitted to the size the client asks for,
 * as H.264 video. run() takes the session thread through handshake, capture start and message
 * loop, then finish(). Captured frames enter at streamOutput() and client requests at
 * messageLoop(); both set flags under the lock and call pump(), which encodes once a request and a
 * fresh frame are both there and no other frame is being encoded. encoded() sends the result and
 * pumps again. A new size replaces both stream and encoder.
 */
#include "mac/display-relay/viewer.hpp"

#include <algorithm>
#include <cmath>
#include <thread>

namespace velmar::mac::display_relay {
namespace {

// Exactly 12 bytes, the fixed length of an RFB version message; handshake() reads as many back.
constexpr std::string_view kVersion = "RFB 003.008\n";
constexpr std::chrono::nanoseconds kFrameInterval{1'000'000'000 / 30};
constexpr int kQueueDepth = 5;

void append(Bytes& out, std::span<const std::uint8_t> bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

// Big-endian, as RFB sends its integers. Neither reader checks the length: the caller must have
// read at least at + 2 or at + 4 bytes.
std::uint16_t read16(const Bytes& b, std::size_t at) { return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]); }

std::uint32_t read32(const Bytes& b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) |
         std::uint32_t{b[at + 3]};
}

// 24 fixed bytes, then the name: two for each dimension, 16 of pixel format, four for the name's
// length. The format is a formality here, since the pixels travel as H.264.
Bytes serverInit(int width, int height) {
  Bytes out;
  append(out, be16(static_cast<std::uint32_t>(width)));
  append(out, be16(static_cast<std::uint32_t>(height)));
  const std::uint8_t format[] = {32, 24, 0, 1};  // bits per pixel, depth, big-endian, true colour
  append(out, format);
  for (int i = 0; i < 3; ++i) append(out, be16(255));  // red, green, blue maximum
  const std::uint8_t shifts[] = {16, 8, 0, 0, 0, 0};   // red, green, blue shift, padding
  append(out, shifts);
  append(out, be32(static_cast<std::uint32_t>(kDesktopName.size())));
  out.insert(out.end(), kDesktopName.begin(), kDesktopName.end());
  return out;
}

// The 12-byte rectangle header. The position is always 0,0 because an update covers the whole
// picture.
void appendRectangle(Bytes& out, int width, int height, std::int32_t encoding) {
  append(out, be16(0));
  append(out, be16(0));
  append(out, be16(static_cast<std::uint32_t>(width)));
  append(out, be16(static_cast<std::uint32_t>(height)));
  append(out, be32(static_cast<std::uint32_t>(encoding)));
}

// One message holds both the new size and the first picture in it, size first, so the client has
// resized before it decodes. Besides the data this takes 4 + 12 + 8 = 24 bytes, or 36 with the
// size rectangle, within the 40 reserved.
Bytes framebufferUpdate(const Bytes& data, bool resized, int width, int height) {
  Bytes out;
  out.reserve(data.size() + 40);
  const std::uint8_t head[] = {0, 0};  // message type, padding
  append(out, head);
  append(out, be16(resized ? 2 : 1));
  if (resized) appendRectangle(out, width, height, kEncodingDesktopSize);
  appendRectangle(out, width, height, kEncodingOpenH264);
  append(out, be32(static_cast<std::uint32_t>(data.size())));
  append(out, be32(resized ? 1 : 0));  // flags: reset the decoder after a resize
  append(out, data);
  return out;
}

// Rounded half away from zero, lowest bit cleared, at least 2.
int evenSize(double points) {
  // Clamped before the cast, because converting an out-of-range double to int is undefined; 65534
  // is the largest even number that fits the protocol's 16 bits. 1279.5 gives 1280, 801 gives 800,
  // and 1 gives 2.
  const double rounded = std::clamp(std::round(points), 0.0, 65534.0);
  return std::max(2, static_cast<int>(rounded) & ~1);
}

// Blocks the calling thread for `d` of `clock`'s time.
void blockFor(const base::time::Clock& clock, std::chrono::nanoseconds d) {
  const base::time::SteadyTime deadline = clock.now_steady() + d;
  struct Wait {
    std::mutex m;
    std::condition_variable cv;
    bool reached = false;
  };
  // Shared with the callback, which may still be unlocking the mutex when this function returns.
  // The reached flag covers a callback that runs before the wait begins, as well as spurious
  // wakeups.
  auto wait = std::make_shared<Wait>();
  auto registration = clock.on_reach(deadline, [wait] {
    std::lock_guard l(wait->m);
    wait->reached = true;
    wait->cv.notify_all();
  });
  // The clock took no registration, so sleep until the deadline on the real steady clock.
  if (!registration) {
    std::this_thread::sleep_until(deadline);
    return;
  }
  std::unique_lock l(wait->m);
  wait->cv.wait(l, [&] { return wait->reached; });
}

}  // namespace

std::array<std::uint8_t, 4> be32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v)};
}

// Keeps the low 16 bits only: 1280 gives 5, 0, and 65536 would give 0, 0.
std::array<std::uint8_t, 2> be16(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

// Reads exactly one message and consumes its whole body even where the content is ignored, or the
// next type byte would be taken from the middle of it. An empty result means a failed read, a
// length over the limit or an unknown type, whose length cannot be known; the caller cannot go on
// reading after any of them.
std::optional<ClientMessage> readClientMessage(const std::function<std::optional<Bytes>(std::size_t)>& read) {
  const std::optional<Bytes> type = read(1);
  if (!type) return std::nullopt;
  ClientMessage m;
  switch ((*type)[0]) {
    case 0: {
      m.type = ClientMessage::Type::setPixelFormat;
      if (!read(19)) return std::nullopt;
      return m;
    }
    case 2: {
      m.type = ClientMessage::Type::setEncodings;
      const auto head = read(3);
      if (!head) return std::nullopt;
      // The count follows one padding byte, and an encoding takes four bytes: a count of 3 reads
      // 12 more.
      const std::size_t count = read16(*head, 1);
      if (count > 0 && !read(4 * count)) return std::nullopt;
      return m;
    }
    case 3: {
      m.type = ClientMessage::Type::updateRequest;
      const auto body = read(9);
      if (!body) return std::nullopt;
      m.incremental = (*body)[0] != 0;
      return m;
    }
    case 4: {
      m.type = ClientMessage::Type::keyEvent;
      const auto body = read(7);
      if (!body) return std::nullopt;
      m.down = (*body)[0] != 0;
      m.keysym = read32(*body, 3);
      return m;
    }
    case 5: {
      m.type = ClientMessage::Type::pointerEvent;
      const auto body = read(5);
      if (!body) return std::nullopt;
      m.buttonMask = (*body)[0];
      m.x = read16(*body, 1);
      m.y = read16(*body, 3);
      return m;
    }
    case 6: {
      m.type = ClientMessage::Type::cutText;
      const auto head = read(7);
      if (!head) return std::nullopt;
      const std::uint32_t length = read32(*head, 3);
      // Checked before the read, so the client's number cannot ask for an arbitrarily large
      // buffer.
      if (length > kMaxCutText) return std::nullopt;
      if (length > 0 && !read(length)) return std::nullopt;
      return m;
    }
    case 251: {
      m.type = ClientMessage::Type::setDesktopSize;
      const auto head = read(7);
      if (!head) return std::nullopt;
      m.width = read16(*head, 1);
      m.height = read16(*head, 3);
      m.screens = (*head)[5];
      if (m.screens > kMaxScreens) return std::nullopt;
      if (m.screens > 0) {
        // A screen record is 16 bytes and begins with its id. Only the first id is kept, but all
        // records must be consumed.
        const auto records = read(16 * static_cast<std::size_t>(m.screens));
        if (!records) return std::nullopt;
        m.firstScreenId = read32(*records, 0);
      }
      return m;
    }
    default:
      return std::nullopt;
  }
}

// Accepts a request whose first screen has id 1 and whose sides are at least 64. Anything else
// gives an empty result, which show() takes as the whole display.
std::optional<Size> requestedSize(const ClientMessage& m) {
  if (m.screens < 1 || m.firstScreenId != 1u || m.width < 64 || m.height < 64) return std::nullopt;
  return Size{static_cast<double>(m.width), static_cast<double>(m.height)};
}

// Width and height are made even and not negative: 1281 becomes 1280, and -3 becomes 0. The origin
// is handed over as a callback because the captured area can move or change during the session.
Viewer::Viewer(std::unique_ptr<Connection> c, Display d, const ViewerServices& s, ViewerTimings t)
    : connection(std::move(c)),
      display(d),
      services(s),
      timings(t),
      width(std::max(0, d.width) & ~1),
      height(std::max(0, d.height) & ~1),
      sink(services.inputs.create()),
      input(*sink, services.clock) {
  input.setOrigin([this] { return origin(); });
}

// Stops the stream first, then bars new pumps with ending and waits until the running ones have
// left. The parts are moved out under the lock and destroyed after it.
Viewer::~Viewer() {
  stopStream();
  std::shared_ptr<Encoder> current;
  std::vector<std::shared_ptr<Encoder>> old;
  std::unique_ptr<CaptureStream> s;
  {
    std::unique_lock l(lock);
    ending = true;
    pumpsDone.wait(l, [this] { return pumping == 0; });
    current = std::move(encoder);
    old = std::move(retired);
    s = std::move(stream);
  }
  // Outside the lock: a dropped encoder completes what it still holds, and
  // its completion takes the lock.
  s.reset();
  current.reset();
  old.clear();
}

// Top left corner of what is being shown. The window is asked for its frame each time, without the
// lock, since it may have moved; if it has no frame to give, the display's corner is used.
Point Viewer::origin() {
  std::optional<FittedWindow> window;
  {
    std::lock_guard l(lock);
    window = fitted;
  }
  if (window) {
    if (const auto f = window->frame(services.windows)) return Point{f->x, f->y};
  }
  return Point{display.bounds.x, display.bounds.y};
}

// finish() also runs after a failed handshake or capture start, so the connection is closed on
// every path.
void Viewer::run() {
  if (handshake() && startCapture(std::nullopt)) messageLoop();
  finish();
}

// One deadline covers all the reads together, so a client that sends slowly cannot stretch the
// limit by answering each step just in time.
bool Viewer::handshake() {
  const auto deadline = std::chrono::steady_clock::now() + timings.handshakeLimit;
  auto read = [&](std::size_t n) { return connection->read(n, deadline); };
  connection->send(Bytes(kVersion.begin(), kVersion.end()));
  if (!read(12)) return false;  // the client's version is not examined
  connection->send(Bytes{1, 1});  // one security type: None
  const auto choice = read(1);
  if (!choice || (*choice)[0] != 1) return false;
  const auto ok = be32(0);
  connection->send(Bytes(ok.begin(), ok.end()));
  if (!read(1)) return false;  // the shared flag, ignored
  int w, h;
  {
    std::lock_guard l(lock);
    w = width;
    h = height;
  }
  connection->send(serverInit(w, h));
  return true;
}

void Viewer::messageLoop() {
  const std::function<std::optional<Bytes>(std::size_t)> read = [this](std::size_t n) { return connection->read(n); };
  for (;;) {
    const std::optional<ClientMessage> m = readClientMessage(read);
    if (!m) return;
    switch (m->type) {
      case ClientMessage::Type::setPixelFormat:  // video is always H.264
      case ClientMessage::Type::setEncodings:    // H.264 is sent whatever the list says
      case ClientMessage::Type::cutText:
        break;
      case ClientMessage::Type::updateRequest: {
        {
          std::lock_guard l(lock);
          wanted = true;
          // A full request wants a picture even if nothing has changed, so the last frame counts
          // as fresh again and goes out as a key frame. An incremental one waits for a new frame.
          if (!m->incremental) {
            keyframe = true;
            fresh = latest.has_value();
          }
        }
        pump();
        break;
      }
      case ClientMessage::Type::keyEvent:
        input.key(m->keysym, m->down);
        break;
      case ClientMessage::Type::pointerEvent:
        input.pointer(m->buttonMask, m->x, m->y);
        break;
      case ClientMessage::Type::setDesktopSize:
        // A size that cannot be met falls back to the display; only a failed capture start ends
        // the session.
        if (!show(requestedSize(*m))) return;
        break;
    }
  }
}

// Calls stop() without the lock, so a frame being delivered meanwhile can still get through
// streamOutput().
void Viewer::stopStream() {
  CaptureStream* s;
  {
    std::lock_guard l(lock);
    s = stream.get();
  }
  // Only the session thread replaces the stream, so it stays alive here.
  if (s) s->stop();
}

bool Viewer::show(std::optional<Size> requested) {
  const Rect displayBounds = display.bounds;
  std::optional<FittedWindow> old;
  {
    std::lock_guard l(lock);
    old = fitted;
  }
  std::optional<FittedWindow> next;
  std::optional<CapturableWindow> window;
  if (requested) {
    const FitContext context{services.permissions, services.windows, services.self, services.parent};
    // Recorded before it is resized: an exit from here on must find it to restore.
    next = fit(context, *requested, displayBounds, old,
               [this](const FittedWindow& w) { services.registry.record(this, w); });
    // Gives the window time to settle at its new size before its frame is looked up for the
    // capture.
    blockFor(services.clock, timings.fitPause);
    if (next) window = capture(services.windows, *next);
  }
  if (!requested || !next || !window) {
    if (old) old->restore(services.windows);
    next.reset();
    window.reset();
  }
  const Rect bounds = window ? window->frame : displayBounds;
  stopStream();
  services.registry.record(this, next);
  {
    std::lock_guard l(lock);
    fitted = next;
    width = evenSize(bounds.width);
    height = evenSize(bounds.height);
    // The next update taken by pump() will announce the new size.
    resized = true;
  }
  return startCapture(window);
}

// Creates the new stream before touching the old one, so a refused capture leaves the members as
// they were. Stream and encoder are then exchanged under one lock, and the old ones dropped
// outside it.
bool Viewer::startCapture(std::optional<CapturableWindow> window) {
  CaptureConfig config;
  {
    std::lock_guard l(lock);
    config.width = width;
    config.height = height;
  }
  config.minimumFrameInterval = kFrameInterval;
  config.queueDepth = kQueueDepth;
  config.showsCursor = true;
  const CaptureContent content{display, window};
  std::unique_ptr<CaptureStream> made;
  try {
    made = services.captures.create(config, content, *this);
  } catch (const PlatformError& e) {
    services.report(std::string("capture output failed: ") + e.what());
    return false;
  }
  std::unique_ptr<CaptureStream> oldStream;
  std::shared_ptr<Encoder> oldEncoder;
  std::optional<int> failure;
  CaptureStream* current;
  {
    std::lock_guard l(lock);
    oldStream = std::move(stream);
    stream = std::move(made);
    current = stream.get();
    auto created = Encoder::create(services.encoders, width, height);
    if (auto* status = std::get_if<int>(&created)) {
      failure = *status;
    } else {
      oldEncoder = std::move(encoder);
      encoder = std::move(std::get<std::unique_ptr<Encoder>>(created));
      // Frames of the old stream are of no use to the new encoder, whose output has to begin with
      // a key frame.
      latest.reset();
      keyframe = true;
    }
  }
  oldStream.reset();
  release(std::move(oldEncoder));
  dropRetired();
  if (failure) {
    noEncoder(*failure);
    return false;
  }
  // Started only after it is stored: streamOutput() and captureFailed() ignore any stream that is
  // not the current one.
  current->start([this, current](std::string description) { captureFailed(current, description); });
  return true;
}

void Viewer::noEncoder(int status) {
  const std::string text = "no H.264 encoder (" + std::to_string(status) + ")";
  // Alone, the process ends as the shell expects; beside other sessions only
  // this one does.
  if (services.alone()) {
    services.fail(text);
  } else {
    services.report(text);
  }
}

void Viewer::captureFailed(const CaptureStream* failing, const std::string& description) {
  {
    std::lock_guard l(lock);
    // A late failure of a stream already replaced must not end the session.
    if (stream.get() != failing) return;
  }
  services.report("capture failed: " + description);
  // No frame will come again: end the session as after a failed read.
  connection->endReading();
}

// The count can be trusted under the lock: the encoder is no longer in the member that pump()
// copies from, so no new pump can pick it up.
void Viewer::release(std::shared_ptr<Encoder> old) {
  if (!old) return;
  {
    std::lock_guard l(lock);
    // A pump still encoding on it keeps it; it is dropped on this thread later.
    if (old.use_count() > 1) {
      retired.push_back(std::move(old));
      return;
    }
  }
  old.reset();
}

void Viewer::dropRetired() {
  std::vector<std::shared_ptr<Encoder>> unused;
  {
    std::lock_guard l(lock);
    // Those still held by a pump move to the front and stay; the rest are moved out and destroyed
    // after the lock is released.
    auto it = std::partition(retired.begin(), retired.end(), [](const auto& e) { return e.use_count() > 1; });
    std::move(it, retired.end(), std::back_inserter(unused));
    retired.erase(it, retired.end());
  }
  unused.clear();
}

// Called from either side whenever something may have become ready; it returns at once unless all
// conditions hold. The encoding flag lets one frame through at a time, even across an encoder
// change. Clearing wanted here means a request that arrives during the encode counts for the next
// frame.
void Viewer::pump() {
  std::shared_ptr<Encoder> e;
  ImagePtr image;
  MediaTime time{};
  bool key = false;
  bool resizedTaken = false;
  int w = 0, h = 0;
  {
    std::lock_guard l(lock);
    if (ending || !wanted || !fresh || encoding || !latest || !encoder) return;
    e = encoder;
    image = latest->image;
    time = latest->time;
    wanted = false;
    fresh = false;
    encoding = true;
    key = keyframe;
    keyframe = false;
    resizedTaken = resized;
    resized = false;
    w = width;
    h = height;
    ++pumping;
  }
  // Called without the lock, because the completion takes it and may run before encode() returns.
  // The size travels along with the resize flag, so the update announces the values taken with it.
  e->encode(std::move(image), time, key, [this, resizedTaken, w, h](std::optional<Bytes> bytes) {
    encoded(std::move(bytes), resizedTaken, w, h);
  });
  std::lock_guard l(lock);
  // The last holder of a replaced encoder must not drop it here: this may be
  // that encoder's own thread. The session thread drops it.
  if (e.use_count() == 1) retired.push_back(std::move(e));
  if (--pumping == 0) pumpsDone.notify_all();
}

void Viewer::encoded(std::optional<Bytes> bytes, bool resizedTaken, int takenWidth, int takenHeight) {
  // Sent while encoding is still set, so no second update can overtake this one.
  if (bytes) connection->send(framebufferUpdate(*bytes, resizedTaken, takenWidth, takenHeight));
  {
    std::lock_guard l(lock);
    if (!bytes && resizedTaken) resized = true;  // announce the size with the next update
    encoding = false;
    if (!bytes) {
      // The same request is answered by a key frame later.
      wanted = true;
      keyframe = true;
    }
  }
  // A request and a frame may both have come in during the encode; without this call they would
  // wait for the next event.
  pump();
}

void Viewer::streamOutput(const CaptureStream& from, CapturedFrame frame) {
  if (!frame.image) return;
  // Frames with any other status are skipped, and the last complete one stays available for a full
  // request.
  if (frame.status != FrameStatus::complete) return;
  {
    std::lock_guard l(lock);
    if (&from != stream.get()) return;  // a replaced stream's frame
    // Replaces a frame not yet encoded, so a slow client skips frames instead of falling behind.
    latest = Latest{std::move(frame.image), frame.time};
    fresh = true;
  }
  pump();
}

void Viewer::finish() {
  stopStream();
  std::optional<FittedWindow> window;
  {
    std::lock_guard l(lock);
    window = std::move(fitted);
    // Moving from an optional leaves it engaged, so it has to be emptied explicitly.
    fitted.reset();
  }
  if (window) window->restore(services.windows);
  // Cleared only after the window is restored, so an exit in between still finds the record.
  services.registry.record(this, std::nullopt);
  connection->close();
}

}  // namespace velmar::mac::display_relay
