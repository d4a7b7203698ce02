// Feeds arbitrary bytes, as one RPC record, to the decoding of a call: its
// header as the server reads it, then its arguments as one of the
// procedures' argument records (chosen by the procedure number). Whatever
// decodes is checked for its canonical form, answered and freed.
#include <rpc/rpc.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "dsserver/rpc/rpc_call.h"
#include "libdswire/dsrpc_prot.h"

namespace {

struct Decoder {
  xdrproc_t proc;
  size_t size;
};

#define DECODER(T) \
  Decoder { reinterpret_cast<xdrproc_t>(xdr_##T), sizeof(T) }

const Decoder kDecoders[] = {
    DECODER(dsrpc_logon_start_args),
    DECODER(dsrpc_logon_finish_args),
    DECODER(dsrpc_session_args),
    DECODER(dsrpc_doc_open_args),
    DECODER(dsrpc_descriptor_args),
    DECODER(dsrpc_set_attribute_args),
    DECODER(dsrpc_reserve_args),
    DECODER(dsrpc_doc_args),
    DECODER(dsrpc_comp_status_args),
    DECODER(dsrpc_lock_args),
    DECODER(dsrpc_search_args),
    DECODER(dsrpc_comp_create_args),
    DECODER(dsrpc_append_open_args),
    DECODER(dsrpc_write_args),
    DECODER(dsrpc_close_args),
    DECODER(dsrpc_read_args),
    DECODER(dsrpc_close_digest_args),
    DECODER(dsrpc_comp_create_attrs_args),
    DECODER(dsrpc_append_open_attrs_args),
    DECODER(dsrpc_list_docs_args),
    DECODER(dsrpc_adms_args),
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string record(reinterpret_cast<const char*>(data), size);
  RpcCall call;
  struct rpc_msg msg;
  memset(&msg, 0, sizeof msg);
  char auth[2 * MAX_AUTH_BYTES];
  msg.rm_call.cb_cred.oa_base = auth;
  msg.rm_call.cb_verf.oa_base = auth + MAX_AUTH_BYTES;
  xdrmem_create(&call.in, record.data(), static_cast<u_int>(record.size()), XDR_DECODE);
  call.record = record.data();
  if (xdr_callmsg(&call.in, &msg) && msg.rm_direction == CALL) {
    call.xid = msg.rm_xid;
    const Decoder& d = kDecoders[msg.rm_call.cb_proc % (sizeof kDecoders / sizeof kDecoders[0])];
    alignas(16) char args[512];
    if (d.size > sizeof args) abort();
    memset(args, 0, sizeof args);
    u_int start = xdr_getpos(&call.in);
    if (callArgs(&call, d.proc, args)) {
      if (xdr_getpos(&call.in) > size) abort();
      canonical(&call, d.proc, args, start);
      // The arguments go back out as a result: whatever decoded encodes.
      if (!callReply(&call, d.proc, args)) abort();
    }
    callFreeArgs(&call, d.proc, args);
  }
  xdr_destroy(&call.in);
  return 0;
}
