/*
 * Returns the STOWAGE_VERSION string given at build time.
 */
#include "dsserver/ops/version.h"

const char* serverVersion() { return STOWAGE_VERSION; }
