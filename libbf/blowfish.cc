/*
 * Implements Blowfish with a round count clamped to 1..20: reset loads the pi tables, setKey XORs
 * the cyclic key into the P words and then encrypts a chained zero block to overwrite all P and
 * S-box entries, and the block methods wrap encrypt and decrypt in big-endian word conversion.
 */
#include "libbf/blowfish.h"

#include <string.h>

#include "libio/io.h"

namespace {

uint32_t load32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

void store32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

}  // namespace

// Out-of-range counts are clamped, 0 giving 1 and 25 giving 20, so p_ is never indexed past
// rounds_ + 1.
Blowfish::Blowfish(int rounds)
    : rounds_(rounds < 1            ? 1
              : rounds > kMaxRounds ? kMaxRounds
                                    : rounds) {
  reset();
}

Blowfish::~Blowfish() { io::wipe(this, sizeof *this); }

void Blowfish::reset() {
  // The P words continue the digits of pi into the first S-box.
  const uint32_t* digits = &kInitS[0][0];
  for (int i = 0; i < rounds_ + 2; i++) p_[i] = i < 18 ? kInitP[i] : digits[i - 18];
  memcpy(s_, kInitS, sizeof s_);
}

void Blowfish::setKey(const uint8_t* key, size_t len) {
  reset();
  // An empty key leaves the initial tables and avoids a modulo by zero below.
  if (len == 0) return;
  size_t k = 0;
  for (int i = 0; i < rounds_ + 2; i++) {
    uint32_t word = 0;
    for (int b = 0; b < 4; b++) {
      word = (word << 8) | key[k];
      k = (k + 1) % len;
    }
    p_[i] ^= word;
  }
  uint32_t l = 0, r = 0;
  // Each encryption already uses the P words replaced before it, so the order of replacement is
  // part of the schedule.
  for (int i = 0; i < rounds_ + 2; i += 2) {
    encrypt(&l, &r);
    p_[i] = l;
    p_[i + 1] = r;
  }
  for (auto& box : s_) {
    for (int i = 0; i < 256; i += 2) {
      encrypt(&l, &r);
      box[i] = l;
      box[i + 1] = r;
    }
  }
}

void Blowfish::encrypt(uint32_t* left, uint32_t* right) const {
  uint32_t l = *left, r = *right;
  for (int i = 0; i < rounds_; i++) {
    l ^= p_[i];
    r ^= f(l);
    uint32_t t = l;
    l = r;
    r = t;
  }
  // The last round does not swap; the two spare P words whiten the output.
  *left = r ^ p_[rounds_ + 1];
  *right = l ^ p_[rounds_];
}

void Blowfish::decrypt(uint32_t* left, uint32_t* right) const {
  uint32_t l = *left, r = *right;
  // Decryption walks the P words from rounds_ + 1 down to 2, then whitens with p_[0] and p_[1],
  // mirroring encrypt.
  for (int i = rounds_ + 1; i > 1; i--) {
    l ^= p_[i];
    r ^= f(l);
    uint32_t t = l;
    l = r;
    r = t;
  }
  *left = r ^ p_[0];
  *right = l ^ p_[1];
}

void Blowfish::encryptBlock(uint8_t block[8]) const {
  uint32_t l = load32(block), r = load32(block + 4);
  encrypt(&l, &r);
  store32(block, l);
  store32(block + 4, r);
}

void Blowfish::decryptBlock(uint8_t block[8]) const {
  uint32_t l = load32(block), r = load32(block + 4);
  decrypt(&l, &r);
  store32(block, l);
  store32(block + 4, r);
}
