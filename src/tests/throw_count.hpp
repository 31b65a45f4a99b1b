// The C++ exceptions this test program has raised so far, on every thread:
// throw_count.cpp stands in for the runtime's __cxa_throw and the
// unwinder's raise, counts, and hands each one on unchanged.
#pragma once

#include <cstdint>
#include <string>

namespace velmar::app::testing {

std::uint64_t cxx_throws();
// Exceptions raised so far, rethrows included (each frame a failure passes
// through raises it again).
std::uint64_t exceptions_raised();
// The type of the last exception raised (mangled), empty before the first.
std::string last_thrown_type();

}  // namespace velmar::app::testing
