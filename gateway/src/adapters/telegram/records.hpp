// The Telegram update records: what the broker uses of one Bot API update,
// read straight from the request body by the streaming record reader
// (gateway/src/records), with the array form on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/src/records/reader.hpp"

namespace velmar::gateway::adapters::telegram {

struct TelegramChat {
  std::int64_t id = 0;
  std::string type;
  std::optional<bool> is_forum;
};

struct TelegramUser {
  std::int64_t id = 0;
  std::string first_name;
  std::optional<std::string> last_name;
  std::optional<std::string> username;
  bool is_bot = false;
};

struct TelegramEntity {
  std::string type;
  std::uint64_t offset = 0;  // UTF-16 code units, as received
  std::uint64_t length = 0;
};

struct TelegramPhoto {
  std::string file_id;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct TelegramDocument {
  std::string file_id;
  std::optional<std::string> file_name;
  std::optional<std::string> mime_type;
};

struct TelegramVoice {
  std::string file_id;
  std::optional<std::string> mime_type;
};

struct TelegramAudio {
  std::string file_id;
  std::optional<std::string> file_name;
  std::optional<std::string> mime_type;
};

struct TelegramMessage {
  std::int64_t message_id = 0;
  std::optional<std::int64_t> message_thread_id;
  TelegramChat chat;
  std::optional<TelegramUser> from;
  std::optional<std::string> text;
  std::optional<std::string> caption;
  std::vector<TelegramEntity> entities;
  std::vector<TelegramEntity> caption_entities;
  std::vector<TelegramPhoto> photo;
  std::optional<TelegramDocument> document;
  std::optional<TelegramVoice> voice;
  std::optional<TelegramAudio> audio;
};

struct TelegramUpdate {
  std::optional<TelegramMessage> message;
};

// Reads a whole request body; throws records::ReadError (Syntax for
// malformed JSON, Shape for JSON that does not fit the records).
TelegramUpdate read_update(std::string_view body);

}  // namespace velmar::gateway::adapters::telegram
