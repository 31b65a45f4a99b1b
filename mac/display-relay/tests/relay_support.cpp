/*
 * Starts real processes, speaks the viewer's side of RFB and decodes H.264, so that tests can
 * drive the relay from outside. Child is the base: it spawns a program with its output on pipes,
 * and Xvfb and XClient each own one and learn the display number or the window ids from its first
 * line. RfbSocket connects to the relay's socket; its handshake must come before any other
 * message, and update() returns the rectangles, whose H.264 data has the form H264Decoder takes.
 * Timed reads turn the caller's limit into one deadline and share readSome, so data arriving in
 * pieces does not extend the wait.
 */
#include "mac/display-relay/tests/relay_support.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libswscale/swscale.h>
}

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

extern char** environ;

namespace velmar::mac::display_relay::support {
namespace {

// Never negative, because poll takes a negative time-out as "wait for ever". Once the deadline has
// passed this gives 0, which still lets poll report data that is already there.
int remainingMs(std::chrono::steady_clock::time_point end) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
  return static_cast<int>(std::max<long>(0, left.count()));
}

// Up to n bytes, waiting until `end`; 0 at end of stream, -1 on time-out.
ssize_t readSome(int fd, void* out, std::size_t n, std::chrono::steady_clock::time_point end) {
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, remainingMs(end));
    // A signal may interrupt the wait; the next round polls only for the time that is left.
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return -1;
    const ssize_t got = ::read(fd, out, n);
    if (got < 0 && errno == EINTR) continue;
    // A read error, such as a connection reset by a peer that was killed, counts as end of stream.
    return got < 0 ? 0 : got;
  }
}

// Big-endian, as RFB wants it: 640 becomes the bytes 2 and 128. Bits above the sixteenth are
// dropped.
void put16(Bytes& b, unsigned v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}

void put32(Bytes& b, std::uint32_t v) {
  put16(b, v >> 16);
  put16(b, v & 0xffff);
}

// No bounds check here or in get32: callers first read a block of fixed size and use offsets
// inside it.
unsigned get16(const Bytes& b, std::size_t at) { return (b[at] << 8) | b[at + 1]; }
std::uint32_t get32(const Bytes& b, std::size_t at) { return (std::uint32_t{get16(b, at)} << 16) | get16(b, at + 2); }

}  // namespace

std::string relayProgram() { return DISPLAY_RELAY_PROGRAM; }
std::string xClientProgram() { return DISPLAY_RELAY_X_CLIENT; }

// The test's own environment with changes: a value replaces or adds a variable, std::nullopt
// removes it. Inherited entries named in `set` are left out first, so no name appears twice with
// different values.
std::vector<std::string> environmentWith(const std::map<std::string, std::optional<std::string>>& set) {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    if (!set.count(name)) out.push_back(entry);
  }
  for (const auto& [name, value] : set) {
    if (value) out.push_back(name + "=" + *value);
  }
  return out;
}

// ---- Child ------------------------------------------------------------------

