// Fakes of the platform for the core's tests: a recording input sink, a window
// system of plain rectangles, a scripted capture and a scripted encoder.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "mac/display-relay/platform.hpp"

namespace velmar::mac::display_relay::fakes {

class RecordingSink final : public InputSink {
 public:
  void post(const InputEvent& e) override {
    std::lock_guard l(mutex);
    events.push_back(e);
  }
  std::vector<InputEvent> take() {
    std::lock_guard l(mutex);
    return std::exchange(events, {});
  }
  std::mutex mutex;
  std::vector<InputEvent> events;
};

class SinkFactory final : public InputSinkFactory {
 public:
  std::unique_ptr<InputSink> create() override { return std::make_unique<Forward>(sink); }
  RecordingSink sink;

 private:
  struct Forward final : InputSink {
    explicit Forward(RecordingSink& s) : target(s) {}
    void post(const InputEvent& e) override { target.post(e); }
    RecordingSink& target;
  };
};

class AllowedPermissions final : public Permissions {
 public:
  bool screenCaptureAllowed() override { return screen; }
  void requestScreenCapture() override { ++requests; }
  bool accessibilityTrusted(bool) override { return accessibility; }
  bool screen = true;
  bool accessibility = true;
  int requests = 0;
};

// Windows as rectangles keyed by token; capturable windows are the listed ones.
class FakeWindows final : public WindowSystem {
 public:
  struct Window {
    pid_t owner = 0;
    Rect frame;
    bool frameReadable = true;
  };

  std::optional<pid_t> frontmostApplication() override {
    std::lock_guard l(mutex);
    return frontmost;
  }
  std::optional<WindowRef> focusedWindow(pid_t) override {
    std::lock_guard l(mutex);
    if (!focused) return std::nullopt;
    return WindowRef{*focused};
  }
  std::optional<WindowRef> mainWindow(pid_t) override {
    std::lock_guard l(mutex);
    if (!main) return std::nullopt;
    return WindowRef{*main};
  }
  std::optional<Rect> frame(WindowRef w) override {
    std::lock_guard l(mutex);
    auto it = windows.find(w.token);
    if (it == windows.end() || !it->second.frameReadable) return std::nullopt;
    return it->second.frame;
  }
  void setFrame(WindowRef w, const Rect& r) override {
    if (onSet) onSet();
    std::lock_guard l(mutex);
    sets.emplace_back(w.token, r);
    if (auto it = windows.find(w.token); it != windows.end()) it->second.frame = r;
  }
  bool same(WindowRef a, WindowRef b) override { return a.token == b.token; }
  std::vector<CapturableWindow> capturableWindows() override {
    std::lock_guard l(mutex);
    if (listed) return *listed;
    std::vector<CapturableWindow> out;
    for (const auto& [token, w] : windows) out.push_back(CapturableWindow{WindowRef{token}, w.owner, 0, w.frame});
    return out;
  }

  Rect frameOf(std::uint64_t token) {
    std::lock_guard l(mutex);
    return windows.at(token).frame;
  }

  std::mutex mutex;
  std::map<std::uint64_t, Window> windows;
  std::optional<pid_t> frontmost;
  std::optional<std::uint64_t> focused;
  std::optional<std::uint64_t> main;
  std::optional<std::vector<CapturableWindow>> listed;  // else every window, layer 0
  std::vector<std::pair<std::uint64_t, Rect>> sets;
  std::function<void()> onSet;  // called before each set, outside the lock
};

// An image that says which frame it is.
inline ImagePtr taggedImage(std::uint8_t tag, int width = 64, int height = 64) {
  struct Tagged {
    Image image;
    std::uint8_t tag;
  };
  auto t = std::make_shared<Tagged>();
  t->tag = tag;
  t->image.width = width;
  t->image.height = height;
  t->image.luma = &t->tag;
  return ImagePtr(t, &t->image);
}
inline std::uint8_t tagOf(const ImagePtr& image) { return *image->luma; }

// Streams the test drives: it delivers frames and failures on its own thread.
class ScriptedCapture final : public CaptureFactory {
 public:
  // What the test drives; it outlives the stream the viewer holds, so a test
  // can still ask a dropped stream whether it was stopped.
  class Stream {
   public:
    Stream(ScriptedCapture& owner, CaptureConfig config, CaptureContent content, CaptureOutput& output)
        : config(config), content(std::move(content)), owner_(owner), output_(output) {}
    void start(std::function<void(std::string)> failed) {
      {
        std::lock_guard l(mutex_);
        started = true;
        failed_ = std::move(failed);
        if (owner_.startFailure) deliverFailureLocked(*owner_.startFailure);
      }
      running = true;
      std::lock_guard o(owner_.mutex);
      owner_.made.notify_all();
    }
    void stop() {
      std::lock_guard l(mutex_);
      stopped = true;
    }
    // A frame as the capture thread would deliver it; false once stopped.
    bool deliver(CapturedFrame frame) {
      std::lock_guard l(mutex_);
      if (!started || stopped) return false;
      output_.streamOutput(*face, std::move(frame));
      return true;
    }
    bool fail(const std::string& description) {
      std::lock_guard l(mutex_);
      if (!started || stopped) return false;
      deliverFailureLocked(description);
      return true;
    }
    bool isStopped() {
      std::lock_guard l(mutex_);
      return stopped;
    }
    const CaptureConfig config;
    const CaptureContent content;
    std::atomic<bool> running{false};  // started
    const CaptureStream* face = nullptr;  // the stream the viewer holds

