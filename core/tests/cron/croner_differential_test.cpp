// Compares the expression parser and its next-occurrence search with croner
// over generated five-field expressions, zones and instants.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <sstream>

#include <boost/json.hpp>

#include "base/async/runtime.hpp"
#include "base/process/run.hpp"
#include "core/src/cron/expr.hpp"
#include "test/support/peers.hpp"
#include "test/support/temp_dir.hpp"

namespace velmar::core::cron {
namespace {

using namespace std::chrono_literals;

struct Gen {
  std::mt19937_64 rng{20261217};
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }
  bool chance(int percent) { return pick(1, 100) <= percent; }

  // One field of `lo`..`hi`; `names` (for months and days) replace numbers
  // in a whole field at a time, since a field may not mix them.
  std::string field(int lo, int hi, const std::vector<std::string>& names, bool dow) {
    if (chance(25)) return "*";
    const bool use_names = !names.empty() && chance(20);
    auto value = [&](int v) {
      if (use_names) return names[static_cast<std::size_t>(v - lo) % names.size()];
      return std::to_string(v);
    };
    const int top = use_names ? lo + static_cast<int>(names.size()) - 1 : hi;
    std::string out;
    const int pieces = chance(70) ? 1 : pick(2, 3);
    for (int i = 0; i < pieces; ++i) {
      if (i > 0) out += ',';
      const int a = pick(lo, top);
      const int b = pick(a, top);
      const int step = pick(1, std::max(1, (top - lo + 1) / 2));
      // Day names with a step would mix names and digits, which the
      // day-of-week rewrite refuses by its own rule.
      switch (use_names && dow ? pick(0, 1) : pick(0, 4)) {
        case 0: out += value(a); break;
        case 1: out += value(a) + "-" + value(b); break;
        case 2: out += "*/" + std::to_string(step); break;
        case 3: out += value(a) + "-" + value(b) + "/" + std::to_string(step); break;
        default:
          // "a/step" on days of the week follows its own rule (up to Saturday),
          // which croner reads up to 7; that rule has its own table.
          out += dow ? value(a) : value(a) + "/" + std::to_string(step);
      }
    }
    // Now and then a value out of range, which both must refuse.
    if (!use_names && chance(3)) out += "," + std::to_string(hi + 1);
    return out;
  }

