// The one reader of a database row as a status and the one reader of an attachment row as an
// attachment: every database family reads databases and attachments through them, so a row that
// does not decode or validate is refused in one place. Both run on the journal's queue inside
// their caller's call (and transaction); neither writes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agent/journal/journal_database.h"
#include "shared/database/database_attachment.h"
#include "shared/database/database_resources.h"

namespace tavrin {

/// Warning codes a database row may hold: sorted, unique, at most 64 of 1-128 bytes.
inline constexpr std::size_t kDatabaseWarningCodesMaximum = 64;
inline constexpr std::size_t kDatabaseWarningCodeMaximumBytes = 128;

/// The database as a status, with its count of attachments that are not detached and its newest
/// verified backup. No row is recordNotFound(databaseId); a kind, mode, state or count outside
/// its set is corruptDatabase("database resource metadata is invalid"); missing endpoint columns
/// of an external database are corruptDatabase("external database endpoint metadata is
/// incomplete"); bad warning codes corruptDatabase("database warning metadata is invalid"). The
/// resource record's own RuntimePlanValidationError and a decoding error of the warning codes pass
/// on unchanged.
corvel::RuntimeDatabaseStatusV2 requiredDatabaseStatus(RuntimeJournalDatabase& database,
                                                       const std::string& databaseId);

/// The attachment stored under `attachmentId` for `databaseId`, with its bindings ordered by name
/// then output, validated with its own rules (RuntimePlanValidationError passes on). No row, or
/// an access, kind or mode outside its set, is recordNotFound(attachmentId); an unknown binding
/// output is corruptDatabase("database binding output is invalid").
corvel::RuntimeDatabaseAttachmentV2 requiredDatabaseAttachmentSnapshot(
    RuntimeJournalDatabase& database, const std::string& attachmentId,
    const std::string& databaseId);

/// The bindings stored for `attachmentId`, ordered by name then output; an unknown output is
/// corruptDatabase("database binding output is invalid").
std::vector<corvel::RuntimeDatabaseEnvironmentBindingV2> storedDatabaseEnvironmentBindings(
    RuntimeJournalDatabase& database, const std::string& attachmentId);

}  // namespace tavrin
