// Error numbers of the document service RPC programs, beside the two that
// the archive client knows (dsrpc.h: 3014 document exists, 3015 not found).
// The server sends them in its results; the client adds its own for faults
// on its side.
#ifndef STOWAGE_LIBDSRPC_DSRPC_ERRORS_H_
#define STOWAGE_LIBDSRPC_DSRPC_ERRORS_H_

enum {
  // Sent by the server.
  DSRPC_ERR_LOGON = 3001,          // logon refused (wrong user or password)
  DSRPC_ERR_NOT_LOGGED_ON = 3002,  // no or an expired session
  DSRPC_ERR_ARGUMENT = 3003,       // malformed or too long argument
  DSRPC_ERR_LOCKED = 3004,         // the document is locked
  DSRPC_ERR_RETENTION = 3005,      // under a retention period
  DSRPC_ERR_IO = 3006,             // the server could not store or read
  DSRPC_ERR_UNSUPPORTED = 3007,    // not offered by this service
  DSRPC_ERR_SEQUENCE = 3008,       // a call out of order (handle, offset)
  DSRPC_ERR_UNKNOWN_ARCHIVE = 3009,
  DSRPC_ERR_LIMIT = 3010,          // too many sessions or open handles
  DSRPC_ERR_PROTOCOL = 3011,       // a record that makes no sense
  // Data that does not match its SHA-256: on an upload the server stores
  // nothing; on a whole read the client keeps nothing.
  DSRPC_ERR_DIGEST = 3012,
  // Faults on the client's side.
  DSRPC_ERR_RPC = 3100,            // the call failed; connection closed
  DSRPC_ERR_NOT_CONNECTED = 3101,
  DSRPC_ERR_CONNECT = 3102,        // cannot reach the server
  DSRPC_ERR_SERVER_PROOF = 3103,   // the server failed the logon exchange
  DSRPC_ERR_LOCAL_FILE = 3104,     // a local file cannot be read or written
};

#endif  // STOWAGE_LIBDSRPC_DSRPC_ERRORS_H_
