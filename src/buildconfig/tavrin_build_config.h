/* The constants fixed when the programs are built. Read them only through
 * shared/foundation/build_identity.h, which refuses malformed values. */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* Each returns a constant NUL-terminated string that is never freed. */
const char* tavrin_expected_team_identifier(void);
const char* tavrin_agent_root_public_key_base64(void);
const char* tavrin_edge_websocket_url(void);
/* "local" or "release" (TAVRIN_BUILD_FLAVOUR). */
const char* tavrin_build_flavour(void);
/* PEM certificate of the local flavour's test certificate authority; empty in a release build. */
const char* tavrin_local_test_ca_certificate_pem(void);

#ifdef __cplusplus
}
#endif
