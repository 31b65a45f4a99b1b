/*
 * Implements the media interface by forwarding each call to the matching free function, adding the
 * client and time limits held in one context. Arguments taken by value are moved along, and
 * results come back unchanged. The context is set at construction and only read afterwards, so
 * concurrent calls share it without a lock.
 */
#include "core/src/media/media_ops.hpp"

#include "core/src/filestore/filestore.hpp"

namespace velmar::core::media {

namespace {

// Each method is a coroutine that uses `this` and its reference parameters after it has been
// called. The object, and any store or adapter passed in, must therefore stay alive until the
// returned task has finished.
class DefaultMediaOps final : public MediaOps {
 public:
  explicit DefaultMediaOps(MediaContext ctx) : ctx_(ctx) {}

  Task<ImageResult> download_and_encode_image(std::string url, std::optional<std::string> mime_hint,
                                              std::string filename, std::uint64_t declared_size,
                                              Bearer bearer) override {
    // The media:: prefix is needed: inside the class the plain name finds this member, which hides
    // the free function.
    co_return co_await media::download_and_encode_image(ctx_, std::move(url), std::move(mime_hint),
                                                        std::move(filename), declared_size, std::move(bearer));
  }
  Task<std::optional<TextFileBlock>> download_and_read_text_file(std::string url, std::string filename,
                                                                 std::uint64_t size, Bearer bearer,
                                                                 const filestore::Filestore* store) override {
    co_return co_await media::download_and_read_text_file(ctx_, std::move(url), std::move(filename), size,
                                                          std::move(bearer), store);
  }
  Task<std::optional<acp::ContentBlock>> download_and_upload_any_file(std::string url,
                                                                      std::optional<std::string> mime,
                                                                      std::string filename,
                                                                      std::uint64_t declared_size, Bearer bearer,
                                                                      const filestore::Filestore& store) override {
    co_return co_await media::download_and_upload_any_file(ctx_, std::move(url), std::move(mime),
                                                           std::move(filename), declared_size, std::move(bearer),
                                                           store);
  }
  Task<std::optional<std::string>> download_and_transcribe(std::string url, std::string filename, std::string mime,
                                                           std::uint64_t declared_size, Bearer bearer,
                                                           config::SttConfig cfg) override {
    // The speech functions take a client and a single limit instead of the context, so just
    // `timings.request` applies to them; the longer limits are not passed on.
    co_return co_await stt::download_and_transcribe(ctx_.http(), std::move(url), std::move(filename),
                                                    std::move(mime), declared_size, std::move(bearer),
                                                    std::move(cfg), ctx_.timings.request);
  }
  Task<std::optional<std::string>> transcribe(config::SttConfig cfg, std::string audio, std::string filename,
                                              std::string mime) override {
    co_return co_await stt::transcribe(ctx_.http(), std::move(cfg), std::move(audio), std::move(filename),
                                       std::move(mime), ctx_.timings.request);
  }
  Task<std::optional<TextFileBlock>> upload_bytes_to_filestore_public(std::string filename, std::string body,
                                                                      const filestore::Filestore& store) override {
    // Here the free function has the same parameters as this member, so without media:: the call
    // would still compile and recurse without end.
    co_return co_await media::upload_bytes_to_filestore_public(std::move(filename), std::move(body), store);
  }
  Task<void> post_echo(chat::ChatAdapter& adapter, chat::ChannelRef channel, chat::MessageRef message,
                       config::SttConfig cfg, std::vector<stt::EchoEntry> entries) override {
    co_await stt::post_echo(adapter, std::move(channel), std::move(message), std::move(cfg), std::move(entries));
  }

 private:
  MediaContext ctx_;
};

}  // namespace

// The empty context has a null client, which http() resolves on use. Creating this object
// therefore needs no Runtime yet; the first operation that fetches something does.
MediaOpsPtr default_media_ops() { return std::make_shared<DefaultMediaOps>(MediaContext{}); }
MediaOpsPtr make_media_ops(MediaContext ctx) { return std::make_shared<DefaultMediaOps>(ctx); }

}  // namespace velmar::core::media
