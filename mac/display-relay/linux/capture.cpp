// The capture stream: every 1/30 s an XShm image of the root window (or of
// one window), the cursor drawn in from XFixes, cropped or padded with black
// to the configured size and converted BGRX -> NV12 (BT.709, full range) with
// libswscale, on the stream's own thread and X connection. A grab equal to the
// previous one is delivered as idle, so an unchanged screen makes no frame.
#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/shm.h>
#include <xcb/xfixes.h>

extern "C" {
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <variant>

#include "mac/display-relay/linux/layer.hpp"
#include "mac/display-relay/linux/xcb_detail.hpp"

namespace velmar::mac::display_relay::linux_layer {
namespace {

using detail::XConnection;
using detail::XReply;

constexpr int kBadWindow = 3;
constexpr int kBadMatch = 8;
constexpr int kBadDrawable = 9;

// At most queueDepth frames of a stream alive at once.
class FramePool : public std::enable_shared_from_this<FramePool> {
 public:
  FramePool(int width, int height, int depth) {
    for (int i = 0; i < depth; ++i) free_.push_back(std::make_unique<Frame>(width, height));
  }

  // A frame to fill, or none when every frame is still held.
  std::shared_ptr<Image> acquire() {
    std::unique_ptr<Frame> f;
    {
      std::lock_guard l(mutex_);
      if (free_.empty()) return nullptr;
      f = std::move(free_.back());
      free_.pop_back();
    }
    Frame* raw = f.release();
    return std::shared_ptr<Image>(&raw->image, [pool = shared_from_this(), raw](Image*) {
      std::lock_guard l(pool->mutex_);
      pool->free_.push_back(std::unique_ptr<Frame>(raw));
    });
  }

 private:
  struct Frame {
    Frame(int w, int h) : storage(static_cast<std::size_t>(w) * h * 3 / 2) {
      image.width = w;
      image.height = h;
      image.luma = storage.data();
      image.lumaStride = w;
      image.chroma = storage.data() + static_cast<std::size_t>(w) * h;
      image.chromaStride = w;
    }
    Bytes storage;
    Image image;
  };
  std::mutex mutex_;
  std::vector<std::unique_ptr<Frame>> free_;
};

// A shared memory segment attached to the X server.
class ShmSegment {
 public:
  ShmSegment(XConnection& x, std::size_t size) : x_(x) {
    id_ = ::shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (id_ < 0) throw PlatformError(std::string("cannot make shared memory: ") + std::strerror(errno));
    void* at = ::shmat(id_, nullptr, 0);
    if (at == reinterpret_cast<void*>(-1)) {
      ::shmctl(id_, IPC_RMID, nullptr);
      throw PlatformError(std::string("cannot map shared memory: ") + std::strerror(errno));
    }
    data_ = static_cast<std::uint8_t*>(at);
    seg_ = xcb_generate_id(x.get());
    XReply<xcb_generic_error_t> error(xcb_request_check(x.get(), xcb_shm_attach_checked(x.get(), seg_, id_, 0)));
    // Removed once both sides are attached: it goes away with the last detach.
    ::shmctl(id_, IPC_RMID, nullptr);
    if (error) {
      ::shmdt(data_);
      throw PlatformError("the X server cannot attach shared memory (X error " + std::to_string(error->error_code) + ")");
    }
  }
  ~ShmSegment() {
    xcb_shm_detach(x_.get(), seg_);
    xcb_flush(x_.get());
    ::shmdt(data_);
  }
  ShmSegment(const ShmSegment&) = delete;
  ShmSegment& operator=(const ShmSegment&) = delete;

  std::uint8_t* data() const { return data_; }
  xcb_shm_seg_t seg() const { return seg_; }

 private:
  XConnection& x_;
  int id_ = -1;
  std::uint8_t* data_ = nullptr;
  xcb_shm_seg_t seg_ = 0;
};

// What one grab reads: a rectangle of the drawable, placed at the same
// offset in the canvas; the canvas's origin on the root.
struct GrabArea {
  int sx = 0, sy = 0, width = 0, height = 0;
  int rootX = 0, rootY = 0;
};

class XCaptureStream final : public CaptureStream {
 public:
  XCaptureStream(const CaptureConfig& config, const CaptureContent& content, CaptureOutput& output)
      : config_(config), output_(output), window_(content.window ? content.window->window.token : 0) {
    if (!x_.ok()) throw PlatformError("cannot reach X display " + detail::displayName());
    const xcb_query_extension_reply_t* shm = xcb_get_extension_data(x_.get(), &xcb_shm_id);
    if (!shm || !shm->present) throw PlatformError("the X server has no MIT-SHM extension");
    const xcb_query_extension_reply_t* fixes = xcb_get_extension_data(x_.get(), &xcb_xfixes_id);
    if (fixes && fixes->present) {
      XReply<xcb_xfixes_query_version_reply_t> v(
          xcb_xfixes_query_version_reply(x_.get(), xcb_xfixes_query_version(x_.get(), 4, 0), nullptr));
      cursor_ = v != nullptr && config.showsCursor;
    }
    const std::size_t bytes = static_cast<std::size_t>(config.width) * config.height * 4;
    for (auto& s : segments_) s = std::make_unique<ShmSegment>(x_, bytes);
    for (auto& c : padded_) c.resize(bytes);
    const bool msbFirst = xcb_get_setup(x_.get())->image_byte_order == XCB_IMAGE_ORDER_MSB_FIRST;
    // Chroma taken from every pixel, then filtered down: libswscale 5.1's path
    // for that is about a quarter faster than its half-width one (9 against 12 ms
    // a 1080p frame) and averages the chroma at least as well.
    scaler_ = sws_getContext(config.width, config.height, msbFirst ? AV_PIX_FMT_0RGB : AV_PIX_FMT_BGR0, config.width,
                             config.height, AV_PIX_FMT_NV12, SWS_BILINEAR | SWS_FULL_CHR_H_INP, nullptr, nullptr, nullptr);
    if (!scaler_) throw PlatformError("cannot convert BGRX images to NV12");
    const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
    sws_setColorspaceDetails(scaler_, bt709, 1, bt709, 1, 0, 1 << 16, 1 << 16);
    pool_ = std::make_shared<FramePool>(config.width, config.height, std::max(1, config.queueDepth));
  }

  ~XCaptureStream() override {
    stop();
    sws_freeContext(scaler_);
  }

  void start(std::function<void(std::string)> failed) override {
    std::lock_guard l(mutex_);
    if (started_ || stopping_) return;
    started_ = true;
    failed_ = std::move(failed);
    thread_ = std::thread([this] { loop(); });
  }

  void stop() override {
    {
      std::lock_guard l(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  }

 private:
  void loop() {
    auto next = std::chrono::steady_clock::now();
    for (;;) {
      {
        std::unique_lock l(mutex_);
        if (wake_.wait_until(l, next, [this] { return stopping_; })) return;
      }
      next += config_.minimumFrameInterval;
      const auto now = std::chrono::steady_clock::now();
      if (next < now) next = now;  // late: no burst to catch up
      if (std::optional<std::string> error = grab()) {
        failed_(*error);  // once; the stream stops
        return;
      }
    }
  }

  std::string describe(const xcb_generic_error_t& e) const {
    const std::string what = window_ ? "window " + std::to_string(window_) : "the root window";
    if (e.error_code == kBadWindow || e.error_code == kBadDrawable) return what + " is gone";
    if (e.error_code == kBadMatch) return what + " is not viewable";
    return "X error " + std::to_string(e.error_code) + " reading " + what;
  }

  std::string lost() const { return "lost the X display " + detail::displayName(); }

  // The area to read, or an error text; an empty area when nothing is on screen.
  std::variant<GrabArea, std::string> area() {
    GrabArea a;
    const int screenW = x_.screen->width_in_pixels;
    const int screenH = x_.screen->height_in_pixels;
    if (!window_) {
      a.width = std::min(screenW, config_.width);
      a.height = std::min(screenH, config_.height);
      return a;
    }
    const auto w = static_cast<xcb_window_t>(window_);
    xcb_generic_error_t* raw = nullptr;
    XReply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(x_.get(), xcb_get_geometry(x_.get(), w), &raw));
    XReply<xcb_generic_error_t> error(raw);
    if (!g) return error ? describe(*error) : lost();
    XReply<xcb_get_window_attributes_reply_t> attributes(
        xcb_get_window_attributes_reply(x_.get(), xcb_get_window_attributes(x_.get(), w), nullptr));
    if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE) return describe(xcb_generic_error_t{0, kBadMatch});
    XReply<xcb_translate_coordinates_reply_t> t(
        xcb_translate_coordinates_reply(x_.get(), xcb_translate_coordinates(x_.get(), w, x_.root(), 0, 0), nullptr));
    if (!t) return lost();
    a.rootX = t->dst_x;
    a.rootY = t->dst_y;
    // Only the part on the screen can be read.
    a.sx = std::max(0, -a.rootX);
    a.sy = std::max(0, -a.rootY);
    const int ex = std::min({static_cast<int>(g->width), screenW - a.rootX, config_.width});
    const int ey = std::min({static_cast<int>(g->height), screenH - a.rootY, config_.height});
    a.width = std::max(0, ex - a.sx);
    a.height = std::max(0, ey - a.sy);
    return a;
  }

  void drawCursor(std::uint8_t* canvas, const GrabArea& a) {
    XReply<xcb_xfixes_get_cursor_image_reply_t> c(
        xcb_xfixes_get_cursor_image_reply(x_.get(), xcb_xfixes_get_cursor_image(x_.get()), nullptr));
    if (!c) return;
    const std::uint32_t* pixels = xcb_xfixes_get_cursor_image_cursor_image(c.get());
    const int left = c->x - c->xhot - a.rootX;
    const int top = c->y - c->yhot - a.rootY;
    for (int row = 0; row < c->height; ++row) {
      const int y = top + row;
      if (y < 0 || y >= config_.height) continue;
      auto* line = reinterpret_cast<std::uint32_t*>(canvas) + static_cast<std::size_t>(y) * config_.width;
      for (int col = 0; col < c->width; ++col) {
        const int x = left + col;
        if (x < 0 || x >= config_.width) continue;
        const std::uint32_t s = pixels[row * c->width + col];  // premultiplied ARGB
        const std::uint32_t alpha = s >> 24;
        if (alpha == 0) continue;
        const std::uint32_t d = line[x];
        std::uint32_t out = 0;
        for (int shift = 0; shift < 24; shift += 8) {
          const std::uint32_t sc = (s >> shift) & 0xff;
          const std::uint32_t dc = (d >> shift) & 0xff;
          out |= std::min<std::uint32_t>(255, sc + dc * (255 - alpha) / 255) << shift;
        }
        line[x] = out;
      }
    }
  }

  // One grab; an error text when the stream must stop.
  std::optional<std::string> grab() {
    std::shared_ptr<Image> frame = pool_->acquire();
    if (!frame) return std::nullopt;  // every frame is still held: skip this one
    const auto measured = area();
    if (const auto* error = std::get_if<std::string>(&measured)) return *error;
    const GrabArea a = std::get<GrabArea>(measured);
    const int index = turn_;
    const bool direct = a.sx == 0 && a.sy == 0 && a.width == config_.width && a.height == config_.height;
    std::uint8_t* canvas = direct ? segments_[index]->data() : padded_[index].data();
    if (!direct) std::memset(canvas, 0, padded_[index].size());
    if (a.width > 0 && a.height > 0) {
      const xcb_drawable_t drawable = window_ ? static_cast<xcb_drawable_t>(window_) : x_.root();
      auto cookie = xcb_shm_get_image(x_.get(), drawable, static_cast<std::int16_t>(a.sx), static_cast<std::int16_t>(a.sy),
                                      static_cast<std::uint16_t>(a.width), static_cast<std::uint16_t>(a.height), ~0u,
                                      XCB_IMAGE_FORMAT_Z_PIXMAP, segments_[index]->seg(), 0);
      xcb_generic_error_t* raw = nullptr;
      XReply<xcb_shm_get_image_reply_t> reply(xcb_shm_get_image_reply(x_.get(), cookie, &raw));
      XReply<xcb_generic_error_t> error(raw);
      if (!reply) return error ? describe(*error) : lost();
      if (!direct) {
        const std::size_t row = static_cast<std::size_t>(a.width) * 4;
        for (int y = 0; y < a.height; ++y) {
          std::memcpy(canvas + (static_cast<std::size_t>(a.sy + y) * config_.width + a.sx) * 4,
                      segments_[index]->data() + y * row, row);
        }
      }
    }
    if (cursor_) drawCursor(canvas, a);
    const std::size_t bytes = static_cast<std::size_t>(config_.width) * config_.height * 4;
    const bool same = previous_ != nullptr && std::memcmp(previous_, canvas, bytes) == 0;
    const MediaTime time = std::chrono::steady_clock::now().time_since_epoch();
    previous_ = canvas;
    turn_ = 1 - turn_;
    if (same) {
      frame.reset();
      output_.streamOutput(*this, CapturedFrame{nullptr, FrameStatus::idle, time});
      return std::nullopt;
    }
    const std::uint8_t* source[] = {canvas};
    const int sourceStride[] = {config_.width * 4};
    std::uint8_t* target[] = {const_cast<std::uint8_t*>(frame->luma), const_cast<std::uint8_t*>(frame->chroma)};
    const int targetStride[] = {frame->lumaStride, frame->chromaStride};
    sws_scale(scaler_, source, sourceStride, 0, config_.height, target, targetStride);
    output_.streamOutput(*this, CapturedFrame{std::move(frame), FrameStatus::complete, time});
    return std::nullopt;
  }

  const CaptureConfig config_;
  CaptureOutput& output_;
  const std::uint64_t window_;
  XConnection x_;
  bool cursor_ = false;
  std::unique_ptr<ShmSegment> segments_[2];
  Bytes padded_[2];
  const std::uint8_t* previous_ = nullptr;
  int turn_ = 0;
  SwsContext* scaler_ = nullptr;
  std::shared_ptr<FramePool> pool_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool started_ = false;
  bool stopping_ = false;
  std::function<void(std::string)> failed_;
  std::thread thread_;
};

class XCaptureFactory final : public CaptureFactory {
 public:
  std::unique_ptr<CaptureStream> create(const CaptureConfig& config, const CaptureContent& content,
                                        CaptureOutput& output) override {
    if (config.width < 2 || config.height < 2) throw PlatformError("a capture needs at least 2 x 2 points");
    return std::make_unique<XCaptureStream>(config, content, output);
  }
};

}  // namespace

std::unique_ptr<CaptureFactory> makeCaptureFactory() { return std::make_unique<XCaptureFactory>(); }

}  // namespace velmar::mac::display_relay::linux_layer
