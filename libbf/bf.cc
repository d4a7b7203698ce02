/*
 * Encrypts and decrypts credential texts with one process-wide Blowfish key set up lazily.
 * keyReady drives a state machine in gState: the first caller moves it from uninitialised to
 * initialising, runs setUp to fill gCipher and gIv, then publishes ready or failed, while
 * concurrent callers poll until it leaves initialising. Decrypt and Encrypt run CBC over 8-byte
 * blocks from gIv, converting to and from the "G"-prefixed hex form.
 */
#include "libbf/bf.h"

#include <limits.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include <atomic>

#include "libbf/blowfish.h"
#include "libbf/keysource.h"
#include "libio/io.h"
#include "log/log.h"

namespace {

constexpr int kRounds = 20;

// Set-up states.
constexpr int kUninitialised = 2;
constexpr int kInitialising = 1;
constexpr int kReady = 0;
constexpr int kFailed = -99;

// How long a caller waits for another thread's set-up.
constexpr int kWaitTries = 819200;
// With 819200 tries, a 50 ms sleep on every 4096th and a yield otherwise, a waiter sleeps 200
// times, about ten seconds plus the yields.
constexpr int kSleepEvery = 4096;
constexpr long kSleepNanos = 50L * 1000 * 1000;

// Only the thread whose compare-exchange moves this away from uninitialised runs setUp, and
// nothing here sets it back, so set-up runs at most once per process.
std::atomic<int> gState{kUninitialised};
// Written once by the thread that sets up, before the state becomes ready;
// only read afterwards. Never freed: other threads may use it until exit.
Blowfish* gCipher = nullptr;
uint8_t gIv[BfKeyMaterial::kIvSize];

// Reads the key material and builds the key schedule. Returns 0 or the
// failure code of the legacy key library.
int setUp() {
  LOG_SCOPE("(global)", "setUp");
  BfKeyMaterial material;
  std::string file = bfKeyFileName();
  int rc = bfReadKeyFile(file.c_str(), &material);
  if (rc != 0) {
    log.msg(__LINE__, 8, "no key from '%s' (%d), trying %s", file.c_str(), rc, kBfLegacyLibrary);
    rc = bfLoadLegacyKey(&material);
  }
  if (rc == 0) {
    Blowfish* cipher = new Blowfish(kRounds);
    cipher->setKey(material.key, sizeof material.key);
    gCipher = cipher;
    memcpy(gIv, material.iv, sizeof gIv);
    log.msg(__LINE__, 8, "BF component initialised");
  }
  // The key material is wiped on success and failure alike, once the cipher holds its own key
  // schedule.
  io::wipe(&material, sizeof material);
  return rc;
}

// Sets the key up on the first call; true when a key is ready.
bool keyReady() {
  int state = gState.load(std::memory_order_acquire);
  if (state == kReady) return true;
  if (state == kUninitialised) {
    int expected = kUninitialised;
    if (gState.compare_exchange_strong(expected, kInitialising, std::memory_order_acq_rel)) {
      int rc = setUp();
      int busy = kInitialising;
      int result = rc == 0 ? kReady : kFailed;
      // Release ordering makes gCipher and gIv visible to any thread whose acquire load later sees
      // ready; the exchange fails only if the state is no longer initialising.
      if (!gState.compare_exchange_strong(busy, result, std::memory_order_acq_rel)) {
        fprintf(stderr, "FATAL error in initialization of BF component\n");
        gState.store(kFailed, std::memory_order_release);
        return false;
      }
      if (rc != 0) {
        fprintf(stderr, "ERROR(%d): Could not initialize BF component (state: %d).\n", rc, kFailed);
      }
      return rc == 0;
    }
    // Lost the race: expected now holds the current state, which the loop below polls only while
    // it is initialising.
    state = expected;
  }
  // Another thread is setting up: wait for it, within bounds.
  for (int i = 1; state == kInitialising && i <= kWaitTries; i++) {
    if (i % kSleepEvery == 0) {
      struct timespec ts = {0, kSleepNanos};
      nanosleep(&ts, nullptr);
    } else {
      sched_yield();
    }
    state = gState.load(std::memory_order_acquire);
  }
  // A waiter that runs out of tries returns false though the setter may still finish; a later call
  // then sees ready.
  return state == kReady;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

void setEmpty(char* out, size_t outSize) {
  if (out && outSize > 0) out[0] = '\0';
}

}  // namespace

int Decrypt(const char* text, char* out, size_t outSize) {
  LOG_SCOPE("(global)", "Decrypt");
  // The value itself is never logged.
  log.msg(__LINE__, 9, "par:(text=%s, outSize=%zu)", text ? "..." : "NULL", outSize);
  if (!keyReady()) {
    setEmpty(out, outSize);
    return 1;
  }
  if (!text || text[0] != 'G') return 1;
  size_t len = strlen(text);
  if (len % 2 == 0) return 1;
  // A text of 17 characters, "G" plus 16 digits, gives n = 8 cipher bytes; an even length cannot
  // be "G" plus whole digit pairs.
  size_t n = (len - 1) / 2;
  if (n % 8 != 0) {
    log.msg(__LINE__, 5, "encrypted value of %zu bytes, not a multiple of 8", n);
    return 1;
  }
  // All digits are checked before any output is written, so a malformed text leaves out untouched.
  for (size_t i = 1; i < len; i++) {
    if (hexValue(text[i]) < 0) {
      log.msg(__LINE__, 5, "encrypted value with a character that is not a hexadecimal digit");
      return 1;
    }
  }
  if (n == 0) return 0;
  if (!out || outSize < n) {
    log.msg(__LINE__, 5, "output of %zu bytes too small for %zu", outSize, n);
    return 1;
  }

  uint8_t prev[8], cipher[8], block[8];
  memcpy(prev, gIv, sizeof prev);
  const char* hex = text + 1;
  // Each plain block is the decrypted cipher block XORed with the previous cipher block, gIv for
  // the first.
  for (size_t off = 0; off < n; off += 8) {
    for (int i = 0; i < 8; i++, hex += 2) {
      cipher[i] = static_cast<uint8_t>(hexValue(hex[0]) << 4 | hexValue(hex[1]));
    }
    memcpy(block, cipher, sizeof block);
    gCipher->decryptBlock(block);
    for (int i = 0; i < 8; i++) out[off + i] = static_cast<char>(block[i] ^ prev[i]);
    memcpy(prev, cipher, sizeof prev);
  }
  io::wipe(block, sizeof block);
  // Only the first n bytes are searched, so a returned value is terminated within out.
  if (!memchr(out, '\0', n)) {
    // Not a value this cipher wrote (wrong key or damaged): never hand out
    // an unterminated text.
    log.msg(__LINE__, 5, "decrypted value has no end; wrong key or damaged value");
    io::wipe(out, n);
    return 1;
  }
  return 0;
}

int Encrypt(const char* plain, char* out, size_t outSize) {
  LOG_SCOPE("(global)", "Encrypt");
  log.msg(__LINE__, 9, "par:(plain=%s, outSize=%zu)", plain ? "..." : "NULL", outSize);
  setEmpty(out, outSize);
  if (!keyReady() || !plain || !out) return 0;
  size_t len = strlen(plain);
  // There is always room for a NUL: length 7 gives n = 8, length 8 gives n = 16.
  size_t n = (len / 8 + 1) * 8;  // the value, its NUL, zero fill
  // The cap keeps 2 * n within int for the return value; out needs "G", 2 * n digits and a NUL, 18
  // bytes for n = 8.
  if (n > (INT_MAX - 2) / 2 || outSize < 2 + 2 * n) {
    log.msg(__LINE__, 5, "output of %zu bytes too small for a value of %zu", outSize, len);
    return 0;
  }

  static const char kHex[] = "0123456789ABCDEF";
  uint8_t prev[8], block[8];
  memcpy(prev, gIv, sizeof prev);
  char* hex = out + 1;
  for (size_t off = 0; off < n; off += 8) {
    for (size_t i = 0; i < 8; i++) {
      uint8_t b = off + i < len ? static_cast<uint8_t>(plain[off + i]) : 0;
      block[i] = b ^ prev[i];
    }
    gCipher->encryptBlock(block);
    for (int i = 0; i < 8; i++) {
      *hex++ = kHex[block[i] >> 4];
      *hex++ = kHex[block[i] & 0xF];
    }
    memcpy(prev, block, sizeof prev);
  }
  *hex = '\0';
  out[0] = 'G';
  io::wipe(block, sizeof block);
  return static_cast<int>(2 * n);
}

std::string BfExposedKeyFile() {
  std::string file = bfKeyFileName();
  struct stat status;
  // Only an existing regular file whose mode bfReadableByOthers flags is named; a stat failure
  // yields empty.
  if (stat(file.c_str(), &status) != 0 || !S_ISREG(status.st_mode) ||
      !bfReadableByOthers(status.st_mode))
    return std::string();
  return file;
}
