#include "src/cli.hpp"

#include <algorithm>
#include <cctype>
#include <memory>
#include <string_view>

#include <CLI/CLI.hpp>

namespace velmar::app {
namespace {

constexpr const char* kDescription = "Multi-platform ACP agent broker (Discord, Slack)";
constexpr const char* kHelpFlagHelp = "Print help";
constexpr const char* kVersionFlagHelp = "Print version";
constexpr const char* kHelpCommandHelp = "Print this message or the help of the given subcommand(s)";

constexpr const char* kMcpHelp =
    "MCP add-on operations (VLM MCP Adapter ADR): interactive and operational actions for MCP components. "
    "Long-running serving is config-driven (`[mcp]` in config.toml + `velmar run`); these subcommands cover "
    "interactive logins and standalone/dev serving";
constexpr const char* kGmailNativeHelp =
    "Native Gmail adapter (Capability Plugin, ADR \xC2\xA7"
    "6.1/\xC2\xA7"
    "6.5): the six-tool read+drafts Gmail profile served from Gmail's GA REST API as a loopback Streamable "
    "HTTP MCP server. Register it in mcp.json as a `\"type\": \"http\"` entry pointing at http://<listen>/mcp";
constexpr const char* kServeHelp =
    "Serve the adapter over loopback Streamable HTTP (non-loopback addresses are refused \xE2\x80\x94 same trust "
    "model as the VLM MCP Facade). Requires GMAIL_OAUTH_CLIENT_ID (+ optional GMAIL_OAUTH_CLIENT_SECRET) in the "
    "environment for token refresh";
constexpr const char* kLoginHelp =
    "Google OAuth paste-back login requesting offline access, so a refresh token is stored and headless "
    "deployments survive token expiry";

constexpr const char* kDefaultRegion = "us-east-1";
constexpr const char* kDefaultBridgeCommand = "kiro-cli acp --trust-all-tools";
constexpr const char* kDefaultListen = "127.0.0.1:8850";
constexpr const char* kDefaultRedirectUri = "http://localhost:53692/callback";

// Help text of an option whose default the parser applies.
std::string with_default(std::string_view help, std::string_view def) {
  std::string out(help);
  out += " [default: ";
  out += def;
  out += ']';
  return out;
}

// "velmar mcp gmail-native" for the gmail-native level.
std::string command_path(const CLI::App* app) {
  std::vector<std::string> names;
  for (const CLI::App* a = app; a != nullptr; a = a->get_parent()) names.push_back(a->get_name());
  std::string out;
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    if (!out.empty()) out += ' ';
    out += *it;
  }
  return out;
}

bool is_builtin_flag(const CLI::App* app, const CLI::Option* opt) {
  return opt == app->get_help_ptr() || opt == app->get_version_ptr();
}

// Flags (help, version) have no value name.
bool takes_value(const CLI::Option* opt) { return !opt->get_type_name().empty(); }

std::string value_name(const CLI::Option* opt) { return "<" + opt->get_type_name() + ">"; }

std::string positional_name(const CLI::Option* opt) {
  std::string name = opt->get_name();
  if (opt->get_required()) return "<" + name + ">";
  std::string out = "[" + name + "]";
  if (opt->get_expected_max() > 1) out += "...";
  return out;
}

std::vector<const CLI::App*> listed_subcommands(const CLI::App* app) {
  return app->get_subcommands([](const CLI::App*) { return true; });
}

// The top level runs `run` when no sub-command is given; the levels below it
// need one.
bool subcommand_required(const CLI::App* app) { return app->get_parent() != nullptr; }

std::string usage_line(const CLI::App* app) {
  std::string out = "Usage: " + command_path(app);
  auto opts = app->get_options([](const CLI::Option* o) { return o->nonpositional(); });
  bool optional_opts = std::any_of(opts.begin(), opts.end(), [&](const CLI::Option* o) {
    return !is_builtin_flag(app, o) && !o->get_required();
  });
  if (optional_opts) out += " [OPTIONS]";
  for (const CLI::Option* o : opts) {
    if (o->get_required() && !o->get_lnames().empty()) out += " --" + o->get_lnames().front() + " " + value_name(o);
  }
  for (const CLI::Option* o : app->get_options([](const CLI::Option* o) { return o->get_positional(); })) {
    out += " " + positional_name(o);
  }
  if (!listed_subcommands(app).empty()) out += subcommand_required(app) ? " <COMMAND>" : " [COMMAND]";
  return out;
}

// A help page: description, usage, then Commands, Arguments and Options with
// the descriptions aligned in one column across the page.
class HelpFormatter final : public CLI::Formatter {
 public:
  std::string make_help(const CLI::App* app, std::string, CLI::AppFormatMode) const override {
    struct Row {
      std::string left;
      std::string right;
    };
    std::vector<Row> commands;
    std::vector<Row> arguments;
    std::vector<Row> options;
    for (const CLI::App* sub : listed_subcommands(app)) commands.push_back({sub->get_name(), sub->get_description()});
    for (const CLI::Option* o : app->get_options([](const CLI::Option* o) { return o->get_positional(); })) {
      arguments.push_back({positional_name(o), o->get_description()});
    }
    auto named = app->get_options([](const CLI::Option* o) { return o->nonpositional(); });
    // The built-in flags come last, as readers expect them.
    std::stable_partition(named.begin(), named.end(), [&](const CLI::Option* o) { return !is_builtin_flag(app, o); });
    for (const CLI::Option* o : named) {
      std::string left;
      const auto& shorts = o->get_snames();
      const auto& longs = o->get_lnames();
      left = shorts.empty() ? "    " : "-" + shorts.front() + ", ";
      if (!longs.empty()) left += "--" + longs.front();
      if (takes_value(o)) left += " " + value_name(o);
      options.push_back({std::move(left), o->get_description()});
    }

    std::size_t width = 0;
    for (const auto* rows : {&commands, &arguments, &options}) {
      for (const auto& r : *rows) width = std::max(width, r.left.size());
    }
    auto section = [&](std::string& out, const char* title, const std::vector<Row>& rows) {
      if (rows.empty()) return;
      out += '\n';
      out += title;
      out += ":\n";
      for (const auto& r : rows) {
        out += "  ";
        out += r.left;
        out.append(width - r.left.size() + 2, ' ');
        out += r.right;
        out += '\n';
      }
    };

    std::string out;
    if (!app->get_description().empty()) {
      out += app->get_description();
      out += "\n\n";
    }
    out += usage_line(app);
    out += '\n';
    section(out, "Commands", commands);
    section(out, "Arguments", arguments);
    section(out, "Options", options);
    return out;
  }
};

CLI::Option* add_text_option(CLI::App* app, const std::string& names, const std::string& value_name,
                             const std::string& help) {
  // Values are collected, not reduced, so that an option given twice can be
  // reported as such rather than as a miscount.
  return app->add_option(names, help)
      ->type_name(value_name)
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
}

CLI::Option* add_positional(CLI::App* app, const std::string& name, const std::string& help) {
  return app->add_option(name, help)->type_name(name)->expected(1)->required();
}

CLI::App* add_command(CLI::App* parent, const std::string& name, const std::string& help) {
  CLI::App* sub = parent->add_subcommand(name, help);
  sub->require_subcommand(0, 1);
  return sub;
}

CLI::App* add_help_command(CLI::App* parent, std::vector<std::string>& names) {
  CLI::App* help = parent->add_subcommand("help", kHelpCommandHelp);
  help->add_option("COMMAND", names, "The subcommand(s) whose help to print")->type_name("COMMAND");
  return help;
}

// The command-line tree, built once per parse.
struct Parser {
  CLI::App top{kDescription, kProgramName};
  CLI::App* run = nullptr;
  CLI::App* setup = nullptr;
  CLI::App* bridge = nullptr;
  CLI::App* set = nullptr;
  CLI::App* get = nullptr;
  CLI::App* mcp = nullptr;
  CLI::App* gmail = nullptr;
  CLI::App* serve = nullptr;
  CLI::App* login = nullptr;
  std::vector<std::string> help_names;

