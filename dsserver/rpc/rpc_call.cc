/*
 * Helpers for one RpcCall: they decode its arguments from c->in, free them, and encode accepted
 * replies into c->reply. acceptedReply builds the rpc_msg, records any refusal in c->status for
 * the metrics and hands the message to encodeReply. callReply, callDecodeError and callNoProc are
 * its common cases. canonical re-encodes decoded arguments to check that they match the bytes
 * received.
 */
#include "dsserver/rpc/rpc_call.h"

#include <string.h>

bool callArgs(RpcCall* c, xdrproc_t proc, void* args) { return proc(&c->in, args); }

void callFreeArgs(RpcCall*, xdrproc_t proc, void* args) {
  xdr_free(proc, static_cast<char*>(args));
}

bool encodeReply(RpcCall* c, struct rpc_msg* msg, xdrproc_t proc, void* res) {
  // 64 bytes leave room for the reply header; results add their exact encoded size, and proc is
  // only non-null for SUCCESS.
  u_long size = 64 + (proc ? xdr_sizeof(proc, res) : 0);
  c->reply.assign(size, '\0');
  XDR out;
  xdrmem_create(&out, c->reply.data(), static_cast<u_int>(size), XDR_ENCODE);
  bool ok = xdr_replymsg(&out, msg);
  // On failure the reply is emptied, which callReply reports as false.
  c->reply.resize(ok ? xdr_getpos(&out) : 0);
  xdr_destroy(&out);
  return ok;
}

void acceptedReply(RpcCall* c, enum accept_stat stat, xdrproc_t proc, void* res, rpcvers_t low,
                   rpcvers_t high) {
  struct rpc_msg msg;
  memset(&msg, 0, sizeof msg);
  msg.rm_xid = c->xid;
  msg.rm_direction = REPLY;
  msg.rm_reply.rp_stat = MSG_ACCEPTED;
  msg.acpted_rply.ar_verf = _null_auth;
  msg.acpted_rply.ar_stat = stat;
  // status is set only for refusals; on SUCCESS it keeps whatever the service put there.
  if (stat != SUCCESS)
    c->status = stat == GARBAGE_ARGS    ? "garbage-args"
                : stat == PROC_UNAVAIL  ? "proc-unavail"
                : stat == PROG_UNAVAIL  ? "prog-unavail"
                : stat == PROG_MISMATCH ? "prog-mismatch"
                                        : "system-error";
  if (stat == SUCCESS) {
    msg.acpted_rply.ar_results.where = static_cast<caddr_t>(res);
    msg.acpted_rply.ar_results.proc = proc;
  } else if (stat == PROG_MISMATCH) {
    msg.acpted_rply.ar_vers.low = low;
    msg.acpted_rply.ar_vers.high = high;
  }
  // Results go along only with SUCCESS, so a refusal is sized and encoded without a body.
  encodeReply(c, &msg, stat == SUCCESS ? proc : nullptr, res);
}

bool callReply(RpcCall* c, xdrproc_t proc, void* res) {
  acceptedReply(c, SUCCESS, proc, res);
  return !c->reply.empty();
}

void callDecodeError(RpcCall* c) { acceptedReply(c, GARBAGE_ARGS, nullptr, nullptr); }

void callNoProc(RpcCall* c) { acceptedReply(c, PROC_UNAVAIL, nullptr, nullptr); }

bool canonical(RpcCall* c, xdrproc_t proc, void* args, u_int start) {
  // Called after decoding, with `start` the position of `in` before the arguments, so `length` is
  // the number of argument bytes consumed.
  u_int length = xdr_getpos(&c->in) - start;
  std::string again(length, '\0');
  XDR out;
  xdrmem_create(&out, again.data(), length, XDR_ENCODE);
  bool same = proc(&out, args) && xdr_getpos(&out) == length &&
              memcmp(again.data(), c->record + start, length) == 0;
  xdr_destroy(&out);
  return same;
}
