// The console page and its assets, the agent sign-in the page drives (start,
// the event stream, input, cancel) and the tools route.
//
// The page keeps one sign-in slot for the whole process: the attempt
// started last, its recorded frames and its result. Its mutex is held only
// to look at or change the slot, never across a wait; every change is
// followed by a bump of the change counter, after the mutex is released.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/async/watch.hpp"
#include "base/http/server.hpp"
#include "gateway/src/adapters/runtime_console/context.hpp"

namespace velmar::gateway::adapters::runtime_console_ui {

using base::http::ServerRequest;
using base::http::ServerResponse;
using runtime_console::ContextPtr;

inline constexpr std::size_t kMaxRecordedFrames = 32;

struct Signin {
  std::string attempt_id;
  std::vector<boost::json::object> frames;
  std::optional<boost::json::object> result;  // {"ok": bool}
};

// The recorded form of an incoming frame: its string-valued "type", "url",
// "verificationUri", "userCode", "reason" and "message" only ({} for a
// frame that is not an object).
boost::json::object recorded_frame(const boost::json::value& frame);

class SigninSlot final {
 public:
  // The program's slot; tests build their own.
  static SigninSlot& process();
  SigninSlot() = default;
  SigninSlot(const SigninSlot&) = delete;
  SigninSlot& operator=(const SigninSlot&) = delete;

  // A new attempt with no frames and no result, replacing whatever was there.
  void replace(std::string attempt_id);
  // The result {"ok": false} when the slot still holds this attempt.
  void fail(std::string_view attempt_id);
  // One frame notification text of the attempt: the final "exited" frame
  // sets the result, any other frame is recorded (the first 32). Text that
  // is not JSON changes nothing.
  void record_frame(std::string_view attempt_id, std::string_view text);
  bool holds(std::string_view attempt_id) const;
  std::optional<Signin> snapshot() const;

  // What an event stream does next, given the index of its next frame.
  struct Next {
    enum class Kind { End, Frame, Result, Wait };
    Kind kind = Kind::End;
    std::string data;  // compact JSON of the frame or the result
  };
  Next next(std::string_view attempt_id, std::size_t index) const;

  void bump();
  base::async::WatchReceiver<std::uint64_t> subscribe();

 private:
  mutable std::mutex mu_;
  std::optional<Signin> slot_;
  std::mutex bump_mu_;
  std::uint64_t counter_ = 0;
  base::async::Watch<std::uint64_t> changed_{0};
};

// The five security headers of the console (the same as the API's).
void security_headers(ServerResponse& response);

// VELMAR_RUNTIME_TOOLS_JOB as set when not blank, else "tools".
std::string tools_job();

// The page with the status rows in place, the script and the stylesheet.
std::string root_page();
std::string_view console_js();
std::string_view console_css();
std::string_view page_template();

// GET "/" with the console page.
void mount_root_page(base::http::Router& router);

struct UiTimings {
  std::chrono::milliseconds keep_alive{15000};  // the empty comment after this long without an event
  std::chrono::milliseconds recheck{30000};     // the stream looks at the slot and the session again
};

// The two assets, the four sign-in routes and the tools route, each with a
// body limit of 16384 bytes.
base::http::Router routes(ContextPtr context);
base::http::Router routes(ContextPtr context, SigninSlot& slot, UiTimings timings);

boost::asio::awaitable<ServerResponse> signin_start(ContextPtr context, SigninSlot& slot, ServerRequest request);
boost::asio::awaitable<ServerResponse> signin_events(ContextPtr context, SigninSlot& slot, UiTimings timings,
                                                     ServerRequest request);
boost::asio::awaitable<ServerResponse> signin_input(ContextPtr context, SigninSlot& slot, ServerRequest request);
boost::asio::awaitable<ServerResponse> signin_cancel(ContextPtr context, SigninSlot& slot, ServerRequest request);
boost::asio::awaitable<ServerResponse> tools(ContextPtr context, ServerRequest request);

}  // namespace velmar::gateway::adapters::runtime_console_ui
