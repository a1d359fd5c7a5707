/*
 * Exercises the service block: its JSON form, the refusals during decoding, and the bounds checked
 * by validation. Most tests are tables whose rows start from the same valid service, or its health
 * check, and change just what the row is about, so a failure can be traced to that change.
 * Decoding failures surface as JsonDecodeError, whereas validation failures are compared by field
 * path, with "valid" standing for no error. Changing the shared baseline therefore affects the
 * expectations of many rows.
 */
#include "shared/plan/service.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "shared/plan/plan_test_support.h"
#include "shared/plan/validation.h"

namespace corvel {
namespace {

using test::failingField;

// Baseline for the health rows. Its interval of 10 is what makes a timeout of 10 the last accepted
// value and 11 the first refused one.
RuntimeHealthCheckV1 validHealth() {
  return {.path = "/healthz",
          .initialDelaySeconds = 5,
          .intervalSeconds = 10,
          .timeoutSeconds = 3,
          .failureThreshold = 3,
          .successStatusLowerBound = 200,
          .successStatusUpperBound = 399};
}

// Valid baseline without a start command. It must stay equal to kServiceJson: 512 << 20 is
// 536870912 bytes and 2 << 30 is 2147483648 bytes.
RuntimeApplicationServiceV1 validService() {
  return {.internalPort = 8080,
          .resources = {.memoryBytes = 512ULL << 20,
                        .cpuMilliCores = 500,
                        .ephemeralDiskBytes = 2ULL << 30},
          .health = validHealth()};
}

// The encoded form of validService(), used both as the expected output and as the document that
// the decoding cases damage.
constexpr const char* kServiceJson = R"({
  "internal_port": 8080,
  "resources": {"memory_bytes": 536870912, "cpu_millicores": 500,
                "ephemeral_disk_bytes": 2147483648},
  "health": {"path": "/healthz", "initial_delay_seconds": 5, "interval_seconds": 10,
             "timeout_seconds": 3, "failure_threshold": 3,
             "success_status_lower_bound": 200, "success_status_upper_bound": 399}
})";

TEST(RuntimeApplicationServiceV1, EncodesEveryKeyAndLeavesAnAbsentStartCommandOut) {
  const auto service = validService();
  EXPECT_EQ(encodeJson(service), Json::parse(kServiceJson));
  EXPECT_EQ(corvelDecode<RuntimeApplicationServiceV1>(kServiceJson), service);

  // A null start command reads as absent, and the unknown key is ignored rather than refused.
  Json withNull = Json::parse(kServiceJson);
  withNull["start_command"] = nullptr;
  withNull["unknown"] = true;
  EXPECT_EQ(decodeJson<RuntimeApplicationServiceV1>(withNull).startCommand, std::nullopt);

  // With a command present the key is written as an array in argument order, and survives the
  // round trip.
  auto commanded = service;
  commanded.startCommand = std::vector<std::string>{"node", "server.js"};
  Json encoded = encodeJson(commanded);
  EXPECT_EQ(encoded["start_command"], Json::parse(R"(["node","server.js"])"));
  EXPECT_EQ(decodeJson<RuntimeApplicationServiceV1>(encoded), commanded);
}

