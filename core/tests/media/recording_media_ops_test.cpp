// The recording fake that the adapter tests script: calls are recorded in
// order, queued answers come back before the defaults, failures are thrown.
#include <gtest/gtest.h>

#include "base/async/runtime.hpp"
#include "core/src/filestore/filestore.hpp"
#include "core/tests/filestore/fake_s3.hpp"
#include "core/tests/media/recording_media_ops.hpp"

namespace velmar::core::media::testing {
namespace {

// Scripts one text-file answer, one transcript and one failure, then makes five calls on a
// one-thread runtime and compares the answers and the recorded list. Operations with nothing
// queued fall back to defaults: the image call gives NotAnImage and the second transcription gives
// nullopt. The upload that throws is recorded too, which is why the list holds five entries.
TEST(RecordingMediaOps, RecordsAnswersAndFails) {
  base::async::Runtime rt(1);
  RecordingMediaOps ops;
  ops.text_file_answers.push_back(TextFileBlock{acp::ContentBlock::text("inline"), 6});
  ops.transcribe_answers.push_back(std::string("hello"));
  ops.fail_next("any_file");

  const auto img = rt.block_on(ops.download_and_encode_image("u1", std::nullopt, "a.png", 3, base::log::Secret("t")));
  EXPECT_EQ(std::get<MediaFetchError>(img).kind(), MediaFetchError::Kind::NotAnImage);
  const auto text = rt.block_on(ops.download_and_read_text_file("u2", "a.txt", 6, std::nullopt, nullptr));
  ASSERT_TRUE(text);
  EXPECT_EQ(text->inlined_bytes, 6u);
  config::SttConfig cfg;
  EXPECT_EQ(rt.block_on(ops.transcribe(cfg, "audio", "v.ogg", "audio/ogg")), "hello");
  // The queue held a single transcript and the call above used it up, so this identical call shows
  // the default.
  EXPECT_EQ(rt.block_on(ops.transcribe(cfg, "audio", "v.ogg", "audio/ogg")), std::nullopt);
  config::FilestoreConfig fcfg;
  const filestore::Filestore store(fcfg, std::make_shared<filestore::testing::FakeS3>(), rt.executor());
  EXPECT_THROW(rt.block_on(ops.download_and_upload_any_file("u3", std::nullopt, "f", 1, std::nullopt, store)),
               base::Error);

  const auto calls = ops.calls();
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[0].op, "image");
  EXPECT_EQ(calls[0].bearer, "t");
  EXPECT_EQ(calls[1].op, "text_file");
  // The text-file call passed a null store, and the record keeps that as false.
  EXPECT_FALSE(calls[1].store);
  EXPECT_EQ(calls[2].body, "audio");
  EXPECT_EQ(ops.calls_of("any_file").size(), 1u);
}

}  // namespace
}  // namespace velmar::core::media::testing
