/*
 * Returns the server version string fixed at build time by STOWAGE_VERSION.
 */
#include "dsserver/version.h"

const char* serverVersion() { return STOWAGE_VERSION; }
