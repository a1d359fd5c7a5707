// The operation table is transcribed by hand; these checks keep the transcription honest.
#include "shared/agent/operation_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace corvel {
namespace {

// Goes from spelling to enumerator by a linear search of the shared name list, so a label missing
// from that list makes a selector unparsable.
std::optional<DescriptorLabel> labelNamed(std::string_view name) {
  for (const auto& [label, spelling] : kDescriptorLabelNames) {
    if (spelling == name) return label;
  }
  return std::nullopt;
}

// "deploy:directory:buildSecrets:withReply:" -> {directory, buildSecrets}; nothing when the
// selector does not have the shape every operation has.
std::optional<std::vector<DescriptorLabel>> labelsIn(std::string_view selector) {
  std::vector<std::string_view> parts;
  while (!selector.empty()) {
    const auto colon = selector.find(':');
    // Every part has to end in a colon, so leftover text such as "withReply" without one rejects
    // the whole selector.
    if (colon == std::string_view::npos) return std::nullopt;
    parts.push_back(selector.substr(0, colon));
    selector.remove_prefix(colon + 1);
  }
  // The shortest valid shape is a method name and withReply, as in "runtimeStatus:withReply:".
  if (parts.size() < 2 || parts.back() != "withReply") return std::nullopt;
  std::vector<DescriptorLabel> labels;
  // Skips the method name in front and withReply at the end. With only those two parts the loop
  // does not run, and the result is an empty list, which is distinct from the failure value.
  for (std::size_t i = 1; i + 1 < parts.size(); ++i) {
    const auto label = labelNamed(parts[i]);
    if (!label) return std::nullopt;
    labels.push_back(*label);
  }
  return labels;
}

TEST(OperationTable, EachServiceHasItsOperationsOnce) {
  // The totals are literals, so adding or removing a row means updating them deliberately.
  EXPECT_EQ(RuntimeAgentXPCProtocol::operations.size(), 79u);
  EXPECT_EQ(RuntimeAgentCLIXPCProtocol::operations.size(), 39u);
  for (const auto& service : {kRuntimeAgentService, kRuntimeAgentCLIService}) {
    SCOPED_TRACE(service.serviceName);
    std::set<std::string_view> seen;
    for (const auto& operation : service.operations) {
      // The insertion reports false for a selector already seen. The set is new for each service,
      // because the two tables may share selectors.
      EXPECT_TRUE(seen.insert(operation.selector).second) << operation.selector;
    }
  }
}

TEST(OperationTable, DescriptorLabelsAreThoseOfTheSelector) {
  std::size_t most = 0;
  for (const auto& service : {kRuntimeAgentService, kRuntimeAgentCLIService}) {
    for (const auto& operation : service.operations) {
      SCOPED_TRACE(operation.selector);
      const auto parsed = labelsIn(operation.selector);
      // This has to stop the test, since the next check dereferences the parsed result.
      ASSERT_TRUE(parsed);
      // Compares length and order as well as content, so two swapped labels fail.
      EXPECT_TRUE(std::ranges::equal(*parsed, operation.descriptorLabels()));
      most = std::max(most, operation.descriptorCount);
    }
  }
  // Demands equality: the limit must be reached by some row, not merely respected.
  EXPECT_EQ(most, kMaxOperationDescriptors);
}

TEST(OperationTable, TheCommandLineServiceSharesAllButItsOwnOperations) {
  // Lists the rows the desktop table must not have; every other command-line row must exist there
  // too.
  const std::set<std::string_view> cliOnly = {
      "proposeRuntimeCLIProjectBinding:withReply:",
      "resolveRuntimeCLIProjectBinding:withReply:",
      "bindRuntimeCLIProject:withReply:",
      "removeRuntimeCLIProjectBinding:withReply:",
      "activateAgentOwnedDatabaseReconfigurationV2:withReply:",
      "runRuntimeTaskV1:withReply:",
      "runtimeEnvironmentV1:withReply:",
      "mutateRuntimeEnvironmentV1:value:withReply:",
      "resumeRuntimeCLIProjectDeploymentV1:directory:withReply:",
      "resumeRuntimeCLIProjectDeploymentV2:directory:buildSecrets:runtimeSecrets:withReply:",
      "reuseRuntimeCLIProjectSecretReferencesV1:buildSecrets:runtimeSecrets:withReply:",
      "listRuntimeOperations:withReply:",
  };
  for (const auto& operation : RuntimeAgentCLIXPCProtocol::operations) {
    SCOPED_TRACE(operation.selector);
    const bool onDesktop =
        findOperation(RuntimeAgentXPCProtocol::operations, operation.selector) != nullptr;
    // Exactly one of the two must hold. A row found in both places fails, and so does one found in
    // neither.
    EXPECT_NE(onDesktop, cliOnly.contains(operation.selector));
  }
  EXPECT_EQ(
      findOperation(RuntimeAgentCLIXPCProtocol::operations, "setRuntimeServerMode:withReply:"),
      nullptr);
}

}  // namespace
}  // namespace corvel
