/*
 * Loads the catalog of Node base images for managed builds and refuses it as a whole if any rule
 * fails. A provider holds either the document's bytes or a file path; load() passes the bytes to
 * fromDocument, which parses them, records their digest and validates before returning. Callers
 * then pick an image by Node major version. Nothing parsed is cached, so each load() repeats the
 * work, and a file is read again each time.
 */
#include "agent/deploy/managed_build_catalog.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <utility>

#include "agent/deploy/managed_build_catalog_document.h"
#include "platform/ipc/unique_fd.h"
#include "shared/foundation/build_identity.h"
#include "shared/foundation/encoding.h"
#include "shared/foundation/iso8601.h"

namespace tavrin {
namespace {

using corvel::Json;

constexpr std::string_view kInvalidMatrix =
    "the signed managed-build catalog has an invalid schema or incomplete Node matrix";

[[noreturn]] void failInvalidMatrix() {
  throw ManagedFrameworkAdapterFailure("managed_catalog_invalid", std::string(kInvalidMatrix));
}

// One message covers all the per-image rules, so it doesn't tell which of them failed.
[[noreturn]] void failMutableBase(const corvel::RuntimePlatformV1& platform) {
  throw ManagedFrameworkAdapterFailure("managed_catalog_invalid",
                                       "a managed-build base is mutable, non-" +
                                           architectureDisplayName(platform) +
                                           ", root, or has unpinned package-manager tools");
}

// The reason is appended right after the path, so it must read as the rest of that sentence, as in
// "is not a regular file".
[[noreturn]] void failUnavailable(const std::filesystem::path& path, std::string_view why) {
  throw ManagedFrameworkAdapterFailure(
      "managed_catalog_unavailable",
      "the local managed-build catalog " + path.string() + " " + std::string(why));
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Empty text is refused explicitly because all_of would accept it. isExactVersion relies on this
// to reject a version with an empty piece.
bool allDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), isDigit);
}

// YYYY-MM-DDTHH:MM:SS followed by Z or an offset ±HH:MM, and a real instant: the internet
// date-time without a fraction of a second.
bool isInternetDateTime(std::string_view text) {
  // Each d stands for a digit and the other characters for themselves. The shape has 19 characters
  // and the size test asks for one more, so the zone is never empty: 2024-01-02T03:04:05Z has 20.
  // A fraction such as .5Z lands in the zone part and fails there.
  static constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:dd";
  if (text.size() < kShape.size() + 1) return false;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    if (kShape[i] == 'd' ? !isDigit(text[i]) : text[i] != kShape[i]) return false;
  }
  const std::string_view zone = text.substr(kShape.size());
  const bool zoneWellFormed =
      zone == "Z" || (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && isDigit(zone[1]) &&
                      isDigit(zone[2]) && zone[3] == ':' && isDigit(zone[4]) && isDigit(zone[5]));
  // The shape alone would let month 13 through, so the parser has the last word.
  return zoneWellFormed && corvel::CorvelISO8601::parse(text).has_value();
}

// Takes the list by value because it sorts it; the caller's order stays as it was. Sorting brings
// equal entries side by side, where adjacent_find sees them.
bool hasDuplicates(std::vector<std::string> values) {
  std::sort(values.begin(), values.end());
  return std::adjacent_find(values.begin(), values.end()) != values.end();
}

