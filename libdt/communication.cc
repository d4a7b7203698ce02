/*
 * Both ends of a datagram RPC link between a document tool and the server program it calls KW. The
 * client side reads environment overrides once, resolves its own address, creates a UDP client to
 * the server host and sends a hello carrying its address, service port and type. KWop reports
 * operations over the same client, and KWbye ends the session. The service side binds an IPv4
 * datagram service on a free port, and where possible an IPv6 one on the same port. Both dispatch
 * to ToolDispatch, which admits only allowed senders and hands orders to replaceable worker,
 * control and info callbacks. All state lives in file-scope globals, so KWhi creates the service
 * before KWconnect announces its port, and KWserve then polls the registered sockets plus an
 * optional wake descriptor.
 */
#include "libdt/communication.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <rpc/svc_dg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <type_traits>
#include <vector>

#include "libdt/kwxdr.h"
#include "libdt/sender.h"
#include "log/log.h"

namespace {

// Client side.
CLIENT* kwClient = nullptr;
// getMyInetAddr fills the address, and KWconnect fills the port and type. The record is sent with
// the hello and with the bye, and KWop copies its address. Its type field points into helloType's
// buffer.
hello_dt helloRecord = {};
String helloType;
// KWPORT overrides this default only while KWSetPort has not been called.
int serverPort = KW_DEFAULT_PORT;
bool portSetExplicitly = false;
// The interval between resends and the total time allowed for a call, in seconds. DTCTO can change
// both.
int retrySeconds = 2;
int totalSeconds = 60;
// Added to KWPROG for the client's program number.
uint32_t programOffset = 0;
// Set by the host name "DEBUG". With it set, nothing is sent to the server and only loopback
// callers may send orders.
bool simulation = false;
String hostOverride;
String typeOverride;
// Makes getEnv read the environment only once per process.
bool envRead = false;
bool myAddrKnown = false;

// Service side.
SVCXPRT* service4 = nullptr;
SVCXPRT* service6 = nullptr;
// The IPv4 service socket. KWhi returns it, and it is -1 before ToolCreateService succeeds.
int serviceSocket = -1;
int servicePort = 0;
// The callbacks for orders and control commands. KWhi replaces them, and KWbye resets them to the
// defaults.
KWworkerFn worker = DefaultWorker;
KWctrlFn ctrlHandler = DefaultCtrl;
// While this is null, TOOL_INFO requests are answered with "no such procedure".
KWinfoFn infoHandler = nullptr;

// Who may send orders: the pipeline server host and its peers.
SenderCheck senders;

// Gives "?" for families other than IPv4 and IPv6.
String addrText(const struct sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = "?";
  if (sa->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
  } else if (sa->sa_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, buf, sizeof buf);
  }
  return buf;
}

// DT_AF_INET is shown as IPv4 and any other family as IPv6, with ":port" appended.
String dtAddrText(const sockaddr_dt& a) {
  char buf[INET6_ADDRSTRLEN] = "?";
  if (a.us_family == DT_AF_INET)
    inet_ntop(AF_INET, a.us_addr, buf, sizeof buf);
  else
    inet_ntop(AF_INET6, a.us_addr, buf, sizeof buf);
  return String(buf) + ":" + std::to_string(a.us_port);
}

// A caller with no address, or one too short to hold a family, is refused. In simulation only
// loopback callers are accepted, and otherwise the sender check set up by KWclnt_create decides.
bool senderAllowed(SVCXPRT* transport) {
  const struct netbuf* nb = svc_getrpccaller(transport);
  if (!nb || !nb->buf || nb->len < sizeof(sa_family_t)) return false;
  HostAddr h = hostAddrOf(static_cast<const struct sockaddr*>(nb->buf));
  if (h.family < 0) return false;
  if (simulation) return isLoopback(h);
  return senders.allows(h);
}

