// Error numbers of the document service RPC client: those the server sends
// (libdswire/rpc_codes.h) and the client's own for faults on its side.
#ifndef STOWAGE_LIBDSRPC_DSRPC_ERRORS_H_
#define STOWAGE_LIBDSRPC_DSRPC_ERRORS_H_

#include "libdswire/rpc_codes.h"

enum {
  // Faults on the client's side.
  DSRPC_ERR_RPC = 3100,  // the call failed; connection closed
  DSRPC_ERR_NOT_CONNECTED = 3101,
  DSRPC_ERR_CONNECT = 3102,       // cannot reach the server
  DSRPC_ERR_SERVER_PROOF = 3103,  // the server failed the logon exchange
  DSRPC_ERR_LOCAL_FILE = 3104,    // a local file cannot be read or written
};

#endif  // STOWAGE_LIBDSRPC_DSRPC_ERRORS_H_
