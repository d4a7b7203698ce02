/*
 * Wraps an OpenSSL SHA-256 context that is fed in pieces and yields lower-case hex, resetting
 * itself after each result. It also converts between that hex and the sha-256=:base64: member of a
 * Repr-Digest value.
 */
#include "libdswire/digest.h"

#include <openssl/evp.h>

#include <new>

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  // Allocation failure surfaces as std::bad_alloc, so a constructed Sha256 always holds a context.
  if (!ctx_) throw std::bad_alloc();
  reset();
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

void Sha256::reset() { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }

void Sha256::update(const void* data, size_t length) {
  // A zero-length piece never reaches OpenSSL, so a null pointer with length 0 is passed over.
  if (length > 0) EVP_DigestUpdate(ctx_, data, length);
}

std::string Sha256::finish() {
  unsigned char raw[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx_, raw, &n);
  static const char kHexDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < n; ++i) {
    hex += kHexDigits[raw[i] >> 4];
    hex += kHexDigits[raw[i] & 15];
  }
  reset();
  return hex;
}

namespace digest {

const char kHeader[] = "Repr-Digest";

bool isHex(const std::string& hex) {
  if (hex.size() != 64) return false;
  for (char c : hex)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::string toField(const std::string& hex) {
  unsigned char raw[32];
  // Expects 64 lower-case hex digits (see isHex); other characters give wrong bytes, not an error.
  for (size_t i = 0; i < 32; ++i) {
    auto v = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    raw[i] = static_cast<unsigned char>(v(hex[2 * i]) * 16 + v(hex[2 * i + 1]));
  }
  unsigned char b64[64];
  // 32 bytes encode as 44 base64 characters with one "=" pad; the buffer also takes the
  // terminating NUL.
  int n = EVP_EncodeBlock(b64, raw, 32);
  return "sha-256=:" + std::string(reinterpret_cast<char*>(b64), n) + ":";
}

bool fromField(const std::string& value, std::string* hex) {
  // A dictionary: members separated by commas, each key=:base64:.
  size_t at = 0;
  while (at <= value.size()) {
    size_t end = value.find(',', at);
    if (end == std::string::npos) end = value.size();
    std::string member = value.substr(at, end - at);
    size_t b = member.find_first_not_of(" \t");
    size_t e = member.find_last_not_of(" \t");
    member = b == std::string::npos ? "" : member.substr(b, e - b + 1);
    const std::string key = "sha-256=:";
    if (member.compare(0, key.size(), key) == 0) {
      // The key plus 44 base64 characters and the closing colon: 9 + 45 = 54 characters.
      if (member.size() != key.size() + 45 || member.back() != ':') return false;
      std::string b64 = member.substr(key.size(), 44);
      unsigned char raw[48];
      int n = EVP_DecodeBlock(raw, reinterpret_cast<const unsigned char*>(b64.data()), 44);
      // EVP_DecodeBlock counts pad bytes, so 44 characters give 33; exactly one "=" leaves the 32
      // digest bytes.
      if (n != 33 || b64[43] != '=' || b64[42] == '=') return false;
      static const char kHexDigits[] = "0123456789abcdef";
      hex->clear();
      for (int i = 0; i < 32; ++i) {
        *hex += kHexDigits[raw[i] >> 4];
        *hex += kHexDigits[raw[i] & 15];
      }
      return true;
    }
    at = end + 1;
  }
  return false;
}

}  // namespace digest
