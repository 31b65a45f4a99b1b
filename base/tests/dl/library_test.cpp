#include "base/dl/library.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/error/error.hpp"

namespace velmar::base::dl {
namespace {

// The text of the Error that `f` throws; fails the test when none is thrown.
template <class F>
std::string error_of(F f) {
  try {
    f();
  } catch (const Error& e) {
    return e.message();
  }
  ADD_FAILURE() << "no Error was thrown";
  return {};
}

TEST(Library, FunctionsOfALoadedLibraryAreCallable) {
  const Library libc("libc.so.6", "the C library");
  auto* len = libc.function<decltype(&std::strlen)>("strlen");
  ASSERT_NE(len, nullptr);
  EXPECT_EQ(len("seven!!"), 7u);
}

TEST(Library, WhatCannotBeHadIsAClearError) {
  struct Case {
    const char* fault;
    std::string (*run)();
    std::string starts;
  };
  const Case cases[] = {
      {"a missing library must throw, naming it and the loader's reason",
       [] { return error_of([] { Library("libvelmar-absent.so.0", "libabsent"); }); },
       "libabsent could not be loaded: libvelmar-absent.so.0"},
      {"a missing function must throw, never hand out a null pointer",
       [] {
         return error_of([] { (void)Library("libc.so.6", "the C library").function<void (*)()>("velmar_absent_fn"); });
       },
       "the C library has no velmar_absent_fn"},
  };
  for (const auto& c : cases) {
    const std::string got = c.run();
    EXPECT_EQ(got.substr(0, c.starts.size()), c.starts) << c.fault << "\ngot: " << got;
  }
}

}  // namespace
}  // namespace velmar::base::dl
