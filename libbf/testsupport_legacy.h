// Key material of the legacy key library that the tests build
// (testsupport_legacy.cc), so that tests can tell its key from others.
#ifndef STOWAGE_LIBBF_TESTSUPPORT_LEGACY_H_
#define STOWAGE_LIBBF_TESTSUPPORT_LEGACY_H_

#include <stdint.h>

// Pass phrase byte i is kLegacyPhraseBase + i; IV byte i is kLegacyIvBase + i.
constexpr uint8_t kLegacyPhraseBase = 0x40;
constexpr uint8_t kLegacyIvBase = 0xA0;

#endif  // STOWAGE_LIBBF_TESTSUPPORT_LEGACY_H_
