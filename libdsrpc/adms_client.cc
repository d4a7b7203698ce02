// Client of the administration program: one command, one answer.
#include <string.h>
#include <unistd.h>

#include <string>

#include "libdsrpc/dsrpc.h"
#include "libdsrpc/dsrpc_errors.h"
#include "libdsrpc/socket.h"
#include "libdswire/dsrpc_prot.h"
#include "log/log.h"

// One connection to the administration program: the RPC client, the host and port used in error
// texts, and the text of the last failure on this handle. `handle` becomes null after a failed
// call, and every later command on the handle then reports "not connected".
struct ADMSCLIENT {
  CLIENT* handle = nullptr;
  std::string host;
  int port = 0;
  std::string errText;
};

namespace {

std::string g_admsError;  // of a failed adms_connect

// Logs the text, then stores it in the handle, or in g_admsError when there is no handle. It
// always returns -1, so callers can simply `return failAdms(...)`.
int failAdms(ADMSCLIENT* a, const std::string& text) {
  LOG_SCOPE("(global)", "failAdms");
  log.msg(__LINE__, 10, "%s", text.c_str());
  (a ? a->errText : g_admsError) = text;
  return -1;
}

}  // namespace

// Validates the host and the port range 1..65535, opens a TCP socket with dsrpcConnect and wraps
// it in an RPC client with default buffer sizes (0, 0). On any failure *adms stays null, and
// adms_errorText(nullptr) gives the reason.
int adms_connect(const char* host, int port, ADMSCLIENT** adms) {
  LOG_SCOPE("(global)", "adms_connect");
  log.msg(__LINE__, 9, "par:(host='%s',port=%d)", logStr(host), port);
  if (!adms) return failAdms(nullptr, "no place for a handle");
  *adms = nullptr;
  if (!host || !*host || port <= 0 || port > 65535)
    return failAdms(nullptr,
                    std::string("bad host '") + logStr(host) + "' or port " + std::to_string(port));
  std::string error;
  int fd = dsrpcConnect(host, port, &error);
  if (fd < 0) return failAdms(nullptr, error);
  struct sockaddr_storage addr;
  socklen_t len = sizeof addr;
  // clnt_vc_create needs the server's address in a netbuf; it is taken from the connected socket.
  getpeername(fd, reinterpret_cast<struct sockaddr*>(&addr), &len);
  struct netbuf nb = {sizeof addr, len, &addr};
  CLIENT* h = clnt_vc_create(fd, &nb, DSRPC_ADMS_PROGRAM, DSRPC_VERSION, 0, 0);
  if (!h) {
    close(fd);
    return failAdms(nullptr, std::string("cannot create an RPC client for ") + host + ":" +
                                 std::to_string(port) + ": " + clnt_spcreateerror(""));
  }
  // With CLSET_FD_CLOSE, clnt_destroy also closes the socket, so no later path closes `fd` itself.
  clnt_control(h, CLSET_FD_CLOSE, nullptr);
  *adms = new ADMSCLIENT();
  (*adms)->handle = h;
  (*adms)->host = host;
  (*adms)->port = port;
  return 0;
}

// Sends one command with a 120 s timeout. If the RPC itself fails, the client is destroyed, so the
// caller must disconnect and connect anew. A server-side error (res.st.err) returns -1 with the
// server's text. *status and *answer are written only on success, and either may be null.
int adms_command(ADMSCLIENT* adms, const char* command, int* status, std::string* answer) {
  LOG_SCOPE("(global)", "adms_command");
  log.msg(__LINE__, 9, "par:(command='%s')", logStr(command));
  if (!adms) return failAdms(nullptr, "no administration handle");
  if (!command || strlen(command) > DSRPC_MAX_TEXT)
    return failAdms(adms, "missing or too long command");
  if (!adms->handle) return failAdms(adms, "not connected to the administration service");
  dsrpc_adms_args args = {};
  args.command = const_cast<char*>(command);
  dsrpc_adms_res res = {};
  struct timeval timeout = {120, 0};
  SigpipeGuard guard;
  enum clnt_stat st =
      clnt_call(adms->handle, ADMS_COMMAND, (xdrproc_t)xdr_dsrpc_adms_args, (caddr_t)&args,
                (xdrproc_t)xdr_dsrpc_adms_res, (caddr_t)&res, timeout);
  if (st != RPC_SUCCESS) {
    clnt_destroy(adms->handle);
    adms->handle = nullptr;
    return failAdms(adms, "command to the administration service on " + adms->host + ":" +
                              std::to_string(adms->port) + " failed: " + clnt_sperrno(st));
  }
  int rc = 0;
  if (res.st.err != 0) {
    rc = failAdms(adms, res.st.text ? res.st.text : "");
  } else {
    if (status) *status = res.status;
    if (answer) *answer = res.answer ? res.answer : "";
  }
  // Frees the strings decoded into `res` on both outcomes; the answer was already copied into a
  // std::string.
  xdr_free((xdrproc_t)xdr_dsrpc_adms_res, (char*)&res);
  return rc;
}

// Destroys the RPC client (closing its socket, see CLSET_FD_CLOSE) and deletes the handle, which
// must not be used afterwards.
int adms_disconnect(ADMSCLIENT* adms) {
  LOG_SCOPE("(global)", "adms_disconnect");
  if (!adms) return failAdms(nullptr, "no administration handle");
  if (adms->handle) clnt_destroy(adms->handle);
  delete adms;
  return 0;
}

// Points into the handle or into the global; the text stays valid until the next failure on the
// same handle or until the handle is disconnected.
const char* adms_errorText(const ADMSCLIENT* adms) {
  return adms ? adms->errText.c_str() : g_admsError.c_str();
}