Child::Child(const std::vector<std::string>& arguments, const std::vector<std::string>& environment, bool withInput) {
  int out[2], err[2], in[2] = {-1, -1};
  // Close-on-exec keeps these descriptors out of the programs spawned; the copies made by dup2
  // below lose the flag and survive. A stray copy of a write end in another child would hide the
  // end of the stream.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
  if (withInput && ::pipe2(in, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  if (withInput) {
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  // The test process blocks no signal, but its children start with defaults.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  // Signals ignored by the parent would stay ignored across exec, and a test that sends SIGTERM
  // would then see nothing happen.
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> argv, envp;
  // The arrays only point into the caller's strings, which outlive the spawn call. posix_spawn
  // takes char* but does not change them.
  for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  // posix_spawn does not search PATH, so the first argument must be a path. After a failure the -1
  // keeps signal() and the destructor from signalling anything.
  if (::posix_spawn(&pid_, argv[0], &actions, &attributes, argv.data(), envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(out[1]);
  ::close(err[1]);
  // Only the read ends are kept. The write ends had to be closed above, since while this process
  // held one, the reader would never see the end of the stream.
  out_ = out[0];
  err_ = err[0];
  if (withInput) {
    ::close(in[0]);
    in_ = in[1];
  }
}

Child::~Child() {
  // A child whose status was already collected is left alone, because its id may belong to another
  // process by now. Otherwise it is killed and reaped, so no test leaves a process or a zombie
  // behind.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int s = 0;
    ::waitpid(pid_, &s, 0);
  }
  for (int fd : {out_, err_, in_}) {
    if (fd >= 0) ::close(fd);
  }
}

std::optional<std::string> Child::readLine(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The buffer is searched before the pipe is polled, so a line that arrived together with an
    // earlier one is returned at once. After "a\nb" the call returns "a" and keeps "b" until its
    // newline comes; a time-out keeps it as well.
    if (const auto eol = buffered_.find('\n'); eol != std::string::npos) {
      std::string line = buffered_.substr(0, eol);
      buffered_.erase(0, eol + 1);
      return line;
    }
    char chunk[4096];
    const ssize_t n = readSome(out_, chunk, sizeof chunk, end);
    if (n <= 0) return std::nullopt;
    buffered_.append(chunk, static_cast<std::size_t>(n));
  }
}

bool Child::outputEnds(std::chrono::milliseconds limit) {
  char chunk[256];
  // True only for a stream that ends with nothing unread. Leftover text, new data and a time-out
  // all give false, and new data is consumed by the check.
  return buffered_.empty() && readSome(out_, chunk, sizeof chunk, std::chrono::steady_clock::now() + limit) == 0;
}

std::string Child::readErrors(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  std::string text;
  char chunk[4096];
  for (;;) {
    const ssize_t n = readSome(err_, chunk, sizeof chunk, end);
    // The end of the stream and the time-out both return what has been collected, so on a process
    // that is still running this takes the whole limit.
    if (n <= 0) return text;
    text.append(chunk, static_cast<std::size_t>(n));
  }
}

void Child::write(const std::string& text) {
  // Does nothing unless the child was started with input. The negation quiets the unused-result
  // warning, which a cast to void alone does not do in GCC.
  if (in_ >= 0) (void)!::write(in_, text.data(), text.size());
}

std::optional<int> Child::wait(std::chrono::milliseconds limit) {
  // A process can be reaped only once, so the status is kept for later calls.
  if (status_) return status_;
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int s = 0;
    // Reaping also fills `usage_`, which cpuSeconds() reads; until wait() has returned a status,
    // that figure says nothing about the child.
    const pid_t r = ::wait4(pid_, &s, WNOHANG, &usage_);
    if (r == pid_) {
      // Death by signal is reported the way a shell does: SIGKILL, number 9, gives 137.
      status_ = WIFEXITED(s) ? WEXITSTATUS(s) : 128 + WTERMSIG(s);
      return status_;
    }
    // Checked after the attempt, so even a limit of zero looks once.
    if (std::chrono::steady_clock::now() > end) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

double Child::cpuSeconds() const {
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage_.ru_utime) + seconds(usage_.ru_stime);
}

void Child::signal(int number) {
  // Once the status is known the id may have been reused, so nothing is sent.
  if (pid_ > 0 && !status_) ::kill(pid_, number);
}

// ---- Xvfb -------------------------------------------------------------------

bool Xvfb::available() { return ::access("/usr/bin/Xvfb", X_OK) == 0; }

Xvfb::Xvfb(const std::vector<std::string>& extra, const std::string& screen) {
  // -displayfd 1: the server picks a free display and writes its number on
  // standard output, so tests can run in parallel.
  std::vector<std::string> argv{"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", screen, "-nolisten", "tcp",
                                "-noreset", "-br"};
  // Appended after the fixed options, for example "-extension XTEST" to run without that
  // extension.
  argv.insert(argv.end(), extra.begin(), extra.end());
  server_ = std::make_unique<Child>(argv, environmentWith({}));
  // The line "7" gives the display ":7". If the server dies or stays silent for 20 s, the name
  // stays empty.
  if (const auto line = server_->readLine(20s); line && !line->empty()) display_ = ":" + *line;
}

Xvfb::~Xvfb() {
  if (!server_) return;
  // SIGTERM lets the server remove its lock and socket files. SIGKILL is the fallback, and the
  // Child's destructor then reaps the process.
  server_->signal(SIGTERM);
  if (!server_->wait(5s)) server_->signal(SIGKILL);
}

// ---- XClient ----------------------------------------------------------------

XClient::XClient(const std::string& display, const std::vector<WindowSpec>& specs, int focus, double animateHz) {
  std::vector<std::string> argv{xClientProgram()};
  char geometry[96];
  for (const WindowSpec& w : specs) {
    // The window {100, 100, 400, 300, 0x2040c0} becomes "100,100,400,300,2040c0"; five numbers at
    // their longest still fit in the buffer.
    std::snprintf(geometry, sizeof geometry, "%d,%d,%d,%d,%06x", w.x, w.y, w.width, w.height, w.colour);
    argv.push_back("--window");
    argv.push_back(geometry);
  }
  // A negative index leaves the option out.
  if (focus >= 0) {
    argv.push_back("--focus");
    argv.push_back(std::to_string(focus));
  }
  if (animateHz > 0) {
    argv.push_back("--animate");
    argv.push_back(std::to_string(animateHz));
  }
  // Started with input, because command() writes to the program's standard input.
  child_ = std::make_unique<Child>(argv, environmentWith({{"DISPLAY", display}}), true);
  const auto line = child_->readLine(10s);
  if (!line) return;
  boost::system::error_code ec;
  const boost::json::value v = boost::json::parse(*line, ec);
  // The first line must be a JSON object with a "ready" key; anything else leaves `readyLine` and
  // the window list untouched.
  if (ec || !v.is_object() || !v.as_object().contains("ready")) return;
  readyLine = true;
  pid = static_cast<pid_t>(v.at("pid").to_number<std::int64_t>());
  for (const auto& id : v.at("windows").as_array()) windows.push_back(static_cast<std::uint32_t>(id.to_number<std::int64_t>()));
}

// Reads events until one holds every key of `want` with an equal value; further keys in the event
// do not matter. Events that do not match are gone for good, so wait for things in the order they
// happen.
std::optional<boost::json::object> XClient::waitFor(const boost::json::object& want, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto line = child_->readLine(std::chrono::milliseconds(remainingMs(end)));
    if (!line) return std::nullopt;
    boost::system::error_code ec;
    const boost::json::value v = boost::json::parse(*line, ec);
    // Lines that are not JSON objects are skipped, not treated as failures.
    if (ec || !v.is_object()) continue;
    const auto& o = v.as_object();
    bool all = true;
    for (const auto& [k, value] : want) {
      const auto* got = o.if_contains(k);
      if (!got || *got != value) {
        all = false;
        break;
      }
    }
    if (all) return o;
  }
}

bool XClient::command(const std::string& line) {
  child_->write(line + "\n");
  // The first word names the command, and the client answers with it under "done". Events printed
  // before that answer are dropped by waitFor, so later calls cannot find them.
  const std::string verb = line.substr(0, line.find(' '));
  return waitFor({{"done", verb}}).has_value();
}

// ---- RfbSocket --------------------------------------------------------------

RfbSocket::RfbSocket(const std::string& path, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  // Tries at least once, then every 10 ms with a fresh socket, which lets a test connect while the
  // server is still starting. `fd_` is set only on success.
  do {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      fd_ = fd;
      return;
    }
    ::close(fd);
    std::this_thread::sleep_for(10ms);
  } while (std::chrono::steady_clock::now() < end);
}

RfbSocket::~RfbSocket() {
  if (fd_ >= 0) ::close(fd_);
}

// All n bytes or nothing: after a time-out the part already taken is lost, and the stream can no
// longer be parsed. Asking for zero bytes succeeds at once, which covers empty names and empty
// data.
std::optional<Bytes> RfbSocket::read(std::size_t n, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  Bytes out(n);
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = readSome(fd_, out.data() + got, n - got, end);
    if (r <= 0) return std::nullopt;
    got += static_cast<std::size_t>(r);
  }
  return out;
}

