#include "shared/database/database_attachment.h"

namespace corvel {

void to_json(Json& out, const RuntimeDatabaseEnvironmentBindingV2& value) {
  putField(out, "name", value.name);
  putField(out, "output", value.output);
}

void from_json(const Json& in, RuntimeDatabaseEnvironmentBindingV2& value) {
  value.name = requireField<std::string>(in, "name");
  value.output = requireField<RuntimeDatabaseBindingOutputV2>(in, "output");
}

void to_json(Json& out, const RuntimeDatabaseAttachmentV2& value) {
  putField(out, "database_id", value.databaseId);
  putField(out, "attachment_id", value.attachmentId);
  putField(out, "runtime_application_id", value.runtimeApplicationId);
  putField(out, "placement_device_id", value.placementDeviceId);
  putField(out, "revision", value.revision);
  putField(out, "credential_generation", value.credentialGeneration);
  putField(out, "kind", value.kind);
  putField(out, "mode", value.mode);
  putField(out, "access", value.access);
  putOptional(out, "private_hostname", value.privateHostname);
  putOptional(out, "external_hostname", value.externalHostname);
  putOptional(out, "sqlite_path", value.sqlitePath);
  putField(out, "environment", value.environment);
}

void from_json(const Json& in, RuntimeDatabaseAttachmentV2& value) {
  value.databaseId = requireField<std::string>(in, "database_id");
  value.attachmentId = requireField<std::string>(in, "attachment_id");
  value.runtimeApplicationId = requireField<std::string>(in, "runtime_application_id");
  value.placementDeviceId = requireField<std::string>(in, "placement_device_id");
  value.revision = requireField<std::uint64_t>(in, "revision");
  value.credentialGeneration = requireField<std::uint64_t>(in, "credential_generation");
  value.kind = requireField<RuntimeDatabaseKindV2>(in, "kind");
  value.mode = requireField<RuntimeDatabaseModeV2>(in, "mode");
  value.access = requireField<RuntimeDatabaseAccessV2>(in, "access");
  value.privateHostname = optionalField<std::string>(in, "private_hostname");
  value.externalHostname = optionalField<std::string>(in, "external_hostname");
  value.sqlitePath = optionalField<std::string>(in, "sqlite_path");
  value.environment =
      requireField<std::vector<RuntimeDatabaseEnvironmentBindingV2>>(in, "environment");
}

}  // namespace corvel