// The networks of KW_TRUSTED_SENDERS; a bad entry is reported and the
// setting ignored, which only ever narrows who may send.
std::vector<Network> trustedNetworks(Log& log) {
  std::vector<Network> nets;
  const char* v = getenv("KW_TRUSTED_SENDERS");
  if (!v || !*v) return nets;
  std::string bad;
  // A single bad entry discards the whole list, not only that entry.
  if (!parseNetworks(v, &nets, &bad)) {
    log.msg(__LINE__, 2,
            "KW_TRUSTED_SENDERS: '%s' is not an address or network (a.b.c.d/n, x:y::/n); the "
            "setting is ignored",
            bad.c_str());
    nets.clear();
  }
  return nets;
}

String callerText(SVCXPRT* transport) {
  const struct netbuf* nb = svc_getrpccaller(transport);
  if (!nb || !nb->buf || nb->len < sizeof(sa_family_t)) return "unknown";
  return addrText(static_cast<const struct sockaddr*>(nb->buf));
}

// The library decodes a request from its whole receive buffer, so the
// arguments of a short datagram would be completed with bytes left over from
// an earlier one. The callback transports get wrapped operations that bound
// the argument decoder to the bytes actually received.
using XpOps = std::remove_const_t<std::remove_pointer_t<decltype(SVCXPRT::xp_ops)>>;
// A copy of the library's operation table with receive and argument decoding replaced. It is built
// once from the first transport wrapped.
XpOps boundedOps;
// Only transports that use this same table get the wrapped operations.
const XpOps* libraryOps = nullptr;
std::map<int, size_t> receivedLength;  // by socket, of the request in hand

// A zero-length peek with MSG_TRUNC returns the datagram's real length without consuming it, and
// the library's receive then reads it as usual. On an error SIZE_MAX is recorded, so the decoder
// is left unbounded.
bool_t boundedRecv(SVCXPRT* transport, struct rpc_msg* msg) {
  ssize_t n = recv(transport->xp_fd, nullptr, 0, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
  receivedLength[transport->xp_fd] = n < 0 ? SIZE_MAX : static_cast<size_t>(n);
  return libraryOps->xp_recv(transport, msg);
}

// Worked: with 100 bytes received, the header decoded up to position 40 and 8000 bytes handy, the
// decoder gets only 60, so reading past byte 100 fails. If it used 20, the 40 left plus 7940
// restores the 7980 the full buffer would have left.
bool_t boundedGetargs(SVCXPRT* transport, xdrproc_t proc, void* args) {
  auto* su = static_cast<struct svc_dg_data*>(transport->xp_p2);
  XDR* xdrs = &su->su_xdrs;
  size_t received = receivedLength[transport->xp_fd];
  u_int pos = XDR_GETPOS(xdrs);
  // The header alone already reaches past what arrived, so the request is refused.
  if (received < pos) return FALSE;
  u_int full = xdrs->x_handy;
  if (received - pos >= full) return libraryOps->xp_getargs(transport, proc, args);
  u_int bounded = static_cast<u_int>(received - pos);
  xdrs->x_handy = bounded;
  bool_t ok = libraryOps->xp_getargs(transport, proc, args);
  xdrs->x_handy += full - bounded;  // the buffer keeps its size for the reply
  return ok;
}

// Transports whose operations are not the library's table are left alone, which also keeps a
// transport from being wrapped twice.
void boundToDatagram(SVCXPRT* transport) {
  if (!libraryOps) {
    libraryOps = transport->xp_ops;
    boundedOps = *libraryOps;
    boundedOps.xp_recv = boundedRecv;
    boundedOps.xp_getargs = boundedGetargs;
  }
  if (transport->xp_ops == libraryOps) transport->xp_ops = &boundedOps;
}

// Worked DTCTO: "30/5" gives 30 s in total and a resend every 5 s. "/5" changes only the interval.
// Parts that are not positive numbers keep their defaults.
void getEnv() {
  LOG_SCOPE("(global)", "getEnv");
  if (envRead) return;
  envRead = true;
  if (const char* v = getenv("doctoolHOST"); v && *v) hostOverride = v;
  if (const char* v = getenv("doctoolTYPE"); v && *v) typeOverride = v;
  if (const char* v = getenv("DTCTO"); v && *v) {
    char* end = nullptr;
    long total = strtol(v, &end, 10);
    if (end != v && total > 0) totalSeconds = static_cast<int>(total);
    if (end && *end == '/') {
      const char* r = end + 1;
      long retry = strtol(r, &end, 10);
      if (end != r && retry > 0) retrySeconds = static_cast<int>(retry);
    }
    log.msg(__LINE__, 9, "DTCTO: total timeout %d s, retry every %d s", totalSeconds, retrySeconds);
  }
  if (const char* v = getenv("RPC_OFFSET"); v && *v) {
    programOffset = static_cast<uint32_t>(strtol(v, nullptr, 10));
    log.msg(__LINE__, 9, "RPC_OFFSET: program %u", KWPROG + programOffset);
  }
  if (!portSetExplicitly) {
    if (const char* v = getenv("KWPORT"); v && *v) {
      long p = strtol(v, nullptr, 10);
      if (p > 0) serverPort = static_cast<int>(p);
    }
  }
}

// Resolves a name into its addresses (IPv4 and IPv6); null on failure.
struct addrinfo* resolve(const char* name) {
  if (!name || !*name) return nullptr;
  struct addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  struct addrinfo* res = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &res) != 0) return nullptr;
  return res;
}

