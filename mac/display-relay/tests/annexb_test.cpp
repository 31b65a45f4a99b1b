// The encoder's length-prefixed output as an Annex B stream.
#include <gtest/gtest.h>

#include "mac/display-relay/annexb.hpp"
#include "mac/display-relay/sps.hpp"

namespace velmar::mac::display_relay {
namespace {

// Builds length-prefixed samples by hand, runs annexBStream on them and compares the result with a
// start-code stream made from the same units. walkCases() pairs each EncodedSample with the stream
// expected of it, and the parameterised test checks one row at a time.
Bytes prefixed(std::initializer_list<Bytes> units) {
  Bytes out;
  for (const Bytes& u : units) {
    const auto n = static_cast<std::uint32_t>(u.size());
    out.insert(out.end(), {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                           static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
    out.insert(out.end(), u.begin(), u.end());
  }
  return out;
}

Bytes annexB(std::initializer_list<Bytes> units) {
  Bytes out;
  for (const Bytes& u : units) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), u.begin(), u.end());
  }
  return out;
}

// A Baseline SPS with a VUI and no restriction (rewritten), and a PPS.
const Bytes kSps{0x67, 0x42, 0x00, 0x1f, 0xec, 0x80, 0x28, 0x02, 0xdd, 0x37, 0x01, 0x0d, 0x01, 0x40, 0x00, 0x00,
                 0xfa, 0x40, 0x00, 0x3a, 0x98, 0x21};
const Bytes kPps{0x68, 0xce, 0x38, 0x80};
const Bytes kIdr{0x65, 0x88, 0x84, 0x21};
const Bytes kSlice{0x41, 0x9a, 0x02};
const Bytes kSei{0x06, 0x05, 0x01, 0x80};

// The outer optional of sets stands for the format description, and an inner nullopt for a set
// that cannot be fetched. data has a value here even when it is empty.
EncodedSample sample(Bytes data, bool notSync, std::optional<std::vector<std::optional<Bytes>>> sets) {
  EncodedSample s;
  s.data = std::move(data);
  s.notSync = notSync;
  s.parameterSets = std::move(sets);
  return s;
}

struct WalkCase {
  const char* name;  // the fault the row catches
  EncodedSample in;
  std::optional<Bytes> out;
};

class AnnexBWalk : public ::testing::TestWithParam<WalkCase> {};

// Both sides are optionals, so no stream and an empty stream count as different results.
TEST_P(AnnexBWalk, Converts) { EXPECT_EQ(annexBStream(GetParam().in), GetParam().out); }

std::vector<WalkCase> walkCases() {
  const std::vector<std::optional<Bytes>> sets{kSps, kPps};
  const Bytes rewritten = declaringNoReordering(kSps);
  // 16 bytes cut to 15: the second unit still claims 4 bytes but 3 are left, so the first unit
  // alone may come out.
  Bytes pastEnd = prefixed({kIdr, kSei});
  pastEnd.resize(pastEnd.size() - 1);
  // Three zero bytes follow the slice, one short of a 4-byte length field.
  Bytes shortTail = prefixed({kSlice});
  shortTail.insert(shortTail.end(), {0, 0, 0});
  return {
      {"key_frame_led_by_rewritten_sps_then_pps", sample(prefixed({kSei, kIdr}), false, sets),
       annexB({rewritten, kPps, kSei, kIdr})},
      {"non_key_frame_holds_only_its_slices", sample(prefixed({kSlice, kSlice}), true, sets), annexB({kSlice, kSlice})},
      {"zero_length_ends_the_walk_keeping_earlier_units", sample(prefixed({kSlice, {}, kSlice}), true, std::nullopt),
       annexB({kSlice})},
      {"length_past_the_end_ends_the_walk", sample(pastEnd, true, std::nullopt), annexB({kIdr})},
      {"a_partial_length_field_is_not_read", sample(shortTail, true, std::nullopt), annexB({kSlice})},
      {"key_frame_without_format_description_has_no_sets", sample(prefixed({kIdr}), false, std::nullopt),
       annexB({kIdr})},
      {"unfetchable_and_empty_sets_are_skipped",
       sample(prefixed({kIdr}), false, std::vector<std::optional<Bytes>>{std::nullopt, Bytes{}, kPps}),
       annexB({kPps, kIdr})},
      {"no_data_buffer_gives_none", EncodedSample{}, std::nullopt},
      {"empty_block_gives_an_empty_stream", sample(Bytes{}, true, std::nullopt), Bytes{}},
  };
}

// Row names become test names, so they must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Samples, AnnexBWalk, ::testing::ValuesIn(walkCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Without this check the key frame row would still pass if the rewrite left kSps as it is, since
// rewritten would then equal it.
TEST(AnnexBWalk, TheBaselineFixtureIsRewritten) { EXPECT_NE(declaringNoReordering(kSps), kSps); }

}  // namespace
}  // namespace velmar::mac::display_relay
