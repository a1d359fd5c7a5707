/* Supplies three of the build's constants as string literals, which outlive all callers. */
const char* tavrin_expected_team_identifier(void) { return ""; }
const char* tavrin_agent_root_public_key_base64(void) { return ""; }
const char* tavrin_edge_websocket_url(void) { return ""; }
