/*
 * Checks the text format_bytes gives for counts on both sides of the powers of 1024, and prints a
 * row's description when its result differs.
 */
#include "base/text/bytes.hpp"

#include <cstdint>

#include <gtest/gtest.h>

namespace velmar::base::text {
namespace {

TEST(FormatBytes, UnitsAndTheirBoundaries) {
  struct Row {
    const char* catches;
    std::uint64_t n;
    const char* want;
  };
  // The unit follows from the exact count, before rounding to one decimal: 1048575 is one short of
  // 1048576, so it stays in KB, where 1023.999 rounds to 1024.0. MB is the largest unit, so 5 GiB
  // reads 5120.0 MB.
  const Row rows[] = {
      {"nothing written for zero bytes", 0, "0 B"},
      {"the last byte count shown in kilobytes", 1023, "1023 B"},
      {"kilobytes starting past 1024", 1024, "1.0 KB"},
      {"kilobytes without their decimal", 1536, "1.5 KB"},
      {"decimal units (1000)", 2560, "2.5 KB"},
      {"the last kilobyte count shown in megabytes", 1048575, "1024.0 KB"},
      {"megabytes starting past 1024 KiB", 1048576, "1.0 MB"},
      {"megabytes rounded away (the attachment limits read 20 MB)", 20971520, "20.0 MB"},
      {"a unit above megabytes", 5ULL << 30, "5120.0 MB"},
  };
  for (const auto& row : rows) EXPECT_EQ(format_bytes(row.n), row.want) << row.catches;
}

}  // namespace
}  // namespace velmar::base::text
