/*
 * Builds the ambiguous-release error in one place, so every instantiation of the header's map
 * template throws the same one.
 */
#include "agent/service/subsystem_callbacks.h"

namespace tavrin {

corvel::DomainError ambiguousActiveReleaseAuthorityError() {
  return corvel::RuntimeAgentErrors::nsError(
      corvel::RuntimeAgentErrorCode::reconciliationFailed,
      "Tavrin found ambiguous active-release recovery authority.");
}

}  // namespace tavrin
