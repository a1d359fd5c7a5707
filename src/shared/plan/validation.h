// The error of every record check of the shared contracts, and the shared field rules.
#pragma once

#include <string>
#include <string_view>

#include "shared/foundation/error.h"

namespace corvel {

/// Names the first invalid field of a record by its JSON path without list indices
/// ("identity.release_id"). No failure reason, no recovery suggestion.
class RuntimePlanValidationError : public CorvelError {
 public:
  explicit RuntimePlanValidationError(std::string field);

  const std::string& field() const { return field_; }
  bool operator==(const RuntimePlanValidationError& other) const { return field_ == other.field_; }

 private:
  std::string field_;
};

}  // namespace corvel
