// A stand-in for the legacy key library, built only for the tests in three
// flavours: complete, without bflegacyGetPhrase (BFLEGACY_NO_PHRASE) and
// without bflegacyGetCbcIv (BFLEGACY_NO_IV).
//
// When BFLEGACY_TEST_COUNT_FILE is set, every call for the phrase appends a
// line to that file; BFLEGACY_TEST_DELAY_MS makes that call slow, so that
// tests can catch other threads while the key is being set up;
// BFLEGACY_TEST_WAIT_FILE holds that call until the file exists (at most
// two minutes).
#include <fcntl.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include "libbf/testsupport_legacy.h"

namespace {

struct Material {
  unsigned char phrase[88];
  unsigned char iv[8];
  Material() {
    for (int i = 0; i < 88; i++) phrase[i] = static_cast<unsigned char>(kLegacyPhraseBase + i);
    for (int i = 0; i < 8; i++) iv[i] = static_cast<unsigned char>(kLegacyIvBase + i);
  }
};
const Material material;

}  // namespace

extern "C" {

#ifndef BFLEGACY_NO_PHRASE
__attribute__((visibility("default"))) const unsigned char* bflegacyGetPhrase() {
  if (const char* file = getenv("BFLEGACY_TEST_COUNT_FILE")) {
    int fd = open(file, O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd >= 0) {
      (void)!write(fd, "call\n", 5);
      close(fd);
    }
  }
  if (const char* ms = getenv("BFLEGACY_TEST_DELAY_MS")) {
    long n = atol(ms);
    struct timespec ts = {n / 1000, (n % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
  }
  if (const char* file = getenv("BFLEGACY_TEST_WAIT_FILE")) {
    for (int i = 0; i < 12000 && access(file, F_OK) != 0; i++) {
      struct timespec ts = {0, 10 * 1000 * 1000};
      nanosleep(&ts, nullptr);
    }
  }
  return material.phrase;
}
#endif

#ifndef BFLEGACY_NO_IV
__attribute__((visibility("default"))) const unsigned char* bflegacyGetCbcIv() {
  return material.iv;
}
#endif

}  // extern "C"