// The checks run on the open descriptor, not on the path, so the file checked is the file read
// even if the path is replaced meanwhile. O_NONBLOCK keeps open() from waiting on a FIFO that has
// no writer; the regular-file check then refuses it.
std::vector<std::uint8_t> readLocalCatalog(const std::filesystem::path& path) {
  // The user's own configuration: a link to the file is followed, but it must end at a bounded
  // regular file.
  const corvel::ipc::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) {
    // ENOENT also covers a link whose target is gone and a missing parent directory.
    if (errno == ENOENT) failUnavailable(path, "does not exist; run scripts/base-images");
    failUnavailable(path, std::string("cannot be opened: ") + std::strerror(errno));
  }
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
    failUnavailable(path, "is not a regular file");
  }
  if (static_cast<std::uintmax_t>(status.st_size) >
      BuiltInManagedBuildCatalogProvider::maximumDocumentBytes) {
    failUnavailable(path, "is larger than 1 MiB");
  }
  std::vector<std::uint8_t> bytes;
  std::uint8_t buffer[16384];
  for (;;) {
    const ssize_t count = ::read(fd.get(), buffer, sizeof buffer);
    // A signal can interrupt read() before any data arrives; that is no failure, so the read is
    // tried again.
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) failUnavailable(path, std::string("cannot be read: ") + std::strerror(errno));
    if (count == 0) break;
    bytes.insert(bytes.end(), buffer, buffer + count);
    // The file may grow after fstat, so the limit is checked again on what was really read. The
    // buffer can pass it by at most one chunk of 16384 bytes before the failure.
    if (bytes.size() > BuiltInManagedBuildCatalogProvider::maximumDocumentBytes) {
      failUnavailable(path, "is larger than 1 MiB");
    }
  }
  return bytes;
}

}  // namespace

bool operator==(const ManagedFrameworkAdapterFailure& a, const ManagedFrameworkAdapterFailure& b) {
  return a.code() == b.code() && a.detail() == b.detail() && a.actionMessage() == b.actionMessage();
}

corvel::RuntimePlatformV1 managedBuildPlatform() {
  const auto platform = corvel::RuntimePlatformV1::thisMachine();
  if (!platform) {
    throw ManagedFrameworkAdapterFailure("adapter_internal_error",
                                         "this machine's architecture has no managed builds");
  }
  return *platform;
}

std::string architectureDisplayName(const corvel::RuntimePlatformV1& platform) {
  std::string name(corvel::rawValue(platform.architecture));
  // Maps ASCII letters only, independent of the locale: 'a' (97) becomes 'A' (65), while digits
  // and punctuation stay. A name such as arm64 would become ARM64.
  std::transform(name.begin(), name.end(), name.begin(),
                 [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; });
  return name;
}

// Cuts one piece off at each dot and needs exactly three, all digits. "9.1.0" gives 9, 1 and 0 and
// passes; "9.1" has two pieces, "9..0" has an empty one, and "9.1.0-rc" ends in a piece that isn't
// all digits. Ranges and tags such as "^9" or "latest" fail the same way.
bool isExactVersion(std::string_view version) {
  int pieces = 0;
  while (true) {
    const std::size_t dot = version.find('.');
    if (!allDigits(version.substr(0, dot))) return false;
    ++pieces;
    if (dot == std::string_view::npos) break;
    version.remove_prefix(dot + 1);
  }
  return pieces == 3;
}

void to_json(Json& out, const ManagedBuildBaseImage& value) {
  out = Json::object();
  corvel::putField(out, "node_major", value.nodeMajor);
  corvel::putField(out, "reference", value.reference);
  corvel::putField(out, "architecture", value.architecture);
  corvel::putField(out, "user", value.user);
  corvel::putField(out, "npm_version", value.npmVersion);
  corvel::putField(out, "pnpm_versions", value.pnpmVersions);
  corvel::putField(out, "yarn_versions", value.yarnVersions);
}

// Reads the same seven keys that to_json writes, so renaming one means changing both functions.
void from_json(const Json& in, ManagedBuildBaseImage& value) {
  value.nodeMajor = corvel::requireField<std::int64_t>(in, "node_major");
  value.reference = corvel::requireField<std::string>(in, "reference");
  value.architecture = corvel::requireField<std::string>(in, "architecture");
  value.user = corvel::requireField<std::string>(in, "user");
  value.npmVersion = corvel::requireField<std::string>(in, "npm_version");
  value.pnpmVersions = corvel::requireField<std::vector<std::string>>(in, "pnpm_versions");
  value.yarnVersions = corvel::requireField<std::vector<std::string>>(in, "yarn_versions");
}

