// The streaming edit task: while the agent streams, it edits the turn's
// placeholder message to the text gathered so far, at most once per interval
// and never with an unchanged text. The edits are cosmetic; the turn
// delivers the final content itself, so this task never reports an error.
//
//   auto [texts, seen] = edit_channel();
//   tasks.spawn(run_stream_edits(placeholder, std::move(seen), adapter, adapter->message_limit()), "stream edits");
//   texts.send(display);        // as the answer grows, never waits
//   texts.close();              // answer complete: then abort the task and join
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/async/watch.hpp"
#include "base/time/clock.hpp"
#include "core/src/chat/chat_adapter.hpp"

namespace velmar::core::reactions {

using chat::Task;

inline constexpr std::string_view kEditIntervalVar = "VELMAR_STREAM_EDIT_INTERVAL_MS";
inline constexpr std::chrono::milliseconds kDefaultEditInterval{1500};

// The pause between two checks from a value of the variable: an unsigned
// decimal (one leading "+" allowed) from 50 to 60000; anything else, unset
// included, gives 1500 (out-of-range values are not clamped).
std::chrono::milliseconds read_edit_interval(std::optional<std::string_view> value) noexcept;
// read_edit_interval of VELMAR_STREAM_EDIT_INTERVAL_MS.
std::chrono::milliseconds edit_interval_from_env();

// What an edit shows of `text` for a platform limit: the text itself when it
// has at most limit - 100 characters (scalar values), else "…" and its last
// limit - 100 characters.
std::string edit_display_text(std::string_view text, std::size_t message_limit);

// The latest-value channel between the turn and the task: only the newest
// text is kept, each send is a new version, and the task can see that the
// turn is done writing.
class EditTextSender;
class EditTextReceiver;
std::pair<EditTextSender, EditTextReceiver> edit_channel();

class EditTextSender final {
 public:
  EditTextSender(EditTextSender&&) noexcept = default;
  EditTextSender& operator=(EditTextSender&&) noexcept;
  EditTextSender(const EditTextSender&) = delete;
  EditTextSender& operator=(const EditTextSender&) = delete;
  // Closes the channel.
  ~EditTextSender();

  // Replaces the text; never waits.
  void send(std::string text);
  // The sending side is gone from here on. Idempotent.
  void close() noexcept;

 private:
  friend std::pair<EditTextSender, EditTextReceiver> edit_channel();
  EditTextSender(std::unique_ptr<base::async::Watch<std::string>> watch, std::shared_ptr<std::atomic<bool>> gone)
      : watch_(std::move(watch)), gone_(std::move(gone)) {}
  std::unique_ptr<base::async::Watch<std::string>> watch_;
  std::shared_ptr<std::atomic<bool>> gone_;
};

class EditTextReceiver final {
 public:
  EditTextReceiver(EditTextReceiver&&) noexcept = default;
  EditTextReceiver& operator=(EditTextReceiver&&) noexcept = default;
  EditTextReceiver(const EditTextReceiver&) = delete;
  EditTextReceiver& operator=(const EditTextReceiver&) = delete;

  bool sender_gone() const noexcept { return gone_->load(); }
  // A text newer than the last one taken is there.
  bool has_changed() const { return rx_.has_changed(); }
  // A copy of the newest text; marks it taken.
  std::string take() { return rx_.get(); }

 private:
  friend std::pair<EditTextSender, EditTextReceiver> edit_channel();
  EditTextReceiver(base::async::WatchReceiver<std::string> rx, std::shared_ptr<std::atomic<bool>> gone)
      : rx_(std::move(rx)), gone_(std::move(gone)) {}
  base::async::WatchReceiver<std::string> rx_;
  std::shared_ptr<std::atomic<bool>> gone_;
};

// The task body. Ends when it sees the sending side gone at a check, after
// the third failed edit in a row, or when cancelled (an edit in progress is
// cancelled with it). The interval is read from the environment once, at
// start, unless given.
Task<void> run_stream_edits(chat::MessageRef placeholder, EditTextReceiver texts, chat::ChatAdapterPtr adapter,
                            std::size_t message_limit);
Task<void> run_stream_edits(chat::MessageRef placeholder, EditTextReceiver texts, chat::ChatAdapterPtr adapter,
                            std::size_t message_limit, std::chrono::milliseconds interval,
                            const base::time::Clock& clock);

}  // namespace velmar::core::reactions
