// The shipped module's entry points, seen without Node: its symbols resolve
// lazily, so only the version entry may run here.
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

namespace velmar::mac::gesture_addon {
namespace {

TEST(ModuleEntry, AsksForNodeApiVersionEight) {
  void* module = ::dlopen(GESTURE_ADDON_MODULE, RTLD_LAZY | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << ::dlerror();
  using Version = std::int32_t (*)();
  const auto version = reinterpret_cast<Version>(::dlsym(module, "node_api_module_get_api_version_v1"));
  ASSERT_NE(version, nullptr);
  EXPECT_EQ(version(), 8);
  EXPECT_NE(::dlsym(module, "napi_register_module_v1"), nullptr);
  ::dlclose(module);
}

TEST(ModuleEntry, ExportsNoSymbolOfItsOwnBesideTheEntryPoints) {
  FILE* p = ::popen("nm -D --defined-only '" GESTURE_ADDON_MODULE "' 2>&1", "r");
  ASSERT_NE(p, nullptr);
  std::string symbols;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) symbols.append(buf, n);
  ASSERT_EQ(::pclose(p), 0) << symbols;
  EXPECT_NE(symbols.find(" T napi_register_module_v1\n"), std::string::npos) << symbols;
  EXPECT_NE(symbols.find(" T node_api_module_get_api_version_v1\n"), std::string::npos) << symbols;
  EXPECT_EQ(symbols.find("velmar"), std::string::npos) << "internal symbols are visible to the host:\n" << symbols;
}

}  // namespace
}  // namespace velmar::mac::gesture_addon