  Parser() {
    top.formatter(std::make_shared<HelpFormatter>());
    top.set_help_flag("-h,--help", kHelpFlagHelp);
    top.set_version_flag("-V,--version", std::string(kProgramName) + " " + kVersion, kVersionFlagHelp);
    top.require_subcommand(0, 1);

    run = add_command(&top, "run", "Run the bot (default)");
    add_text_option(run, "-c,--config", "CONFIG",
                    "Config file path or URL \xE2\x80\x94 local path, https://, http://, or s3://<bucket>/<key> "
                    "(default: config.toml)");

    setup = add_command(&top, "setup", "Launch the interactive setup wizard");
    add_text_option(setup, "-o,--output", "OUTPUT", "Output file path for generated config (default: config.toml)");

    bridge = add_command(&top, "agentcore-bridge", "Internal: AgentCore WebSocket shell bridge (ACP\xE2\x86\x94WebSocket)");
    add_text_option(bridge, "--runtime-arn", "RUNTIME_ARN", "AgentCore Runtime ARN")->required();
    add_text_option(bridge, "--region", "REGION", with_default("AWS region", kDefaultRegion));
    add_text_option(bridge, "--command", "COMMAND",
                    with_default("ACP agent command to run in the PTY (default: kiro-cli acp --trust-all-tools)",
                                 kDefaultBridgeCommand));

    set = add_command(&top, "set", "Set a runtime value (e.g. thread.name)");
    add_positional(set, "KEY", "Key to set (e.g. thread.name)");
    add_positional(set, "VALUE", "Value to set");
    add_text_option(set, "--thread", "THREAD", "Target thread/channel ID");

    get = add_command(&top, "get", "Get a runtime value");
    add_positional(get, "KEY", "Key to get (e.g. thread.name)");
    add_text_option(get, "--thread", "THREAD", "Target thread/channel ID");

    mcp = add_command(&top, "mcp", kMcpHelp);
    gmail = add_command(mcp, "gmail-native", kGmailNativeHelp);
    serve = add_command(gmail, "serve", kServeHelp);
    add_text_option(serve, "--listen", "LISTEN", with_default("Loopback address to listen on", kDefaultListen));
    login = add_command(gmail, "login", kLoginHelp);
    add_text_option(login, "--redirect-uri", "REDIRECT_URI",
                    with_default("Redirect URI pre-registered on the OAuth client", kDefaultRedirectUri));

    add_help_command(gmail, help_names);
    add_help_command(mcp, help_names);
    add_help_command(&top, help_names);
  }
};

std::string help_page(const CLI::App* app) { return app->get_formatter()->make_help(app, "", CLI::AppFormatMode::Normal); }

// The innermost sub-command the parser reached.
const CLI::App* innermost(const CLI::App* app) {
  while (true) {
    auto parsed = app->get_subcommands();
    if (parsed.empty()) return app;
    app = parsed.back();
  }
}

ParseExit usage_error(const CLI::App* app, std::string message) {
  // "The following..." reads as "the following..." after "error: "; a
  // leading value name ("VALUE is required") keeps its case.
  if (message.size() > 1 && std::islower(static_cast<unsigned char>(message[1]))) {
    message[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(message[0])));
  }
  ParseExit e;
  e.status = 2;
  e.err = "error: " + message + "\n\n" + usage_line(app) + "\n\nFor more information, try '--help'.\n";
  return e;
}