ManagedBuildBaseImageCatalog ManagedBuildBaseImageCatalog::fromDocument(
    std::span<const std::uint8_t> data, const corvel::RuntimePlatformV1& platform) {
  const Json document =
      corvel::parseJson(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  ManagedBuildBaseImageCatalog catalog;
  catalog.schema_ = corvel::requireField<std::string>(document, "schema");
  catalog.catalogVersion_ = corvel::requireField<std::uint64_t>(document, "catalog_version");
  catalog.generatedAt_ = corvel::requireField<std::string>(document, "generated_at");
  catalog.images_ = corvel::requireField<std::vector<ManagedBuildBaseImage>>(document, "images");
  // The digest covers the raw bytes as received, not the parsed values, so even a change of white
  // space gives a different digest.
  catalog.digest_ = corvel::sha256Digest(data);
  catalog.platform_ = platform;
  // Must come last: validate() compares the images with platform_ and reads the other fields set
  // above.
  catalog.validate();
  return catalog;
}

void ManagedBuildBaseImageCatalog::validate() const {
  if (schema_ != schemaIdentifier || catalogVersion_ == 0 || !isInternetDateTime(generatedAt_)) {
    failInvalidMatrix();
  }
  std::set<std::int64_t> majors;
  for (const auto& image : images_) majors.insert(image.nodeMajor);
  // Both tests are needed. The set alone would accept 22, 22, 24, and the count alone 22, 22.
  // Together they leave exactly one image for each major, so the lookup in image() is never
  // ambiguous.
  if (images_.size() != 2 || majors != std::set<std::int64_t>{22, 24}) failInvalidMatrix();

  const std::string_view architecture = corvel::rawValue(platform_.architecture);
  for (const auto& image : images_) {
    const auto exact = [](const std::vector<std::string>& versions) {
      return std::all_of(versions.begin(), versions.end(),
                         [](const std::string& version) { return isExactVersion(version); });
    };
    // A single bad image refuses the whole catalog. The empty lists are tested separately because
    // exact() is true for a list without entries.
    if (image.architecture != architecture || image.user != requiredUser ||
        !isPinnedImage(image.reference) || !isExactVersion(image.npmVersion) ||
        image.pnpmVersions.empty() || image.yarnVersions.empty() || !exact(image.pnpmVersions) ||
        !exact(image.yarnVersions) || hasDuplicates(image.pnpmVersions) ||
        hasDuplicates(image.yarnVersions)) {
      failMutableBase(platform_);
    }
  }
}

bool ManagedBuildBaseImageCatalog::isPinnedImage(std::string_view reference) {
  // A reference is written into FROM lines: no white space or control character may reach one.
  if (std::any_of(reference.begin(), reference.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte <= 0x20 || byte == 0x7F;
      })) {
    return false;
  }
  static constexpr std::string_view kMarker = "@sha256:";
  // Splits at the last marker. An earlier digest would then stay in the name, where the test for
  // '@' refuses it.
  const std::size_t marker = reference.rfind(kMarker);
  if (marker == std::string_view::npos) return false;
  const std::string_view name = reference.substr(0, marker);
  const std::string_view hex = reference.substr(marker + kMarker.size());
  // A bare name such as node has no dot and is refused, while docker.io/library/node passes. An
  // empty name fails here too.
  if (name.find('.') == std::string_view::npos || name.find('@') != std::string_view::npos) {
    return false;
  }
  // A SHA-256 digest is 32 bytes, hence 64 hex digits. Upper-case digits are refused, which leaves
  // one spelling for each digest.
  return hex.size() == 64 && std::all_of(hex.begin(), hex.end(), [](char c) {
           return isDigit(c) || (c >= 'a' && c <= 'f');
         });
}

