// The AgentCore shell stream. A runtime shell is a terminal carried over a
// WebSocket: every binary message starts with a channel byte (0 stdin, 1
// stdout, 2 stderr) followed by the payload. The agent's JSON-RPC output
// arrives mixed with terminal noise and chopped at arbitrary byte positions,
// so it is reassembled into lines and one JSON object is picked out of each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmar::core::bridge {

inline constexpr std::uint8_t kStdinChannel = 0;
inline constexpr std::uint8_t kStdoutChannel = 1;
inline constexpr std::uint8_t kStderrChannel = 2;

// A standard-output line longer than this is dropped up to its newline, so a
// shell that never prints one cannot grow the buffer without end.
inline constexpr std::size_t kMaxShellLineBytes = 64u << 20;

// The binary message that types `text` into the shell.
std::string stdin_frame(std::string_view text);

// The first complete JSON object in `text`, exactly as written there. Braces
// before it that do not form valid JSON are skipped; an opening brace that
// never closes ends the search. The work is bounded by a small multiple of
// the text's length, so a line of nested garbage cannot make it quadratic.
std::optional<std::string_view> extract_json_object(std::string_view text);

// The reader task's state for one shell: the unfinished line and the bytes
// of a UTF-8 character that a frame boundary cut in two.
class ShellStreamDecoder {
 public:
  struct Output {
    std::vector<std::string> objects;  // extracted JSON objects, in order
    std::string stderr_text;           // trimmed standard-error chunk, or empty
  };

  // Feeds one binary message (channel byte included).
  Output feed(std::string_view message);

  std::size_t buffered() const noexcept { return line_.size(); }

 private:
  // Joins `payload` to the carried bytes of its channel; false when the
  // result is not UTF-8 (the payload is then dropped).
  static bool decode(std::string& carry, std::string_view payload, std::string& out);
  void take_lines(Output& out);

  std::string line_;
  std::size_t scanned_ = 0;  // bytes of line_ known to hold no newline
  bool discarding_ = false;  // inside an over-long line
  std::string stdout_carry_, stderr_carry_;
};

}  // namespace velmar::core::bridge
