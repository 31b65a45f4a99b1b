// Markdown pipe tables rewritten for chat platforms that do not render them:
// an aligned table in a code block, or bullet lines pairing header and value.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/src/config/config.hpp"

namespace velmar::core::format {

using config::TableMode;

struct Table {
  std::vector<std::string> header;
  std::vector<std::vector<std::string>> rows;  // rows may be shorter or longer than the header
  friend bool operator==(const Table&, const Table&) = default;
};

// A run of the answer's source kept byte for byte, or a table.
using Segment = std::variant<std::string, Table>;

// Appends to the last segment when it is text, else adds a text segment.
void push_text(std::vector<Segment>& segments, std::string_view text);

// Terminal columns of the text (East Asian Width outside East Asian context:
// wide and fullwidth 2, zero-width and combining 0, everything else 1).
std::size_t display_width(std::string_view text);

// Every table of the answer rendered in `mode`; the text around tables is kept
// byte for byte. `Off` and the empty text return at once. Never fails.
std::string convert_tables(std::string_view text, TableMode mode);

}  // namespace velmar::core::format
