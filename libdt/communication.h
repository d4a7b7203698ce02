// The pipeline server protocol, client and callback service side.
//
// As a client the tool registers with the pipeline server (KWhi), replies
// to each order (KWop) and says good-bye (KWbye). As a server it offers the
// callback program on UDP (IPv4 and IPv6 on one system-chosen port, not
// registered with a port mapper) on which orders and control messages
// arrive. Only the pipeline server host may send those: any of its
// addresses, any address of this machine when the server runs here, and
// the networks of KW_TRUSTED_SENDERS (loopback only in simulation mode,
// host "DEBUG"); see sender.h.
//
// Environment: doctoolHOST, doctoolTYPE (overrides), DTCTO ("total" or
// "total/retry" seconds), RPC_OFFSET (added to the server program number),
// KWPORT (unless KWSetPort was called), MY_HOST_NAME / MYHOSTNAME (own
// address), KWHOST (last resort for the own address), KW_TRUSTED_SENDERS
// (further sender networks, "10.0.0.0/8,2001:db8::/32").
#ifndef STOWAGE_LIBDT_COMMUNICATION_H_
#define STOWAGE_LIBDT_COMMUNICATION_H_

#include <rpc/rpc.h>

#include "libbase/base.h"
#include "libdt/kw.h"

using KWworkerFn = void (*)(int command, const char* text);
using KWctrlFn = int (*)(int command, const char* message);
using KWinfoFn = void (*)(const char* text, int command);

// Registers with the server on `host` as `type` ("DEBUG": simulation, no
// server contacted). Creates the callback service on first use and installs
// worker and ctrl (null keeps the installed one). Returns the service
// socket (>= 0) or a negative KW_ code.
int KWhi(const char* host, const char* type, KWworkerFn worker, KWctrlFn ctrl);
// Replies to an order. Returns the server's answer (0 accepted) or 1 when
// the call failed (including strings over their maxima).
int KWop(const char* path, const char* operation, const char* comment);
// Says good-bye and forgets the connection; re-installs the default
// worker and ctrl.
void KWbye();
// Sets the server port; KWPORT is then no longer read.
void KWSetPort(int port);
// The text of a KWhi result or KW error code.
const char* KWstringError(int code);
// Name of a code of a kind (KWCODE_CONNECT, KWCODE_KWOP, KWCODE_CTRL).
// Returns 0 and leaves text alone for code 0, else sets text and returns 1.
int KWcodeText(int code, int kind, String& text);

// Serves callback requests until `wakeFd` becomes readable (returns 1) or
// waiting fails (returns 0). An interrupted wait is retried.
int KWserve(int wakeFd);
// The callback service's port (0 before it exists).
int KWservicePort();

// Internals, exposed for the framework and its tests.
int KWconnect(const char* host, const char* type, int port, int opOrInfo);
int KWclnt_create(const char* host, int port);
int ToolCreateService();
void ToolDispatch(struct svc_req* request, SVCXPRT* transport);
void DefaultWorker(int command, const char* text);
int DefaultCtrl(int command, const char* message);

#endif  // STOWAGE_LIBDT_COMMUNICATION_H_
