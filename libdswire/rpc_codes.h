// Numbers that the records of the document service RPC programs
// (libdswire/dsrpc_prot.x) carry: the error numbers the server sends in its
// results, and the open modes.
#ifndef STOWAGE_LIBDSWIRE_RPC_CODES_H_
#define STOWAGE_LIBDSWIRE_RPC_CODES_H_

// The two that the archive client knows.
enum {
  DSRPC_DOC_EXISTS = 3014,  // document exists
  DSRPC_NOT_FOUND = 3015,   // document or component not found
};

// The others the server sends.
enum {
  DSRPC_ERR_LOGON = 3001,          // logon refused (wrong user or password)
  DSRPC_ERR_NOT_LOGGED_ON = 3002,  // no or an expired session
  DSRPC_ERR_ARGUMENT = 3003,       // malformed or too long argument
  DSRPC_ERR_LOCKED = 3004,         // the document is locked
  DSRPC_ERR_RETENTION = 3005,      // under a retention period
  DSRPC_ERR_IO = 3006,             // the server could not store or read
  DSRPC_ERR_UNSUPPORTED = 3007,    // not offered by this service
  DSRPC_ERR_SEQUENCE = 3008,       // a call out of order (handle, offset)
  DSRPC_ERR_UNKNOWN_ARCHIVE = 3009,
  DSRPC_ERR_LIMIT = 3010,     // too many sessions or open handles
  DSRPC_ERR_PROTOCOL = 3011,  // a record that makes no sense
  // Data that does not match its SHA-256: on an upload the server stores
  // nothing; on a whole read the client keeps nothing.
  DSRPC_ERR_DIGEST = 3012,
  DSRPC_ERR_ROLE = 3013,  // the user's role does not allow the procedure
};

// Document and component open modes.
enum { DS_CREAT = 1, DS_OPEN = 2 };

#endif  // STOWAGE_LIBDSWIRE_RPC_CODES_H_