// Tries MY_HOST_NAME (or MYHOSTNAME), the host name, its lowercase short form, then KWHOST, and
// the first one that resolves wins. If none resolves, the process exits. Every IPv4 or IPv6
// address is logged, but only the first goes into the hello record.
void getMyInetAddr() {
  LOG_SCOPE("(global)", "getMyInetAddr");
  if (myAddrKnown) return;
  char host[257] = "";
  // gethostname need not terminate a truncated name, so the last byte is set to NUL by hand.
  gethostname(host, 256);
  host[256] = '\0';
  String shortName = host;
  if (size_t dot = shortName.find('.'); dot != String::npos) shortName.resize(dot);
  for (char& c : shortName) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  const char* configured = getenv("MY_HOST_NAME");
  if (!configured) configured = getenv("MYHOSTNAME");
  const char* candidates[] = {configured, host, shortName.c_str(), getenv("KWHOST")};
  struct addrinfo* res = nullptr;
  for (const char* name : candidates) {
    if ((res = resolve(name)) != nullptr) break;
  }
  if (!res) {
    log.msg(__LINE__, 1, "could not resolve address of %s, errno=%d", logStr(configured), errno);
    exit(1);
  }
  bool first = true;
  for (struct addrinfo* ai = res; ai; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    log.msg(__LINE__, 8, "myInetAddr=%s", addrText(ai->ai_addr).c_str());
    if (!first) continue;
    first = false;
    sockaddr_dt& a = helloRecord.addr;
    memset(&a, 0, sizeof a);
    if (ai->ai_family == AF_INET) {
      a.us_family = DT_AF_INET;
      memcpy(a.us_addr, &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr, 4);
    } else {
      a.us_family = AF_INET6;  // the XDR routine sends it as 23
      memcpy(a.us_addr, &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr, 16);
    }
  }
  freeaddrinfo(res);
  myAddrKnown = true;
}

// xdr_void has no parameters; cast through a plain function pointer.
xdrproc_t xdrVoid() { return reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(xdr_void)); }

struct timeval seconds(int s) {
  struct timeval tv = {s, 0};
  return tv;
}

// Calls a procedure of the server program with RPC tracing at level 10.
enum clnt_stat traceCall(Log& log, rpcproc_t proc, xdrproc_t xargs, void* args, xdrproc_t xres,
                         void* res, int timeoutSeconds) {
  // The timeout is the whole time allowed. The resend interval was set on the client when it was
  // created.
  log.msg(__LINE__, 10, "RPC call: program %u version %u procedure %u, timeout %d s",
          KWPROG + programOffset, KWVERS, static_cast<unsigned>(proc), timeoutSeconds);
  enum clnt_stat st = clnt_call(kwClient, proc, xargs, static_cast<caddr_t>(args), xres,
                                static_cast<caddr_t>(res), seconds(timeoutSeconds));
  log.msg(__LINE__, 10, "RPC call: procedure %u returned %d (%s)", static_cast<unsigned>(proc),
          static_cast<int>(st), clnt_sperrno(st));
  return st;
}

