// H.264 with libx264 on an encoder thread of its own, set up as the
// compression session is: real time and speed first, High profile, no frame
// reordering, a key frame at least every 120 frames, 6 Mbit/s on average and
// at most 1.5 MB in any second. The output keeps 4-byte lengths before each
// NAL unit and the parameter sets apart, as the core expects of an encoder.
#include <x264.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "mac/display-relay/linux/layer.hpp"

namespace velmar::mac::display_relay::linux_layer {
namespace {

constexpr int kNalSps = 7;
constexpr int kNalPps = 8;
constexpr int kLengthPrefix = 4;
constexpr int kNoEncoder = -1;

x264_param_t encoderParameters(int width, int height) {
  x264_param_t p;
  x264_param_default_preset(&p, "ultrafast", "zerolatency");
  // One slice per frame: a browser's H.264 parser may end a frame at its
  // first slice.
  p.i_threads = 1;
  p.b_sliced_threads = 0;
  // ultrafast alone signals Baseline.
  p.b_cabac = 1;
  p.analyse.b_transform_8x8 = 1;
  p.i_bframe = 0;
  p.i_keyint_max = 120;
  p.i_fps_num = 30;
  p.i_fps_den = 1;
  p.rc.i_rc_method = X264_RC_ABR;
  p.rc.i_bitrate = 6000;
  p.rc.i_vbv_max_bitrate = 12000;
  p.rc.i_vbv_buffer_size = 12000;
  p.i_csp = X264_CSP_NV12;
  p.i_width = width;
  p.i_height = height;
  p.vui.b_fullrange = 1;
  p.vui.i_colorprim = 1;   // BT.709
  p.vui.i_transfer = 13;   // sRGB
  p.vui.i_colmatrix = 1;   // BT.709
  p.b_annexb = 0;
  p.b_repeat_headers = 0;
  p.i_log_level = X264_LOG_NONE;
  return p;
}

Bytes withoutLength(const x264_nal_t& nal) {
  if (nal.i_payload <= kLengthPrefix) return {};
  return Bytes(nal.p_payload + kLengthPrefix, nal.p_payload + nal.i_payload);
}

class X264Session final : public EncoderSession {
 public:
  X264Session(x264_t* encoder, int width, int height, std::vector<std::optional<Bytes>> parameterSets)
      : encoder_(encoder), width_(width), height_(height), parameterSets_(std::move(parameterSets)) {
    thread_ = std::thread([this] { loop(); });
  }

  ~X264Session() override {
    {
      std::lock_guard l(mutex_);
      stopping_ = true;
    }
    ready_.notify_all();
    thread_.join();
    x264_encoder_close(encoder_);
  }

  void encode(ImagePtr image, MediaTime, bool keyFrame,
              std::function<void(std::optional<EncodedSample>)> done) override {
    {
      std::lock_guard l(mutex_);
      jobs_.push_back(Job{std::move(image), keyFrame, std::move(done)});
    }
    ready_.notify_one();
  }

 private:
  struct Job {
    ImagePtr image;
    bool keyFrame = false;
    std::function<void(std::optional<EncodedSample>)> done;
  };

  void loop() {
    std::unique_lock l(mutex_);
    for (;;) {
      ready_.wait(l, [this] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      Job job = std::move(jobs_.front());
      jobs_.pop_front();
      const bool dropped = stopping_;
      l.unlock();
      // A session going away completes what it still holds with none.
      job.done(dropped ? std::nullopt : encodeOne(*job.image, job.keyFrame));
      l.lock();
    }
  }

  std::optional<EncodedSample> encodeOne(const Image& image, bool keyFrame) {
    if (image.width != width_ || image.height != height_) return std::nullopt;
    x264_picture_t in;
    x264_picture_init(&in);
    in.img.i_csp = X264_CSP_NV12;
    in.img.i_plane = 2;
    in.img.plane[0] = const_cast<std::uint8_t*>(image.luma);
    in.img.i_stride[0] = image.lumaStride;
    in.img.plane[1] = const_cast<std::uint8_t*>(image.chroma);
    in.img.i_stride[1] = image.chromaStride;
    // The encoder's own counter: a stored frame may be encoded again at its old time.
    in.i_pts = frames_++;
    in.i_type = keyFrame ? X264_TYPE_IDR : X264_TYPE_AUTO;
    x264_picture_t out;
    x264_nal_t* nals = nullptr;
    int count = 0;
    const int size = x264_encoder_encode(encoder_, &nals, &count, &in, &out);
    if (size <= 0 || count <= 0) return std::nullopt;
    EncodedSample sample;
    // The units are contiguous, each after its 4-byte length.
    sample.data = Bytes(nals[0].p_payload, nals[0].p_payload + size);
    sample.notSync = !out.b_keyframe;
    sample.parameterSets = parameterSets_;
    return sample;
  }

  x264_t* encoder_;
  const int width_;
  const int height_;
  const std::vector<std::optional<Bytes>> parameterSets_;
  std::int64_t frames_ = 0;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Job> jobs_;
  bool stopping_ = false;
  std::thread thread_;
};

class X264Factory final : public EncoderFactory {
 public:
  EncoderCreation create(int width, int height) override {
    EncoderCreation made;
    if (width < 2 || height < 2 || width % 2 || height % 2) {
      made.status = kNoEncoder;
      return made;
    }
    x264_param_t p = encoderParameters(width, height);
    if (x264_param_apply_profile(&p, "high") < 0) {
      made.status = kNoEncoder;
      return made;
    }
    x264_t* encoder = x264_encoder_open(&p);
    if (!encoder) {
      made.status = kNoEncoder;
      return made;
    }
    x264_nal_t* nals = nullptr;
    int count = 0;
    std::optional<Bytes> sps, pps;
    if (x264_encoder_headers(encoder, &nals, &count) > 0) {
      for (int i = 0; i < count; ++i) {
        if (nals[i].i_type == kNalSps) sps = withoutLength(nals[i]);
        if (nals[i].i_type == kNalPps) pps = withoutLength(nals[i]);
      }
    }
    made.session = std::make_unique<X264Session>(encoder, width, height, std::vector<std::optional<Bytes>>{sps, pps});
    return made;
  }
};

}  // namespace

std::unique_ptr<EncoderFactory> makeEncoderFactory() { return std::make_unique<X264Factory>(); }

}  // namespace velmar::mac::display_relay::linux_layer
