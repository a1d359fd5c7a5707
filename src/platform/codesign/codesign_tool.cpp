/*
 * Parses a command line into one of three commands and turns its outcome into an exit status. The
 * first argument picks the command, and the rest go to it as a cursor that is consumed from the
 * front. Commands report misuse by throwing UsageError and let other exceptions pass, so the
 * mapping to statuses 2 and 1 sits in one place at the end. Signing compares keys before it
 * touches the bundle, and verifying goes through all paths even after a refusal.
 */
#include "platform/codesign/codesign_tool.h"

#include <optional>
#include <string>
#include <vector>

#include "platform/codesign/bundle_signer.h"
#include "platform/codesign/code_signature.h"
#include "shared/foundation/encoding.h"

namespace corvel::codesign {

namespace {

constexpr std::string_view kUsage =
    "usage: corvel-codesign install SOURCE BUNDLE RELATIVE_PATH\n"
    "       corvel-codesign sign --key KEY.pem --bundle BUNDLE [--expect-public-key BASE64]\n"
    "                            [--bundle-identifier IDENTIFIER]\n"
    "                            [--executable RELATIVE_PATH=IDENTIFIER]...\n"
    "       corvel-codesign verify [--trusted-key BASE64] PATH...\n";

// Deliberately separate from std::exception, so the two handlers in runCodesignTool stay distinct:
// this one also prints the usage text and returns 2.
struct UsageError {
  std::string message;
};

std::optional<Ed25519PublicKey> publicKeyFromBase64(std::string_view text) {
  auto decoded = base64Decode(text);
  // Rejects both malformed base64 and a wrong length, which also keeps the copy below within the
  // fixed-size key.
  if (!decoded || decoded->size() != 32) return std::nullopt;
  Ed25519PublicKey key;
  std::copy(decoded->begin(), decoded->end(), key.begin());
  return key;
}

// Hands out option values one at a time.
class Arguments {
 public:
  // Only views the caller's arguments, which must outlive it. A copy advances on its own.
  explicit Arguments(std::span<const std::string_view> arguments) : rest_(arguments) {}
  bool empty() const { return rest_.empty(); }
  // Requires a non-empty remainder; callers test empty() first, or go through valueOf, which does.
  std::string_view next() {
    std::string_view front = rest_.front();
    rest_ = rest_.subspan(1);
    return front;
  }
  // Takes the following argument whatever it looks like: in "--key --bundle", the text "--bundle"
  // becomes the key path.
  std::string_view valueOf(std::string_view option) {
    if (rest_.empty()) throw UsageError{std::string(option) + " needs a value"};
    return next();
  }

 private:
  std::span<const std::string_view> rest_;
};

int install(Arguments arguments) {
  std::vector<std::string_view> positional;
  while (!arguments.empty()) positional.push_back(arguments.next());
  if (positional.size() != 3) throw UsageError{"install takes SOURCE BUNDLE RELATIVE_PATH"};
  installExecutable(positional[0], positional[1], std::string(positional[2]));
  return 0;
}

int sign(Arguments arguments, std::ostream& err) {
  std::optional<std::string_view> keyPath, bundle, expected;
  std::optional<std::string> bundleIdentifier;
  std::vector<BundleExecutable> executables;
  // A repeated single-value option keeps its last value, while each --executable adds an entry.
  while (!arguments.empty()) {
    std::string_view option = arguments.next();
    if (option == "--key") {
      keyPath = arguments.valueOf(option);
    } else if (option == "--bundle") {
      bundle = arguments.valueOf(option);
    } else if (option == "--expect-public-key") {
      expected = arguments.valueOf(option);
    } else if (option == "--bundle-identifier") {
      bundleIdentifier = std::string(arguments.valueOf(option));
    } else if (option == "--executable") {
      std::string_view value = arguments.valueOf(option);
      // Splits at the first equals sign, so "bin/a=b=c" means path "bin/a" and identifier "b=c".
      std::size_t equals = value.find('=');
      if (equals == std::string_view::npos) {
        throw UsageError{"--executable takes RELATIVE_PATH=IDENTIFIER"};
      }
      executables.push_back(
          {std::string(value.substr(0, equals)), std::string(value.substr(equals + 1))});
    } else {
      throw UsageError{"unknown option " + std::string(option)};
    }
  }
  if (!keyPath || !bundle) throw UsageError{"sign needs --key and --bundle"};
  // Starts from the build's key and is replaced only by a successfully decoded one, so it holds a
  // value when it is dereferenced below.
  std::optional<Ed25519PublicKey> expectedKey = buildTrustedSigningKey();
  if (expected) {
    expectedKey = publicKeyFromBase64(*expected);
    if (!expectedKey) throw UsageError{"--expect-public-key takes 32 bytes in base64"};
  }
  // The key file is read only after the arguments have passed their checks, so a usage error is
  // reported without opening it.
  SigningKey key = SigningKey::fromPemFile(*keyPath);
  // Must come before signBundle: a mismatch returns 1 with the bundle left as it was.
  if (key.publicKey() != *expectedKey) {
    err << "corvel-codesign: the key " << *keyPath << " is not the expected signing key\n";
    return 1;
  }
  signBundle(*bundle, key, std::move(executables), std::move(bundleIdentifier));
  return 0;
}

int verify(Arguments arguments, std::ostream& out) {
  // Checks run after parsing ends, so a --trusted-key applies to paths given before it too, and
  // the last one given wins.
  Ed25519PublicKey trusted = buildTrustedSigningKey();
  std::vector<std::string_view> paths;
  while (!arguments.empty()) {
    std::string_view argument = arguments.next();
    if (argument == "--trusted-key") {
      auto key = publicKeyFromBase64(arguments.valueOf(argument));
      if (!key) throw UsageError{"--trusted-key takes 32 bytes in base64"};
      trusted = *key;
    } else {
      paths.push_back(argument);
    }
  }
  if (paths.empty()) throw UsageError{"verify needs at least one PATH"};
  // Turns to 1 at the first refusal and stays there, while the remaining paths still get their
  // line.
  int result = 0;
  for (std::string_view path : paths) {
    CodeSignatureCheck check = checkStaticCode(path, trusted);
    out << path << ": ";
    // The presence of an identity decides acceptance; the status serves only to explain a refusal.
    if (check.identity) {
      out << check.identity->identifier << " " << check.identity->teamIdentifier << "\n";
    } else {
      out << "refused (" << describeCodeSignatureStatus(check.status) << ")\n";
      result = 1;
    }
  }
  return result;
}

}  // namespace

int runCodesignTool(std::span<const std::string_view> arguments, std::ostream& out,
                    std::ostream& err) {
  try {
    // Must precede subspan(1) and front(), which are undefined on an empty span.
    if (arguments.empty()) throw UsageError{"no command"};
    Arguments rest(arguments.subspan(1));
    std::string_view command = arguments.front();
    if (command == "install") return install(rest);
    if (command == "sign") return sign(rest, err);
    if (command == "verify") return verify(rest, out);
    throw UsageError{"unknown command " + std::string(command)};
  } catch (const UsageError& usage) {
    err << "corvel-codesign: " << usage.message << "\n" << kUsage;
    return 2;
  } catch (const std::exception& failure) {
    // Failures such as an exception from loading the key or signing land here, without the usage
    // text.
    err << "corvel-codesign: " << failure.what() << "\n";
    return 1;
  }
}

}  // namespace corvel::codesign