// Reports the client's last error both on stderr and in the log.
void printCallError(Log& log, const char* name) {
  clnt_perror(kwClient, name);
  log.msg(__LINE__, 5, "%s", clnt_sperror(kwClient, name));
}

}  // namespace

// Takes precedence over KWPORT in either order: called first, getEnv skips KWPORT; called later,
// this overwrites it.
void KWSetPort(int port) {
  serverPort = port;
  portSetExplicitly = true;
}

// 0 until ToolCreateService has bound the IPv4 socket.
int KWservicePort() { return servicePort; }

// Every resolved address of the host is given to the sender check, but only the first is used for
// the connection. Any previous client is destroyed first. Returns KW_NOHOST, KW_BADSVC or 0.
int KWclnt_create(const char* host, int port) {
  LOG_SCOPE("(global)", "KWclnt_create");
  log.msg(__LINE__, 9, "par:(host='%s',port='%d')", logStr(host), port);
  struct addrinfo* res = resolve(host);
  if (!res) {
    log.msg(__LINE__, 5, "KWconnect: cannot get addess for '%s'", logStr(host));
    return KW_NOHOST;
  }
  std::vector<HostAddr> serverAddrs;
  for (struct addrinfo* ai = res; ai; ai = ai->ai_next) {
    HostAddr h = hostAddrOf(ai->ai_addr);
    if (h.family >= 0) serverAddrs.push_back(h);
  }
  // The sender check is set up even when creating the client fails below.
  senders.setServer(serverAddrs, localAddresses(), trustedNetworks(log));
  log.msg(__LINE__, 8, "orders accepted from the addresses of '%s'%s", logStr(host),
          senders.serverIsLocal() ? " and, as that is this machine, from every address of it" : "");
  struct sockaddr_storage ss = {};
  memcpy(&ss, res->ai_addr, res->ai_addrlen);
  socklen_t len = res->ai_addrlen;
  int family = res->ai_family;
  freeaddrinfo(res);
  if (family == AF_INET)
    reinterpret_cast<sockaddr_in*>(&ss)->sin_port = htons(port);
  else
    reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port = htons(port);

  if (kwClient) {
    clnt_destroy(kwClient);
    kwClient = nullptr;
  }
  // CLSET_FD_CLOSE hands the socket to the client, so clnt_destroy closes it. If creation fails,
  // it is closed here instead.
  int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  CLIENT* client = nullptr;
  if (fd >= 0) {
    struct netbuf nb = {len, len, &ss};
    client = clnt_dg_create(fd, &nb, KWPROG + programOffset, KWVERS, 0, 0);
  } else {
    // Sets the library's creation error by hand, so clnt_pcreateerror reports the socket's errno.
    rpc_createerr.cf_stat = RPC_SYSTEMERROR;
    rpc_createerr.cf_error.re_errno = errno;
  }
  if (!client) {
    clnt_pcreateerror("clntudp_create");
    log.msg(__LINE__, 5, "%s", clnt_spcreateerror("clntudp_create"));
    if (fd >= 0) close(fd);
    return KW_BADSVC;
  }
  clnt_control(client, CLSET_FD_CLOSE, nullptr);
  struct timeval retry = seconds(retrySeconds);
  // With the defaults, a call is resent every 2 s for up to 60 s.
  clnt_control(client, CLSET_RETRY_TIMEOUT, reinterpret_cast<char*>(&retry));
  kwClient = client;
  return 0;
}

