// `velmar setup`: the interactive dialogue that writes a first configuration
// file for a Discord deployment. It runs on the caller's thread, blocking,
// reading lines from the terminal and writing ANSI-coloured text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.hpp"
#include "core/src/setup/discord_client.hpp"

namespace velmar::core::setup {

class SetupError : public base::Error {
 public:
  using base::Error::Error;
};

// Where the dialogue reads and writes (standard input and output unless a
// test hands it the two ends of a pseudo-terminal).
struct Terminal {
  int in = 0;
  int out = 1;
};

struct SetupOptions {
  Terminal terminal;
  DiscordClientOptions discord;  // test seam: a loopback fake of the REST API
};

// The whole dialogue; nullopt output means "config.toml". Throws SetupError
// (or the Discord client's / file system's error) to end it with status 1.
void run_setup(std::optional<std::string> output);
void run_setup(std::optional<std::string> output, const SetupOptions& options);

// The dialogue's pieces, on a terminal.
class Wizard {
 public:
  explicit Wizard(Terminal terminal);

  void print_box(const std::vector<std::string>& lines);
  std::string prompt(std::string_view label);
  std::string prompt_default(std::string_view label, std::string_view def);
  // 0-based index; throws SetupError("setup aborted: end of input") once the
  // input has ended, instead of asking for ever.
  std::size_t prompt_choice(std::string_view label, const std::vector<std::string>& options);
  std::vector<std::size_t> prompt_checklist(std::string_view label, const std::vector<std::string>& items);

  // Low-level output and input.
  void write(std::string_view text);
  void line(std::string_view colour, std::string_view text);  // colour, text, reset, LF
  // One line without its ending; nullopt at end of input or on a read error.
  std::optional<std::string> read_line();
  // Writes `prompt`, then reads a line with the terminal's echo off (when it
  // is a terminal). Echo goes off before the prompt shows, so nothing typed
  // after it is ever echoed.
  std::optional<std::string> read_secret_line(std::string_view prompt);

 private:
  Terminal term_;
  std::string pending_;  // bytes read past the last line
  bool eof_ = false;
};

// Terminal columns of UTF-8 text: wide characters count two, combining
// marks and other zero-width characters none.
std::size_t display_width(std::string_view text);

}  // namespace velmar::core::setup
