// Decryption and encryption of archive credentials.
//
// An encrypted value is the letter "G" followed by two upper-case
// hexadecimal digits per cipher byte. The plain value inside is the text,
// one NUL byte, and NUL bytes up to the next multiple of 8. The cipher is a
// 20-round Blowfish in CBC mode with one process-wide key, set up once on
// the first call from the key file (BFKEYFILE, else $CONFIG/setup/bfkey,
// else ./bfkey) or, failing that, from the legacy key library
// libBfLegacyMD.so. Both functions may be called from several threads.
#ifndef STOWAGE_LIBBF_BF_H_
#define STOWAGE_LIBBF_BF_H_

#include <stddef.h>

#include <string>

// Decrypts `text` into `out`, which holds `outSize` bytes.
// Returns 0 when decrypted: `out` holds the plain value, NUL-terminated
// ("G" alone decrypts to nothing and leaves `out` as it was).
// Returns 1 when not decrypted:
//  - no key can be set up: `out` becomes an empty string;
//  - `text` is not an encrypted value (null, first character not "G", even
//    length, a digit that is not hexadecimal, a byte count that is not a
//    multiple of 8) or `out` is too small for its bytes: `out` is left
//    untouched;
//  - the plain bytes hold no terminating NUL (wrong key or damaged value):
//    `out` becomes an empty string.
int Decrypt(const char* text, char* out, size_t outSize);

// Encrypts the NUL-terminated `plain` into `out`, which holds `outSize`
// bytes: "G", the hexadecimal digits and a NUL. A value of length L needs
// 2 + 2 * n bytes, n being L + 1 rounded up to a multiple of 8.
// Returns the number of hexadecimal digits written (2 * n), or 0 when no key
// can be set up or `out` is too small; `out` is then an empty string.
int Encrypt(const char* plain, char* out, size_t outSize);

// The name of the key file (as above) when it exists and its group or
// others may read it; empty otherwise. Such a file exposes every encrypted
// credential to the users who can read it.
std::string BfExposedKeyFile();

#endif  // STOWAGE_LIBBF_BF_H_
