// Time bounds of tests that wait on real processes stretch under a sanitizer,
// whose build runs several times slower than the release one.
#pragma once

namespace velmar::test {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr int kSlowdown = 4;
#else
inline constexpr int kSlowdown = 1;
#endif

}  // namespace velmar::test
