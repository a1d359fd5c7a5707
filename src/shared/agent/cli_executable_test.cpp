/*
 * Checks the path normaliser against a table of inputs, and the two records against their exact
 * JSON. The record tests go both ways, encoding a value and decoding it back to an equal one, and
 * then confirm that wrong or missing keys throw JsonDecodeError.
 */
#include "shared/agent/cli_executable.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace corvel {
namespace {

TEST(CLIExecutablePath, StandardisesLexicallyAndWantsTheToolName) {
  using std::nullopt;
  // An input is a std::string rather than a C string so that one case can hold a NUL: the explicit
  // length 13 counts 5 bytes of "/opt/", the NUL and 7 bytes of "/tavrin".
  const struct {
    std::string input;
    std::optional<std::string> standardized;
  } cases[] = {
      {"/Applications/Corvel.app/Contents/Helpers/tavrin",
       "/Applications/Corvel.app/Contents/Helpers/tavrin"},
      {"/Applications/Corvel.app/Contents/MacOS/../Helpers/./tavrin",
       "/Applications/Corvel.app/Contents/Helpers/tavrin"},
      {"//opt//Corvel.app/Contents/Helpers/tavrin/", "/opt/Corvel.app/Contents/Helpers/tavrin"},
      {"/../../tavrin", "/tavrin"},  // nothing above the root
      {"/opt/tavrin/..", nullopt},
      {"/opt/Helpers/tavrin-old", nullopt},
      {"/opt/Helpers/Tavrin", nullopt},
      {"/opt/Helpers/tavrin/.", "/opt/Helpers/tavrin"},
      {"Contents/Helpers/tavrin", nullopt},  // relative
      {"./tavrin", nullopt},
      {"", nullopt},
      {"/", nullopt},
      {std::string("/opt/\0/tavrin", 13), nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(standardizedCLIExecutablePath(c.input), c.standardized);
  }
}

TEST(RuntimeCLIExecutableRecords, UseSnakeCaseKeysAndRequireEveryField) {
  const RuntimeCLIExecutableRequest request{.executablePath = "/opt/C.app/Contents/Helpers/tavrin"};
  EXPECT_EQ(corvelEncode(request), R"({"executable_path":"/opt/C.app/Contents/Helpers/tavrin"})");
  EXPECT_EQ(corvelDecode<RuntimeCLIExecutableRequest>(corvelEncode(request)), request);
  // The camel-case spelling counts as a missing field, not as an alias.
  EXPECT_THROW(corvelDecode<RuntimeCLIExecutableRequest>(R"({"executablePath":"/x/tavrin"})"),
               JsonDecodeError);

  // With installed set to false, the comparison below also shows that a false flag is written out
  // rather than omitted.
  const RuntimeCLIExecutableStatus status{.installed = false,
                                          .destinationPath = "/home/ada/.local/bin/tavrin",
                                          .executablePath = request.executablePath};
  const Json encoded = encodeJson(status);
  EXPECT_EQ(encoded, Json::parse(R"({"installed":false,
      "destination_path":"/home/ada/.local/bin/tavrin",
      "executable_path":"/opt/C.app/Contents/Helpers/tavrin"})"));
  EXPECT_EQ(decodeJson<RuntimeCLIExecutableStatus>(encoded), status);
  for (const char* key : {"installed", "destination_path", "executable_path"}) {
    SCOPED_TRACE(key);
    // A fresh copy each round leaves exactly one key missing, so a throw can be traced to that
    // key.
    Json missing = encoded;
    missing.erase(key);
    EXPECT_THROW(decodeJson<RuntimeCLIExecutableStatus>(missing), JsonDecodeError);
  }
}

}  // namespace
}  // namespace corvel
