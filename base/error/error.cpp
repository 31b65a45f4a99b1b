/*
 * Builds errors as an outermost message plus a flat list of lower messages, and turns them into
 * text. Both context overloads put the current message at the front of the causes.
 * rethrow_with_context ties the parts together: it converts whatever is in flight through
 * error_from, adds the new message and throws the result.
 */
#include "base/error/error.hpp"

#include <cstdio>
#include <cstring>

#include <fmt/format.h>

namespace velmar::base {

Error Error::context(std::string message) const& {
  std::vector<std::string> causes;
  causes.reserve(causes_.size() + 1);
  causes.push_back(message_);
  causes.insert(causes.end(), causes_.begin(), causes_.end());
  return Error(std::move(message), std::move(causes));
}

Error Error::context(std::string message) && {
  // With message "a", cause "b" and context "c", the result is "c" with causes "a", "b"; this
  // object's strings are moved out.
  causes_.insert(causes_.begin(), std::move(message_));
  return Error(std::move(message), std::move(causes_));
}

std::string Error::one_line() const {
  std::string out = message_;
  for (const auto& c : causes_) {
    out += ": ";
    out += c;
  }
  return out;
}

namespace {
void append_indented(std::string& out, std::string_view text, std::string_view first_prefix,
                     std::string_view cont_prefix) {
  out += first_prefix;
  std::size_t start = 0;
  bool first = true;
  while (true) {
    auto nl = text.find('\n', start);
    auto line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!first) {
      out += '\n';
      out += cont_prefix;
    }
    out += line;
    first = false;
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
}
}  // namespace

std::string Error::detailed() const {
  std::string out = message_;
  if (causes_.empty()) return out;
  out += "\n\nCaused by:";
  if (causes_.size() == 1) {
    out += '\n';
    append_indented(out, causes_[0], "    ", "    ");
    return out;
  }
  for (std::size_t i = 0; i < causes_.size(); ++i) {
    out += '\n';
    // The prefix for index 0 is "    0: ", seven characters, which the seven blanks for later
    // lines match.
    append_indented(out, causes_[i], fmt::format("{:>5}: ", i), "       ");
  }
  return out;
}

Error error_from(const std::exception& e) {
  // Copied as a plain Error, so a derived type such as LockTimeoutError can no longer be caught as
  // such after rethrow_with_context.
  if (auto* err = dynamic_cast<const Error*>(&e)) return *err;
  if (auto* se = dynamic_cast<const std::system_error*>(&e)) return Error(se->code().message());
  return Error(e.what());
}

Error error_from(std::exception_ptr e) {
  try {
    // Rethrowing recovers the exception's type from the pointer, which must not be null.
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return error_from(ex);
  } catch (...) {
    return Error("unknown error");
  }
}

Error os_error(std::string_view what, int errno_value) {
  return Error(fmt::format("{}: {}", what, std::strerror(errno_value)));
}

Error os_error(std::string_view what, std::error_code ec) {
  return Error(fmt::format("{}: {}", what, ec.message()));
}

void rethrow_with_context(std::string message) {
  throw error_from(std::current_exception()).context(std::move(message));
}

int report_fatal(const Error& e) {
  std::string text = "Error: " + e.detailed() + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
  return 1;
}

}  // namespace velmar::base
