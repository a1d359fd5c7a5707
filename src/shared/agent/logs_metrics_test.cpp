/*
 * Pins the JSON form of the logs and metrics records and the text of a log line's identity. Most
 * checks decode a literal document, compare the record, and encode it again, so that both
 * directions are held to the same keys. Rejected documents are listed in arrays and run in a loop,
 * with SCOPED_TRACE naming the one that failed. Exact string comparisons also fix the compact
 * spacing and the alphabetical key order of the encoder.
 */
#include "shared/agent/logs_metrics.h"

#include <gtest/gtest.h>

#include "shared/foundation/iso8601.h"
#include "shared/plan/plan_test_support.h"

namespace corvel {
namespace {

using test::at;

TEST(LogsRequest, SinceIsOptionalAndTailRequired) {
  auto request = corvelDecode<RuntimeLogsRequest>(R"({"provider_instance":"p-1","tail":200})");
  EXPECT_EQ(request, (RuntimeLogsRequest{.providerInstance = "p-1", .tail = 200}));
  // The exact text shows that an absent since leaves no key behind, not even a null.
  EXPECT_EQ(corvelEncode(request), R"({"provider_instance":"p-1","tail":200})");

  RuntimeLogsRequest withSince{
      .providerInstance = "p-1", .tail = 1, .since = at("2025-03-04T05:06:07Z")};
  EXPECT_EQ(encodeJson(withSince)["since"], "2025-03-04T05:06:07Z");
  EXPECT_EQ(corvelDecode<RuntimeLogsRequest>(corvelEncode(withSince)), withSince);

  // Each document breaks one thing: no tail, a tail as text, a fractional tail, a date without a
  // time, and no provider_instance.
  const char* invalid[] = {
      R"({"provider_instance":"p-1"})",
      R"({"provider_instance":"p-1","tail":"200"})",
      R"({"provider_instance":"p-1","tail":20.5})",
      R"({"provider_instance":"p-1","tail":200,"since":"2025-03-04"})",
      R"({"tail":200})",
  };
  for (const char* document : invalid) {
    SCOPED_TRACE(document);
    EXPECT_THROW(corvelDecode<RuntimeLogsRequest>(document), JsonDecodeError);
  }
}

TEST(LogLine, IdentityIsSequenceAndShortestSeconds) {
  // The cases cover a missing time, whole and fractional seconds, the epoch itself, and a time
  // before it, where the minus sign follows the separator ("5--1.0"). One microsecond is below
  // 1e-4 and so takes the exponent form.
  const struct {
    std::int64_t sequence;
    std::optional<Timestamp> timestamp;
    const char* id;
  } cases[] = {
      {0, std::nullopt, "0-0.0"},
      {7, at("2023-11-14T22:13:20Z"), "7-1700000000.0"},
      {2, at("2023-11-14T22:13:20.123Z"), "2-1700000000.123"},
      {3, at("2023-11-14T22:13:20.5Z"), "3-1700000000.5"},
      {4, at("1970-01-01T00:00:00Z"), "4-0.0"},
      {5, at("1969-12-31T23:59:59Z"), "5--1.0"},
      {6, Timestamp{} + std::chrono::microseconds(1), "6-1e-06"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    RuntimeLogLine line{
        .sequence = c.sequence, .stream = "stdout", .timestamp = c.timestamp, .message = "hello"};
    EXPECT_EQ(line.id(), c.id);
  }
}

TEST(LogLine, TimestampIsLeftOutWhenAbsentAndIdentityIsNeverEncoded) {
  RuntimeLogLine line{
      .sequence = 1, .stream = "stderr", .timestamp = std::nullopt, .message = "no time here"};
  EXPECT_EQ(corvelEncode(line), R"({"message":"no time here","sequence":1,"stream":"stderr"})");
  RuntimeLogLine timed = line;
  timed.timestamp = at("2025-03-04T05:06:07Z");
  EXPECT_EQ(corvelDecode<RuntimeLogLine>(corvelEncode(timed)), timed);
  // The line has a timestamp here, so its identity would be a full one, and it still must not
  // appear as a key.
  EXPECT_FALSE(encodeJson(timed).contains("id"));
  EXPECT_THROW(corvelDecode<RuntimeLogLine>(R"({"sequence":1,"stream":"stdout"})"),
               JsonDecodeError);
}

TEST(LogsResult, LinesAreRequiredAndMayBeEmpty) {
  EXPECT_EQ(corvelDecode<RuntimeLogsResult>(R"({"lines":[]})"), RuntimeLogsResult{});
  EXPECT_THROW(corvelDecode<RuntimeLogsResult>(R"({})"), JsonDecodeError);
  // The keys are written in alphabetical order because the last check expects the encoder to
  // reproduce this text byte for byte.
  const char* document =
      R"({"lines":[{"message":"a","sequence":0,"stream":"stdout","timestamp":"2025-03-04T05:06:07Z"},)"
      R"({"message":"b","sequence":1,"stream":"stderr"}]})";
  auto result = corvelDecode<RuntimeLogsResult>(document);
  ASSERT_EQ(result.lines.size(), 2u);
  // The second line has no timestamp, so its seconds fall back to 0.0.
  EXPECT_EQ(result.lines[1].id(), "1-0.0");
  EXPECT_EQ(corvelEncode(result), document);
}

TEST(MetricsResult, EachFigureIsOptionalAndAnEmptyReadingIsAnEmptyObject) {
  EXPECT_EQ(corvelEncode(RuntimeMetricsResult{}), "{}");
  EXPECT_EQ(corvelDecode<RuntimeMetricsResult>("{}"), RuntimeMetricsResult{});
  // An explicit null reads the same as a missing key.
  EXPECT_EQ(corvelDecode<RuntimeMetricsResult>(R"({"cpu_percent":null,"pids":null})"),
            RuntimeMetricsResult{});

  RuntimeMetricsResult full{.cpuPercent = 0.52,
                            .memoryPercent = 12.5,
                            .memoryUsage = "64MiB",
                            .memoryLimit = "512MiB",
                            .networkIO = "1.2kB / 648B",
                            .blockIO = "0B / 4.1kB",
                            .pids = 7};
  Json encoded = encodeJson(full);
  // Comparing parsed values rather than text lets the expected document span several lines with
  // its own key order.
  EXPECT_EQ(encoded, Json::parse(R"({"cpu_percent":0.52,"memory_percent":12.5,
      "memory_usage":"64MiB","memory_limit":"512MiB","network_io":"1.2kB / 648B",
      "block_io":"0B / 4.1kB","pids":7})"));
  EXPECT_EQ(decodeJson<RuntimeMetricsResult>(encoded), full);

  RuntimeMetricsResult usageOnly{.memoryUsage = "64MiB"};
  EXPECT_EQ(corvelEncode(usageOnly), R"({"memory_usage":"64MiB"})");
  // A whole number is accepted for a floating-point figure; the reverse, 7.5 for pids, is refused
  // in the next test.
  EXPECT_EQ(corvelDecode<RuntimeMetricsResult>(R"({"cpu_percent":3})").cpuPercent, 3.0);
}

TEST(MetricsResult, WrongTypesFailDecoding) {
  // Figures with a unit or in quotes are not converted, and a number is not turned into text. The
  // last entry has the wrong outer shape rather than a wrong field.
  const char* invalid[] = {
      R"({"cpu_percent":"0.5%"})", R"({"pids":"7"})", R"({"pids":7.5})",
      R"({"memory_usage":64})",    R"([])",
  };
  for (const char* document : invalid) {
    SCOPED_TRACE(document);
    EXPECT_THROW(corvelDecode<RuntimeMetricsResult>(document), JsonDecodeError);
  }
}

}  // namespace
}  // namespace corvel
