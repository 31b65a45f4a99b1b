// The media paths: a 4000×3000 PNG to a 1200×900 JPEG and its Base64 text
// (yardstick 400 ms on one core and the `vips resize` command on the same
// file; resident growth under 80 MiB), a 1200×1200 re-encode (yardstick
// 60 ms), inlining a 512 KiB text body (yardstick 2 ms), and the request of a
// 25 MiB transcription sent to a loopback sink (yardstick 30 ms, one copy of
// the audio: peak resident growth is reported).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <boost/asio.hpp>
#include <vips/vips.h>

#include "base/async/runtime.hpp"
#include "base/crypto/encoding.hpp"
#include "base/http/client.hpp"
#include "core/src/acp/protocol.hpp"
#include "core/src/media/image.hpp"
#include "core/src/media/media.hpp"
#include "core/src/stt/stt.hpp"
#include "bench/memory.hpp"

namespace {

namespace media = velmar::core::media;

// Returns VmHWM, the highest resident size this process has had so far, in KiB, or 0 when the line
// is missing. The mark doesn't fall when memory is freed, so the difference of two readings shows
// only growth beyond the earlier peak.
long peak_kib() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

// Builds the test picture in memory. The first band of vips_xyz holds each pixel's x, and joining
// it three times gives a grey RGB image. The cast clips at 255, so columns 0 to 254 form a ramp
// and the rest are white.
std::string make_png(int w, int h) {
  media::image::init_vips();
  VipsImage* a = nullptr;
  VipsImage* b = nullptr;
  VipsImage* c = nullptr;
  vips_xyz(&a, w, h, nullptr);
  vips_extract_band(a, &b, 0, nullptr);
  VipsImage* bands[3] = {b, b, b};
  vips_bandjoin(bands, &c, 3, nullptr);
  VipsImage* d = nullptr;
  vips_cast_uchar(c, &d, nullptr);
  void* buf = nullptr;
  size_t len = 0;
  // libvips evaluates lazily: the pixels are computed here, while the PNG is written. The buffer
  // belongs to the caller and goes back through g_free once copied.
  vips_pngsave_buffer(d, &buf, &len, "compression", 6, nullptr);
  std::string out(static_cast<const char*>(buf), len);
  g_free(buf);
  for (VipsImage* i : {a, b, c, d}) g_object_unref(i);
  return out;
}

void BM_ImagePngToJpegBase64(benchmark::State& state) {
  const std::string png = make_png(4000, 3000);
  const long before = velmar::bench::self_rss_kib();
  long grown = 0;
  for (auto _ : state) {
    auto [jpeg, mime] = media::resize_and_compress(png);
    std::string b64 = velmar::base::crypto::base64_encode(jpeg);
    benchmark::DoNotOptimize(b64.data());
    // Sampled while the JPEG and its Base64 text are both alive, so both count; the PNG was there
    // before the first reading and does not.
    grown = std::max(grown, velmar::bench::self_rss_kib() - before);
  }
  state.counters["png_kib"] = static_cast<double>(png.size()) / 1024;
  state.counters["rss_growth_kib"] = static_cast<double>(grown);
}
BENCHMARK(BM_ImagePngToJpegBase64)->Unit(benchmark::kMillisecond);

// The yardstick: the vips command on the same file to the same size and quality.
void BM_VipsCommandResize(benchmark::State& state) {
  const std::string png = make_png(4000, 3000);
  const std::string in = "/tmp/velmar_bench_4000x3000.png";
  std::ofstream(in, std::ios::binary) << png;
  // The factor 0.3 takes 4000×3000 to 1200×900.
  const std::string cmd = "vips resize " + in + " /tmp/velmar_bench_out.jpg[Q=75,strip] 0.3 --kernel lanczos3 >/dev/null 2>&1";
  for (auto _ : state) {
    // The time includes starting a shell and the command. On failure the break still leads to the
    // removal of the files below.
    if (std::system(cmd.c_str()) != 0) {
      state.SkipWithError("the vips command is not installed (libvips-tools)");
      break;
    }
  }
  std::remove(in.c_str());
  std::remove("/tmp/velmar_bench_out.jpg");
}
BENCHMARK(BM_VipsCommandResize)->Unit(benchmark::kMillisecond);

void BM_ImageReencode1200(benchmark::State& state) {
  const std::string png = make_png(1200, 1200);
  for (auto _ : state) {
    auto out = media::resize_and_compress(png);
    benchmark::DoNotOptimize(out.first.data());
  }
}
BENCHMARK(BM_ImageReencode1200)->Unit(benchmark::kMillisecond);

void BM_TextInline512KiB(benchmark::State& state) {
  std::string body;
  while (body.size() < 524'288 - 64) body += "fn main() { println!(\"``hello``\"); } // ünïcödé\n";
  // The loop adds 52-byte lines until 524,224 is reached: 10,082 lines make 524,264 bytes, and
  // this one 524,265, just under 512 KiB. 0xff occurs nowhere in valid UTF-8, and standing last it
  // is met only after the whole text.
  body += "\xff";  // one invalid byte
  for (auto _ : state) {
    std::string content = velmar::core::acp::lossy_utf8(body);
    std::string block = media::inline_text_block("main.rs", content);
    benchmark::DoNotOptimize(block.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(body.size()));
}
BENCHMARK(BM_TextInline512KiB)->Unit(benchmark::kMicrosecond);

// A loopback sink: reads one request (head and Content-Length body) per
// connection and answers a transcript.
class Sink {
 public:
  // Port 0 lets the kernel choose a free port, read back here. The acceptor already listens when
  // the constructor returns, so a client may connect before the thread reaches accept. The thread
  // starts in the body, after every member it uses is initialized.
  Sink() : acceptor_(ioc_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { loop(); });
  }
  // The flag is set before the connection that wakes the blocking accept, so the loop sees it and
  // returns. A connection being served is left only on an error or close, so the peer must let go
  // before the join can finish.
  ~Sink() {
    stop_ = true;
    boost::asio::ip::tcp::socket s(ioc_);
    boost::system::error_code ec;
    s.connect({boost::asio::ip::make_address("127.0.0.1"), port_}, ec);
    thread_.join();
  }
  unsigned short port() const { return port_; }

 private:
  void loop() {
    while (!stop_) {
      boost::asio::ip::tcp::socket s(ioc_);
      boost::system::error_code ec;
      acceptor_.accept(s, ec);
      if (ec || stop_) return;
      boost::asio::streambuf buf;
      for (;;) {
        // This may read past the blank line; n counts the head only, and what follows stays in buf
        // as the start of the body.
        std::size_t n = boost::asio::read_until(s, buf, "\r\n\r\n", ec);
        if (ec) break;
        std::string head(boost::asio::buffers_begin(buf.data()), boost::asio::buffers_begin(buf.data()) + n);
        buf.consume(n);
        std::size_t len = 0;
        for (const char* name : {"Content-Length: ", "content-length: "}) {
          auto at = head.find(name);
          // 16 is the length of either spelling with its colon and space. Without the header len
          // stays 0 and no body is read.
          if (at != std::string::npos) len = std::stoul(head.substr(at + 16));
        }
        // With a length of 1000 and 300 bytes already buffered, 700 are left to read from the
        // socket.
        std::size_t have = std::min(len, buf.size());
        buf.consume(have);
        // Each read overwrites this 1 MiB block. The sink shares the process with the client, so
        // keeping the body would add to the peak being measured.
        std::vector<char> tmp(1 << 20);
        while (have < len) {
          const std::size_t got = s.read_some(boost::asio::buffer(tmp.data(), std::min(tmp.size(), len - have)), ec);
          if (ec) break;
          have += got;
        }
        const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 13\r\n\r\n{\"text\":\"ok\"}";
        boost::asio::write(s, boost::asio::buffer(answer), ec);
        if (ec) break;
      }
    }
  }
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;
  unsigned short port_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
};

void BM_TranscriptionRequest25MiB(benchmark::State& state) {
  Sink sink;
  velmar::base::async::Runtime rt(2);
  velmar::base::http::Client client(rt.executor(), velmar::base::http::Client::Options{.user_agent = "", .default_accept = false});
  velmar::core::config::SttConfig cfg;
  cfg.api_key = velmar::base::log::Secret("k");
  cfg.base_url = "http://127.0.0.1:" + std::to_string(sink.port()) + "/v1";
  const std::string audio(26'214'400, 'a');
  // Read after the 25 MiB original exists, so that is left out of the growth, while the copy made
  // in the loop is included.
  const long before = peak_kib();
  for (auto _ : state) {
    // Copying the audio is kept out of the time, since transcribe takes its bytes by move and each
    // iteration needs a fresh string.
    state.PauseTiming();
    std::string copy = audio;  // the caller's bytes, moved into the request
    state.ResumeTiming();
    auto r = rt.block_on(velmar::core::stt::transcribe(client, cfg, std::move(copy), "a.ogg", "audio/ogg",
                                                       std::chrono::milliseconds(30'000)));
    if (!r) state.SkipWithError("no transcript");
  }
  state.counters["peak_growth_kib"] = static_cast<double>(peak_kib() - before);
  state.counters["audio_kib"] = static_cast<double>(audio.size()) / 1024;
}
BENCHMARK(BM_TranscriptionRequest25MiB)->Unit(benchmark::kMillisecond);

}  // namespace