  std::string expression() {
    static const std::vector<std::string> months = {"JAN", "feb", "Mar", "APR", "MAY", "JUN",
                                                    "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
    static const std::vector<std::string> days = {"SUN", "mon", "TUE", "Wed", "THU", "FRI", "SAT"};
    // Minutes lean towards dense sets so runs are near, hours and days vary.
    return field(0, 59, {}, false) + " " + field(0, 23, {}, false) + " " + field(1, 31, {}, false) + " " +
           field(1, 12, months, false) + " " + field(0, 7, days, true);
  }
};

bool first_piece_is_star(std::string_view field) { return field.substr(0, field.find(',')) == "*"; }

std::vector<std::string> fields_of(const std::string& expr) {
  std::istringstream in(expr);
  std::vector<std::string> out;
  for (std::string f; in >> f;) out.push_back(f);
  return out;
}

TEST(CronerDifferential, AgreesOnThousandsOfExpressions) {
  VELMAR_REQUIRE_PEER(test::node_peers_available(), "node peers are not installed");
  const std::vector<std::string> zones = {"UTC", "Europe/Berlin", "America/New_York", "Australia/Lord_Howe",
                                          "Asia/Kathmandu", "Asia/Tokyo", "America/Sao_Paulo", "Pacific/Chatham"};
  Gen gen;
  const std::int64_t lo = 1704067200;  // 2024-01-01
  const std::int64_t hi = 1798761600;  // 2027-01-01
  boost::json::array cases;
  std::vector<std::string> exprs;
  std::vector<std::string> case_zones;
  std::vector<std::vector<std::int64_t>> froms;
  for (int i = 0; i < 3000; ++i) {
    std::string expr = gen.expression();
    // Written with a full set of days but no leading star, croner counts the
    // day of week as restricted while the rewritten field is "*": skip those.
    const auto f = fields_of(expr);
    bool dow_star_differs = false;
    try {
      dow_star_differs = first_piece_is_star(f[4]) != (translate_posix_dow_field(f[4]) == "*");
    } catch (const CronExprError&) {
    }
    if (dow_star_differs) continue;
    const std::string zone = zones[static_cast<std::size_t>(gen.pick(0, static_cast<int>(zones.size()) - 1))];
    std::vector<std::int64_t> from;
    for (int k = 0; k < 3; ++k) {
      std::int64_t s = std::uniform_int_distribution<std::int64_t>(lo, hi)(gen.rng);
      if (k == 2) s -= s % 60;  // a whole minute, which may itself be an occurrence
      from.push_back(s);
    }
    boost::json::object c;
    c["expr"] = expr;
    c["zone"] = zone;
    c["from"] = boost::json::value_from(from);
    cases.push_back(std::move(c));
    exprs.push_back(std::move(expr));
    case_zones.push_back(zone);
    froms.push_back(std::move(from));
  }
  test::TempDir dir;
  test::write_file(dir / "cases.json", boost::json::serialize(cases));

  base::process::Command cmd;
  cmd.program = "node";
  cmd.args = {test::source_dir() + "/core/tests/cron/peers/croner_oracle.mjs", test::peers_dir(),
              (dir / "cases.json").string()};
  const char* path = std::getenv("PATH");
  cmd.env = {{"PATH", path ? path : "/usr/bin:/bin"}};
  cmd.out = base::process::Stdio::Pipe;
  cmd.err = base::process::Stdio::Pipe;
  base::async::Runtime rt(1);
  base::process::RunOptions opts;
  opts.timeout = 100s;
  opts.max_stdout = 64 << 20;
  const auto result = rt.block_on(base::process::run_with_timeout(cmd, opts));
  ASSERT_TRUE(result.status.success()) << result.err;

  std::istringstream lines(result.out);
  std::size_t compared = 0, refused_by_both = 0, near_transition = 0, mismatches = 0;
  for (std::size_t i = 0; i < exprs.size(); ++i) {
    std::string line;
    ASSERT_TRUE(std::getline(lines, line)) << "croner gave fewer answers";
    const auto answer = boost::json::parse(line).as_object();
    std::optional<Schedule> ours;
    std::string our_error;
    try {
      ours = parse_cron_expr(exprs[i]);
    } catch (const CronExprError& e) {
      our_error = e.message();
    }
    if (answer.contains("error")) {
      EXPECT_FALSE(ours) << exprs[i] << ": croner refused it: " << answer.at("error").as_string();
      if (!ours) ++refused_by_both;
      continue;
    }
    if (!ours) {
      ADD_FAILURE() << exprs[i] << ": croner accepted what we refused: " << our_error;
      continue;
    }
    const auto& zone = locate_zone(case_zones[i]);
    const auto& next = answer.at("next").as_array();
    for (std::size_t k = 0; k < froms[i].size(); ++k) {
      const date::sys_seconds from{std::chrono::seconds{froms[i][k]}};
      const auto mine = ours->next_after(from, zone);
      std::optional<date::sys_seconds> theirs;
      if (!next[k].is_null()) theirs = date::sys_seconds{std::chrono::seconds{next[k].to_number<std::int64_t>()}};
      if (mine == theirs) {
        ++compared;
        if (mine) {
          EXPECT_TRUE(should_fire(*ours, zone, *mine)) << exprs[i];
        }
        continue;
      }
      // Around a change of offset croner moves skipped times past the gap and
      // runs repeated fixed times once; our rule there has its own table.
      const date::sys_seconds until = std::max(mine.value_or(from), theirs.value_or(from)) + date::days{1};
      if (zone.get_info(from).end <= until) {
        ++near_transition;
        continue;
      }
      if (++mismatches <= 20) {
        ADD_FAILURE() << exprs[i] << " in " << case_zones[i] << " after " << froms[i][k] << ": ours "
                      << (mine ? std::to_string(mine->time_since_epoch().count()) : "none") << ", croner "
                      << (theirs ? std::to_string(theirs->time_since_epoch().count()) : "none");
      }
    }
  }
  EXPECT_EQ(mismatches, 0u);
  // The comparison must not have been skipped wholesale.
  EXPECT_GT(compared, 5000u);
  EXPECT_GT(refused_by_both, 20u);
  RecordProperty("compared", static_cast<int>(compared));
  RecordProperty("near_transition", static_cast<int>(near_transition));
  std::cout << "compared " << compared << ", refused by both " << refused_by_both << ", skipped near transitions "
            << near_transition << "\n";
}

}  // namespace
}  // namespace velmar::core::cron
