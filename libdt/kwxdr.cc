#include "libdt/kwxdr.h"

#include <string.h>

#include "log/log.h"

namespace {

const char* clientKind(int family) {
  switch (family) {
    case 23:
      return "IPv6 windows client";
    case 22:
      return "IPv6 HP-UX client";
    case 26:
      return "IPv6 Solaris client";
    case 24:
      return "IPv6 AIX client";
    case 10:
      return "IPv6 Linux client";
    default:
      return "unknown client";
  }
}

// The port travels with its two bytes in network order, read as a
// little-endian number; swapping explicitly keeps the wire form the same
// on every host.
uint16_t swapPort(uint16_t port) { return static_cast<uint16_t>((port >> 8) | (port << 8)); }

// Strings without a maximum of their own: nothing longer fits into one UDP
// datagram, and the bound keeps a forged length from allocating gigabytes.
const u_int kUnbounded = 65535;

}  // namespace

bool_t xdr_sockaddr_dt(XDR* xdrs, sockaddr_dt* addr) {
  LOG_SCOPE("(global)", "xdr_sockaddr_dt");
  short family = static_cast<short>(addr->us_family);
  if (!xdr_short(xdrs, &family)) return FALSE;
  addr->us_family = static_cast<uint16_t>(family);
  if (xdrs->x_op != XDR_FREE) {
    log.msg(__LINE__, 9, "us_family=%d (%s)", family, clientKind(family));
    if (family == 10 || family == 22 || family == 24 || family == 26) {
      addr->us_family = DT_AF_INET6;
      log.msg(__LINE__, 9, "us_family changed to %d (AF_INET6)", DT_AF_INET6);
    }
  }

  u_short port = swapPort(addr->us_port);
  if (!xdr_u_short(xdrs, &port)) return FALSE;
  if (xdrs->x_op == XDR_DECODE) addr->us_port = swapPort(port);

  if (addr->us_family == DT_AF_INET6) {
    return xdr_opaque(xdrs, reinterpret_cast<char*>(addr->us_addr), 16);
  }
  if (!xdr_opaque(xdrs, reinterpret_cast<char*>(addr->us_addr), 4)) return FALSE;
  if (xdrs->x_op == XDR_DECODE) memset(addr->us_addr + 4, 0, 12);
  for (int i = 0; i < 8; ++i) {
    char pad = 0;
    if (!xdr_char(xdrs, &pad)) return FALSE;
  }
  return TRUE;
}

bool_t xdr_hello_dt(XDR* xdrs, hello_dt* hello) {
  return xdr_sockaddr_dt(xdrs, &hello->addr) && xdr_string(xdrs, &hello->type, kUnbounded);
}

bool_t xdr_op_dt(XDR* xdrs, op_dt* op) {
  return xdr_sockaddr_dt(xdrs, &op->addr) && xdr_string(xdrs, &op->path, OP_PATH_MAX) &&
         xdr_string(xdrs, &op->operation, OP_OPERATION_MAX) &&
         xdr_string(xdrs, &op->comment, OP_COMMENT_MAX);
}

bool_t xdr_crt_dt(XDR* xdrs, crt_dt* crt) {
  return xdr_string(xdrs, &crt->type, CRT_TYPE_MAX) && xdr_sockaddr_dt(xdrs, &crt->addr) &&
         xdr_string(xdrs, &crt->path, kUnbounded) &&
         xdr_string(xdrs, &crt->operation, kUnbounded) &&
         xdr_string(xdrs, &crt->comment, kUnbounded);
}

bool_t xdr_order_dt(XDR* xdrs, order_dt* order) {
  return xdr_int(xdrs, &order->command) && xdr_string(xdrs, &order->text, kUnbounded);
}
