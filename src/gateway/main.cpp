/*
 * Process entry point: passes the arguments on and returns the gateway's exit code.
 */
#include "gateway/startup.h"

int main(int argc, char** argv) { return corvellink::gatewayMain(argc, argv); }
