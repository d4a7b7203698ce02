// SHA-256 of a component, computed while its bytes stream past, and its
// form on the wire: the Repr-Digest field of RFC 9530,
//   Repr-Digest: sha-256=:<base64 of the 32 bytes>:
// Inside the programs a digest is 64 lower-case hex digits; "" = none.
#ifndef STOWAGE_LIBDSWIRE_DIGEST_H_
#define STOWAGE_LIBDSWIRE_DIGEST_H_

#include <cstddef>
#include <string>

typedef struct evp_md_ctx_st EVP_MD_CTX;

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void reset();
  void update(const void* data, size_t length);
  // The digest of everything since the last reset, as hex; starts over.
  std::string finish();

 private:
  EVP_MD_CTX* ctx_;
};

namespace digest {

extern const char kHeader[];  // "Repr-Digest"

// True for 64 lower-case hex digits.
bool isHex(const std::string& hex);
// "sha-256=:<base64>:" for a hex digest.
std::string toField(const std::string& hex);
// The sha-256 member of a Repr-Digest value, as hex; false when the value
// is malformed or has no sha-256 member (other algorithms are ignored).
bool fromField(const std::string& value, std::string* hex);

}  // namespace digest

#endif  // STOWAGE_LIBDSWIRE_DIGEST_H_
