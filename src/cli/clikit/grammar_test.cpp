/*
 * Tests the option grammar, the value readers and the descriptor check through tables of accepted
 * and refused input. Refused cases go through errorOf, which turns the thrown CLIError into a
 * value so that its code, message and exit code can be compared. The exact texts are part of what
 * is tested, so rewording a message in the grammar means changing it here too.
 */
#include "cli/clikit/grammar.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "cli/clikit/cli_error.h"

namespace tavrin::TavrinCLI {
namespace {

using Allowed = std::set<std::string, std::less<>>;

// Fails the test when the call returns normally, because the runtime_error thrown at the end is
// not caught. Exceptions of other types also pass straight through.
CLIError errorOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const CLIError& error) {
    return error;
  }
  throw std::runtime_error("no CLIError");
}

// The accepted rows show that an option may stand before or after an operand, and that "-5" and an
// empty string count as values. A bare "--" and the "--name=value" form are refused as unknown
// options, since the whole word is looked up in the allowed set.
TEST(Grammar, ChecksOptionsBeforeOperands) {
  const Allowed logs{"--tail", "--since", "--follow"};
  const struct {
    Words words;
    Allowed allowed;
    std::optional<std::string> message;  // absent: accepted
  } cases[] = {
      {{"logs", "APP", "--tail", "10"}, logs, std::nullopt},
      {{"logs", "--tail", "10", "APP"}, logs, std::nullopt},
      {{"logs", "APP", "--tail", "-5"}, logs, std::nullopt},
      {{"logs", "APP", "--tail", ""}, logs, std::nullopt},
      {{"logs", "APP", "--tail"}, logs, "Missing value for --tail."},
      {{"logs", "APP", "--tail", "--follow"}, logs, "Missing value for --tail."},
      {{"logs", "APP", "--follow", "--follow"}, logs, "Use --follow only once."},
      {{"show", "APP", "--yes"}, {}, "Unknown option: --yes"},
      {{"show", "--", "APP"}, {}, "Unknown option: --"},
      {{"rollback", "APP", "--idempotency-key=k1"},
       {"--idempotency-key"},
       "Unknown option: --idempotency-key=k1"},
      {{"deploy", ".", "--env", "A", "--env", "B"}, {"--env"}, std::nullopt},
      {{"x", "--force"}, {}, "Unknown option: --force"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    if (!c.message) {
      EXPECT_NO_THROW(validateOptions(c.words, c.allowed));
      continue;
    }
    const CLIError error = errorOf([&] { validateOptions(c.words, c.allowed); });
    EXPECT_EQ(error.code, "invalid_input");
    EXPECT_EQ(error.message(), *c.message);
    EXPECT_EQ(error.exitCode, 2);
    // Option mistakes carry no suggested command, in contrast to the wrong operand counts tested
    // below.
    EXPECT_FALSE(error.suggestion);
  }
}

// "10" and "15m" are skipped as values, while "--follow" is a flag and skips only itself, leaving
// "logs" and "APP". The command word is thus part of the count of 2.
TEST(Grammar, CountsOperandsSkippingOptionValues) {
  const Words words{"logs", "--tail", "10", "APP", "--follow", "--since", "15m"};
  EXPECT_EQ(positionalValues(words), (Words{"logs", "APP"}));
  EXPECT_NO_THROW(requirePositionalCount(words, 2));
  for (const Words& wrong : {Words{"show"}, Words{"show", "a", "b"}}) {
    const CLIError error = errorOf([&] { requirePositionalCount(wrong, 2); });
    EXPECT_EQ(error.code, "invalid_command");
    EXPECT_EQ(error.suggestion, "Run: tavrin help");
    EXPECT_EQ(error.exitCode, 2);
  }
  EXPECT_EQ(optionString("--tail", words), "10");
  EXPECT_EQ(optionString("--missing", words), std::nullopt);
  EXPECT_EQ(optionString("--x", Words{"--x"}), std::nullopt);
  // The last "--env" has no word after it and is dropped without an error, since reporting it is
  // the task of validateOptions.
  EXPECT_EQ(optionValues("--env", Words{"--env", "A", "x", "--env", "B", "--env"}),
            (Words{"A", "B"}));
}

// The last integer row is one above the largest signed 64-bit value, so overflow is refused rather
// than clamped. A leading space and an empty text are refused too, although validateOptions lets
// both through.
TEST(Grammar, ReadsIntegersAndNumbersStrictly) {
  const struct {
    const char* text;
    std::optional<std::int64_t> integer;
  } integers[] = {{"7", 7},
                  {"+7", 7},
                  {"-5", -5},
                  {"7.0", std::nullopt},
                  {" 7", std::nullopt},
                  {"", std::nullopt},
                  {"0x10", std::nullopt},
                  {"9223372036854775808", std::nullopt}};
  for (const auto& c : integers) {
    SCOPED_TRACE(c.text);
    const Words words{"--tail", c.text};
    if (c.integer) {
      EXPECT_EQ(optionIntValue("--tail", words), c.integer);
    } else {
      EXPECT_EQ(errorOf([&] { optionIntValue("--tail", words); }).message(),
                "--tail must be an integer.");
    }
  }
  // "0x1p1" is a hexadecimal literal, 1 times 2 to the power 1, giving 2.0. "inf" and "nan" are
  // forms strtod reads, but they are refused because they are not finite.
  const struct {
    const char* text;
    std::optional<double> number;
  } numbers[] = {{"1e0", 1.0},          {"0.25", 0.25},        {"0x1p1", 2.0},
                 {"inf", std::nullopt}, {"nan", std::nullopt}, {"1,5", std::nullopt},
                 {" 1", std::nullopt}};
  for (const auto& c : numbers) {
    SCOPED_TRACE(c.text);
    const Words words{"--cpu", c.text};
    if (c.number) {
      EXPECT_EQ(optionDoubleValue("--cpu", words), c.number);
    } else {
      EXPECT_EQ(errorOf([&] { optionDoubleValue("--cpu", words); }).message(),
                "--cpu must be a number.");
    }
  }
  // An absent option gives an empty result, which callers can tell from a malformed value because
  // that throws.
  EXPECT_EQ(optionIntValue("--tail", Words{}), std::nullopt);
}

TEST(Grammar, MapsPrivacyWordsAndSlugs) {
  EXPECT_EQ(backendAccessMode("people"), "restricted");
  EXPECT_EQ(backendAccessMode("public"), "anyone_with_link");
  // Privacy words match by exact case, whereas the address below is trimmed and lowercased before
  // it is checked.
  EXPECT_EQ(errorOf([] { backendAccessMode("Public"); }).message(),
            "--privacy must be private, people, password, workspace, or public.");
  EXPECT_EQ(normalizedAddressOption(" My-App "), "my-app");
  for (const char* slug : {"a--b", "-ab", "xn--ab", "a"}) {
    SCOPED_TRACE(slug);
    const CLIError error = errorOf([&] { normalizedAddressOption(slug); });
    EXPECT_EQ(error.code, "invalid_input");
    EXPECT_TRUE(error.message().starts_with(
        "--address requires 2\u201340 letters, numbers or single hyphens, such as "));
  }
  // 41 characters is one more than the limit of 40.
  EXPECT_THROW(normalizedAddressOption(std::string(41, 'a')), CLIError);
}

TEST(Grammar, AcceptsOnlyAWritableDescriptorAboveTheStandardOnes) {
  int pipeEnds[2];
  ASSERT_EQ(::pipe(pipeEnds), 0);
  const int readOnly = ::open("/dev/null", O_RDONLY);
  const int directory = ::open("/tmp", O_RDONLY | O_DIRECTORY);
  // The duplicate is closed after the other descriptors are open, so none of them can take over
  // its number and it still names a closed descriptor in the loop.
  const int closed = ::dup(pipeEnds[1]);
  ::close(closed);
  EXPECT_NO_THROW(validatePasswordOutputDescriptor(pipeEnds[1]));
  // The three standard numbers are refused by value, whatever they are open on. The pipe's read
  // end and the read-only file fail on access mode.
  for (int refused : {0, 1, 2, pipeEnds[0], readOnly, directory, closed}) {
    SCOPED_TRACE(refused);
    EXPECT_EQ(errorOf([&] { validatePasswordOutputDescriptor(refused); }).message(),
              "--password-fd must refer to an open writable descriptor numbered 3 or higher.");
  }
  // The number in closed is left out because it was closed above.
  for (int fd : {pipeEnds[0], pipeEnds[1], readOnly, directory}) ::close(fd);
}

}  // namespace
}  // namespace tavrin::TavrinCLI