// Words no level took: named after the first of them, in the order given.
ParseExit extras_error(const CLI::App* top) {
  for (const CLI::App* a = top;;) {
    auto left = a->remaining(false);
    if (!left.empty()) {
      const std::string& first = left.front();
      if (first.size() > 1 && first[0] == '-') return usage_error(a, "unexpected argument '" + first + "' found");
      if (!listed_subcommands(a).empty()) return usage_error(a, "unrecognized subcommand '" + first + "'");
      return usage_error(a, "unexpected argument '" + first + "' found");
    }
    auto parsed = a->get_subcommands();
    if (parsed.empty()) return usage_error(innermost(top), "unexpected arguments");
    a = parsed.back();
  }
}

// The first option of the parsed levels given more than once.
const CLI::Option* repeated_option(const CLI::App* app) {
  for (const CLI::App* a = app;;) {
    for (const CLI::Option* o : a->get_options()) {
      if (o->nonpositional() && takes_value(o) && o->count() > 1) return o;
    }
    auto parsed = a->get_subcommands();
    if (parsed.empty()) return nullptr;
    a = parsed.back();
  }
}

std::optional<std::string> value_of(const CLI::App* app, const std::string& name) {
  const CLI::Option* o = app->get_option(name);
  if (o->count() == 0) return std::nullopt;
  return o->results().front();
}

