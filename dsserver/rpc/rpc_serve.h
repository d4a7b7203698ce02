// What the procedures of RpcService share (rpc_service.cc, rpc_logon.cc,
// rpc_uploads.cc, rpc_reads.cc): decoding a call's arguments, answering it
// and setting its status. Only those files include this.
#ifndef STOWAGE_DSSERVER_RPC_SERVE_H_
#define STOWAGE_DSSERVER_RPC_SERVE_H_

#include <string.h>

#include <string>

#include "dsserver/rpc/rpc_call.h"
#include "dsserver/rpc/rpc_service.h"
#include "libdswire/dsrpc_prot.h"
#include "libdswire/rpc_codes.h"

namespace rpcserve {

// `n` bytes from the kernel's random source (aborts when it has none: no
// safe session ids).
std::string randomBytes(size_t n);

// An empty text for the results that carry none.
inline char kEmpty[] = "";

// The outcome of the call as its result's status (and for the metrics).
inline void setStatus(RpcCall* x, dsrpc_status* st, Reply* reply, const Outcome& o) {
  x->status = std::to_string(o.err);
  st->err = o.err;
  st->text = reply->keep(o.text);
}

inline std::string text(const char* s) { return s ? s : ""; }

inline dsrpc_status* statusOf(dsrpc_status* r) { return r; }
template <class Res>
dsrpc_status* statusOf(Res* r) {
  return &r->st;
}

// Empty texts in a result that is refused before its procedure ran.
template <class Res>
void blank(Res*) {}
inline void blank(dsrpc_logon_start_res* r) { r->server_first = kEmpty; }
inline void blank(dsrpc_logon_finish_res* r) { r->server_final = kEmpty; }
inline void blank(dsrpc_doc_open_res* r) { r->docid = kEmpty; }
inline void blank(dsrpc_docid_res* r) { r->docid = kEmpty; }
inline void blank(dsrpc_comp_status_res* r) { r->type = kEmpty; }
inline void blank(dsrpc_comp_info_res* r) { r->type = kEmpty; }
inline void blank(dsrpc_doc_status_res* r) { r->type = kEmpty; }
inline void blank(dsrpc_adms_res* r) { r->answer = kEmpty; }
inline void blank(dsrpc_list_docs_res* r) { r->next = kEmpty; }

// Arguments without strings need no canonical check: the chunks of data
// would only be encoded and compared again for nothing.
template <class Args>
inline constexpr bool kHasStrings = true;
template <>
inline constexpr bool kHasStrings<dsrpc_write_args> = false;

// Serves one call: decodes the arguments (a malformed record gets the RPC
// decode error, a string with a NUL byte the argument error), runs `fn`,
// sends the result and frees the arguments.
template <class Args, class Res, class Fn>
void serve(RpcCall* x, xdrproc_t xargs, xdrproc_t xres, Fn fn) {
  Args args;
  memset(&args, 0, sizeof args);
  u_int start = xdr_getpos(&x->in);
  if (!callArgs(x, xargs, reinterpret_cast<caddr_t>(&args))) {
    callFreeArgs(x, xargs, reinterpret_cast<caddr_t>(&args));
    callDecodeError(x);
    return;
  }
  Res res;
  memset(&res, 0, sizeof res);
  Reply reply;
  if (kHasStrings<Args> && !canonical(x, xargs, &args, start)) {
    blank(&res);
    setStatus(x, statusOf(&res), &reply,
              Outcome::error(DSRPC_ERR_ARGUMENT, "malformed argument (a NUL byte in a string)"));
  } else {
    fn(args, &res, &reply);
  }
  callReply(x, xres, reinterpret_cast<caddr_t>(&res));
  callFreeArgs(x, xargs, reinterpret_cast<caddr_t>(&args));
}

inline bool_t xdrNothing(XDR*, ...) { return TRUE; }

}  // namespace rpcserve

#endif  // STOWAGE_DSSERVER_RPC_SERVE_H_
