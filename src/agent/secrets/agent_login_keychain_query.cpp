/*
 * Builds the Keychain query that identifies one generic password by service and account, with
 * synchronizable off so the item stays on this computer.
 */
#include "agent/secrets/agent_login_keychain_query.h"

#include <utility>

namespace tavrin::RuntimeAgentLoginKeychainQuery {

corvel::keychain::ItemQuery make(std::string service, std::string account) {
  return {.itemClass = corvel::keychain::ItemClass::genericPassword,
          .service = std::move(service),
          .account = std::move(account),
          .synchronizable = false};
}

}  // namespace tavrin::RuntimeAgentLoginKeychainQuery
