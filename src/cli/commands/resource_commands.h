// The resource commands the tool runs itself, installed into the front end's dispatch.
#pragma once

namespace tavrin::TavrinCLI {

void installResourceCommands();

}  // namespace tavrin::TavrinCLI
