/*
 * Edits the placeholder message, at a fixed pause, to the newest text the turn has sent.
 * EditTextSender owns the watch that holds the text, EditTextReceiver owns a subscription to it,
 * and both share an atomic flag that says the sender is gone. run_stream_edits loops over sleep,
 * flag check, take, shorten and edit; it counts failures in a row and rethrows a failed edit's
 * exception when the task was cancelled.
 */
#include "core/src/reactions/stream_edit.hpp"

#include <exception>

#include <boost/asio/this_coro.hpp>

#include "base/log/log.hpp"
#include "base/text/env.hpp"
#include "base/time/sleep.hpp"
#include "core/src/reactions/detail.hpp"

namespace velmar::core::reactions {

namespace asio = boost::asio;
namespace log = base::log;

namespace {

using detail::kTarget;
constexpr std::uint64_t kMinIntervalMs = 50;
constexpr std::uint64_t kMaxIntervalMs = 60'000;
// Room left under the platform limit for the leading "…".
constexpr std::size_t kEditReserve = 100;
// The third failed edit in a row ends the task.
constexpr std::uint32_t kMaxConsecutiveFailures = 2;

// UTF-8 continuation bytes have the form 10xxxxxx: of the two bytes of "é", C3 counts and A9 does
// not.
bool is_lead_byte(char c) noexcept { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }

}  // namespace

std::chrono::milliseconds read_edit_interval(std::optional<std::string_view> value) noexcept {
  if (!value) return kDefaultEditInterval;
  auto ms = base::text::parse_unsigned(*value);
  if (!ms || *ms < kMinIntervalMs || *ms > kMaxIntervalMs) return kDefaultEditInterval;
  return std::chrono::milliseconds(*ms);
}

std::chrono::milliseconds edit_interval_from_env() {
  auto value = base::text::env_var(kEditIntervalVar);
  if (!value) return kDefaultEditInterval;
  return read_edit_interval(std::string_view(*value));
}

std::string edit_display_text(std::string_view text, std::size_t message_limit) {
  // With a limit of 2000, keep is 1900 and a longer text comes out as 1901 characters with the
  // "…". A limit of 100 or less gives 0 instead of wrapping round, and a non-empty text then
  // becomes "…" alone.
  const std::size_t keep = message_limit > kEditReserve ? message_limit - kEditReserve : 0;
  // Walk back to where the last `keep` scalar values start.
  std::size_t pos = text.size();
  for (std::size_t count = 0; count < keep && pos > 0;) {
    --pos;
    if (is_lead_byte(text[pos])) ++count;
  }
  // Also reached when the text has exactly keep characters, so no "…" is put before a complete
  // text.
  if (pos == 0) return std::string(text);
  std::string out = "\u2026";
  out.append(text.substr(pos));
  return out;
}

EditTextSender& EditTextSender::operator=(EditTextSender&& other) noexcept {
  if (this != &other) {
    // The channel held so far ends here, so its receiver sees the sender gone; the self-test keeps
    // a self-move from closing a live channel.
    close();
    watch_ = std::move(other.watch_);
    gone_ = std::move(other.gone_);
  }
  return *this;
}

EditTextSender::~EditTextSender() { close(); }

void EditTextSender::send(std::string text) {
  if (watch_) watch_->send(std::move(text));
}

void EditTextSender::close() noexcept {
  // Null after a close or a move. A moved-from sender has lost gone_ too, so this test must come
  // before that pointer is used.
  if (!watch_) return;
  // The flag goes first: a reader that sees the watch closed also sees it.
  gone_->store(true);
  watch_->close();
  watch_.reset();
}

std::pair<EditTextSender, EditTextReceiver> edit_channel() {
  auto watch = std::make_unique<base::async::Watch<std::string>>(std::string());
  auto gone = std::make_shared<std::atomic<bool>>(false);
  auto rx = watch->subscribe();
  return {EditTextSender(std::move(watch), gone), EditTextReceiver(std::move(rx), gone)};
}

Task<void> run_stream_edits(chat::MessageRef placeholder, EditTextReceiver texts, chat::ChatAdapterPtr adapter,
                            std::size_t message_limit) {
  const auto interval = edit_interval_from_env();
  co_await run_stream_edits(std::move(placeholder), std::move(texts), std::move(adapter), message_limit, interval,
                            base::time::real_clock());
}

Task<void> run_stream_edits(chat::MessageRef placeholder, EditTextReceiver texts, chat::ChatAdapterPtr adapter,
                            std::size_t message_limit, std::chrono::milliseconds interval,
                            const base::time::Clock& clock) {
  std::string last_sent;
  std::uint32_t consecutive_failures = 0;
  for (;;) {
    co_await base::time::sleep_for(clock, interval);
    // Checked before taking, so text still waiting when the sender goes is not edited in.
    if (texts.sender_gone()) co_return;
    if (texts.has_changed()) {
      std::string text = texts.take();
      // last_sent starts empty, so an empty text is not sent at first. It holds the last text that
      // was edited in successfully; a failed text is already taken and is tried again only after
      // another send.
      if (text != last_sent) {
        const std::string display = edit_display_text(text, message_limit);
        std::exception_ptr failure;
        try {
          co_await adapter->edit_message(placeholder, display);
        } catch (...) {
          failure = std::current_exception();
        }
        if (!failure) {
          // Fail, fail, success, fail leaves the count at 1.
          consecutive_failures = 0;
          last_sent = std::move(text);
        } else {
          auto state = co_await asio::this_coro::cancellation_state;
          if (state.cancelled() != asio::cancellation_type::none) std::rethrow_exception(failure);
          ++consecutive_failures;
          VLOG_DEBUG(kTarget, "mid-stream cosmetic edit failed", log::kv("message_id", placeholder.message_id),
                     log::kv("platform", placeholder.channel.platform),
                     log::kv("error", base::error_from(failure).one_line()),
                     log::kv("consecutive_failures", consecutive_failures));
          if (consecutive_failures > kMaxConsecutiveFailures) {
            VLOG_WARN(kTarget, "mid-stream cosmetic edit aborted; final content will be delivered at turn end",
                      log::kv("message_id", placeholder.message_id),
                      log::kv("platform", placeholder.channel.platform),
                      log::kv("consecutive_failures", consecutive_failures));
            co_return;
          }
        }
      }
    }
    if (texts.sender_gone()) co_return;
  }
}

}  // namespace velmar::core::reactions
