/*
 * Converts a digest between the 64 hex digits used inside the programs and the 32-byte RPC field,
 * where an empty value means none in both forms.
 */
#include "libdsrpc/digest_field.h"

#include "libdsh/digest.h"

namespace digestfield {

namespace {

constexpr unsigned kBytes = 32;
const char kHexDigits[] = "0123456789abcdef";

// Maps only '0'-'9' and 'a'-'f' correctly, so toBytes converts only text that digest::isHex has
// already accepted.
int nibble(char c) { return c <= '9' ? c - '0' : c - 'a' + 10; }

}  // namespace

std::string toBytes(const std::string& hex) {
  if (!digest::isHex(hex)) return "";
  std::string out(kBytes, '\0');
  for (unsigned i = 0; i < kBytes; ++i)
    out[i] = static_cast<char>(nibble(hex[2 * i]) << 4 | nibble(hex[2 * i + 1]));
  return out;
}

bool toHex(const char* bytes, unsigned length, std::string* hex) {
  hex->clear();
  if (length == 0) return true;
  if (length != kBytes || !bytes) return false;
  for (unsigned i = 0; i < kBytes; ++i) {
    unsigned char b = static_cast<unsigned char>(bytes[i]);
    *hex += kHexDigits[b >> 4];
    *hex += kHexDigits[b & 15];
  }
  return true;
}

}  // namespace digestfield
