#include "platform/codesign/code_signature_manifest.h"

#include <algorithm>
#include <set>

#include "platform/codesign/code_requirement.h"
#include "shared/foundation/canonical_json.h"
#include "shared/foundation/encoding.h"

namespace corvel::codesign {

namespace {

bool isSafePathCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> decodeFixed(std::string_view text) {
  auto decoded = base64Decode(text);
  if (!decoded || decoded->size() != N) return std::nullopt;
  std::array<std::uint8_t, N> out;
  std::copy(decoded->begin(), decoded->end(), out.begin());
  return out;
}

std::string signingBytes(Json document) {
  document.erase("signature");
  return canonicalJson(document);
}

}  // namespace

const SignedExecutable* CodeSignatureManifest::find(std::string_view path) const {
  auto it = std::find_if(executables.begin(), executables.end(),
                         [&](const SignedExecutable& entry) { return entry.path == path; });
  return it == executables.end() ? nullptr : &*it;
}

bool isSafeBundleRelativePath(std::string_view path) {
  if (path.size() > 1024 || !path.starts_with("Contents/")) return false;
  if (path == kManifestDirectory || path.starts_with(std::string(kManifestDirectory) + "/")) {
    return false;
  }
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = std::min(path.find('/', start), path.size());
    std::string_view component = path.substr(start, end - start);
    if (component.empty() || component == "." || component == "..") return false;
    if (!std::all_of(component.begin(), component.end(), isSafePathCharacter)) return false;
    start = end + 1;
  }
  return true;
}

Json unsignedManifestDocument(const Ed25519PublicKey& signingPublicKey,
                              const std::vector<SignedExecutable>& executables,
                              const std::optional<std::string>& bundleIdentifier) {
  Json list = Json::array();
  for (const auto& entry : executables) {
    list.push_back({{"path", entry.path},
                    {"identifier", entry.identifier},
                    {"sha256", entry.sha256},
                    {"teamIdentifier", entry.teamIdentifier}});
  }
  Json document = {{"format", std::string(kManifestFormat)},
                   {"signingPublicKey", base64Encode(signingPublicKey)},
                   {"executables", std::move(list)}};
  if (bundleIdentifier) document["bundleIdentifier"] = *bundleIdentifier;
  return document;
}

Json signManifestDocument(Json document, const SigningKey& key) {
  std::string message = signingBytes(document);
  document["signature"] = base64Encode(key.sign(asBytes(message)));
  return document;
}

ManifestReading readManifest(std::string_view text) {
  using enum CodeSignatureStatus;
  // Size and depth are checked before anything is built or canonicalised: the reader runs for
  // every peer that connects, on manifests any process of the user can write.
  if (text.size() > kMaxManifestBytes) return {};
  try {
    Json document = parseJson(text);
    if (requireField<std::string>(document, "format") != kManifestFormat) return {};
    auto publicKey = decodeFixed<32>(requireField<std::string>(document, "signingPublicKey"));
    auto signature = decodeFixed<64>(requireField<std::string>(document, "signature"));
    if (!publicKey || !signature) return {};

    CodeSignatureManifest manifest{*publicKey, {}, *signature, std::nullopt};
    if (document.contains("bundleIdentifier")) {
      manifest.bundleIdentifier = requireField<std::string>(document, "bundleIdentifier");
      if (!isSafeCodeSigningValue(*manifest.bundleIdentifier)) return {};
    }
    const std::string team = teamIdentifierForSigningKey(*publicKey);
    bool unsafe = false;
    std::set<std::string, std::less<>> paths;
    auto entries = document.find("executables");
    if (entries == document.end() || !entries->is_array()) return {};
    for (const Json& item : *entries) {
      SignedExecutable entry{requireField<std::string>(item, "path"),
                             requireField<std::string>(item, "identifier"),
                             requireField<std::string>(item, "sha256"),
                             requireField<std::string>(item, "teamIdentifier")};
      if (!isSha256DigestString(entry.sha256) || entry.teamIdentifier != team ||
          !paths.insert(entry.path).second) {
        return {};
      }
      if (!isSafeBundleRelativePath(entry.path)) unsafe = true;
      manifest.executables.push_back(std::move(entry));
    }
    if (!verifySignature(*publicKey, asBytes(signingBytes(document)), *signature)) {
      return {badSignature, std::nullopt};
    }
    // Refused only once signed: a bad path in a forged manifest is a forgery first.
    if (unsafe) return {unsafePath, std::nullopt};
    return {valid, std::move(manifest)};
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace corvel::codesign