// Environment overrides replace the host and type given. opOrInfo 1 sends the hello procedure and
// any other value the info procedure. A nonzero answer means accepted and returns 0. A zero answer
// destroys the client and returns KW_NOTNEEDED, and a failed call returns KW_TIMEOUT.
int KWconnect(const char* host, const char* type, int port, int opOrInfo) {
  LOG_SCOPE("(global)", "KWconnect");
  log.msg(__LINE__, 8, "KWconnect(host='%s',type='%s',port=%u,op_or_info=%d)", logStr(host),
          logStr(type), static_cast<unsigned>(port), opOrInfo);
  getEnv();
  String useHost = host ? host : "";
  if (!hostOverride.empty()) {
    log.msg(__LINE__, 5, "libdoctool: using hostname '%s' and not '%s'", hostOverride.c_str(),
            useHost.c_str());
    useHost = hostOverride;
  }
  helloType = type ? type : "";
  if (!typeOverride.empty()) {
    log.msg(__LINE__, 5, "libdoctool: using type '%s' and not '%s'", typeOverride.c_str(),
            helloType.c_str());
    helloType = typeOverride;
  }
  getMyInetAddr();
  helloRecord.addr.us_port = static_cast<uint16_t>(port);
  // Points into helloType, so it stays valid only until helloType is assigned again.
  helloRecord.type = helloType.data();
  log.msg(__LINE__, 8, "I am %s on %s", helloType.c_str(), dtAddrText(helloRecord.addr).c_str());

  int r = KWclnt_create(useHost.c_str(), serverPort);
  if (r < 0) return r;
  int answer = 0;
  rpcproc_t proc = opOrInfo == 1 ? KWhiPROC : KWinfoPROC;
  if (traceCall(log, proc, reinterpret_cast<xdrproc_t>(xdr_hello_dt), &helloRecord,
                reinterpret_cast<xdrproc_t>(xdr_int), &answer, totalSeconds) != RPC_SUCCESS) {
    printCallError(log, "rpc(hello)");
    return KW_TIMEOUT;
  }
  log.msg(__LINE__, 9, "answer %d", answer);
  if (answer != 0) {
    log.msg(__LINE__, 9, "KW accepted me");
    return 0;
  }
  clnt_destroy(kwClient);
  kwClient = nullptr;
  return KW_NOTNEEDED;
}

