#include "shared/plan/validation.h"

#include <utility>

namespace corvel {

RuntimePlanValidationError::RuntimePlanValidationError(std::string field)
    : CorvelError("The runtime plan contains an invalid " + field + "."), field_(std::move(field)) {}

}  // namespace corvel