// Covers what decoding itself refuses, before any validation: absent or null required fields,
// wrong JSON types, and numbers that do not fit the C++ field. Values that fit but break a bound,
// such as port 0, belong to the validation tests below.
TEST(RuntimeApplicationServiceV1, DecodingRefusesMissingKeysAndNumbersOutsideTheirType) {
  const struct {
    const char* why;
    // Damages a fresh copy of the valid document in one place. The numeric rows use the first
    // value past the type: 65536 for 16 bits, 256 for 8 bits and 4294967296 for 32 bits, which
    // must be refused and not wrapped to 0.
    std::function<void(Json&)> change;
  } cases[] = {
      {"no internal_port", [](Json& j) { j.erase("internal_port"); }},
      {"no resources", [](Json& j) { j.erase("resources"); }},
      {"null health", [](Json& j) { j["health"] = nullptr; }},
      {"port above 16 bits", [](Json& j) { j["internal_port"] = 65536; }},
      {"negative port", [](Json& j) { j["internal_port"] = -1; }},
      {"fractional port", [](Json& j) { j["internal_port"] = 80.5; }},
      {"port as text", [](Json& j) { j["internal_port"] = "80"; }},
      {"negative memory", [](Json& j) { j["resources"]["memory_bytes"] = -1; }},
      {"cpu above 32 bits", [](Json& j) { j["resources"]["cpu_millicores"] = 4294967296ULL; }},
      {"no ephemeral disk", [](Json& j) { j["resources"].erase("ephemeral_disk_bytes"); }},
      {"threshold above 8 bits", [](Json& j) { j["health"]["failure_threshold"] = 256; }},
      {"no path", [](Json& j) { j["health"].erase("path"); }},
      {"no upper bound", [](Json& j) { j["health"].erase("success_status_upper_bound"); }},
      {"start command of numbers", [](Json& j) { j["start_command"] = Json::array({1}); }},
      {"start command as text", [](Json& j) { j["start_command"] = "node server.js"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Parsed anew for each row, so one row's damage cannot make the next one fail for the wrong
    // reason.
    Json document = Json::parse(kServiceJson);
    c.change(document);
    EXPECT_THROW(decodeJson<RuntimeApplicationServiceV1>(document), JsonDecodeError);
  }
}

// Tests each resource limit at the bound and one step outside it. For memory, 128 MiB is 134217728
// bytes, so 134217727 is refused; 64 GiB is 68719476736, so one byte more is refused. The last
// three rows break two parts at once to fix the order in which they are reported.
TEST(RuntimeApplicationServiceV1, ValidatesPortAndResourceBoundsInclusively) {
  const struct {
    const char* why;
    // The generic lambdas below take their parameter type from this signature.
    std::function<void(RuntimeApplicationServiceV1&)> change;
    const char* field;
  } cases[] = {
      {"port 0", [](auto& s) { s.internalPort = 0; }, "service.internal_port"},
      {"port 1", [](auto& s) { s.internalPort = 1; }, "valid"},
      {"port 65535", [](auto& s) { s.internalPort = 65535; }, "valid"},
      {"memory 128 MiB - 1", [](auto& s) { s.resources.memoryBytes = 134217727; },
       "service.resources"},
      {"memory 128 MiB", [](auto& s) { s.resources.memoryBytes = 134217728; }, "valid"},
      {"memory 64 GiB", [](auto& s) { s.resources.memoryBytes = 68719476736; }, "valid"},
      {"memory 64 GiB + 1", [](auto& s) { s.resources.memoryBytes = 68719476737; },
       "service.resources"},
      {"cpu 99", [](auto& s) { s.resources.cpuMilliCores = 99; }, "service.resources"},
      {"cpu 100", [](auto& s) { s.resources.cpuMilliCores = 100; }, "valid"},
      {"cpu 16000", [](auto& s) { s.resources.cpuMilliCores = 16000; }, "valid"},
      {"cpu 16001", [](auto& s) { s.resources.cpuMilliCores = 16001; }, "service.resources"},
      {"disk 1 GiB - 1", [](auto& s) { s.resources.ephemeralDiskBytes = 1073741823; },
       "service.resources"},
      {"disk 1 GiB", [](auto& s) { s.resources.ephemeralDiskBytes = 1073741824; }, "valid"},
      {"disk 1 TiB", [](auto& s) { s.resources.ephemeralDiskBytes = 1099511627776; }, "valid"},
      {"disk 1 TiB + 1", [](auto& s) { s.resources.ephemeralDiskBytes = 1099511627777; },
       "service.resources"},
      {"port before resources",
       [](auto& s) {
         // Both the port and the CPU share are invalid here; the port must be the one reported.
         s.internalPort = 0;
         s.resources.cpuMilliCores = 0;
       },
       "service.internal_port"},
      {"resources before health",
       [](auto& s) {
         // Zero memory and an empty path are both invalid, so this passes only if resources are
         // checked before health.
         s.resources.memoryBytes = 0;
         s.health.path = "";
       },
       "service.resources"},
      {"health before start command",
       [](auto& s) {
         // The empty command list would fail by itself, so the expected path shows that health is
         // checked first.
         s.health.intervalSeconds = 0;
         s.startCommand = std::vector<std::string>{};
       },
       "service.health"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // A new baseline per row keeps the changes from adding up.
    auto service = validService();
    c.change(service);
    EXPECT_EQ(failingField(service), c.field);
  }
}

// The resource plan can be validated without a service around it and still reports the full path
// "service.resources", not a path relative to itself.
TEST(RuntimeResourcePlanV1, ReportsItsOwnPathOnItsOwn) {
  EXPECT_EQ(failingField(validService().resources), "valid");
  // Memory and disk are within bounds at 1 GiB each, which leaves the 99 thousandths of a CPU as
  // the sole cause.
  EXPECT_EQ(failingField(RuntimeResourcePlanV1{
                .memoryBytes = 1ULL << 30, .cpuMilliCores = 99, .ephemeralDiskBytes = 1ULL << 30}),
            "service.resources");
}

// Separates an absent command, which is valid, from a present one that is empty or malformed. The
// byte rows show that the limit covers the sum: 32768 bytes in one argument pass, while one more
// byte in a second argument is refused.
TEST(RuntimeApplicationServiceV1, ValidatesTheStartCommandOnlyWhenPresent) {
  using Arguments = std::vector<std::string>;
  const struct {
    const char* why;
    // Optional so that a row can state "no command" apart from an empty list.
    std::optional<Arguments> command;
    const char* field;
  } cases[] = {
      {"absent", std::nullopt, "valid"},
      {"empty list", Arguments{}, "service.start_command"},
      {"one empty argument", Arguments{""}, "service.start_command"},
      {"64 arguments", Arguments(64, "a"), "valid"},
      {"65 arguments", Arguments(65, "a"), "service.start_command"},
      // No limit per argument, only on the total.
      {"one argument of 32768 bytes", Arguments{std::string(32768, 'a')}, "valid"},
      {"32769 bytes in all", Arguments{std::string(32768, 'a'), "b"}, "service.start_command"},
      {"tab", Arguments{"echo", "a\tb"}, "service.start_command"},
      {"line feed", Arguments{"echo\n"}, "service.start_command"},
      {"byte-order mark", Arguments{"\xEF\xBB\xBFnode"}, "service.start_command"},
      {"not UTF-8", Arguments{"\xFFnode"}, "service.start_command"},
      {"spaces and accents", Arguments{"sh", "-c", "echo h\xC3\xA9llo world"}, "valid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto service = validService();
    // Assigning nullopt leaves the service as the baseline had it, which is the "absent" row.
    service.startCommand = c.command;
    EXPECT_EQ(failingField(service), c.field);
  }
}

// Walks the path, timing and status rules by changing one aspect of the valid health check per
// row. Path length is counted in bytes including the leading slash, so 255 letters pass and 256 do
// not. The rows with a control or format character use DEL and a zero-width space, which are hard
// to spot in a log.
TEST(RuntimeHealthCheckV1, ValidatesPathTimingAndStatusBounds) {
  const struct {
    const char* why;
    std::function<void(RuntimeHealthCheckV1&)> change;
    // A flag suffices, because every health failure carries the same path.
    bool valid;
  } cases[] = {
      {"root path", [](auto& h) { h.path = "/"; }, true},
      {"empty path", [](auto& h) { h.path = ""; }, false},
      {"relative path", [](auto& h) { h.path = "healthz"; }, false},
      {"query", [](auto& h) { h.path = "/health?full=1"; }, false},
      {"fragment", [](auto& h) { h.path = "/health#top"; }, false},
      {"question mark at the end", [](auto& h) { h.path = "/health?"; }, false},
      {"space", [](auto& h) { h.path = "/health check"; }, true},
      {"control character", [](auto& h) { h.path = "/health\x7f"; }, false},
      {"format character", [](auto& h) { h.path = "/health\xE2\x80\x8B"; }, false},
      {"256 bytes", [](auto& h) { h.path = "/" + std::string(255, 'a'); }, true},
      {"257 bytes", [](auto& h) { h.path = "/" + std::string(256, 'a'); }, false},
      {"initial delay 0", [](auto& h) { h.initialDelaySeconds = 0; }, true},
      {"initial delay 300", [](auto& h) { h.initialDelaySeconds = 300; }, true},
      {"initial delay 301", [](auto& h) { h.initialDelaySeconds = 301; }, false},
      {"interval 0", [](auto& h) { h.intervalSeconds = 0; }, false},
      {"interval 300", [](auto& h) { h.intervalSeconds = 300; }, true},
      {"interval 301", [](auto& h) { h.intervalSeconds = 301; }, false},
      {"timeout 0", [](auto& h) { h.timeoutSeconds = 0; }, false},
      {"timeout equal to the interval", [](auto& h) { h.timeoutSeconds = 10; }, true},
      {"timeout above the interval", [](auto& h) { h.timeoutSeconds = 11; }, false},
      {"threshold 0", [](auto& h) { h.failureThreshold = 0; }, false},
      {"threshold 1", [](auto& h) { h.failureThreshold = 1; }, true},
      {"threshold 100", [](auto& h) { h.failureThreshold = 100; }, true},
      {"threshold 101", [](auto& h) { h.failureThreshold = 101; }, false},
      {"bounds 200 and 200",
       [](auto& h) {
         // Equal bounds form a range of one status and must be accepted.
         h.successStatusLowerBound = 200;
         h.successStatusUpperBound = 200;
       },
       true},
      {"bounds 100 and 599",
       [](auto& h) {
         // The widest range allowed, with both ends at their limits.
         h.successStatusLowerBound = 100;
         h.successStatusUpperBound = 599;
       },
       true},
      {"lower bound 99", [](auto& h) { h.successStatusLowerBound = 99; }, false},
      {"upper bound 600", [](auto& h) { h.successStatusUpperBound = 600; }, false},
      {"bounds 600 and 600",
       [](auto& h) {
         // The bounds are in order, so only the 599 limit can refuse them.
         h.successStatusLowerBound = 600;
         h.successStatusUpperBound = 600;
       },
       false},
      {"upper below lower",
       [](auto& h) {
         // Both values are legal statuses; only their order is wrong.
         h.successStatusLowerBound = 300;
         h.successStatusUpperBound = 299;
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto health = validHealth();
    c.change(health);
    // Each row is checked twice, alone and then inside a service, so the nested call has to report
    // the same path as the direct one.
    EXPECT_EQ(failingField(health), c.valid ? "valid" : "service.health");
    auto service = validService();
    service.health = health;
    EXPECT_EQ(failingField(service), c.valid ? "valid" : "service.health");
  }
}

}  // namespace
}  // namespace corvel