// The result points into this catalog's own list, so the catalog must outlive it: calling image()
// directly on the temporary from load() and keeping the reference would leave it dangling. After
// validation 22 and 24 are found, and any other major throws.
const ManagedBuildBaseImage& ManagedBuildBaseImageCatalog::image(std::int64_t nodeMajor) const {
  for (const auto& candidate : images_) {
    if (candidate.nodeMajor == nodeMajor) return candidate;
  }
  throw ManagedFrameworkAdapterFailure(
      "managed_base_image_missing", "the signed catalog has no Node " + std::to_string(nodeMajor) +
                                        " " + architectureDisplayName(platform_) + " base image");
}

void to_json(Json& out, const ManagedBuildBaseImageCatalog& value) {
  out = Json::object();
  corvel::putField(out, "schema", value.schema());
  corvel::putField(out, "catalog_version", value.catalogVersion());
  corvel::putField(out, "generated_at", value.generatedAt());
  corvel::putField(out, "images", value.images());
  // The digest is written for readers of the output only; fromDocument computes it from its input
  // and doesn't read this key.
  corvel::putField(out, "digest", value.digest());
}

// One of the two arguments must be set. load() looks at the file first and otherwise dereferences
// the document without a null check.
BuiltInManagedBuildCatalogProvider::BuiltInManagedBuildCatalogProvider(
    std::shared_ptr<const std::vector<std::uint8_t>> document,
    std::optional<std::filesystem::path> file)
    : document_(std::move(document)), file_(std::move(file)) {}

BuiltInManagedBuildCatalogProvider::BuiltInManagedBuildCatalogProvider() {
  if (corvel::TavrinBuildIdentity::buildFlavour() ==
      corvel::TavrinBuildIdentity::BuildFlavour::release) {
    // Created once per process on first use; a release build never looks for a local file.
    static const auto compiledIn = std::make_shared<const std::vector<std::uint8_t>>(
        embedded::kManagedBuildCatalogJson.begin(), embedded::kManagedBuildCatalogJson.end());
    document_ = compiledIn;
  } else {
    // Only the path is settled here. The file is opened in load(), so a missing catalog is
    // reported there and not by the constructor.
    file_ = localCatalogPath();
  }
}

BuiltInManagedBuildCatalogProvider BuiltInManagedBuildCatalogProvider::forDocument(
    std::vector<std::uint8_t> document) {
  // The bytes are moved into a shared constant vector, so copies of the provider share one
  // document.
  return BuiltInManagedBuildCatalogProvider(
      std::make_shared<const std::vector<std::uint8_t>>(std::move(document)), std::nullopt);
}

BuiltInManagedBuildCatalogProvider BuiltInManagedBuildCatalogProvider::forFile(
    std::filesystem::path path) {
  return BuiltInManagedBuildCatalogProvider(nullptr, std::move(path));
}

// Tries XDG_CONFIG_HOME, then HOME, then the effective user's passwd entry, and at last "/". A
// variable counts only if it starts with a slash, so an empty or relative value is passed over.
// With XDG_CONFIG_HOME unset and HOME=/home/dev the result is
// /home/dev/.config/tavrin/managed-build-catalog.json.
std::filesystem::path BuiltInManagedBuildCatalogProvider::localCatalogPath() {
  std::filesystem::path config;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') {
    config = xdg;
  } else {
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] != '/') {
      // getpwuid returns storage that a later passwd call may overwrite, so home is copied into a
      // path below before anything else runs.
      const passwd* entry = ::getpwuid(::geteuid());
      home = entry != nullptr && entry->pw_dir != nullptr ? entry->pw_dir : "/";
    }
    config = std::filesystem::path(home) / ".config";
  }
  return config / "tavrin" / "managed-build-catalog.json";
}

ManagedBuildBaseImageCatalog BuiltInManagedBuildCatalogProvider::load() const {
  // The temporary byte vector lives until the end of this full expression, which covers the whole
  // call that views it.
  if (file_) return ManagedBuildBaseImageCatalog::fromDocument(readLocalCatalog(*file_));
  return ManagedBuildBaseImageCatalog::fromDocument(*document_);
}

}  // namespace tavrin
