/*
 * Composes the message from the method name before moving that name into the member, since the
 * base initializes first.
 */
#include "agent/executor/runtime_plan_adapters.h"

#include <utility>

namespace tavrin {

RuntimePlanIntegrationUnavailable::RuntimePlanIntegrationUnavailable(std::string adapterMethod)
    : corvel::CorvelError("The runtime operation needs an integration that is not connected: " +
                          adapterMethod + "."),
      adapterMethod_(std::move(adapterMethod)) {}

}  // namespace tavrin
