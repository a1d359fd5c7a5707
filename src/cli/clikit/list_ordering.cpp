/*
 * Sorts lists in place so that the same items come out in the same order however they arrived.
 * Each function compares one or more keys in turn, and items equal on all of them keep their
 * incoming order because the sort is stable. A key that is not compared, such as a secret's
 * version, therefore cannot move an item.
 */
#include "cli/clikit/list_ordering.h"

#include <algorithm>
#include <string_view>
#include <tuple>

namespace tavrin::TavrinCLI {

void sortSecretReferences(std::vector<corvel::RuntimeSecretReferenceV1>& references) {
  std::stable_sort(references.begin(), references.end(), [](const auto& a, const auto& b) {
    return std::tuple(corvel::rawValue(a.scope), std::string_view(a.name)) <
           std::tuple(corvel::rawValue(b.scope), std::string_view(b.name));
  });
}

void sortEnvironmentIntents(std::vector<corvel::RuntimeCLIEnvironmentIntentV1>& intents) {
  std::stable_sort(intents.begin(), intents.end(), [](const auto& a, const auto& b) {
    return std::tuple(corvel::rawValue(a.scope), std::string_view(a.name)) <
           std::tuple(corvel::rawValue(b.scope), std::string_view(b.name));
  });
}

// Name leads here, unlike the two sorts above, so the outputs bound to one variable name end up
// next to each other.
void sortEnvironmentBindings(std::vector<corvel::RuntimeDatabaseEnvironmentBindingV2>& bindings) {
  std::stable_sort(bindings.begin(), bindings.end(), [](const auto& a, const auto& b) {
    return std::tuple(std::string_view(a.name), corvel::rawValue(a.output)) <
           std::tuple(std::string_view(b.name), corvel::rawValue(b.output));
  });
}

void sortDatabases(std::vector<CLIDatabaseSummary>& databases) {
  // Identifiers compare as text, not as numbers: "app10" comes before "app2".
  std::stable_sort(databases.begin(), databases.end(),
                   [](const auto& a, const auto& b) { return a.id < b.id; });
}

void sortAttachments(std::vector<corvel::RuntimeDatabaseAttachmentV2>& attachments) {
  std::stable_sort(attachments.begin(), attachments.end(), [](const auto& a, const auto& b) {
    return std::tie(a.databaseId, a.attachmentId) < std::tie(b.databaseId, b.attachmentId);
  });
}

void sortLogLines(std::vector<corvel::RuntimeLogLine>& lines) {
  std::stable_sort(lines.begin(), lines.end(), [](const auto& left, const auto& right) {
    // True when exactly one line has a timestamp, and that line goes first. Past this point both
    // have one or neither has, so testing left is enough before reading right.
    if (left.timestamp.has_value() != right.timestamp.has_value()) {
      return left.timestamp.has_value();
    }
    if (left.timestamp && *left.timestamp != *right.timestamp) {
      return *left.timestamp < *right.timestamp;
    }
    // Reached when the times are equal or both are absent.
    return left.sequence < right.sequence;
  });
}

}  // namespace tavrin::TavrinCLI
