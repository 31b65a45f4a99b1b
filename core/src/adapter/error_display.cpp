/*
 * Turns error codes and failed session starts into the short Markdown messages shown in the chat.
 * format_coded_error builds a title, the message and quoted details from a numeric code.
 * format_user_error first looks at the kind of failure, and what that does not settle is judged by
 * words in the error's text. Both build the full text first and redact secrets last, so each early
 * return in the builders is covered too.
 */
#include "core/src/adapter/error_display.hpp"

#include <fmt/format.h>

#include "base/log/redact.hpp"
#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"

namespace velmar::core::adapter {

namespace {

// Takes HTTP status codes and JSON-RPC error codes in one switch; the two cannot collide, as the
// latter are negative.
std::string_view coded_title(std::int64_t code) {
  switch (code) {
    case 400: return "**Bad Request**";
    case 401: return "**Unauthorized**";
    case 403: return "**Forbidden**";
    case 404: return "**Not Found**";
    case 408: return "**Request Timeout**";
    case 429: return "**Rate Limited**";
    case 500: return "**Internal Server Error**";
    case 502: return "**Bad Gateway**";
    case 503: return "**Service Unavailable**";
    case 504: return "**Gateway Timeout**";
    case -32600: return "**Invalid Request**";
    case -32601: return "**Method Not Found**";
    case -32602: return "**Invalid Params**";
    case -32603: return "**Internal Error**";
    default: break;
  }
  // The range JSON-RPC reserves for server-defined errors, both ends included: -32042 is a server
  // error, -32100 gets the plain title.
  if (code >= -32099 && code <= -32000) return "**Server Error**";
  return "**Error**";
}

constexpr std::string_view kInternalError = "Internal error";

// Empty, or "Internal error" said one or more times and nothing else.
bool only_internal_error(std::string_view trimmed) {
  // Strips the phrase from the front until it no longer fits: "Internal errorInternal error" ends
  // empty, "Internal error: timeout" leaves ": timeout" and gives false.
  while (trimmed.size() >= kInternalError.size() && trimmed.substr(0, kInternalError.size()) == kInternalError)
    trimmed.remove_prefix(kInternalError.size());
  return trimmed.empty();
}

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

// The first `n` scalar values of `text`, and whether anything was cut.
std::string_view first_chars(std::string_view text, std::size_t n, bool& cut) {
  std::size_t pos = 0, count = 0;
  while (pos < text.size() && count < n) {
    base::text::next_code_point(text, pos);
    ++count;
  }
  // Text of exactly `n` characters is not cut. The view ends on a character boundary and points
  // into `text`, so it must not outlive it.
  cut = pos < text.size();
  return text.substr(0, pos);
}

std::string disk_full(std::string_view display) {
  return fmt::format(
      "**Disk Full**\nThe machine running the agent is out of disk space, so the agent could not start. Free up disk "
      "space there or switch to another runtime, then try again.\n> {}",
      display);
}

// Expects text that is already lower case; "ENOSPC" as the system spells it would not match.
bool says_disk_full(std::string_view lower) {
  return contains(lower, "enospc") || contains(lower, "no space left on device");
}

std::string coded_error_text(std::int64_t code, std::string_view message, const std::optional<std::string>& details) {
  std::string out = fmt::format("{} (code: {})", coded_title(code), code);
  if (!message.empty()) {
    out += '\n';
    out += message;
  }
  // Blank details count as none, so the hint below can still appear.
  if (details && !base::text::trim(*details).empty()) {
    // Details already quoted within the message are not repeated, but they still count as details
    // and the hint is left out.
    if (!contains(message, *details)) {
      out += "\n> ";
      out += *details;
    }
    return out;
  }
  if (code == -32603 && only_internal_error(base::text::trim(message)))
    out += "\n\n_The agent did not return any error details. Please check the agent's own logs for more information._";
  return out;
}

// A case either returns a finished message or breaks out to the text checks after the switch,
// which also serve Kind::Other.
std::string user_error_text(const acp::SessionStartError& error) {
  using Kind = acp::SessionStartError::Kind;
  using ReqKind = acp::AcpRequestError::Kind;
  const std::string& display = error.message();
  bool sign_in = false;

  switch (error.kind()) {
    case Kind::PoolExhausted:
      return "**Service Busy**\nAll agent sessions are in use, please try again shortly.";
    case Kind::Spawn: {
      // The operating-system error of the start is the first cause.
      std::string source = error.causes().empty() ? display : error.causes().front();
      // Checked first because a full disk also makes a start fail, and "Agent Not Found" would
      // send the user to the configuration instead.
      if (says_disk_full(base::text::to_lower(source))) return disk_full(display);
      return "**Agent Not Found**\nCould not start the agent \u2014 please check your configuration.";
    }
    case Kind::Request: {
      // A request failure without its request error is judged by its text alone.
      if (!error.request_error()) break;
      const auto& req = *error.request_error();
      if (req.kind() == ReqKind::Timeout)
        return fmt::format("**Request Timeout**\nTimeout waiting for {}, please try again.", req.method());
      if (req.kind() == ReqKind::ConnectionClosed) {
        const auto& tail = req.stderr_tail();
        if (!tail) return "**Connection Lost**\nThe connection to the agent was lost, please try again.";
        bool cut = false;
        std::string_view head = first_chars(*tail, 200, cut);
        if (!cut) return fmt::format("**Agent Output**\n{}", *tail);
        // Cut again at 199 to leave room for the ellipsis: a tail of 200 characters is shown
        // whole, one of 201 becomes 199 plus the ellipsis, again 200.
        head = first_chars(*tail, 199, cut);
        return fmt::format("**Agent Output**\n{}\u2026", head);
      }
      if (req.kind() == ReqKind::Agent && req.rpc_error()) {
        const auto& rpc = *req.rpc_error();
        // Applies only when the agent gave nothing beyond the standard phrase; with a data message
        // the error goes on to the checks below.
        if (rpc.code == -32603 && base::text::trim(rpc.message) == kInternalError && !rpc.data_message())
          return "**Internal Error** (code: -32603)\nThe agent failed without reporting a reason. Try again; if it "
                 "keeps happening, check the agent's logs or switch to another runtime.";
        // Sets a flag instead of returning, so that the disk-full check still comes first.
        if (acp::asks_for_sign_in(rpc)) sign_in = true;
      }
      break;
    }
    case Kind::Other:
      break;
  }

  std::string lower = base::text::to_lower(display);
  if (says_disk_full(lower)) return disk_full(display);
  // The phrases must be lower case, as they are searched in the lowered text; the message itself
  // quotes `display` with its original case.
  if (sign_in || contains(lower, "failed to authenticate") || contains(lower, "please run /login") ||
      contains(lower, "invalid api key") || contains(lower, "unauthorized"))
    return fmt::format(
        "**Sign-in Required**\nThe agent's sign-in with its model provider is missing or no longer valid, so it could "
        "not start. Sign the agent in again (or update its API key), then try again.\n> {}",
        display);
  if (!display.empty()) return fmt::format("**Error**\n{}", display);
  return "**Error**\nAn unknown error occurred.";
}

}  // namespace

// An agent's or the system's error text may quote a credential (an argument,
// a URL): the chat never sees one.
std::string format_coded_error(std::int64_t code, std::string_view message, const std::optional<std::string>& details) {
  return base::log::redact_secrets(coded_error_text(code, message, details));
}

std::string format_user_error(const acp::SessionStartError& error) {
  return base::log::redact_secrets(user_error_text(error));
}

}  // namespace velmar::core::adapter
