// The error type every velmar layer throws: a message and an ordered chain of
// causes, outermost first. Expected outcomes (end of stream, a timeout the caller
// asked for) are values; everything else is an Error thrown and caught once at
// the top of a task, logged with its chain.
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace velmar::base {

class Error : public std::exception {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, std::vector<std::string> causes)
      : message_(std::move(message)), causes_(std::move(causes)) {}

  // The error's own message, without its causes.
  const std::string& message() const noexcept { return message_; }
  // Lower errors, outermost first.
  const std::vector<std::string>& causes() const noexcept { return causes_; }
  const char* what() const noexcept override { return message_.c_str(); }

  // A new error whose message is `message` and whose causes are this error's
  // message followed by its causes.
  Error context(std::string message) const&;
  Error context(std::string message) &&;

  // Message and causes joined by ": " on one line.
  std::string one_line() const;
  // "message", then when there are causes a blank line, "Caused by:" and one
  // line per cause: a single cause indented four blanks, several numbered from
  // 0 right-aligned in five characters. Later lines of a multi-line cause are
  // indented four (single) or seven (numbered) blanks.
  std::string detailed() const;

 private:
  std::string message_;
  std::vector<std::string> causes_;
};

// Builds an Error from any exception: an Error keeps its chain, a system_error
// its code text, anything else its what().
Error error_from(const std::exception& e);
Error error_from(std::exception_ptr e);

// Error for a failed OS call: "{what}: {strerror}".
Error os_error(std::string_view what, int errno_value);
Error os_error(std::string_view what, std::error_code ec);

// Wraps the exception in flight with a context message and rethrows it:
//   try { ... } catch (...) { rethrow_with_context("failed to read config"); }
[[noreturn]] void rethrow_with_context(std::string message);

// Runs f; any exception it throws gets `message` as context.
template <class F>
decltype(auto) with_context(std::string message, F&& f) {
  try {
    return std::forward<F>(f)();
  } catch (...) {
    rethrow_with_context(std::move(message));
  }
}

// "Error: " + detailed form, on standard error; returns the exit status 1.
int report_fatal(const Error& e);

}  // namespace velmar::base
