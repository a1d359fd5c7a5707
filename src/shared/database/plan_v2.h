// The runtime plan of an application that uses databases: a complete version-1 plan whose own
// data section is none, plus up to 16 database attachments. Every program decodes, validates,
// encodes and hashes it the same way, so the hash is the plan's identity across programs. Plain
// value, safe to copy between threads; decoding checks only keys and types, `validate()` the
// content.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "shared/database/database_attachment.h"
#include "shared/foundation/domain_tags.h"
#include "shared/foundation/json.h"
#include "shared/plan/plan.h"
#include "shared/plan/plan_kinds.h"

namespace corvel {

struct RuntimePlanV2 {
  std::string schema;
  RuntimePlanV1 basePlan;
  /// Ascending by "databaseId:attachmentId"; receivers refuse rather than reorder.
  std::vector<RuntimeDatabaseAttachmentV2> databaseAttachments;

  static constexpr std::string_view schemaIdentifier = kRuntimePlanV2SchemaIdentifier;
  /// The plan hash tag followed by one zero byte: the literal's own terminating zero is taken in.
  static constexpr std::string_view hashDomain{DomainTags::kRuntimePlanV2Hash.data(),
                                               DomainTags::kRuntimePlanV2Hash.size() + 1};
  static constexpr std::size_t maximumCanonicalBytes = 196608;
  static constexpr std::size_t maximumDatabaseAttachments = 16;
  /// Per attachment and for the whole plan.
  static constexpr std::size_t maximumEnvironmentBindings = 64;

  /// Throws RuntimePlanValidationError for the first failed rule, in this order: schema, base
  /// data kind and attachment count ("database_plan"); the base plan's own error unchanged;
  /// attachment order and unique database and attachment identifiers ("database_attachments");
  /// each attachment's own error; an owner attachment for a release task
  /// ("release_task.database_access"); the application of every attachment
  /// ("database_attachments.runtime_application_id"); all bindings together
  /// ("database_environment_bindings"); the canonical size ("encoded_size").
  void validate() const;

  /// The canonical JSON (sorted keys, compact, "/" unescaped); validates first.
  std::vector<std::uint8_t> canonicalJSONData() const;
  /// "sha256:" and the hex SHA-256 of `hashDomain` followed by the canonical JSON; validates
  /// first.
  std::string planHash() const;
  /// The same digest of the plan as it stands, without validating it: for checks that compare a
  /// stored plan with its stored hash on purpose without judging the plan.
  std::string unvalidatedPlanHash() const;

  bool operator==(const RuntimePlanV2&) const = default;

 private:
  /// The canonical JSON of the plan as it stands, unchecked.
  std::string encodeCanonical() const;
};

void to_json(Json& out, const RuntimePlanV2& value);
void from_json(const Json& in, RuntimePlanV2& value);

}  // namespace corvel
