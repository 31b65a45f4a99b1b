// The screen host, display-relay (mac/display-relay), on its Linux stand-in
// layer. Each family prints its figure beside a yardstick measured in the
// same run:
// - BM_DisplayRelayAnnexB: a 300 KB length-prefixed key frame with its
//   parameter sets to an Annex B stream; yardstick `memcpy_us`, a memcpy of
//   the same bytes into a buffer already allocated (target: within 2x of it).
// - BM_DisplayRelaySps/{baseline,high}: declaringNoReordering of a Baseline
//   and a High SPS that it rewrites (target under 2 us); yardstick
//   `h264_metadata_us`, libavcodec's h264_metadata filter rewriting the same
//   SPS (a packet holding only it, video_full_range_flag set): no slower.
// - BM_DisplayRelayCapture: the capture stream on a 1920 x 1080 Xvfb whose
//   screen scrolls at 60 Hz: XShm grab, cursor, comparison and BGRX to NV12
//   from each 1/30 s tick to the frame handed over (target under 12 ms); its
//   thread's CPU per frame beside `ffmpeg -f x11grab -video_size 1920x1080
//   -pix_fmt nv12 -f null -` on the same screen (target within 1.2x).
// - BM_DisplayRelayEncode: the x264 encoder on changing 1920 x 1080 frames
//   (target under 20 ms a frame) beside `ffmpeg -f rawvideo -pix_fmt nv12 ...
//   -c:v libx264` with the same preset, tune and parameters on the same
//   frames (CPU per frame, target within 1.15x).
// - BM_DisplayRelayEndToEnd: the built display-relay on a 1920 x 1080 Xvfb
//   scrolling at 60 Hz, libvncclient asking for an incremental update after
//   each one, for 10 s: updates per second (at least 28), request to update
//   p50 and p99 (40 and 70 ms), bit rate (6 Mbit/s +- 20 %, no second above
//   12 Mbit/s), the relay's CPU per delivered frame and resident size beside
//   ffmpeg's x11grab + libx264 at the same settings (within 1.3x and 1.2x).
// - BM_DisplayRelayInput/{pointer,key}: an RFB PointerEvent to the
//   MotionNotify at the X client, a KeyEvent to its KeyPress (p99 under
//   5 ms), beside the same XTest events sent straight from this process's
//   own xcb connection (within 1 ms at p99).
// The families that start Xvfb, the relay or ffmpeg run once, bounded in time.
#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavutil/opt.h>
}
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>
#include <xcb/xtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <numeric>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/memory.hpp"
#include "bench/sampling.hpp"
#include "mac/display-relay/annexb.hpp"
#include "mac/display-relay/linux/layer.hpp"
#include "mac/display-relay/sps.hpp"
#include "mac/display-relay/tests/libvnc_peer.hpp"
#include "mac/display-relay/tests/relay_support.hpp"

