// The Blowfish block cipher with a chosen number of rounds. The classic
// cipher has 16 rounds and an 18-word P-array; with r rounds the P-array has
// r + 2 words, its initial values continuing the digits of pi into the first
// S-box (so 20 rounds take the 18 standard words and the first four words of
// the first S-box). Blocks are two 32-bit words, big-endian on the wire.
#ifndef STOWAGE_LIBBF_BLOWFISH_H_
#define STOWAGE_LIBBF_BLOWFISH_H_

#include <stddef.h>
#include <stdint.h>

class Blowfish {
 public:
  static constexpr int kMaxRounds = 20;

  // rounds: 1 to kMaxRounds; the tables start at their initial values.
  explicit Blowfish(int rounds);
  ~Blowfish();  // wipes the key schedule

  Blowfish(const Blowfish&) = delete;
  Blowfish& operator=(const Blowfish&) = delete;

  int rounds() const { return rounds_; }

  // Runs the key schedule over `len` key bytes (taken cyclically; len >= 1)
  // starting from the initial values.
  void setKey(const uint8_t* key, size_t len);

  void encrypt(uint32_t* left, uint32_t* right) const;
  void decrypt(uint32_t* left, uint32_t* right) const;

  // One 8-byte block, in place.
  void encryptBlock(uint8_t block[8]) const;
  void decryptBlock(uint8_t block[8]) const;

  // The published initial values (hexadecimal digits of pi).
  static const uint32_t kInitP[18];
  static const uint32_t kInitS[4][256];

 private:
  void reset();
  uint32_t f(uint32_t x) const {
    return ((s_[0][x >> 24] + s_[1][(x >> 16) & 0xFF]) ^ s_[2][(x >> 8) & 0xFF]) + s_[3][x & 0xFF];
  }

  int rounds_;
  uint32_t p_[kMaxRounds + 2];
  uint32_t s_[4][256];
};

#endif  // STOWAGE_LIBBF_BLOWFISH_H_
