/*
 * Checks how --since values are read, which lines the follow state lets through from poll to poll,
 * and that following refuses output modes other than the JSON stream. The time tests pass a fixed
 * now, so their results do not depend on the clock. The state tests feed hand-made answers to take
 * and call finishPoll between them, as the real loop does, and then compare the messages and the
 * cursor.
 */
#include "cli/commands/log_follow.h"

#include <gtest/gtest.h>

#include <sstream>

#include "cli/clikit/cli_error.h"
#include "cli/controlcore/runtime_cli_client.h"
#include "shared/foundation/iso8601.h"

namespace tavrin::TavrinCLI {
namespace {

using namespace std::chrono_literals;

const corvel::Timestamp kNow = *corvel::CorvelISO8601::parse("2026-12-19T12:00:00Z");

TEST(LogStartDate, ReadsRelativeDurationsAndRFC3339Times) {
  const std::string within = "--since must be within the last 365 days.";
  const std::string format = "--since must be RFC 3339 or a relative duration such as 15m.";
  // A row with an empty error expects a start time, the others a refusal with that text. 87648h is
  // 3652 days, the ten years from 2016 with two leap days. The twenty-digit count does not fit 64
  // bits, so it gets the format message and not the 365-day one. 13:00:00.250 at +01:00 is 250 ms
  // after kNow.
  const struct {
    std::string value;
    std::optional<corvel::Timestamp> start;
    std::string error;
  } cases[] = {
      {"15m", kNow - 900s, ""},
      {"+15m", kNow - 900s, ""},
      {"30s", kNow - 30s, ""},
      {"8760h", kNow - 8760h, ""},
      {"8761h", std::nullopt, within},
      {"31536001s", std::nullopt, within},
      {"0m", std::nullopt, format},
      {"-5m", std::nullopt, format},
      {"15d", std::nullopt, format},
      {"15M", std::nullopt, format},
      {"yesterday", std::nullopt, format},
      {"99999999999999999999s", std::nullopt, format},
      {"2016-12-19T12:00:00Z", kNow - 87648h, ""},
      {"2026-12-19T13:00:00.250+01:00", kNow + 250ms, ""},
      {"2026-12-19T12:00:03Z", kNow + 3s, ""},
      {"2026-12-19T12:01:00Z", std::nullopt, format},
      {"2026-12-19T12:00:00", std::nullopt, format},
      {"2026-12-19", std::nullopt, format},
  };
  for (const auto& c : cases) {
    if (c.error.empty()) {
      EXPECT_EQ(logStartDate(c.value, kNow), c.start) << c.value;
      continue;
    }
    try {
      logStartDate(c.value, kNow);
      ADD_FAILURE() << c.value << " was accepted";
    } catch (const CLIError& error) {
      EXPECT_EQ(error.code, "invalid_input") << c.value;
      EXPECT_EQ(error.what(), c.error) << c.value;
      EXPECT_EQ(error.exitCode, 2);
    }
  }
  EXPECT_EQ(logStartDate(std::nullopt, kNow), std::nullopt);
}

// `second` is an offset from kNow; without it the line is untimed.
corvel::RuntimeLogLine line(std::int64_t sequence, std::optional<int> second, std::string message,
                            std::string stream = "stdout") {
  corvel::RuntimeLogLine out;
  out.sequence = sequence;
  out.stream = std::move(stream);
  if (second) out.timestamp = kNow + std::chrono::seconds(*second);
  out.message = std::move(message);
  return out;
}

std::vector<std::string> messages(const std::vector<Json>& events) {
  std::vector<std::string> out;
  for (const auto& event : events) out.push_back(event["message"]);
  return out;
}

TEST(LogFollowState, WritesEveryLineOnceAcrossPolls) {
  LogFollowState state(std::nullopt);
  // Timed lines first, by time then sequence; untimed after; duplicates in one poll both kept.
  auto first = state.take({line(3, std::nullopt, "untimed"), line(2, 5, "b"), line(1, 5, "a"),
                           line(0, 1, "early"), line(4, std::nullopt, "untimed"),
                           line(5, 5, "a")},
                          "app-1");
  EXPECT_EQ(messages(first), (std::vector<std::string>{"early", "a", "b", "a", "untimed"}));
  EXPECT_EQ(first[0],
            (Json{{"schema_version", "tavrin.cli.event.v1"},
                  {"event", "log"},
                  {"app_id", "app-1"},
                  {"stream", "stdout"},
                  {"timestamp", "2026-12-19T12:00:01Z"},
                  {"message", "early"}}));
  // Index 4 is the last event: the two equal untimed lines gave one event, while the two timed "a"
  // lines gave two.
  EXPECT_TRUE(first[4]["timestamp"].is_null());
  // The cursor takes the newest time, second 5, though the line that came last in the answer's
  // untimed group had none.
  EXPECT_EQ(state.cursor(), kNow + 5s);
  state.finishPoll();

  // The agent repeats the cursor's lines; a late line older than the cursor never shows;
  // untimed lines are written in the first poll only.
  auto second = state.take({line(0, 1, "late"), line(1, 5, "a"), line(2, 5, "b"),
                            line(3, 5, "c"), line(4, std::nullopt, "new untimed"),
                            line(5, 6, "d")},
                           "app-1");
  // "c" shares second 5 with the cursor and passes because its fingerprint is new; "a" and "b" are
  // known, and "d" moves the cursor to second 6.
  EXPECT_EQ(messages(second), (std::vector<std::string>{"c", "d"}));
  EXPECT_EQ(state.cursor(), kNow + 6s);
}

TEST(LogFollowState, WithoutTimesTheCursorStaysUnset) {
  LogFollowState state(std::nullopt);
  EXPECT_EQ(state.take({line(0, std::nullopt, "x")}, "a").size(), 1u);
  state.finishPoll();
  // "y" was never written, yet it is dropped as well: after finishPoll the text of an untimed line
  // no longer matters.
  EXPECT_TRUE(state.take({line(0, std::nullopt, "x"), line(1, std::nullopt, "y")}, "a").empty());
  EXPECT_EQ(state.cursor(), std::nullopt) << "later polls ask without a start time";
}

TEST(FollowLogs, RefusesNonStreamingOutputBeforeAskingTheAgent) {
  corvel::RuntimeDeploymentSummary item{};
  item.appId = "app-1";
  item.providerInstance = "pi-1";
  RuntimeCLIClient client;  // no agent runs: a call would fail differently
  std::ostringstream out;
  for (CLIOutputMode mode : {CLIOutputMode::text, CLIOutputMode::json}) {
    try {
      // followLogs never returns normally, so no failure line is needed after it. An error of
      // another type would pass the catch and fail the test.
      followLogs(item, 200, std::nullopt, client, mode, out);
    } catch (const CLIError& error) {
      EXPECT_EQ(error.code, "stream_output_required");
      EXPECT_EQ(error.suggestion, "Retry with --follow --stream-json.");
      EXPECT_EQ(error.exitCode, 2);
    }
  }
  // Neither refusal may leave a partial event in the output.
  EXPECT_TRUE(out.str().empty());
}

}  // namespace
}  // namespace tavrin::TavrinCLI