namespace velmar::bench::display_relay_bench {
namespace {

namespace relay = velmar::mac::display_relay;
namespace support = velmar::mac::display_relay::support;
using relay::Bytes;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr double kScrollHz = 60;

double msSince(Steady::time_point from, Steady::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

double cpuNow(clockid_t clock) {
  timespec t{};
  ::clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// User and system CPU seconds of a running process.
double cpuSecondsOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
  double user = 0, system = 0;
  fields >> user >> system;
  return (user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// ffmpeg run to its end with DISPLAY set; its CPU seconds and peak resident size.
struct FfmpegRun {
  bool ok = false;
  double cpu = 0;
  double wallMs = 0;
  long maxRssKib = 0;
};

FfmpegRun ffmpeg(const std::vector<std::string>& arguments, const std::string& display) {
  std::vector<std::string> argv{"/usr/bin/ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  const auto start = Steady::now();
  support::Child child(argv, support::environmentWith({{"DISPLAY", display}}));
  const auto status = child.wait(60s);
  FfmpegRun run;
  run.wallMs = msSince(start, Steady::now());
  run.ok = status == 0;
  run.cpu = child.cpuSeconds();
  run.maxRssKib = child.maxResidentKib();
  return run;
}

bool haveFfmpeg() { return ::access("/usr/bin/ffmpeg", X_OK) == 0; }

// The x264 settings of the encoder, as ffmpeg's libx264 options.
const std::vector<std::string>& x264Options() {
  static const std::vector<std::string> options{
      "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-profile:v", "high", "-threads", "1",
      "-x264-params", "sliced-threads=0:cabac=1:8x8dct=1:bframes=0:keyint=120", "-b:v", "6000k", "-maxrate",
      "12000k", "-bufsize", "12000k"};
  return options;
}

// A 1920 x 1080 Xvfb whose one full-screen window scrolls screen-like
// content at 60 Hz and holds the focus.
struct ScrollingScreen {
  support::Xvfb x{{}, std::to_string(kWidth) + "x" + std::to_string(kHeight) + "x24"};
  std::unique_ptr<support::XClient> app;
  ScrollingScreen(double hz = kScrollHz) {
    if (x.ok()) app = std::make_unique<support::XClient>(x.display(), std::vector<support::WindowSpec>{{0, 0, kWidth, kHeight, 0x336699}}, 0, hz);
  }
  bool ok() const { return app && app->ready(); }
};

// The screen, or none once the benchmark is marked skipped.
std::unique_ptr<ScrollingScreen> scrollingScreenFor(benchmark::State& state) {
  if (!support::Xvfb::available() || !haveFfmpeg()) {
    state.SkipWithError("Xvfb or ffmpeg is not installed");
    return nullptr;
  }
  auto screen = std::make_unique<ScrollingScreen>();
  if (!screen->ok()) {
    state.SkipWithError("the X server or its client did not start");
    return nullptr;
  }
  return screen;
}

// DISPLAY for the stand-in layer used in this process, put back afterwards.
class DisplayFor {
 public:
  explicit DisplayFor(const std::string& display) {
    if (const char* v = std::getenv("DISPLAY")) old_ = v;
    ::setenv("DISPLAY", display.c_str(), 1);
  }
  ~DisplayFor() {
    if (old_) {
      ::setenv("DISPLAY", old_->c_str(), 1);
    } else {
      ::unsetenv("DISPLAY");
    }
  }

 private:
  std::optional<std::string> old_;
};

// A fresh private directory, removed with what it holds.
class ScratchDir {
 public:
  ScratchDir() {
    char name[] = "/tmp/velmar-relay-bench-XXXXXX";
    if (::mkdtemp(name)) path_ = name;
  }
  ~ScratchDir() {
    if (!path_.empty()) std::filesystem::remove_all(path_);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// ---- Annex B and the SPS rewrite -------------------------------------------

// Written bit by bit: profile, level 4.0, picture order count type 0, 1920 x
// 1080 (1088 cropped), a VUI with aspect ratio, video signal and timing but
// no bitstream restriction, so declaringNoReordering rewrites each. ffmpeg's
// trace_headers reads both.
const Bytes kBaselineSps{0x67, 0x42, 0x00, 0x28, 0xec, 0x80, 0x3c, 0x01, 0x13, 0xf2, 0xe0, 0x2d, 0xc0, 0x43,
                         0x40, 0x50, 0x00, 0x00, 0x03, 0x00, 0x10, 0x00, 0x00, 0x03, 0x03, 0xc0, 0x40};
const Bytes kHighSps{0x67, 0x64, 0x00, 0x28, 0xac, 0xd9, 0x00, 0x78, 0x02, 0x27, 0xe5, 0xc0, 0x5b, 0x80,
                     0x86, 0x80, 0xa0, 0x00, 0x00, 0x03, 0x00, 0x20, 0x00, 0x00, 0x07, 0x80, 0x80};
const Bytes kPps{0x68, 0xeb, 0xe3, 0xcb, 0x22, 0xc0};

void appendUnit(Bytes& data, std::uint8_t header, std::size_t size, std::uint32_t seed) {
  const auto n = static_cast<std::uint32_t>(size);
  data.insert(data.end(), {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                           static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
  data.push_back(header);
  for (std::size_t i = 1; i < size; ++i) {
    seed = seed * 1664525u + 1013904223u;
    data.push_back(static_cast<std::uint8_t>(seed >> 24));
  }
}

void BM_DisplayRelayAnnexB(benchmark::State& state) {
  relay::EncodedSample sample;
  Bytes data;
  appendUnit(data, 0x06, 700, 1);        // SEI
  appendUnit(data, 0x65, 299'300, 2);    // the IDR slice
  sample.data = data;
  sample.notSync = false;
  sample.parameterSets = std::vector<std::optional<Bytes>>{kHighSps, kPps};
  std::size_t out = 0;
  for (auto _ : state) {
    auto stream = relay::annexBStream(sample);
    out = stream->size();
    benchmark::DoNotOptimize(stream->data());
  }
  const std::size_t rounds = std::max<std::size_t>(1000, static_cast<std::size_t>(state.iterations()));
  Bytes copy(data.size());
  const auto start = Steady::now();
  for (std::size_t i = 0; i < rounds; ++i) {
    std::memcpy(copy.data(), data.data(), data.size());
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
  const double memcpyUs = msSince(start, Steady::now()) * 1000 / static_cast<double>(rounds);
  state.counters["memcpy_us"] = memcpyUs;
  state.counters["stream_bytes"] = static_cast<double>(out);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(data.size()));
}
BENCHMARK(BM_DisplayRelayAnnexB)->Unit(benchmark::kMicrosecond);

// libavcodec's h264_metadata filter set to rewrite the VUI of every SPS it sees.
class MetadataFilter {
 public:
  MetadataFilter() {
    const AVBitStreamFilter* filter = av_bsf_get_by_name("h264_metadata");
    if (!filter || av_bsf_alloc(filter, &ctx_) < 0) return;
    ctx_->par_in->codec_id = AV_CODEC_ID_H264;
    if (av_opt_set_int(ctx_->priv_data, "video_full_range_flag", 0, 0) < 0 || av_bsf_init(ctx_) < 0) return;
    packet_ = av_packet_alloc();
    ok_ = packet_ != nullptr;
  }
  ~MetadataFilter() {
    av_packet_free(&packet_);
    av_bsf_free(&ctx_);
  }
  bool ok() const { return ok_; }
  // The SPS after a start code through the filter; the output's size, 0 on a failure.
  std::size_t rewrite(const Bytes& sps) {
    if (av_new_packet(packet_, static_cast<int>(sps.size() + 4)) < 0) return 0;
    std::memcpy(packet_->data, "\0\0\0\1", 4);
    std::memcpy(packet_->data + 4, sps.data(), sps.size());
    if (av_bsf_send_packet(ctx_, packet_) < 0) return 0;
    const std::size_t size = av_bsf_receive_packet(ctx_, packet_) < 0 ? 0 : static_cast<std::size_t>(packet_->size);
    av_packet_unref(packet_);
    return size;
  }

 private:
  AVBSFContext* ctx_ = nullptr;
  AVPacket* packet_ = nullptr;
  bool ok_ = false;
};

void BM_DisplayRelaySps(benchmark::State& state, const Bytes& sps) {
  if (relay::declaringNoReordering(sps) == sps) {
    state.SkipWithError("the SPS was not rewritten");
    return;
  }
  for (auto _ : state) {
    Bytes out = relay::declaringNoReordering(sps);
    benchmark::DoNotOptimize(out.data());
  }
  MetadataFilter filter;
  if (!filter.ok() || filter.rewrite(sps) == 0) {
    state.SkipWithError("libavcodec's h264_metadata filter is not usable");
    return;
  }
  const std::size_t rounds = std::max<std::size_t>(10'000, static_cast<std::size_t>(state.iterations()));
  const auto start = Steady::now();
  for (std::size_t i = 0; i < rounds; ++i) benchmark::DoNotOptimize(filter.rewrite(sps));
  state.counters["h264_metadata_us"] = msSince(start, Steady::now()) * 1000 / static_cast<double>(rounds);
}
BENCHMARK_CAPTURE(BM_DisplayRelaySps, baseline, kBaselineSps)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_DisplayRelaySps, high, kHighSps)->Unit(benchmark::kMicrosecond);

// ---- Capture ----------------------------------------------------------------

// Each frame's arrival and the capture thread's CPU time then.
class FrameClock final : public relay::CaptureOutput {
 public:
  void streamOutput(const relay::CaptureStream&, relay::CapturedFrame frame) override {
    std::lock_guard l(mutex);
    arrivals.push_back(Steady::now());
    threadCpu.push_back(cpuNow(CLOCK_THREAD_CPUTIME_ID));
    complete.push_back(frame.image != nullptr);
  }
  std::mutex mutex;
  std::vector<Steady::time_point> arrivals;
  std::vector<double> threadCpu;
  std::vector<bool> complete;
};

void BM_DisplayRelayCapture(benchmark::State& state) {
  const auto made = scrollingScreenFor(state);
  if (!made) return;
  ScrollingScreen& screen = *made;
  DisplayFor display(screen.x.display());
  const auto interval = std::chrono::nanoseconds(1'000'000'000 / 30);
  FrameClock clock;
  for (auto _ : state) {
    auto factory = relay::linux_layer::makeCaptureFactory();
    relay::CaptureContent content{relay::Display{0, {0, 0, kWidth, kHeight}, kWidth, kHeight}, std::nullopt};
    auto stream = factory->create(relay::CaptureConfig{kWidth, kHeight, interval, 5, true}, content, clock);
    const auto started = Steady::now();
    stream->start([](std::string) {});
    std::this_thread::sleep_for(5s);
    stream->stop();
    // The grab of tick k begins at its tick, or when the frame before was handed over.
    std::vector<double> perFrame;
    Steady::time_point begins = started;
    for (std::size_t k = 0; k < clock.arrivals.size(); ++k) {
      if (k > 0) begins = std::max(begins + interval, clock.arrivals[k - 1]);
      if (clock.complete[k]) perFrame.push_back(msSince(begins, clock.arrivals[k]));
    }
    const std::size_t frames = clock.arrivals.size();
    if (frames < 2) {
      state.SkipWithError("the capture delivered no frames");
      return;
    }
    state.counters["frames"] = static_cast<double>(frames);
    state.counters["complete_frames"] = static_cast<double>(perFrame.size());
    state.counters["cpu_ms_per_frame"] = (clock.threadCpu.back() - clock.threadCpu.front()) * 1000 / static_cast<double>(frames - 1);
    state.counters["ms_per_frame"] = std::accumulate(perFrame.begin(), perFrame.end(), 0.0) / static_cast<double>(perFrame.size());
    percentiles(state, perFrame, "ms");
  }
  // ffmpeg's grab and conversion of the same screen; its start-up (a run of one frame) taken off.
  const std::vector<std::string> grab{"-f", "x11grab", "-video_size", "1920x1080", "-framerate"};
  const auto run = [&](const char* rate, int frames) {
    std::vector<std::string> a = grab;
    a.insert(a.end(), {rate, "-i", screen.x.display(), "-frames:v", std::to_string(frames), "-pix_fmt", "nv12", "-f", "null", "-"});
    return ffmpeg(a, screen.x.display());
  };
  const FfmpegRun one = run("30", 1), paced = run("30", 150), flat = run("1000", 150);
  if (!one.ok || !paced.ok || !flat.ok) {
    state.SkipWithError("ffmpeg's x11grab failed");
    return;
  }
  state.counters["ffmpeg_cpu_ms_per_frame"] = (paced.cpu - one.cpu) * 1000 / 149;
  state.counters["ffmpeg_ms_per_frame"] = (flat.wallMs - one.wallMs) / 149;
}
BENCHMARK(BM_DisplayRelayCapture)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- Encoding ---------------------------------------------------------------

// NV12 frames of screen-like content (blocks of colour with text-like rows)
// moving 5 pixels to the left and 3 up from one frame to the next.
std::vector<Bytes> changingFrames(int count) {
  const std::size_t luma = static_cast<std::size_t>(kWidth) * kHeight;
  std::vector<Bytes> frames;
  for (int f = 0; f < count; ++f) {
    Bytes image(luma * 3 / 2);
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        const int u = x + 5 * f, v = y + 3 * f;
        const std::uint32_t block = static_cast<std::uint32_t>((u / 24) * 2654435761u) ^ static_cast<std::uint32_t>((v / 24) * 40503u);
        std::uint8_t value = static_cast<std::uint8_t>(block >> 8);
        if ((block & 7) < 3 && ((u * 7 + v * 13) % 5 == 0)) value = 24;  // a "glyph" dot
        image[static_cast<std::size_t>(y) * kWidth + x] = value;
      }
    }
    for (int y = 0; y < kHeight / 2; ++y) {
      for (int x = 0; x < kWidth / 2; ++x) {
        const int u = 2 * x + 5 * f, v = 2 * y + 3 * f;
        const std::uint32_t block = static_cast<std::uint32_t>((u / 24) * 2654435761u) ^ static_cast<std::uint32_t>((v / 24) * 40503u);
        const std::size_t at = luma + static_cast<std::size_t>(y) * kWidth + 2 * static_cast<std::size_t>(x);
        image[at] = static_cast<std::uint8_t>(block >> 16);
        image[at + 1] = static_cast<std::uint8_t>(block >> 24);
      }
    }
    frames.push_back(std::move(image));
  }
  return frames;
}

void BM_DisplayRelayEncode(benchmark::State& state) {
  constexpr int kDistinct = 30, kLoops = 3;
  const std::vector<Bytes> frames = changingFrames(kDistinct);
  auto created = relay::linux_layer::makeEncoderFactory()->create(kWidth, kHeight);
  if (!created.session) {
    state.SkipWithError("no encoder");
    return;
  }
  std::size_t index = 0, bytes = 0;
  std::vector<double> perFrame;
  const double cpuBefore = cpuNow(CLOCK_PROCESS_CPUTIME_ID);
  for (auto _ : state) {
    const Bytes& f = frames[index % kDistinct];
    auto image = std::make_shared<relay::Image>(relay::Image{kWidth, kHeight, f.data(), kWidth, f.data() + static_cast<std::size_t>(kWidth) * kHeight, kWidth});
    std::promise<std::optional<relay::EncodedSample>> done;
    auto got = done.get_future();
    const auto start = Steady::now();
    created.session->encode(image, relay::MediaTime{}, index == 0,
                            [&done](std::optional<relay::EncodedSample> s) { done.set_value(std::move(s)); });
    const auto sample = got.get();
    perFrame.push_back(msSince(start, Steady::now()));
    if (!sample || !sample->data) {
      state.SkipWithError("a frame failed to encode");
      return;
    }
    bytes += sample->data->size();
    ++index;
  }
  const double cpuPerFrame = (cpuNow(CLOCK_PROCESS_CPUTIME_ID) - cpuBefore) * 1000 / static_cast<double>(index);
  state.counters["cpu_ms_per_frame"] = cpuPerFrame;
  state.counters["kbit_per_frame"] = static_cast<double>(bytes) * 8 / 1000 / static_cast<double>(index);
  percentiles(state, perFrame, "ms");
  if (!haveFfmpeg()) return;
  // ffmpeg with libx264 on the same frames, read from a file of them; its start-up (one frame) taken off.
  ScratchDir dir;
  const std::string raw = dir.path() + "/frames.nv12";
  {
    std::ofstream out(raw, std::ios::binary);
    for (const Bytes& f : frames) out.write(reinterpret_cast<const char*>(f.data()), static_cast<std::streamsize>(f.size()));
  }
  const auto run = [&](int loops, int count) {
    std::vector<std::string> a{"-stream_loop", std::to_string(loops - 1), "-f", "rawvideo", "-pix_fmt", "nv12", "-video_size",
                               "1920x1080", "-framerate", "30", "-i", raw};
    a.insert(a.end(), x264Options().begin(), x264Options().end());
    a.insert(a.end(), {"-frames:v", std::to_string(count), "-f", "null", "-"});
    return ffmpeg(a, "");
  };
  const FfmpegRun one = run(1, 1), all = run(kLoops, kDistinct * kLoops);
  if (!one.ok || !all.ok) {
    state.SkipWithError("ffmpeg's libx264 failed");
    return;
  }
  state.counters["ffmpeg_cpu_ms_per_frame"] = (all.cpu - one.cpu) * 1000 / (kDistinct * kLoops - 1);
}
BENCHMARK(BM_DisplayRelayEncode)->Iterations(90)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- End to end -------------------------------------------------------------

// The built relay serving this process on a socket of its own.
struct RunningRelay {
  ScratchDir dir;
  std::string socket = support::socketPathIn(dir.path());
  std::unique_ptr<support::Child> child;
  explicit RunningRelay(const std::string& display) {
    child = std::make_unique<support::Child>(
        std::vector<std::string>{VELMAR_BENCH_DISPLAY_RELAY, socket},
        support::environmentWith({{"DISPLAY", display}, {"TARKEL_MAC_SCREEN_PARENT", std::to_string(::getpid())}}));
    listening = child->readLine(10s) == "listening on " + socket;
  }
  ~RunningRelay() {
    child->signal(SIGTERM);
    child->wait(5s);
  }
  bool listening = false;
};

void BM_DisplayRelayEndToEnd(benchmark::State& state) {
  const auto made = scrollingScreenFor(state);
  if (!made) return;
  ScrollingScreen& screen = *made;
  constexpr auto kRun = 10s;
  for (auto _ : state) {
    RunningRelay host(screen.x.display());
    if (!host.listening) {
      state.SkipWithError("display-relay did not start");
      return;
    }
    support::Libvnc vnc(host.socket);
    // Warm up: the first key frame and a second of updates.
    if (!vnc.connected() || !vnc.runUntil([&] { return vnc.log.rects.size() >= 30; }, 10s)) {
      state.SkipWithError("no video from display-relay");
      return;
    }
    const std::size_t first = vnc.log.rects.size();
    const double cpuBefore = cpuSecondsOf(host.child->pid());
    const auto start = Steady::now();
    long rss = 0;
    auto nextSample = start;
    vnc.runUntil([&] {
      const auto now = Steady::now();
      if (now >= nextSample) {
        rss = std::max(rss, rss_kib_of(host.child->pid()));
        nextSample += 500ms;
      }
      return now - start >= kRun;
    }, kRun + 5s);
    const double seconds = std::chrono::duration<double>(Steady::now() - start).count();
    const double cpu = cpuSecondsOf(host.child->pid()) - cpuBefore;
    const auto& rects = vnc.log.rects;
    const auto& finished = vnc.log.finished;
    const std::size_t frames = rects.size() - first;
    std::vector<double> latency;
    std::vector<double> perSecond(static_cast<std::size_t>(std::ceil(seconds)) + 1, 0);
    double bits = 0;
    for (std::size_t i = first; i < rects.size(); ++i) {
      // Update i followed the request libvncclient sent when it finished update i - 1.
      if (i >= 1 && i - 1 < finished.size()) latency.push_back(msSince(finished[i - 1], rects[i].read));
      const double b = static_cast<double>(rects[i].data.size()) * 8;
      bits += b;
      perSecond[static_cast<std::size_t>(std::chrono::duration<double>(rects[i].read - start).count())] += b;
    }
    state.counters["updates_per_s"] = static_cast<double>(frames) / seconds;
    state.counters["mbit_per_s"] = bits / seconds / 1e6;
    state.counters["worst_second_mbit"] = *std::max_element(perSecond.begin(), perSecond.end()) / 1e6;
    state.counters["cpu_ms_per_frame"] = frames ? cpu * 1000 / static_cast<double>(frames) : 0;
    state.counters["rss_kib"] = static_cast<double>(rss);
    percentiles(state, latency, "ms");
  }
  // ffmpeg grabbing and encoding the same screen for as long; its start-up (one frame) taken off.
  const auto run = [&](std::vector<std::string> limit, bool sample, long& rss) {
    std::vector<std::string> a{"-f", "x11grab", "-video_size", "1920x1080", "-framerate", "30", "-i", screen.x.display(),
                               "-pix_fmt", "nv12"};
    a.insert(a.end(), x264Options().begin(), x264Options().end());
    a.insert(a.end(), limit.begin(), limit.end());
    a.insert(a.end(), {"-f", "null", "-"});
    std::vector<std::string> argv{"/usr/bin/ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error"};
    argv.insert(argv.end(), a.begin(), a.end());
    support::Child child(argv, support::environmentWith({{"DISPLAY", screen.x.display()}}));
    std::optional<int> status;
    while (!(status = child.wait(500ms))) {
      if (sample) rss = std::max(rss, rss_kib_of(child.pid()));
    }
    return std::pair{*status == 0, child.cpuSeconds()};
  };
  long ffmpegRss = 0, unused = 0;
  const auto one = run({"-frames:v", "1"}, false, unused);
  const auto all = run({"-frames:v", "300"}, true, ffmpegRss);
  if (!one.first || !all.first) {
    state.SkipWithError("ffmpeg's x11grab with libx264 failed");
    return;
  }
  state.counters["ffmpeg_cpu_ms_per_frame"] = (all.second - one.second) * 1000 / 299;
  state.counters["ffmpeg_rss_kib"] = static_cast<double>(ffmpegRss);
}
BENCHMARK(BM_DisplayRelayEndToEnd)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- Input ------------------------------------------------------------------

// XTest events straight from an xcb connection of this process's own.
class DirectInput {
 public:
  explicit DirectInput(const std::string& display) : c_(xcb_connect(display.c_str(), nullptr)) {
    if (xcb_connection_has_error(c_)) return;
    root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
    symbols_ = xcb_key_symbols_alloc(c_);
    xcb_keycode_t* codes = xcb_key_symbols_get_keycode(symbols_, 'a');
    if (codes) keycode_ = codes[0];
    std::free(codes);
  }
  ~DirectInput() {
    if (symbols_) xcb_key_symbols_free(symbols_);
    xcb_disconnect(c_);
  }
  bool ok() const { return keycode_ != 0; }
  void move(int x, int y) {
    xcb_test_fake_input(c_, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root_, static_cast<std::int16_t>(x), static_cast<std::int16_t>(y), 0);
    xcb_flush(c_);
  }
  void key(bool down) {
    xcb_test_fake_input(c_, down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, keycode_, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    xcb_flush(c_);
  }

 private:
  xcb_connection_t* c_;
  xcb_window_t root_ = 0;
  xcb_key_symbols_t* symbols_ = nullptr;
  xcb_keycode_t keycode_ = 0;
};

void BM_DisplayRelayInput(benchmark::State& state, bool keys) {
  if (!support::Xvfb::available()) {
    state.SkipWithError("Xvfb is not installed");
    return;
  }
  support::Xvfb x;
  support::XClient app(x.display(), {{0, 0, 1280, 800, 0x808080}}, 0);
  RunningRelay host(x.display());
  support::RfbSocket viewer(host.socket);
  DirectInput direct(x.display());
  if (!app.ready() || !host.listening || !viewer.connected() || !viewer.handshake() || !direct.ok()) {
    state.SkipWithError("the X server, its client or display-relay did not start");
    return;
  }
  constexpr int kSamples = 1000;
  std::vector<double> throughRelay, straight;
  const auto timed = [&](const std::function<void()>& send, const boost::json::object& want) -> std::optional<double> {
    const auto start = Steady::now();
    send();
    if (!app.waitFor(want, 2s)) return std::nullopt;
    return msSince(start, Steady::now()) * 1000;
  };
  for (auto _ : state) {
    for (int i = 0; i < kSamples; ++i) {
      std::optional<double> a, b;
      if (keys) {
        a = timed([&] { viewer.key('a', true); }, {{"event", "key_press"}, {"char", 'a'}});
        viewer.key('a', false);
        app.waitFor({{"event", "key_release"}}, 2s);
        b = timed([&] { direct.key(true); }, {{"event", "key_press"}, {"char", 'a'}});
        direct.key(false);
        app.waitFor({{"event", "key_release"}}, 2s);
      } else {
        const int at = 100 + 2 * (i % 200);
        a = timed([&] { viewer.pointer(0, at, 300); }, {{"event", "motion"}, {"root_x", at}, {"root_y", 300}});
        b = timed([&] { direct.move(at + 1, 301); }, {{"event", "motion"}, {"root_x", at + 1}, {"root_y", 301}});
      }
      if (!a || !b) {
        state.SkipWithError("an event did not reach the X client");
        return;
      }
      throughRelay.push_back(*a);
      straight.push_back(*b);
    }
  }
  percentiles(state, throughRelay, "us");
  percentiles(state, straight, "direct_us");
}
BENCHMARK_CAPTURE(BM_DisplayRelayInput, pointer, false)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_DisplayRelayInput, key, true)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace velmar::bench::display_relay_bench
