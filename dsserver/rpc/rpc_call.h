// One ONC RPC call (RFC 5531) as dsserver's RPC services serve it: the
// connection it came on, its arguments, and the reply message to send.
#ifndef STOWAGE_DSSERVER_RPC_CALL_H_
#define STOWAGE_DSSERVER_RPC_CALL_H_

#include <rpc/rpc.h>

#include <cstdint>
#include <string>

#include "dsserver/front/users.h"

// What a connection has shown of itself.
struct RpcPeer {
  std::string address;    // client address, for limits
  std::string name;       // address:port, for the log
  bool loggedOn = false;  // a logon, or a call with a valid session
  std::string exchange;   // its logon in progress, if any
};

// One call on a connection: its arguments to decode, the reply to send and
// what serving it found out. Everything about one call travels here, so
// calls of different connections can be served at once.
struct RpcCall {
  XDR in;                        // positioned at the arguments
  const char* record = nullptr;  // the bytes `in` decodes
  uint32_t xid = 0;
  std::string reply;             // the encoded reply message, empty until there is one
  std::string method = "other";  // procedure name, for the metrics and messages
  RpcPeer* peer = nullptr;
  int delayMs = 0;  // wait this long before the reply goes out
  // For the metrics: the service's error number ("0" success) or the RPC
  // refusal ("garbage-args" and the like).
  std::string status = "0";
  Role need = Role::kAdmin;  // the least role its procedure needs
  std::string user;          // the session's user, once the call has shown a valid one
};

bool callArgs(RpcCall* c, xdrproc_t proc, void* args);
void callFreeArgs(RpcCall* c, xdrproc_t proc, void* args);
// Encodes a reply message into c->reply (empty when it cannot be encoded).
bool encodeReply(RpcCall* c, struct rpc_msg* msg, xdrproc_t proc, void* res);
// An accepted reply; `low` and `high` only for PROG_MISMATCH.
void acceptedReply(RpcCall* c, enum accept_stat stat, xdrproc_t proc, void* res, rpcvers_t low = 0,
                   rpcvers_t high = 0);
bool callReply(RpcCall* c, xdrproc_t proc, void* res);
void callDecodeError(RpcCall* c);
void callNoProc(RpcCall* c);
// Whether the arguments decoded from the record encode to the very same
// bytes. A string with a NUL byte would otherwise be cut there and used.
bool canonical(RpcCall* c, xdrproc_t proc, void* args, u_int start);

#endif  // STOWAGE_DSSERVER_RPC_CALL_H_
