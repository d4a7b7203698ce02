// The CRC-32 of a component's data, taken while it is sent.
#include "libdsc2/dsc.h"
#include "libdsc2/state.h"
#include "libdsc2/transport.h"

void dscSetCompCrc32(int on) { transport().wantCrc32(on != 0); }

int dscGetLastCrc32(uint32_t* crc) { return crc && transport().lastCrc32(crc) ? 1 : 0; }
