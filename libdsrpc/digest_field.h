// The SHA-256 of component data as the RPC records carry it (dsrpc_digest):
// 32 bytes, or none. Inside the programs a digest is 64 lower-case hex
// digits, "" = none, as on the HTTP side.
#ifndef STOWAGE_LIBDSRPC_DIGEST_FIELD_H_
#define STOWAGE_LIBDSRPC_DIGEST_FIELD_H_

#include <string>

namespace digestfield {

// The 32 bytes of a hex digest; "" for none or anything malformed.
std::string toBytes(const std::string& hex);
// The hex form of a digest field: "" for an empty one; false when it is
// neither empty nor 32 bytes long.
bool toHex(const char* bytes, unsigned length, std::string* hex);

}  // namespace digestfield

#endif  // STOWAGE_LIBDSRPC_DIGEST_FIELD_H_