   private:
    void deliverFailureLocked(const std::string& d) {
      if (failed_) std::exchange(failed_, nullptr)(d);
    }
    ScriptedCapture& owner_;
    CaptureOutput& output_;
    std::recursive_mutex mutex_;
    bool started = false;
    bool stopped = false;
    std::function<void(std::string)> failed_;
  };

  // The viewer's stream: a real one stops when it is destroyed.
  class Handle final : public CaptureStream {
   public:
    explicit Handle(std::shared_ptr<Stream> s) : s_(std::move(s)) { s_->face = this; }
    ~Handle() override { s_->stop(); }
    void start(std::function<void(std::string)> failed) override { s_->start(std::move(failed)); }
    void stop() override { s_->stop(); }

   private:
    std::shared_ptr<Stream> s_;
  };

  std::unique_ptr<CaptureStream> create(const CaptureConfig& config, const CaptureContent& content,
                                        CaptureOutput& output) override {
    std::lock_guard l(mutex);
    if (createFailure) throw PlatformError(*createFailure);
    auto s = std::make_shared<Stream>(*this, config, content, output);
    streams.push_back(s);
    made.notify_all();
    return std::make_unique<Handle>(std::move(s));
  }

  // The n-th stream made (0 first) once started, waiting up to `limit` for it.
  Stream* stream(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock l(mutex);
    if (!made.wait_for(l, limit, [&] { return streams.size() > n && streams[n]->running; })) return nullptr;
    return streams[n].get();
  }
  std::size_t count() {
    std::lock_guard l(mutex);
    return streams.size();
  }

  std::mutex mutex;
  std::condition_variable made;
  std::vector<std::shared_ptr<Stream>> streams;  // every stream made, the dropped ones too
  std::optional<std::string> createFailure;
  std::optional<std::string> startFailure;
};

// Encoders whose encodes the test completes by hand.
class ScriptedEncoder final : public EncoderFactory {
 public:
  struct Call {
    ImagePtr image;
    bool keyFrame = false;
    std::function<void(std::optional<EncodedSample>)> done;
    int encoder = 0;  // which session
  };

  class Session final : public EncoderSession {
   public:
    Session(ScriptedEncoder& owner, int id) : owner_(owner), id_(id) {}
    ~Session() override {
      // What it still holds completes with none.
      std::vector<Call> left;
      {
        std::lock_guard l(owner_.mutex);
        for (auto it = owner_.calls.begin(); it != owner_.calls.end();) {
          if (it->encoder == id_) {
            left.push_back(std::move(*it));
            it = owner_.calls.erase(it);
          } else {
            ++it;
          }
        }
        ++owner_.dropped;
      }
      for (Call& c : left) c.done(std::nullopt);
    }
    void encode(ImagePtr image, MediaTime, bool keyFrame, std::function<void(std::optional<EncodedSample>)> done) override {
      {
        std::lock_guard l(owner_.mutex);
        owner_.calls.push_back(Call{std::move(image), keyFrame, std::move(done), id_});
        ++owner_.encodes;
      }
      owner_.called.notify_all();
    }

   private:
    ScriptedEncoder& owner_;
    int id_;
  };

  EncoderCreation create(int width, int height) override {
    std::lock_guard l(mutex);
    sizes.emplace_back(width, height);
    EncoderCreation c;
    if (failures > 0) {
      --failures;
      c.status = failureStatus;
      return c;
    }
    c.session = std::make_unique<Session>(*this, ++created);
    return c;
  }

  // The next pending encode, waiting up to `limit`.
  std::optional<Call> next(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock l(mutex);
    if (!called.wait_for(l, limit, [&] { return !calls.empty(); })) return std::nullopt;
    Call c = std::move(calls.front());
    calls.pop_front();
    return c;
  }
  bool idle(std::chrono::milliseconds wait = std::chrono::milliseconds(50)) {
    std::unique_lock l(mutex);
    return !called.wait_for(l, wait, [&] { return !calls.empty(); });
  }

  // A key frame or a delta frame whose slice carries the image's tag.
  static EncodedSample sampleFor(const Call& c) {
    EncodedSample s;
    const std::uint8_t tag = tagOf(c.image);
    s.data = Bytes{0, 0, 0, 2, static_cast<std::uint8_t>(c.keyFrame ? 0x65 : 0x41), tag};
    s.notSync = !c.keyFrame;
    s.parameterSets = std::vector<std::optional<Bytes>>{Bytes{0x68, 0xce}};
    return s;
  }

  std::mutex mutex;
  std::condition_variable called;
  std::deque<Call> calls;
  std::vector<std::pair<int, int>> sizes;
  int created = 0;
  int dropped = 0;
  int encodes = 0;
  int failures = 0;
  int failureStatus = -12902;
};

}  // namespace velmar::mac::display_relay::fakes
