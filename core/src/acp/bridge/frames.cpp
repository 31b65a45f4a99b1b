/*
 * Builds input frames for a remote shell and finds JSON objects in the shell's output. A message
 * passes from feed, which reads the channel byte, through decode to take_lines, which hands each
 * complete line to extract_json_object. The decoder keeps unfinished characters and lines between
 * calls, so messages must be fed in the order they arrive.
 */
#include "core/src/acp/bridge/frames.hpp"

#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"
#include "core/src/acp/bridge/json_line.hpp"

namespace velmar::core::bridge {

std::string stdin_frame(std::string_view text) {
  std::string frame;
  frame.reserve(text.size() + 1);
  frame.push_back(static_cast<char>(kStdinChannel));
  frame.append(text);
  return frame;
}

// Returns the first balanced object that also parses, as a view into text. In {x} {"a":1} the
// candidate {x} fails, the scan goes on behind its opening brace and finds {"a":1}.
std::optional<std::string_view> extract_json_object(std::string_view text) {
  // Each failed candidate restarts the scan one byte later; the budget keeps
  // a line like "{{{{...x}}}}" from costing its length squared.
  std::size_t budget = 8 * text.size() + 65536;
  std::size_t from = 0;
  for (;;) {
    const std::size_t open = text.find('{', from);
    if (open == std::string_view::npos) return std::nullopt;
    std::size_t depth = 1;
    bool in_string = false, escaped = false;
    std::size_t close = std::string_view::npos;
    for (std::size_t i = open + 1; i < text.size(); ++i) {
      const char c = text[i];
      // Braces inside a string do not count, and an escaped quote does not end the string:
      // {"a":"}"} closes at its last brace.
      if (in_string) {
        if (escaped) {
          escaped = false;
        } else if (c == '\\') {
          escaped = true;
        } else if (c == '"') {
          in_string = false;
        }
      } else if (c == '"') {
        in_string = true;
      } else if (c == '{') {
        ++depth;
      } else if (c == '}' && --depth == 0) {
        close = i;
        break;
      }
    }
    // An object that never closes hides every later one: nothing is found.
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view candidate = text.substr(open, close - open + 1);
    const std::size_t cost = 2 * candidate.size();
    if (cost > budget) return std::nullopt;
    budget -= cost;
    if (parse_json(candidate)) return candidate;
    from = open + 1;
  }
}

bool ShellStreamDecoder::decode(std::string& carry, std::string_view payload, std::string& out) {
  out = std::move(carry);
  carry.clear();
  out.append(payload);
  const auto err = base::text::utf8_error(out);
  if (!err) return true;
  // A character cut by the frame boundary waits for the rest of it.
  if (!err->error_len && out.size() - err->valid_up_to < 4) {
    carry.assign(out, err->valid_up_to);
    out.resize(err->valid_up_to);
    return true;
  }
  out.clear();
  return false;
}

void ShellStreamDecoder::take_lines(Output& out) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t nl = line_.find('\n', std::max(start, scanned_));
    if (nl == std::string::npos) break;
    const std::string_view raw(line_.data() + start, nl - start);
    const bool was_discarding = discarding_;
    discarding_ = false;
    start = nl + 1;
    scanned_ = start;
    if (was_discarding) continue;
    const std::string_view line = base::text::trim(raw);
    if (line.empty()) continue;
    if (auto object = extract_json_object(line)) out.objects.emplace_back(*object);
  }
  line_.erase(0, start);
  scanned_ = line_.size();
  // Only an unfinished line is left here; past the limit it is dropped, and so is the rest of it
  // up to its newline.
  if (line_.size() > kMaxShellLineBytes) {
    line_.clear();
    scanned_ = 0;
    discarding_ = true;
  }
}

ShellStreamDecoder::Output ShellStreamDecoder::feed(std::string_view message) {
  Output out;
  if (message.size() < 2) return out;
  const auto channel = static_cast<std::uint8_t>(message[0]);
  const std::string_view payload = message.substr(1);
  std::string text;
  if (channel == kStderrChannel) {
    if (decode(stderr_carry_, payload, text)) out.stderr_text = std::string(base::text::trim(text));
  } else if (channel == kStdoutChannel) {
    if (!decode(stdout_carry_, payload, text)) return out;
    if (discarding_) {
      // Only the end of the over-long line matters; keep from its newline on.
      const std::size_t nl = text.find('\n');
      if (nl == std::string::npos) return out;
      // The buffer now starts with the newline, so take_lines sees an empty first line, clears
      // discarding_ and goes on with what follows.
      line_.assign(text, nl);
      scanned_ = 0;
    } else {
      line_.append(text);
    }
    take_lines(out);
  }
  return out;
}

}  // namespace velmar::core::bridge
