// XDR routines of the pipeline protocol records (libdt/kw.h).
#ifndef STOWAGE_LIBDT_KWXDR_H_
#define STOWAGE_LIBDT_KWXDR_H_

#include <rpc/rpc.h>

#include "libdt/kw.h"

// Family as a short; 10, 22, 24 and 26 are replaced by 23 in the record
// (also when encoding). Port as an unsigned short carrying the port's bytes
// in network order. Address: 16 opaque bytes for 23; otherwise 4 opaque
// bytes and 8 padding chars (XDR ints, sent as 0, ignored when read).
bool_t xdr_sockaddr_dt(XDR* xdrs, sockaddr_dt* addr);
// Address, then type (unbounded).
bool_t xdr_hello_dt(XDR* xdrs, hello_dt* hello);
// Address, path (128), operation (60), comment (128).
bool_t xdr_op_dt(XDR* xdrs, op_dt* op);
// Type (25), address, path, operation, comment (unbounded).
bool_t xdr_crt_dt(XDR* xdrs, crt_dt* crt);
// Command, text (unbounded).
bool_t xdr_order_dt(XDR* xdrs, order_dt* order);

#endif  // STOWAGE_LIBDT_KWXDR_H_
