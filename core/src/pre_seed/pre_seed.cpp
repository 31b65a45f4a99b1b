/*
 * Fetches the configured layers from S3 one after another and unpacks them into one target
 * directory. run builds a single client for the whole sequence, then gives each source to
 * download_and_extract, which reads the object into memory, checks size and checksum, and passes
 * the bytes to extract_and_apply on the blocking pool. Layer failures travel as exceptions back to
 * the loop in run, where on_failure decides between ending the sequence and going on. Too many
 * sources fail before that policy applies.
 */
#include "core/src/pre_seed/pre_seed.hpp"

#include <limits>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/async/runtime.hpp"
#include "base/aws/config.hpp"
#include "base/aws/credentials.hpp"
#include "base/aws/s3.hpp"
#include "base/crypto/encoding.hpp"
#include "base/crypto/hash.hpp"
#include "base/http/client.hpp"
#include "base/log/log.hpp"
#include "base/text/env.hpp"
#include "core/src/config/loader.hpp"
#include "core/src/pre_seed/log_detail.hpp"

namespace velmar::core::pre_seed {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace log = base::log;

namespace {

using detail::kTarget;

// Saturates instead of overflowing when the configured timeout exceeds what the clock can
// represent. A timeout of 0 gives the current instant, which the >= test at the start of
// download_and_extract already counts as expired.
Deadline deadline_after(std::uint64_t seconds) {
  const auto now = std::chrono::steady_clock::now();
  const auto room = std::chrono::duration_cast<std::chrono::seconds>(Deadline::max() - now).count();
  // The room is rounded down to whole seconds, so a smaller value fits both the cast and the
  // addition. With 100.7 seconds left, 99 is added and 100 gives the maximum.
  if (seconds >= static_cast<std::uint64_t>(room)) return Deadline::max();
  return now + std::chrono::seconds(static_cast<std::int64_t>(seconds));
}

// Holds either a client or the error that prevented one, so error must be tested before client is
// used.
struct S3 {
  std::shared_ptr<base::aws::S3Client> client;
  std::optional<base::Error> error;  // the client could not be configured
};

asio::awaitable<S3> make_client(const config::PreSeedConfig& config) {
  auto ex = co_await asio::this_coro::executor;
  auto http = std::make_shared<base::http::Client>(ex);
  const base::aws::EnvLookup env = base::aws::process_env();
  S3 out;
  try {
    base::aws::S3Settings settings;
    settings.region = co_await base::aws::resolve_region(config.region, http, env);
    settings.endpoint = base::aws::resolve_endpoint(base::aws::Service::S3, config.endpoint_url, env, settings.region);
    base::aws::ChainOptions chain;
    chain.env = env;
    auto credentials = base::aws::default_chain(ex, http, std::move(chain));
    out.client = std::make_shared<base::aws::S3Client>(ex, http, std::move(credentials), std::move(settings));
  } catch (const std::exception& e) {
    // Reported per layer, as a failed GetObject, under the layer's policy.
    out.error = base::error_from(e);
  }
  co_return out;
}

std::string too_large(std::string_view source, std::uint64_t length, std::uint64_t max_bytes) {
  return fmt::format("hooks.pre_seed: {} too large ({} bytes, max {})", source, length, max_bytes);
}

}  // namespace

fs::path dirs_home() {
  if (auto home = base::text::env_var("HOME")) return *home;
  return "/home/agent";
}

// Brings S3's text into the form sha256_hex returns, so the two compare as strings: "AP8=" becomes
// "00ff". The decoded length is not checked here; a value of the wrong length shows up as a
// mismatch in the caller.
std::string base64_sha256_to_hex(std::string_view text) {
  try {
    return base::crypto::hex_encode(base::crypto::base64_decode(text, base::crypto::Base64Variant::Standard));
  } catch (const base::Error& e) {
    throw PreSeedError(fmt::format("hooks.pre_seed: invalid base64 in S3 checksum: {}", e.message()));
  }
}

asio::awaitable<void> download_and_extract(std::shared_ptr<base::aws::S3Client> client, std::string source,
                                           fs::path target, std::uint64_t max_bytes, Deadline deadline) {
  const config::S3Address address = config::parse_s3_uri(source);
  if (std::chrono::steady_clock::now() >= deadline)
    throw PreSeedError(fmt::format("hooks.pre_seed: timed out before download for {}", source));

  base::aws::GetObjectOptions options;
  options.checksum_mode = true;
  options.max_bytes = std::numeric_limits<std::uint64_t>::max();  // checked here, with this layer's texts
  std::optional<base::aws::ObjectStream> stream;
  std::optional<base::Error> failure;
  try {
    stream.emplace(co_await client->get_object(address.bucket, address.key, options));
  } catch (const std::exception& e) {
    failure = base::error_from(e);
  }
  if (failure) throw PreSeedError(fmt::format("S3 GetObject failed for {}: {}", source, failure->one_line()));
  // Refuses an oversized object before reading its body. Without a declared length the read loop
  // alone enforces the limit; a length equal to max_bytes passes.
  if (auto declared = stream->content_length(); declared && *declared > max_bytes)
    throw PreSeedError(too_large(source, *declared, max_bytes));

  std::string body;
  try {
    while (auto chunk = co_await stream->next_chunk()) {
      body += *chunk;
      // Keeps the body to at most the limit plus one chunk, whatever length was declared. With a
      // limit of 10 and two chunks of 6, reading stops at 12, and 12 is the size reported, not the
      // object's full size.
      if (body.size() > max_bytes) break;
    }
  } catch (const std::exception& e) {
    failure = base::error_from(e);
  }
  if (failure) throw PreSeedError(fmt::format("failed to read S3 body for {}: {}", source, failure->one_line()));
  if (body.size() > max_bytes) throw PreSeedError(too_large(source, body.size(), max_bytes));

  if (auto checksum = stream->checksum_sha256()) {
    const std::string expected = base64_sha256_to_hex(*checksum);
    const std::string actual = base::crypto::sha256_hex(body);
    if (expected != actual)
      throw PreSeedError(
          fmt::format("hooks.pre_seed: S3 checksum mismatch for {}: expected {}, got {}", source, expected, actual));
    VLOG_INFO(kTarget, "hooks.pre_seed: S3-native SHA-256 verified", log::kv("uri", source));
  } else {
    // The layer may carry programs that start-up runs next: say so when
    // nothing vouches for the bytes.
    VLOG_WARN(kTarget, "hooks.pre_seed: no S3 SHA-256 checksum, layer applied unverified", log::kv("uri", source));
  }
  stream.reset();
  if (std::chrono::steady_clock::now() >= deadline)
    throw PreSeedError(fmt::format("hooks.pre_seed: timed out after download for {}", source));
  VLOG_INFO(kTarget, "hooks.pre_seed: downloaded, extracting", log::kv("uri", source), log::kv("bytes", body.size()));

  std::optional<std::string> died;
  try {
    // Named first: g++ 12 destroys a capturing lambda written inside co_await twice.
    auto job = [&body, &target, deadline] { extract_and_apply(body, target, deadline); };
    // The job refers to body and target in this coroutine's frame, so the frame must stay alive
    // until the job has finished.
    co_await base::async::run_blocking(std::move(job));
  } catch (const base::Error&) {
    throw;
  } catch (const std::exception& e) {
    died = e.what();
  }
  if (died) throw PreSeedError(fmt::format("hooks.pre_seed: extract task panicked: {}", *died));
}

asio::awaitable<void> run(config::PreSeedConfig config) {
  // No layer: nothing is configured, built or logged.
  if (config.sources.empty()) co_return;
  if (config.sources.size() > kMaxSources)
    throw PreSeedError(
        fmt::format("hooks.pre_seed: too many sources ({}, max {})", config.sources.size(), kMaxSources));
  const fs::path target = config.target ? fs::path(*config.target) : dirs_home();
  VLOG_INFO(kTarget, "hooks.pre_seed: starting", log::kv("sources", config.sources.size()),
            log::kv("target", target.string()));
  // Does not throw when the region or credentials cannot be resolved: the stored error is raised
  // again for each source, so under the warn policy run still reaches its end.
  S3 s3 = co_await make_client(config);

  std::size_t layer = 0;
  for (const auto& source : config.sources) {
    ++layer;
    VLOG_INFO(kTarget, "hooks.pre_seed: downloading", log::kv("layer", layer), log::kv("source", source));
    // Taken inside the loop, so time spent on one layer is not charged to the next. The budget
    // covers download and extraction together.
    const Deadline deadline = deadline_after(config.timeout_seconds);
    std::optional<base::Error> failure;
    try {
      if (s3.error) {
        // The address is still checked first, as for a working client.
        config::parse_s3_uri(source);
        throw PreSeedError(fmt::format("S3 GetObject failed for {}: {}", source, s3.error->one_line()));
      }
      co_await download_and_extract(s3.client, source, target, config.max_bytes, deadline);
    } catch (const std::exception& e) {
      failure = base::error_from(e);
    }
    if (!failure) {
      VLOG_INFO(kTarget, "hooks.pre_seed: layer extracted successfully", log::kv("layer", layer));
      continue;
    }
    if (config.on_failure == config::OnFailure::Abort) {
      VLOG_ERROR(kTarget, "hooks.pre_seed failed (on_failure=abort)", log::kv("layer", layer),
                 log::kv("error", failure->one_line()));
      // Later sources are not tried, and nothing here undoes layers already merged. The object
      // thrown has the type base::Error, so a handler for PreSeedError does not match it.
      throw *failure;
    }
    VLOG_WARN(kTarget, "hooks.pre_seed failed (on_failure=warn), continuing", log::kv("layer", layer),
              log::kv("error", failure->one_line()));
  }
  VLOG_INFO(kTarget, "hooks.pre_seed: complete");
}

}  // namespace velmar::core::pre_seed
