// Feeds arbitrary bytes to every record decoder; the first byte picks the
// record. Decoded records are encoded again and freed.
#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "libdt/kwxdr.h"

namespace {

// Decodes the bytes into a zeroed record and, when that succeeds, encodes it again into a buffer
// 64 bytes larger than the input, so the encoder runs on whatever the decoder accepted.
template <class T>
void roundTrip(bool_t (*fn)(XDR*, T*), const uint8_t* data, size_t size) {
  // Zero-initialized so that xdr_free finds null pointers for strings the decode never reached.
  T value = {};
  XDR in;
  xdrmem_create(&in, reinterpret_cast<char*>(const_cast<uint8_t*>(data)), size, XDR_DECODE);
  if (fn(&in, &value)) {
    std::vector<char> buf(size + 64);
    XDR out;
    xdrmem_create(&out, buf.data(), buf.size(), XDR_ENCODE);
    fn(&out, &value);
    xdr_destroy(&out);
  }
  xdr_destroy(&in);
  // Runs whether or not the decode succeeded, releasing strings allocated before a failure.
  xdr_free(reinterpret_cast<xdrproc_t>(fn), reinterpret_cast<char*>(&value));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t* rest = data + 1;
  size_t n = size - 1;
  // The first byte modulo 5 picks the record; only the bytes after it are decoded.
  switch (data[0] % 5) {
    case 0:
      roundTrip(xdr_sockaddr_dt, rest, n);
      break;
    case 1:
      roundTrip(xdr_hello_dt, rest, n);
      break;
    case 2:
      roundTrip(xdr_op_dt, rest, n);
      break;
    case 3:
      roundTrip(xdr_crt_dt, rest, n);
      break;
    case 4:
      roundTrip(xdr_order_dt, rest, n);
      break;
  }
  return 0;
}
