// The base of every login-keychain item of the agent that is named by service and account: the
// application secrets here, and the datastore and database credential stores. Writers add their
// own accessibility and label.
#pragma once

#include <string>

#include "platform/keychain/keychain.h"

namespace tavrin::RuntimeAgentLoginKeychainQuery {

/// A generic password of `service` and `account` that never leaves this computer.
corvel::keychain::ItemQuery make(std::string service, std::string account);

}  // namespace tavrin::RuntimeAgentLoginKeychainQuery