// Returns the IPv4 socket, or -1 if that service cannot be created or registered. Trouble with
// IPv6 is only logged.
int ToolCreateService() {
  LOG_SCOPE("(global)", "ToolCreateService");
  int fd4 = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in a4 = {};
  a4.sin_family = AF_INET;
  a4.sin_addr.s_addr = htonl(INADDR_ANY);
  a4.sin_port = 0;
  SVCXPRT* x4 = nullptr;
  if (fd4 >= 0 && bind(fd4, reinterpret_cast<sockaddr*>(&a4), sizeof a4) == 0) {
    x4 = svc_dg_create(fd4, 0, 0);
  }
  // Wrapped before registration, so the very first request is already decoded within its received
  // bytes.
  if (x4) boundToDatagram(x4);
  if (!x4) {
    log.msg(__LINE__, 5, "cannot create socket");
    if (fd4 >= 0) close(fd4);
    return -1;
  }
  if (!svc_reg(x4, TOOLPROG, TOOLVERS, ToolDispatch, nullptr)) {
    log.msg(__LINE__, 5, "cannot register Tool service");
    svc_destroy(x4);
    close(fd4);
    return -1;
  }
  socklen_t len = sizeof a4;
  // Port 0 let the system pick one, and getsockname reads which one it was.
  getsockname(fd4, reinterpret_cast<sockaddr*>(&a4), &len);
  service4 = x4;
  serviceSocket = fd4;
  servicePort = ntohs(a4.sin_port);
  log.msg(__LINE__, 8, "ToolCreateService on port %d", servicePort);

  int fd6 = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  SVCXPRT* x6 = nullptr;
  if (fd6 >= 0) {
    int on = 1;
    // Without V6ONLY the IPv6 socket would also cover IPv4, and its bind to the port the IPv4
    // socket already holds would fail.
    setsockopt(fd6, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    struct sockaddr_in6 a6 = {};
    a6.sin6_family = AF_INET6;
    a6.sin6_addr = in6addr_any;
    a6.sin6_port = htons(static_cast<uint16_t>(servicePort));
    if (bind(fd6, reinterpret_cast<sockaddr*>(&a6), sizeof a6) == 0) x6 = svc_dg_create(fd6, 0, 0);
    if (x6) boundToDatagram(x6);
  }
  if (!x6) {
    log.msg(__LINE__, 8,
            "Can`t create service for IPV6, the call of function svcudp_create() failed: '%s'",
            strerror(errno));
    if (fd6 >= 0) close(fd6);
  } else if (!svc_reg(x6, TOOLPROG, TOOLVERS, ToolDispatch, nullptr)) {
    log.msg(__LINE__, 8, "cannot register Tool service");
  } else {
    service6 = x6;
  }
  return serviceSocket;
}

// Unknown procedures are rejected first, then the sender is checked (a ping is exempt), then the
// order is decoded. The text is copied before svc_freeargs releases the decoded arguments, and
// only then is the request acted on.
void ToolDispatch(struct svc_req* request, SVCXPRT* transport) {
  LOG_SCOPE("(global)", "ToolDispatch");
  unsigned proc = request->rq_proc;
  log.msg(__LINE__, 8, "ToolDispatch %d", static_cast<int>(proc));
  log.msg(__LINE__, 10, "RPC request from %s: program %u version %u procedure %u",
          callerText(transport).c_str(), request->rq_prog, request->rq_vers, proc);
  if (proc > TOOL_INFO) {
    svcerr_noproc(transport);
    return;
  }
  if (proc != TOOL_PING && !senderAllowed(transport)) {
    log.msg(__LINE__, 3, "refused procedure %u from %s: not the pipeline server", proc,
            callerText(transport).c_str());
    svcerr_weakauth(transport);
    return;
  }
  order_dt args = {};
  if (!svc_getargs(transport, reinterpret_cast<xdrproc_t>(xdr_order_dt),
                   reinterpret_cast<caddr_t>(&args))) {
    log.msg(__LINE__, 5, "cannot decode arguments");
    svcerr_decode(transport);
    svc_freeargs(transport, reinterpret_cast<xdrproc_t>(xdr_order_dt),
                 reinterpret_cast<caddr_t>(&args));
    return;
  }
  int command = args.command;
  String text = args.text ? args.text : "";
  log.msg(__LINE__, 9, "%d(%d, \"%s\")", static_cast<int>(proc), command, logStr(args.text));
  svc_freeargs(transport, reinterpret_cast<xdrproc_t>(xdr_order_dt),
               reinterpret_cast<caddr_t>(&args));

  switch (proc) {
    case TOOL_PING:
      svc_sendreply(transport, xdrVoid(), nullptr);
      break;
    // The reply goes out before the worker runs, so the caller is not kept waiting for the work.
    // If the reply fails, the order is not worked on. KW_LAST_ORDER ends the process once the
    // worker returns.
    case TOOL_ORDER: {
      int one = 1;
      if (!svc_sendreply(transport, reinterpret_cast<xdrproc_t>(xdr_int),
                         reinterpret_cast<caddr_t>(&one))) {
        log.msg(__LINE__, 5,
                "ToolDispatch: cannot reply; so we don't work on document '%s'; the KW will "
                "retry this order",
                text.c_str());
        break;
      }
      worker(command, text.c_str());
      log.msg(__LINE__, 9, "worker(%d, '%s') returned", command, text.c_str());
      if (command == KW_LAST_ORDER) exit(0);
      break;
    }
    // The handler runs before the reply and its result is the reply, so a handler that exits, as
    // DefaultCtrl does, sends none.
    case TOOL_CTRL: {
      int r = ctrlHandler(command, text.c_str());
      if (!svc_sendreply(transport, reinterpret_cast<xdrproc_t>(xdr_int),
                         reinterpret_cast<caddr_t>(&r))) {
        log.msg(__LINE__, 5, "ToolDisiggh gfghpatch: cannot reply");
      }
      break;
    }
    // With a handler set, no reply is sent for TOOL_INFO.
    case TOOL_INFO:
      if (infoHandler)
        infoHandler(text.c_str(), command);
      else
        svcerr_noproc(transport);
      break;
  }
}

// The host "DEBUG" switches on simulation, which creates the service but contacts no server. The
// service is created only once. Callbacks are replaced only by non-null ones. Returns the service
// socket or a negative code from ToolCreateService or KWconnect.
int KWhi(const char* host, const char* type, KWworkerFn newWorker, KWctrlFn newCtrl) {
  LOG_SCOPE("(global)", "KWhi");
  log.msg(__LINE__, 9, "par:(host='%s',type='%s')", logStr(host), logStr(type));
  if (host && strcmp(host, "DEBUG") == 0) {
    simulation = true;
    log.msg(__LINE__, 5, "KWhi: simulation: no connection to KW");
  }
  if (!service4 && ToolCreateService() < 0) {
    log.msg(__LINE__, 5, "KWhi: ToolCreateService() failed; creating the DocTool service failed");
    return KW_NOSVC;
  }
  if (newWorker) worker = newWorker;
  if (newCtrl) ctrlHandler = newCtrl;
  if (simulation) return serviceSocket;
  int r = KWconnect(host, type, servicePort, 1);
  if (r < 0) return r;
  return serviceSocket;
}

// Null arguments are sent as empty strings. Returns 0 in simulation, 1 when there is no client or
// the call fails, and otherwise the server's answer.
int KWop(const char* path, const char* operation, const char* comment) {
  LOG_SCOPE("(global)", "KWop");
  log.msg(__LINE__, 9, "par:(path='%s',operation='%s',comment='%s')", logStr(path),
          logStr(operation), logStr(comment));
  if (simulation) {
    log.msg(__LINE__, 5, "KWop('%s','%s','%s')\n", logStr(path), logStr(operation),
            logStr(comment));
    return 0;
  }
  if (!kwClient) {
    log.msg(__LINE__, 5, "KWop: not connected to KW");
    return 1;
  }
  String p = path ? path : "", o = operation ? operation : "", c = comment ? comment : "";
  op_dt op = {};
  op.addr = helloRecord.addr;
  op.path = p.data();
  op.operation = o.data();
  op.comment = c.data();
  int answer = 0;
  if (traceCall(log, KWopPROC, reinterpret_cast<xdrproc_t>(xdr_op_dt), &op,
                reinterpret_cast<xdrproc_t>(xdr_int), &answer, totalSeconds) != RPC_SUCCESS) {
    printCallError(log, "KWop");
    return 1;
  }
  log.msg(__LINE__, 9, "answer %d", answer);
  return answer;
}

// The callbacks are reset even when there is no client. The bye gets only 5 s, and the client is
// destroyed whether or not it arrives.
void KWbye() {
  LOG_SCOPE("(global)", "KWbye");
  worker = DefaultWorker;
  ctrlHandler = DefaultCtrl;
  if (!kwClient) return;
  if (traceCall(log, KWbyePROC, reinterpret_cast<xdrproc_t>(xdr_hello_dt), &helloRecord, xdrVoid(),
                nullptr, 5) != RPC_SUCCESS) {
    printCallError(log, "KWbye");
  }
  clnt_destroy(kwClient);
  kwClient = nullptr;
}

// The poll set is rebuilt from svc_pollfd on every round, as registrations can change between
// requests. Returns 1 when the wake descriptor fires, which is checked before any pending RPC
// requests, and 0 when poll fails. EINTR just starts another round.
int KWserve(int wakeFd) {
  LOG_SCOPE("(global)", "KWserve");
  std::vector<struct pollfd> fds;
  for (;;) {
    fds.clear();
    for (int i = 0; i < svc_max_pollfd; ++i) {
      if (svc_pollfd[i].fd >= 0) fds.push_back({svc_pollfd[i].fd, POLLIN, 0});
    }
    size_t rpcCount = fds.size();
    if (wakeFd >= 0) fds.push_back({wakeFd, POLLIN, 0});
    int n = poll(fds.data(), fds.size(), -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      perror("svc_run: poll failed");
      log.msg(__LINE__, 2, "waiting for requests failed: %s", strerror(errno));
      return 0;
    }
    if (wakeFd >= 0 && fds[rpcCount].revents) return 1;
    int ready = 0;
    for (size_t i = 0; i < rpcCount; ++i) {
      if (fds[i].revents) ++ready;
    }
    if (ready > 0) svc_getreq_poll(fds.data(), ready);
  }
}

void DefaultWorker(int command, const char* text) {
  LOG_SCOPE("(global)", "DefaultWorker");
  log.msg(__LINE__, 5, "DefaultWorker(%d, '%s')", command, logStr(text));
}

// Any control command ends the process, so ToolDispatch never replies to it.
int DefaultCtrl(int command, const char* message) {
  LOG_SCOPE("(global)", "DefaultCtrl");
  log.msg(__LINE__, 5, "DefaultCtrl(%d,'%s')", command, logStr(message));
  exit(0);
}

// Negative codes are connection results, and positive ones are answers from KWop.
const char* KWstringError(int code) {
  switch (code) {
    case 0:
      return "";
    case 1:
      return "connection to KW lost";
    case 2:
      return "KW has ressource problems";
    case 3:
      return "configuration error";
    case 4:
      return "synchronisation";
    case 5:
      return "DocTool did not call KWhi";
    case 6:
      return "cannot switch to another queue";
    case 7:
      return "warning: new queue is blocked";
    case -1:
      return "no need for this doctooltype";
    case -2:
      return "cannot get address of KW host";
    case -3:
      return "building connection to KW timed out";
    case -4:
      return "client create failed (clntudp_create)";
    case -5:
      return "server create for callback failed";
    default:
      return "not implemented KW error";
  }
}

// Worked: -3 of kind KWCODE_CONNECT maps to kConnect[2], "timeout". KWCODE_KWOP with 3 finds a
// null entry and yields "unknown error 3". Code 0 returns 0 and leaves the text untouched. Every
// other case returns 1.
int KWcodeText(int code, int kind, String& text) {
  if (code == 0) return 0;
  static const char* const kConnect[] = {"NOSVC", "BADSVC", "timeout", "couldn't find host",
                                         "currently not needed"};  // -5 .. -1
  static const char* const kKwop[] = {nullptr,        "KWOP_NOCONNECT", "KWOP_MISCERR", nullptr,
                                      "KWOP_SYNCERR", "KWOP_NOHI",      "KW_NOSWITCH"};  // 0 .. 6
  static const char* const kCtrl[] = {nullptr,
                                      "KWctrlLIVE",
                                      "KWctrlPRINTLIST",
                                      "KWctrlREADDIR",
                                      "KWctrlREADCF",
                                      "KWctrlEXIT",
                                      "KWctrlSTOPTOOL",
                                      "KWctrlFORCETOOL",
                                      "KWctrlSETSTOPNULL",
                                      "KWctrlSETEXITGONE",
                                      "KWctrlSHUTDOWN",
                                      "KWctrlENABLE",
                                      "KWctrlDISABLE",
                                      "KWctrlLOGLEVEL",
                                      "KWctrlSLEEP",
                                      "KWctrlMESSAGE",
                                      "KWctrlCut",
                                      "KWctrlHiStatus",
                                      "KWctrlSTARTTOOL"};  // 0 .. 18
  const char* name = nullptr;
  switch (kind) {
    case KWCODE_CONNECT:
      if (code >= -5 && code <= -1) name = kConnect[code + 5];
      break;
    case KWCODE_KWOP:
      if (code >= 1 && code <= 6) name = kKwop[code];
      break;
    case KWCODE_CTRL:
      if (code >= 1 && code <= 18) name = kCtrl[code];
      break;
    default:
      text = "unknown type " + std::to_string(code);
      return 1;
  }
  text = name ? String(name) : "unknown error " + std::to_string(code);
  return 1;
}
