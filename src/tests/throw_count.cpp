#include "src/tests/throw_count.hpp"

#include <dlfcn.h>

#include <atomic>
#include <typeinfo>

namespace {

std::atomic<std::uint64_t> thrown{0};
std::atomic<const char*> last_type{nullptr};

using RealThrow = void (*)(void*, void*, void (*)(void*));
using RealRaise = int (*)(void*);
std::atomic<std::uint64_t> raised{0};

}  // namespace

// Every throw of this program's own code goes through here (the static
// link binds it before libstdc++'s); the real one is the next in line.
// The type is given as the compiler declares it on its own.
extern "C" void __cxa_throw(void* object, void* type, void (*destroy)(void*)) {
  thrown.fetch_add(1, std::memory_order_relaxed);
  const auto* info = static_cast<const std::type_info*>(type);
  last_type.store(info != nullptr ? info->name() : "?", std::memory_order_relaxed);
  static const auto real = reinterpret_cast<RealThrow>(::dlsym(RTLD_NEXT, "__cxa_throw"));
  real(object, type, destroy);
  __builtin_unreachable();
}

// Every exception raised, a rethrown one included (std::rethrow_exception,
// which awaitable frames use to hand a failure up, raises without a throw):
// libstdc++ reaches the unwinder through this program's own definition.
extern "C" int _Unwind_RaiseException(void* exception) {
  raised.fetch_add(1, std::memory_order_relaxed);
  static const auto real = reinterpret_cast<RealRaise>(::dlsym(RTLD_NEXT, "_Unwind_RaiseException"));
  return real(exception);
}

namespace velmar::app::testing {

std::uint64_t exceptions_raised() { return raised.load(std::memory_order_relaxed); }

std::uint64_t cxx_throws() { return thrown.load(std::memory_order_relaxed); }

std::string last_thrown_type() {
  const char* t = last_type.load(std::memory_order_relaxed);
  return t != nullptr ? t : "";
}

}  // namespace velmar::app::testing
