// Where the credential key comes from: the key file, or the legacy key
// library loaded at run time.
#ifndef STOWAGE_LIBBF_KEYSOURCE_H_
#define STOWAGE_LIBBF_KEYSOURCE_H_

#include <stdint.h>

#include <string>

struct BfKeyMaterial {
  static constexpr int kIvSize = 8;
  static constexpr int kKeySize = 88;
  uint8_t iv[kIvSize];
  uint8_t key[kKeySize];
};

// The key file: BFKEYFILE when set and not empty, else $CONFIG/setup/bfkey
// when CONFIG is set, else "bfkey" in the current directory.
std::string bfKeyFileName();

// True when group or others may read the file of `mode`.
inline bool bfReadableByOthers(unsigned mode) { return (mode & 044) != 0; }

// Reads 8 bytes of IV and then up to 88 key bytes, the key zero-filled to 88.
// Returns 0, 2 when the file cannot be opened, 3 when it holds fewer than 8
// IV bytes or no key byte (or cannot be read).
int bfReadKeyFile(const char* path, BfKeyMaterial* out);

// The library's file name as the run-time loader looks it up.
extern const char* const kBfLegacyLibrary;  // "libBfLegacyMD.so"

// Copies the key material and IV out of the legacy key library and unloads
// it. Returns 0, -1 when the library cannot be loaded, -2 without
// bflegacyGetPhrase, -3 without bflegacyGetCbcIv.
int bfLoadLegacyKey(BfKeyMaterial* out);

#endif  // STOWAGE_LIBBF_KEYSOURCE_H_