void RfbSocket::write(const Bytes& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL turns a closed peer into an error return; SIGPIPE would end the whole test
    // program. The failure is not reported here, but shows in the next read.
    const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

bool RfbSocket::endsWithoutData(std::chrono::milliseconds limit) {
  std::uint8_t b;
  return readSome(fd_, &b, 1, std::chrono::steady_clock::now() + limit) == 0;
}

std::optional<RfbSocket::ServerInit> RfbSocket::handshake() {
  if (!read(12)) return std::nullopt;
  write(Bytes{'R', 'F', 'B', ' ', '0', '0', '3', '.', '0', '0', '8', '\n'});
  // One count byte and one security type, so the server has to offer exactly one. The 1 sent back
  // picks "None", and the next four bytes are the security result.
  if (!read(2)) return std::nullopt;
  write(Bytes{1});
  if (!read(4)) return std::nullopt;
  write(Bytes{1});
  // Width and height come first, then 16 bytes of pixel format, which are skipped, and at offset
  // 20 the length of the name that follows.
  const auto init = read(24);
  if (!init) return std::nullopt;
  const auto name = read(get32(*init, 20));
  if (!name) return std::nullopt;
  return ServerInit{static_cast<int>(get16(*init, 0)), static_cast<int>(get16(*init, 2)), std::string(name->begin(), name->end())};
}

// `limit` covers only the four-byte head; once a message has begun, the remaining reads have
// limits of their own.
std::optional<std::vector<RfbSocket::Rectangle>> RfbSocket::update(std::chrono::milliseconds limit) {
  const auto head = read(4, limit);
  // Type 0 is FramebufferUpdate; any other message gives an empty result.
  if (!head || (*head)[0] != 0) return std::nullopt;
  std::vector<Rectangle> out;
  for (unsigned i = 0; i < get16(*head, 2); ++i) {
    const auto r = read(12);
    if (!r) return std::nullopt;
    // The encoding is signed: 0xFFFFFF21 on the wire is -223.
    Rectangle rect{static_cast<int>(get16(*r, 0)), static_cast<int>(get16(*r, 2)), static_cast<int>(get16(*r, 4)),
                   static_cast<int>(get16(*r, 6)), static_cast<std::int32_t>(get32(*r, 8)), 0, {}};
    // Encoding 50 is Open H.264: data length, flags, then the data. Any other encoding is taken to
    // have no body, as with DesktopSize; one that carried pixels would put the next header in the
    // wrong place.
    if (rect.encoding == 50) {
      const auto lf = read(8);
      if (!lf) return std::nullopt;
      rect.flags = get32(*lf, 4);
      const auto data = read(get32(*lf, 0), 10s);
      if (!data) return std::nullopt;
      rect.data = *data;
    }
    out.push_back(std::move(rect));
  }
  return out;
}

// The area starts at 0,0. With `incremental` false the server is asked for the whole area, changed
// or not.
void RfbSocket::requestUpdate(bool incremental, int width, int height) {
  Bytes b{3, static_cast<std::uint8_t>(incremental ? 1 : 0)};
  put16(b, 0);
  put16(b, 0);
  put16(b, static_cast<unsigned>(width));
  put16(b, static_cast<unsigned>(height));
  write(b);
}

void RfbSocket::setDesktopSize(int width, int height, int screens, std::uint32_t firstId) {
  Bytes b{251, 0};
  put16(b, static_cast<unsigned>(width));
  put16(b, static_cast<unsigned>(height));
  b.push_back(static_cast<std::uint8_t>(screens));
  b.push_back(0);
  for (int i = 0; i < screens; ++i) {
    // Each screen takes 16 bytes and covers the full size at 0,0. The caller picks the first id;
    // the next ones are 2, 3 and so on, so a `firstId` in that range would repeat one. With no
    // screens only the 8-byte head is sent.
    put32(b, i == 0 ? firstId : static_cast<std::uint32_t>(i + 1));
    put16(b, 0);
    put16(b, 0);
    put16(b, static_cast<unsigned>(width));
    put16(b, static_cast<unsigned>(height));
    put32(b, 0);
  }
  write(b);
}

void RfbSocket::pointer(std::uint8_t mask, int x, int y) {
  Bytes b{5, mask};
  put16(b, static_cast<unsigned>(x));
  put16(b, static_cast<unsigned>(y));
  write(b);
}

void RfbSocket::key(std::uint32_t keysym, bool down) {
  // The two zeros are padding before the 32-bit keysym.
  Bytes b{4, static_cast<std::uint8_t>(down ? 1 : 0), 0, 0};
  put32(b, keysym);
  write(b);
}

void RfbSocket::cutText(std::uint32_t length) {
  Bytes b{6, 0, 0, 0};
  put32(b, length);
  // Appends the announced number of filler letters, so length and content agree even for very
  // large texts.
  b.resize(b.size() + length, 'x');
  write(b);
}

// Closes only the sending side: the relay sees the end of the viewer's input, while its own bytes
// can still be read here.
void RfbSocket::shutdownWrite() { ::shutdown(fd_, SHUT_WR); }

// ---- H264Decoder ------------------------------------------------------------

std::uint32_t Picture::at(int x, int y) const {
  // Three bytes a pixel with no gap between rows: at width 640 the pixel 2,1 starts at (640 + 2) *
  // 3 = 1926. The result is 0xRRGGBB. Coordinates are not checked.
  const std::size_t i = (static_cast<std::size_t>(y) * width + x) * 3;
  return (std::uint32_t{rgb[i]} << 16) | (std::uint32_t{rgb[i + 1]} << 8) | rgb[i + 2];
}

struct H264Decoder::State {
  AVCodecContext* context = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
};

H264Decoder::H264Decoder() : s_(std::make_unique<State>()) {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  s_->context = avcodec_alloc_context3(codec);
  // Frame threading would hold pictures back by some packets; decode() expects the picture right
  // after sending its packet.
  s_->context->thread_count = 1;
  avcodec_open2(s_->context, codec, nullptr);
  s_->packet = av_packet_alloc();
  s_->frame = av_frame_alloc();
}

H264Decoder::~H264Decoder() {
  av_frame_free(&s_->frame);
  av_packet_free(&s_->packet);
  avcodec_free_context(&s_->context);
}

// One access unit in, one picture out. The context keeps reference pictures, so a stream has to be
// fed in order to the same decoder.
std::optional<Picture> H264Decoder::decode(const Bytes& annexB) {
  av_packet_unref(s_->packet);
  // av_new_packet adds the zeroed padding that libavcodec requires behind the data, which is why
  // the bytes are copied and not pointed to.
  if (av_new_packet(s_->packet, static_cast<int>(annexB.size())) != 0) return std::nullopt;
  std::memcpy(s_->packet->data, annexB.data(), annexB.size());
  if (avcodec_send_packet(s_->context, s_->packet) != 0) return std::nullopt;
  if (avcodec_receive_frame(s_->context, s_->frame) != 0) return std::nullopt;
  Picture p;
  p.width = s_->frame->width;
  p.height = s_->frame->height;
  p.rgb.resize(static_cast<std::size_t>(p.width) * p.height * 3);
  // Read as full range whatever the stream says (the range is set below);
  // the decoder's "J" formats only say so in the deprecated way.
  auto format = static_cast<AVPixelFormat>(s_->frame->format);
  if (format == AV_PIX_FMT_YUVJ420P) format = AV_PIX_FMT_YUV420P;
  // Source and target have the same size, so this only converts the colours and scales nothing but
  // the chroma planes.
  SwsContext* rgb = sws_getContext(p.width, p.height, format, p.width, p.height, AV_PIX_FMT_RGB24, SWS_POINT, nullptr,
                                   nullptr, nullptr);
  const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
  // Both sides are BT.709 at full range; brightness 0 and 1 << 16, which is 1.0 in fixed point,
  // for contrast and saturation leave the picture unchanged.
  sws_setColorspaceDetails(rgb, bt709, 1, bt709, 1, 0, 1 << 16, 1 << 16);
  std::uint8_t* target[] = {p.rgb.data()};
  const int stride[] = {p.width * 3};
  sws_scale(rgb, s_->frame->data, s_->frame->linesize, 0, p.height, target, stride);
  sws_freeContext(rgb);
  return p;
}

// Compares channel by channel, bounds included: 0x2040c0 and 0x2244bc differ by 2, 4 and 4, so
// they are close at tolerance 4 but not at 3.
bool closeColour(std::uint32_t a, std::uint32_t b, int tolerance) {
  for (int shift = 0; shift < 24; shift += 8) {
    if (std::abs(static_cast<int>((a >> shift) & 0xff) - static_cast<int>((b >> shift) & 0xff)) > tolerance) return false;
  }
  return true;
}

std::string socketPathIn(const std::string& dir) { return dir + "/relay.sock"; }

}  // namespace velmar::mac::display_relay::support
