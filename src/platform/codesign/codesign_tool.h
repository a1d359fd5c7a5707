// The build's signing tool, corvel-codesign:
//
//   corvel-codesign install SOURCE BUNDLE RELATIVE_PATH
//   corvel-codesign sign --key KEY.pem --bundle BUNDLE [--expect-public-key BASE64]
//                        [--bundle-identifier IDENTIFIER]
//                        [--executable RELATIVE_PATH=IDENTIFIER]...
//   corvel-codesign verify [--trusted-key BASE64] PATH...
//
// `sign` refuses a key other than the one the build trusts (or `--expect-public-key`), so that
// a build never makes a bundle its own programs refuse. `--bundle-identifier` names the bundle
// itself in its manifest.
// `verify` trusts the build's key unless told otherwise and prints one line per path.
#pragma once

#include <ostream>
#include <span>
#include <string_view>

namespace corvel::codesign {

/// Runs the tool on `arguments` (without the program name): 0 on success, 1 when signing fails
/// or a path is refused, 2 for a usage error.
int runCodesignTool(std::span<const std::string_view> arguments, std::ostream& out,
                    std::ostream& err);

}  // namespace corvel::codesign
