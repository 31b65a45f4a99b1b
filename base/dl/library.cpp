/*
 * Opens a shared library with dlopen and looks up its functions by name; a failure of either
 * becomes an Error that names the library.
 */
#include "base/dl/library.hpp"

#include <dlfcn.h>

#include <fmt/format.h>

#include "base/error/error.hpp"

namespace velmar::base::dl {

Library::Library(const char* soname, std::string_view what) : handle_(::dlopen(soname, RTLD_NOW | RTLD_LOCAL)), what_(what) {
  if (handle_ == nullptr) {
    // Read once: the call clears the stored message and may return null.
    const char* why = ::dlerror();
    throw Error(fmt::format("{} could not be loaded: {}", what_, why != nullptr ? why : soname));
  }
}

void* Library::address(const char* name) const {
  void* p = ::dlsym(handle_, name);
  if (p == nullptr) throw Error(fmt::format("{} has no {}", what_, name));
  return p;
}

}  // namespace velmar::base::dl
