/*
 * Converts the log and metrics records to and from JSON and builds the list identity of a log
 * line. Each record has a to_json and from_json pair that must agree on key names, because nothing
 * else ties the two directions together. Required fields go through putField and requireField,
 * optional ones through putOptional and optionalField, so an absent value leaves its key out. The
 * identity takes a separate path: id() turns the timestamp into seconds and formats them, and none
 * of it reaches the encoded form.
 */
#include "shared/agent/logs_metrics.h"

#include <charconv>
#include <cmath>
#include <string_view>

namespace corvel {
namespace {

// Seconds since 1970 as a double, rounded once from the exact count of the clock's ticks.
double secondsSinceEpoch(Timestamp timestamp) {
  using Ticks = Timestamp::duration;
  const long double ticks = static_cast<long double>(timestamp.time_since_epoch().count());
  constexpr long double ticksPerSecond =
      static_cast<long double>(Ticks::period::den) / static_cast<long double>(Ticks::period::num);
  return static_cast<double>(ticks / ticksPerSecond);
}

// The shortest text that reads back as `value`, with ".0" on whole numbers ("12.0", "1.5"):
// plain digits from 1e-4 up to 2^53, the exponent form ("1e+16") outside that range.
std::string shortestDecimal(double value) {
  // The limit itself is excluded: 9007199254740991 prints as plain digits, while 2^53 prints as
  // "9.007199254740992e+15".
  constexpr double kLargestPlain = 9007199254740992.0;  // 2^53
  const double magnitude = std::fabs(value);
  // Zero lies below 1e-4, so without its own test it would come out as "0e+00" instead of "0.0".
  const bool plain = value == 0 || (magnitude >= 1e-4 && magnitude < kLargestPlain);
  char buffer[400];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value,
                              plain ? std::chars_format::fixed : std::chars_format::scientific);
  std::string text(buffer, result.ptr);
  // Exponent text contains an "e" and is left alone, while 1700000000 has neither mark and becomes
  // "1700000000.0". The finite test keeps "inf" from turning into "inf.0".
  if (std::isfinite(value) && text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

}  // namespace

void to_json(Json& out, const RuntimeLogsRequest& value) {
  putField(out, "provider_instance", value.providerInstance);
  putField(out, "tail", value.tail);
  putOptional(out, "since", value.since);
}

void from_json(const Json& in, RuntimeLogsRequest& value) {
  value.providerInstance = requireField<std::string>(in, "provider_instance");
  // The value is taken as sent: minimumTail and maximumTail are not consulted here.
  value.tail = requireField<std::int64_t>(in, "tail");
  value.since = optionalField<Timestamp>(in, "since");
}

std::string RuntimeLogLine::id() const {
  // A missing timestamp and one exactly at the epoch both give 0.0, so only the sequence tells
  // such lines apart.
  const double seconds = timestamp ? secondsSinceEpoch(*timestamp) : 0.0;
  return std::to_string(sequence) + "-" + shortestDecimal(seconds);
}

void to_json(Json& out, const RuntimeLogLine& value) {
  putField(out, "sequence", value.sequence);
  putField(out, "stream", value.stream);
  putOptional(out, "timestamp", value.timestamp);
  putField(out, "message", value.message);
}

void from_json(const Json& in, RuntimeLogLine& value) {
  value.sequence = requireField<std::int64_t>(in, "sequence");
  value.stream = requireField<std::string>(in, "stream");
  value.timestamp = optionalField<Timestamp>(in, "timestamp");
  value.message = requireField<std::string>(in, "message");
}

void to_json(Json& out, const RuntimeLogsResult& value) { putField(out, "lines", value.lines); }

void from_json(const Json& in, RuntimeLogsResult& value) {
  value.lines = requireField<std::vector<RuntimeLogLine>>(in, "lines");
}

void to_json(Json& out, const RuntimeMetricsResult& value) {
  out = Json::object();  // a reading with no figure is {}, not null
  putOptional(out, "cpu_percent", value.cpuPercent);
  putOptional(out, "memory_percent", value.memoryPercent);
  putOptional(out, "memory_usage", value.memoryUsage);
  putOptional(out, "memory_limit", value.memoryLimit);
  putOptional(out, "network_io", value.networkIO);
  putOptional(out, "block_io", value.blockIO);
  putOptional(out, "pids", value.pids);
}

void from_json(const Json& in, RuntimeMetricsResult& value) {
  // No key of this record is required, so the shape is checked on its own: {} is an empty reading,
  // [] is an error.
  requireObject(in);
  value.cpuPercent = optionalField<double>(in, "cpu_percent");
  value.memoryPercent = optionalField<double>(in, "memory_percent");
  value.memoryUsage = optionalField<std::string>(in, "memory_usage");
  value.memoryLimit = optionalField<std::string>(in, "memory_limit");
  value.networkIO = optionalField<std::string>(in, "network_io");
  value.blockIO = optionalField<std::string>(in, "block_io");
  value.pids = optionalField<std::int64_t>(in, "pids");
}

}  // namespace corvel