std::string value_or_default(const CLI::App* app, const std::string& name, const char* def) {
  return value_of(app, name).value_or(def);
}

// `help [COMMAND]...` below `level`: the page of the named sub-command.
ParseResult resolve_help(const CLI::App* help, const std::vector<std::string>& names) {
  const CLI::App* target = help->get_parent();
  for (const std::string& name : names) {
    auto subs = target->get_subcommands([&](const CLI::App* s) { return s->get_name() == name; });
    if (subs.empty()) return usage_error(help, "unrecognized subcommand '" + name + "'");
    target = subs.front();
  }
  return ParseExit{0, help_page(target), ""};
}

}  // namespace

ParseResult parse_command_line(const std::vector<std::string>& args) {
  Parser p;
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    p.top.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    return ParseExit{0, help_page(innermost(&p.top)), ""};
  } catch (const CLI::CallForAllHelp&) {
    return ParseExit{0, help_page(innermost(&p.top)), ""};
  } catch (const CLI::CallForVersion& v) {
    return ParseExit{0, std::string(v.what()) + "\n", ""};
  } catch (const CLI::ExtrasError&) {
    return extras_error(&p.top);
  } catch (const CLI::ParseError& e) {
    return usage_error(innermost(&p.top), e.what());
  }

  const CLI::App* deepest = innermost(&p.top);
  if (const CLI::Option* o = repeated_option(&p.top)) {
    std::string name = o->get_lnames().empty() ? "-" + o->get_snames().front() : "--" + o->get_lnames().front();
    return usage_error(deepest, "the argument '" + name + " " + value_name(o) + "' cannot be used multiple times");
  }
  if (deepest->get_name() == "help") return resolve_help(deepest, p.help_names);
  if (deepest == p.mcp || deepest == p.gmail) return ParseExit{2, "", help_page(deepest)};

  Cli cli;
  if (deepest == &p.top) return cli;
  if (deepest == p.run) {
    cli.command = Run{value_of(p.run, "--config")};
  } else if (deepest == p.setup) {
    cli.command = Setup{value_of(p.setup, "--output")};
  } else if (deepest == p.bridge) {
    cli.command = AgentcoreBridge{*value_of(p.bridge, "--runtime-arn"),
                                  value_or_default(p.bridge, "--region", kDefaultRegion),
                                  value_or_default(p.bridge, "--command", kDefaultBridgeCommand)};
  } else if (deepest == p.set) {
    cli.command = Set{*value_of(p.set, "KEY"), *value_of(p.set, "VALUE"), value_of(p.set, "--thread")};
  } else if (deepest == p.get) {
    cli.command = Get{*value_of(p.get, "KEY"), value_of(p.get, "--thread")};
  } else if (deepest == p.serve) {
    cli.command = Mcp{GmailNative{Serve{value_or_default(p.serve, "--listen", kDefaultListen)}}};
  } else if (deepest == p.login) {
    cli.command = Mcp{GmailNative{Login{value_or_default(p.login, "--redirect-uri", kDefaultRedirectUri)}}};
  }
  return cli;
}

ParseResult parse_command_line(int argc, const char* const* argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return parse_command_line(args);
}

}  // namespace velmar::app
