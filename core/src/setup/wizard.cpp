/*
 * Walks a user through a terminal dialogue and writes the resulting configuration file. run_setup
 * builds a Dialogue, which keeps the answers and asks in a fixed order: token, channels, agent,
 * pool, preview, saving, next steps. Its input and output go through one Wizard, whose buffer may
 * already hold lines typed ahead, so no other code may read the same descriptor meanwhile. EchoOff
 * hides the token while it is typed and shares the saved terminal state with a signal handler
 * through globals, so only one may be active at a time.
 */
#include "core/src/setup/wizard.hpp"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include <fmt/format.h>
#include <unicode/uchar.h>

#include "base/fs/atomic_write.hpp"
#include "base/log/redact.hpp"
#include "base/text/env.hpp"
#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"
#include "core/src/setup/config.hpp"
#include "core/src/setup/validate.hpp"

namespace velmar::core::setup {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kCyan = "\x1b[36m";
constexpr std::string_view kGreen = "\x1b[32m";
constexpr std::string_view kRed = "\x1b[31m";
constexpr std::string_view kYellow = "\x1b[33m";
constexpr std::string_view kMagenta = "\x1b[35m";

constexpr const char* kPortalUrl = "https://discord.com/developers/applications";
constexpr const char* kKiroSite = "https://kiro.dev/cli";
constexpr const char* kKiroPackage = "kiro-cli";

// print_box pads to 76 columns at most, so text in these boxes should stay within that or the
// right edge is pushed out.
const std::vector<std::string> kGuideBox = {
    "Discord Bot Setup Guide",
    "",
    std::string("1. Go to: ") + kPortalUrl,
    "2. Click 'New Application' -> name it (e.g. Velmar)",
    "3. Bot -> Reset Token -> COPY the token",
    "",
    "4. Enable Privileged Gateway Intents:",
    "   - Message Content Intent",
    "   - Guild Members Intent",
    "",
    "5. OAuth2 -> URL Generator:",
    "   - SCOPES: bot",
    "   - BOT PERMISSIONS:",
    "     Send Messages | Embed Links | Attach Files",
    "     Read Message History | Add Reactions",
    "     Use Slash Commands",
    "",
    "6. Visit the generated URL -> add bot to your server",
};

const std::vector<std::string> kAgentBox = {
    "Agent Installation Guide",
    "",
    "claude:  npm install -g @anthropic-ai/claude-code",
    std::string("kiro:    npm install -g ") + kKiroPackage,
    "dever:   npm install -g @openai/dever @agentclientprotocol/dever-acp",
    "gemini:  npm install -g @google/gemini-cli",
    "",
    "Make sure the agent is in your PATH before continuing.",
};

const std::vector<std::string> kNonInteractiveBox = {
    "Non-Interactive Mode",
    "",
    "The interactive wizard requires a terminal.",
    "Create config.toml manually, then run:",
    "",
    "  velmar run --config config.toml",
    "",
    "Config format reference:",
    "  [discord]",
    "  bot_token = \"YOUR_BOT_TOKEN\"",
    "  allowed_channels = [\"CHANNEL_ID\"]",
    "",
    "  [agent]",
    "  command = \"kiro-cli\"",
    "  args = [\"acp\", \"--trust-all-tools\"]",
    "  working_dir = \"/home/agent\"",
    "",
    "  [pool]",
    "  max_sessions = 100000",
    "  session_ttl_hours = 4",
    "",
    "  [reactions]",
    "  enabled = true",
    "  remove_after_reply = false",
    "  ...",
};

// The order gives the menu numbers. The names are also matched literally in agent_command,
// agent_step and next_steps, so a new one must be considered in each.
const std::vector<std::string> kAgents = {"claude", "kiro", "dever", "gemini"};

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// End of input becomes an empty string here, so prompts built on this treat it like a bare Enter.
std::string trimmed(const std::optional<std::string>& s) {
  return s ? std::string(base::text::trim(*s)) : std::string();
}

// ----- echo off, restored on every way out -----

int g_tty_fd = -1;
// Globals, because the signal handler receives nothing but the signal number. g_tty_fd is -1
// whenever there is nothing to restore.
termios g_saved_tty{};
constexpr int kCaught[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
// Slot i holds the action that kCaught[i] had before; the two arrays must keep the same order.
struct sigaction g_previous[std::size(kCaught)];

// Runs when a signal arrives during the hidden entry. It turns echo back on, reinstates the
// earlier action for that signal and raises it again, so Ctrl-C has the effect it had before
// instead of being swallowed. The raised signal is blocked until this handler returns, and only
// then meets the earlier action.
extern "C" void restore_and_reraise(int sig) {
  if (g_tty_fd >= 0) ::tcsetattr(g_tty_fd, TCSANOW, &g_saved_tty);
  for (std::size_t i = 0; i < std::size(kCaught); ++i)
    if (kCaught[i] == sig) ::sigaction(sig, &g_previous[i], nullptr);
  ::raise(sig);
}

// Hides typing for the length of a scope. Its destructor restores the terminal on a return or an
// exception; the handler above covers the caught signals.
class EchoOff {
 public:
  explicit EchoOff(int fd) {
    termios t{};
    // A descriptor that is no terminal leaves g_tty_fd at -1, so the destructor then does nothing.
    if (::tcgetattr(fd, &t) != 0) return;
    // The saved state and descriptor must be in place before the handlers are installed, and the
    // handlers before echo goes off; otherwise a signal in between would leave the shell without
    // echo.
    g_saved_tty = t;
    g_tty_fd = fd;
    struct sigaction sa{};
    sa.sa_handler = restore_and_reraise;
    sigemptyset(&sa.sa_mask);
    for (std::size_t i = 0; i < std::size(kCaught); ++i) ::sigaction(kCaught[i], &sa, &g_previous[i]);
    // The typed line stays hidden; its line feed still moves the cursor on.
    t.c_lflag &= static_cast<tcflag_t>(~ECHO);
    t.c_lflag |= ECHONL;
    active_ = ::tcsetattr(fd, TCSANOW, &t) == 0;
    // If the new mode is refused, the handlers go away at once; the later call from the destructor
    // finds -1 and returns.
    if (!active_) restore();
  }
  ~EchoOff() { restore(); }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  void restore() {
    if (g_tty_fd < 0) return;
    ::tcsetattr(g_tty_fd, TCSANOW, &g_saved_tty);
    for (std::size_t i = 0; i < std::size(kCaught); ++i) ::sigaction(kCaught[i], &g_previous[i], nullptr);
    g_tty_fd = -1;
  }
  bool active_ = false;
};

}  // namespace

// Counts terminal columns, not bytes or characters. An e followed by U+0301 gives 1, because the
// combining mark adds nothing; a fullwidth letter such as U+FF21 gives 2.
std::size_t display_width(std::string_view text) {
  std::size_t width = 0;
  for (std::size_t i = 0; i < text.size();) {
    const char32_t cp = base::text::next_code_point(text, i);
    const auto c = static_cast<UChar32>(cp);
    const auto type = u_charType(c);
    if (type == U_NON_SPACING_MARK || type == U_ENCLOSING_MARK || type == U_FORMAT_CHAR || type == U_CONTROL_CHAR)
      continue;
    const auto eaw = u_getIntPropertyValue(c, UCHAR_EAST_ASIAN_WIDTH);
    width += (eaw == U_EA_WIDE || eaw == U_EA_FULLWIDTH) ? 2 : 1;
  }
  return width;
}

Wizard::Wizard(Terminal terminal) : term_(terminal) {}

// One call to write may take only part of the text, so the rest is sent again until none is left.
// A signal that interrupts the call is not a failure and is retried.
void Wizard::write(std::string_view text) {
  // A failed write (a closed terminal) is ignored, as a failed flush is.
  while (!text.empty()) {
    const ssize_t n = ::write(term_.out, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

void Wizard::line(std::string_view colour, std::string_view text) {
  write(fmt::format("{}{}{}\n", colour, text, kReset));
}

// Returns one line without its ending, reading more only when pending_ holds no complete line.
// Input of "1\r\n2" and then the end gives "1", then "2" although it has no line feed, then
// nullopt on this and each later call.
std::optional<std::string> Wizard::read_line() {
  for (;;) {
    if (auto lf = pending_.find('\n'); lf != std::string::npos) {
      std::string out = pending_.substr(0, lf);
      pending_.erase(0, lf + 1);
      if (out.ends_with('\r')) out.pop_back();
      return out;
    }
    if (eof_) {
      if (pending_.empty()) return std::nullopt;
      return std::exchange(pending_, {});
    }
    char buf[4096];
    const ssize_t n = ::read(term_.in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // A read error (EIO once a terminal hangs up) ends the input for good.
    if (n <= 0) {
      // Going round again, rather than returning, lets an unfinished last line still be delivered
      // by the eof_ branch.
      eof_ = true;
      continue;
    }
    pending_.append(buf, static_cast<std::size_t>(n));
  }
}

std::optional<std::string> Wizard::read_secret_line(std::string_view prompt) {
  // Made before the prompt is written, so echo is already off when the user is asked to type, and
  // undone after the line has been read.
  EchoOff guard(term_.in);
  write(prompt);
  return read_line();
}

// Sizes the box to its widest line, held between 60 and 76 columns. At 60, a border is 62 bars and
// two corners, 64 columns, which matches a text row: two edges, two spaces and 60 columns of
// padded text.
void Wizard::print_box(const std::vector<std::string>& lines) {
  std::size_t inner = 0;
  for (const auto& l : lines) inner = std::max(inner, display_width(l));
  inner = std::clamp<std::size_t>(inner, 60, 76);
  write("\n");
  line(kCyan, "\u2554" + repeat("\u2550", inner + 2) + "\u2557");
  for (const auto& l : lines) {
    const std::size_t w = display_width(l);
    // The test before the subtraction matters: w and inner are unsigned, and a line wider than 76
    // would otherwise wrap to a huge count. Such a line is printed whole and gets no padding.
    const std::string padded = l + std::string(w < inner ? inner - w : 0, ' ');
    write(fmt::format("{}\u2551{} {} {}\u2551\n", kCyan, kReset, padded, kCyan));
  }
  line(kCyan, "\u255a" + repeat("\u2550", inner + 2) + "\u255d");
  write("\n");
}

std::string Wizard::prompt(std::string_view label) {
  write(fmt::format("{}{}: {}", kYellow, label, kReset));
  return trimmed(read_line());
}

std::string Wizard::prompt_default(std::string_view label, std::string_view def) {
  write(fmt::format("{}{} [{}]: {}", kYellow, label, def, kReset));
  std::string answer = trimmed(read_line());
  return answer.empty() ? std::string(def) : answer;
}

// Asks until the answer is a number from 1 to the size of options and returns it less one, so "2"
// gives index 1. The list must not be empty, since no answer could then be accepted.
std::size_t Wizard::prompt_choice(std::string_view label, const std::vector<std::string>& options) {
  write("\n");
  line(kCyan, label);
  for (std::size_t i = 0; i < options.size(); ++i) write(fmt::format("  {}. {}\n", i + 1, options[i]));
  for (;;) {
    write(fmt::format("{}Select [1-{}]: {}", kYellow, options.size(), kReset));
    auto answer = read_line();
    // After end of input read_line returns nullopt every time, so asking again would loop forever.
    if (!answer) throw SetupError("setup aborted: end of input");
    if (auto n = base::text::parse_unsigned(base::text::trim(*answer)); n && *n >= 1 && *n <= options.size())
      return static_cast<std::size_t>(*n - 1);
  }
}

// Returns zero-based indices in the order typed, repeats included; pieces that are not numbers in
// range are skipped. With three items, "3,x,1,9" gives 2 and 0, and an empty answer gives 0, 1 and
// 2. The result is empty when no piece is valid.
std::vector<std::size_t> Wizard::prompt_checklist(std::string_view label, const std::vector<std::string>& items) {
  write("\n");
  line(kCyan, label);
  for (std::size_t i = 0; i < items.size(); ++i) write(fmt::format("  [{}] {}\n", i + 1, items[i]));
  write("\n");
  write(fmt::format("{}Enter numbers separated by commas (e.g. 1,3,5) or press Enter for all: {}", kYellow, kReset));
  const std::string answer = trimmed(read_line());
  std::vector<std::size_t> out;
  if (answer.empty()) {
    for (std::size_t i = 0; i < items.size(); ++i) out.push_back(i);
    return out;
  }
  std::size_t pos = 0;
  for (;;) {
    const auto comma = answer.find(',', pos);
    const std::string_view piece = base::text::trim(
        std::string_view(answer).substr(pos, comma == std::string::npos ? std::string::npos : comma - pos));
    if (auto n = base::text::parse_unsigned(piece); n && *n >= 1 && *n <= items.size()) out.push_back(static_cast<std::size_t>(*n - 1));
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return out;
}

namespace {

class Dialogue {
 public:
  Dialogue(std::optional<std::string> output, const SetupOptions& options)
      : output_(std::move(output)), options_(options), w_(options.terminal) {}

  void run() {
    if (!::isatty(options_.terminal.in) || !::isatty(options_.terminal.out)) {
      w_.print_box(kNonInteractiveBox);
      return;
    }
    banner();
    auto token = token_step();
    if (!token) return;
    // The entry was not trimmed, so a space in a pasted token is refused here, before it goes into
    // a request header.
    validate_bot_token(*token);
    std::unique_ptr<DiscordClient> client;
    try {
      client = std::make_unique<DiscordClient>(base::log::Secret(*token), options_.discord);
    } catch (const std::exception&) {
      throw SetupError("static HTTP client must build");
    }
    w_.write("  Verifying token with Discord API... ");
    // Outside the try above, so its own error text reaches the caller. A token that Discord
    // refuses ends the setup here; a failure to list servers later only switches to manual entry.
    const std::string username = client->verify_token();
    w_.line(kGreen, "OK Logged in as " + username);

    std::vector<std::string> channels = section_channels(*client);
    client.reset();

    agent_step();
    pool_step();

    const std::string text = generate_config(*token, std::move(channels), agent_, working_dir_, max_sessions_, ttl_);
    w_.write("\n");
    w_.line(kBold, "--- Preview ---");
    w_.write("\n");
    w_.write(mask_bot_token(text) + "\n");
    w_.write("\n");

    const std::string path = output_.value_or("config.toml");
    if (confirm_overwrite(path)) {
      base::fs::write_private_atomic(path, text);
      w_.line(kGreen, "OK config.toml saved to " + path);
      w_.write("\n");
    } else {
      w_.write("  Saving cancelled.\n");
    }
    next_steps(path);
  }

 private:
  void banner() {
    w_.write("\n");
    w_.line(kMagenta, std::string(60, '='));
    // The empty arguments are padded to 11 and 18 columns around a title of 31, which makes 60,
    // the width of the rules above and below.
    w_.line(kMagenta, fmt::format("{:11}Velmar Interactive Setup Wizard{:18}", "", ""));
    w_.line(kMagenta, std::string(60, '='));
    w_.print_box(kGuideBox);
    w_.write("\n");
  }

  std::optional<std::string> token_step() {
    auto token = w_.read_secret_line(fmt::format("{}  Bot Token (or press Enter to skip): ", kYellow));
    if (!token || token->empty()) {
      w_.line(kYellow, "  Skipped. Set bot_token manually in config.toml");
      w_.write("\n");
      w_.line(kGreen, "  Setup complete! Edit config.toml to add your bot token.");
      return std::nullopt;
    }
    return token;
  }

  // Empty pieces are dropped, so "12, ,34," gives 12 and 34, and an empty answer gives an empty
  // list. The ids are not checked here; both callers do that.
  std::vector<std::string> read_id_list() {
    const std::string answer = w_.prompt("  Channel ID(s), comma-separated");
    std::vector<std::string> out;
    std::size_t pos = 0;
    for (;;) {
      const auto comma = answer.find(',', pos);
      const auto piece = base::text::trim(
          std::string_view(answer).substr(pos, comma == std::string::npos ? std::string::npos : comma - pos));
      if (!piece.empty()) out.emplace_back(piece);
      if (comma == std::string::npos) break;
      pos = comma + 1;
    }
    return out;
  }

  // The last chance to enter ids: a bad one here throws SetupError and ends the setup, while a bad
  // one in manual leads here for a second try.
  std::vector<std::string> fallback(std::string_view error) {
    w_.line(kYellow, fmt::format("  Channel fetch failed: {}. Enter manually.", error));
    auto ids = read_id_list();
    for (const auto& id : ids) {
      try {
        validate_channel_id(id);
      } catch (const ValidationError& e) {
        throw SetupError(e.message());
      }
    }
    return ids;
  }

  std::vector<std::string> section_channels(DiscordClient& client) {
    w_.write("\n");
    w_.line(kBold, "--- Step 2: Allowed Channels ---");
    w_.write("\n");
    std::vector<std::string> ids;
    if (auto picked = pick_channels(client)) {
      ids = std::move(*picked);
    } else {
      return fallback_ids_;
    }
    if (ids.empty()) w_.line(kYellow, "  No channels selected.");
    return ids;
  }

  // The list from the server menus or the manual entry; nullopt when the
  // fallback entry took over (its list is in fallback_ids_).
  std::optional<std::vector<std::string>> pick_channels(DiscordClient& client) {
    std::vector<NamedId> guilds;
    w_.write("  Fetching servers... ");
    try {
      guilds = client.fetch_guilds();
    } catch (const base::Error& e) {
      fallback_ids_ = fallback(e.message());
      return std::nullopt;
    }
    w_.line(kGreen, fmt::format("OK Found {} server(s)", guilds.size()));
    w_.write("\n");
    if (guilds.empty()) {
      w_.line(kYellow, "  No servers found. Enter channel IDs manually.");
      return manual();
    }
    std::vector<std::string> names;
    for (const auto& g : guilds) names.push_back(g.name);
    const auto& guild = guilds[w_.prompt_choice("  Select server:", names)];
    w_.write(fmt::format("  Fetching channels in '{}'... ", guild.name));
    std::vector<NamedId> channels;
    try {
      channels = client.fetch_channels(guild.id);
    } catch (const base::Error& e) {
      fallback_ids_ = fallback(e.message());
      return std::nullopt;
    }
    w_.line(kGreen, fmt::format("OK Found {} channel(s)", channels.size()));
    w_.write("\n");
    if (channels.empty()) {
      w_.line(kYellow, "  No text channels found. Enter channel IDs manually.");
      return manual();
    }
    std::vector<std::string> items;
    for (const auto& c : channels) items.push_back("#" + c.name);
    std::vector<std::string> ids;
    // The checklist returns positions in items, which was filled in the order of channels, so the
    // same index finds the id.
    for (auto i : w_.prompt_checklist("  Select channels (by number):", items)) ids.push_back(channels[i].id);
    w_.write("\n");
    w_.line(kGreen, fmt::format("  Selected {} channel(s)", ids.size()));
    for (const auto& id : ids) {
      auto it = std::find_if(channels.begin(), channels.end(), [&](const NamedId& c) { return c.id == id; });
      w_.write(it != channels.end() ? fmt::format("    * #{}\n", it->name) : fmt::format("    * {}\n", id));
    }
    w_.write("\n");
    return ids;
  }

  std::optional<std::vector<std::string>> manual() {
    auto ids = read_id_list();
    for (const auto& id : ids) {
      try {
        validate_channel_id(id);
      } catch (const ValidationError& e) {
        fallback_ids_ = fallback(e.message());
        return std::nullopt;
      }
    }
    return ids;
  }

  void agent_step() {
    w_.write("\n");
    w_.line(kBold, "--- Step 3: Agent Configuration ---");
    w_.write("\n");
    w_.print_box(kAgentBox);
    w_.write("\n");
    agent_ = kAgents[w_.prompt_choice("  Select agent:", kAgents)];
    container_ = w_.prompt_choice("  Deployment target:", {"Local (current directory)", "Docker / k8s"}) == 1;
    // For example, claude in a container defaults to /home/node, kiro to /home/agent, and a local
    // run of either to the current directory.
    const std::string def = !container_ ? "." : agent_ == "kiro" ? "/home/agent" : "/home/node";
    working_dir_ = w_.prompt_default("  Working directory", def);
    w_.line(kGreen, fmt::format("  Agent: {} | Working dir: {}", agent_, working_dir_));
    w_.write("\n");
  }

  void pool_step() {
    w_.write("\n");
    w_.line(kBold, "--- Step 4: Session Pool ---");
    w_.write("\n");
    // An answer that does not parse falls back to the default without a word; the line printed
    // below shows the value taken.
    max_sessions_ = base::text::parse_unsigned(w_.prompt_default("  Max sessions", "100000")).value_or(100000);
    ttl_ = base::text::parse_unsigned(w_.prompt_default("  Session TTL (hours)", "4")).value_or(4);
    w_.line(kGreen, fmt::format("  Max sessions: {} | TTL: {}h", max_sessions_, ttl_));
    w_.write("\n");
  }

  bool confirm_overwrite(const std::string& path) {
    std::error_code ec;
    // symlink_status does not follow a link, so a link whose target is gone still counts as an
    // existing file and is asked about.
    const auto st = fs::symlink_status(path, ec);
    if (ec || !fs::exists(st)) return true;
    for (;;) {
      w_.write(fmt::format("{}  File exists. Overwrite? [y/N]: ", kYellow));
      // End of input reads as an empty answer, which means no, so this loop cannot run forever.
      const std::string answer = base::text::to_lower(trimmed(w_.read_line()));
      if (answer == "y" || answer == "yes") return true;
      if (answer == "n" || answer == "no" || answer.empty()) return false;
      w_.line(kRed, "Please enter 'y' or 'n'");
    }
  }

  void next_steps(const std::string& path) {
    w_.write("\n");
    w_.line(kBold, "--- Next Steps ---");
    w_.write("\n");
    if (container_) {
      w_.line(kCyan, "  Docker image already bundles the agent CLI and ACP adapter.");
      w_.write("\n");
      w_.line(kCyan, "  1. Deploy with Helm (or your preferred method):");
      w_.write("       helm install velmar velmar/velmar \\\n");
      w_.write(fmt::format("         --set agents.{}.discord.botToken=\"$BOT_TOKEN\"\n", agent_));
      w_.write("\n");
      w_.line(kCyan, "  2. Authenticate inside the pod (first time only):");
      // There is one assignment for each name in kAgents; a name without one would print a blank
      // line here.
      std::string auth;
      if (agent_ == "claude") auth = "kubectl exec -it deployment/velmar-claude -- claude auth login";
      if (agent_ == "kiro") auth = "kubectl exec -it deployment/velmar-kiro -- kiro-cli login --use-device-flow";
      if (agent_ == "dever") auth = "kubectl exec -it deployment/velmar-dever -- dever login --device-auth";
      if (agent_ == "gemini") auth = "Set GEMINI_API_KEY via secret, or exec into the pod for OAuth";
      w_.write("       " + auth + "\n");
      w_.write("\n");
      w_.line(kGreen, "  See README for full Helm options.");
      w_.write("\n");
      return;
    }
    if (agent_ == "claude") {
      w_.line(kCyan, "  1. Install Claude Code + ACP adapter:");
      w_.write("       npm install -g @anthropic-ai/claude-code @agentclientprotocol/claude-agent-acp\n");
      w_.line(kCyan, "  2. Authenticate:");
      w_.write("       claude auth login\n");
    } else if (agent_ == "kiro") {
      w_.line(kCyan, fmt::format("  1. Install kiro-cli (see {} for installer)", kKiroSite));
      w_.line(kCyan, "  2. Authenticate:");
      w_.write("       kiro-cli login --use-device-flow\n");
    } else if (agent_ == "dever") {
      w_.line(kCyan, "  1. Install Dever CLI + ACP adapter:");
      w_.write("       npm install -g @openai/dever @agentclientprotocol/dever-acp\n");
      w_.line(kCyan, "  2. Authenticate:");
      w_.write("       dever login --device-auth\n");
    } else {
      w_.line(kCyan, "  1. Install Gemini CLI:");
      w_.write("       npm install -g @google/gemini-cli\n");
      w_.line(kCyan, "  2. Authenticate via Google OAuth, or set GEMINI_API_KEY in config.toml");
    }
    w_.write("\n");
    w_.line(kGreen, "  3. Run the bot:");
    w_.write("       velmar run --config " + path + "\n");
    w_.write("\n");
  }

  std::optional<std::string> output_;
  const SetupOptions& options_;
  Wizard w_;
  std::vector<std::string> fallback_ids_;
  std::string agent_;
  bool container_ = false;
  std::string working_dir_;
  std::uint64_t max_sessions_ = 100000;
  std::uint64_t ttl_ = 4;
};

}  // namespace

// Dialogue keeps only a reference to the options; the temporary made here lives until the inner
// call returns, which is long enough.
void run_setup(std::optional<std::string> output) { run_setup(std::move(output), SetupOptions{}); }

void run_setup(std::optional<std::string> output, const SetupOptions& options) {
  Dialogue(std::move(output), options).run();
}

}  // namespace velmar::core::setup
