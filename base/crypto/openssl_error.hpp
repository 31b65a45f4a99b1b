// Internal: OpenSSL's error queue turned into velmar::base::Error.
#pragma once

#include <string>
#include <string_view>

#include "base/error/error.hpp"

namespace velmar::base::crypto::detail {

// Error("{what}") with the first queued OpenSSL reason as its cause; clears
// the queue so a later call does not report a stale reason.
[[noreturn]] void throw_openssl(std::string_view what);
// Empties OpenSSL's error queue (after an expected failure, such as a
// signature that does not verify).
void clear_openssl_errors() noexcept;

}  // namespace velmar::base::crypto::detail
