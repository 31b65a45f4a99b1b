// A shared library opened while the program runs, for what only some
// configurations use: its dependencies are mapped when it is first needed,
// not at every start.
#pragma once

#include <string>
#include <string_view>

namespace velmar::base::dl {

// The library stays open for the rest of the process: the functions taken
// from it may be called until the end.
class Library final {
 public:
  // Opens `soname` with every symbol bound now. Throws Error "<what> could
  // not be loaded: <the loader's reason>" when it cannot be opened.
  Library(const char* soname, std::string_view what);

  // The function called `name`, as `F` (a function pointer type). Throws
  // Error "<what> has no <name>" when the library does not define it.
  template <class F>
  F function(const char* name) const {
    return reinterpret_cast<F>(address(name));
  }

 private:
  void* address(const char* name) const;

  void* handle_;
  std::string what_;
};

}  // namespace velmar::base::dl
