/*
 * Simulates the pipeline server over RPC on UDP. setUp collects the orders and registers one
 * datagram service. Its dispatch records hellos, byes and KWop replies in the list of tools. run
 * then loops over handOut, which sends each new tool its control messages and gives each idle tool
 * one order by calling back its own RPC program, then over finished, and then polls the service
 * sockets. The global instance pointer routes the C dispatch callback to the object, and every
 * event becomes one flushed stdout line.
 */
#include "kwsim/kwsim.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <poll.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "libdt/kwxdr.h"

namespace {

// Set by the constructor; the dispatch callback forwards every request to the most recently
// constructed KwSim.
KwSim* instance = nullptr;

// svc_reg's dispatch signature carries no user pointer, so the object is reached through instance.
extern "C" void kwsimDispatch(struct svc_req* request, SVCXPRT* transport) {
  instance->dispatch(request, transport);
}

// Goes through void(*)() so any XDR routine, whatever its argument types, converts to the generic
// xdrproc_t the RPC calls take.
template <class F>
xdrproc_t xdrProc(F f) {
  return reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(f));
}

// DT_AF_INET reads the first 4 address bytes as IPv4; any other family reads all 16 as IPv6.
std::string addrText(const sockaddr_dt& a) {
  char buf[INET6_ADDRSTRLEN] = "?";
  inet_ntop(a.us_family == DT_AF_INET ? AF_INET : AF_INET6, a.us_addr, buf, sizeof buf);
  return buf;
}

// Monotonic seconds, so the run deadline does not move when the wall clock is set.
double now() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

void line(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Flushes after each line, so a test reading stdout through a file sees every event as soon as it
// happens.
void line(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vprintf(format, args);
  va_end(args);
  putchar('\n');
  fflush(stdout);
}

}  // namespace

// The object becomes the dispatch target here, so it must exist before setUp registers the
// service.
KwSim::KwSim(KwSimOptions options) : opt_(std::move(options)) { instance = this; }

// Returns 1 on success, or 0 after printing the reason to stderr. The orders are the immediate
// subdirectories of dir, sorted by full path in byte order: for /k this gives /k/B, then /k/a,
// then /k/z. Plain files, '.' and '..' are skipped, and links to directories count because stat
// follows them. An empty dir gives no orders and an ordersTotal_ of 0.
int KwSim::setUp() {
  if (!opt_.dir.empty()) {
    DIR* d = opendir(opt_.dir.c_str());
    if (!d) {
      fprintf(stderr, "kwsim: cannot open directory '%s': %s\n", opt_.dir.c_str(), strerror(errno));
      return 0;
    }
    std::vector<std::string> paths;
    while (struct dirent* e = readdir(d)) {
      if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
      std::string p = opt_.dir + "/" + e->d_name;
      struct stat st;
      if (stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) paths.push_back(p);
    }
    closedir(d);
    std::sort(paths.begin(), paths.end());
    orders_.assign(paths.begin(), paths.end());
    // Fixed here; finished compares answered_ against it.
    ordersTotal_ = paths.size();
  }

  // One dual-stack socket serves IPv4 and IPv6 tools; IPv4 alone where the
  // host has no IPv6.
  int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // With IPV6_V6ONLY off, IPv4 hellos arrive on the same socket as mapped addresses; a failed bind
  // falls back to the plain IPv4 socket below.
  if (fd >= 0) {
    int off = 0;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    struct sockaddr_in6 a6 = {};
    a6.sin6_family = AF_INET6;
    a6.sin6_addr = in6addr_any;
    a6.sin6_port = htons(static_cast<uint16_t>(opt_.port));
    if (bind(fd, reinterpret_cast<sockaddr*>(&a6), sizeof a6) != 0) {
      close(fd);
      fd = -1;
    }
  }
  if (fd < 0) {
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a4 = {};
    a4.sin_family = AF_INET;
    a4.sin_addr.s_addr = htonl(INADDR_ANY);
    a4.sin_port = htons(static_cast<uint16_t>(opt_.port));
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a4), sizeof a4) != 0) {
      fprintf(stderr, "kwsim: cannot bind port %d: %s\n", opt_.port, strerror(errno));
      return 0;
    }
  }
  // A null protocol in svc_reg registers the service with the dispatcher only, so tools learn the
  // port from the printed line. The program number KWPROG + offset must match what the tools call.
  SVCXPRT* x = svc_dg_create(fd, 0, 0);
  if (!x || !svc_reg(x, KWPROG + opt_.offset, KWVERS, kwsimDispatch, nullptr)) {
    fprintf(stderr, "kwsim: cannot create the service\n");
    return 0;
  }
  // Reads back the port the system chose when opt_.port is 0; tests parse this first output line.
  struct sockaddr_storage bound = {};
  socklen_t len = sizeof bound;
  getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
  // The port sits at the same place in both address forms.
  line("port %d", ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port));
  return 1;
}

// Matches family, port and all 16 address bytes, and skips tools marked gone. A tool that said bye
// and says hi again from the same address therefore gets a fresh entry. Hellos and ops both carry
// the tool's callback address, which serves as the key.
KwSim::Tool* KwSim::findTool(const sockaddr_dt& addr) {
  for (Tool& t : tools_) {
    if (!t.gone && t.addr.us_family == addr.us_family && t.addr.us_port == addr.us_port &&
        memcmp(t.addr.us_addr, addr.us_addr, 16) == 0) {
      return &t;
    }
  }
  return nullptr;
}

// Procedure 0 is the null ping. Each other known procedure replies before its bookkeeping and
// frees its decoded arguments afterwards. A decode failure answers with a decode error and changes
// nothing.
void KwSim::dispatch(struct svc_req* request, SVCXPRT* transport) {
  switch (request->rq_proc) {
    case 0:
      svc_sendreply(transport, xdrProc(xdr_void), nullptr);
      return;
    // While dropHi is positive, each hello only counts it down and gets no reply, so the tool's
    // call times out. Otherwise the answer is 1 unless refuseHi is set, or unless types is
    // non-empty and lacks the type: with types {"kwtesttool"}, a hello of type other gets 0. A
    // repeated accepted hello from a registered address is answered 1 but adds no second tool.
    case KWhiPROC: {
      hello_dt hello = {};
      if (!svc_getargs(transport, xdrProc(xdr_hello_dt), reinterpret_cast<caddr_t>(&hello))) {
        svcerr_decode(transport);
        return;
      }
      std::string type = hello.type ? hello.type : "";
      if (opt_.dropHi > 0) {
        --opt_.dropHi;
        line("hi-dropped type=%s", type.c_str());
      } else {
        int accepted = !opt_.refuseHi &&
                       (opt_.types.empty() ||
                        std::find(opt_.types.begin(), opt_.types.end(), type) != opt_.types.end());
        svc_sendreply(transport, xdrProc(xdr_int), reinterpret_cast<caddr_t>(&accepted));
        line("hi type=%s addr=%s port=%d accepted=%d", type.c_str(), addrText(hello.addr).c_str(),
             hello.addr.us_port, accepted);
        if (accepted && !findTool(hello.addr)) {
          Tool t;
          t.type = type;
          t.addr = hello.addr;
          tools_.push_back(t);
          // Stays set after the tool leaves; finished waits for it.
          registeredEver_ = true;
        }
      }
      svc_freeargs(transport, xdrProc(xdr_hello_dt), reinterpret_cast<caddr_t>(&hello));
      return;
    }
    // A tool leaving with an order in hand will not answer it, so that order counts as answered
    // and the run can still end.
    case KWbyePROC: {
      hello_dt hello = {};
      if (!svc_getargs(transport, xdrProc(xdr_hello_dt), reinterpret_cast<caddr_t>(&hello))) {
        svcerr_decode(transport);
        return;
      }
      svc_sendreply(transport, xdrProc(xdr_void), nullptr);
      line("bye type=%s", hello.type ? hello.type : "");
      if (Tool* t = findTool(hello.addr)) {
        if (t->busy) ++answered_;  // its order will not be answered any more
        t->gone = true;
      }
      svc_freeargs(transport, xdrProc(xdr_hello_dt), reinterpret_cast<caddr_t>(&hello));
      return;
    }
    // Every KWop gets opAnswer. Only an op from a known busy tool that names its current order
    // counts: it frees the tool. The tool is also marked gone after its last order or after a
    // non-zero answer, so handOut gives it nothing more. Ops for other paths are only printed.
    case KWopPROC: {
      op_dt op = {};
      if (!svc_getargs(transport, xdrProc(xdr_op_dt), reinterpret_cast<caddr_t>(&op))) {
        svcerr_decode(transport);
        return;
      }
      int answer = opt_.opAnswer;
      svc_sendreply(transport, xdrProc(xdr_int), reinterpret_cast<caddr_t>(&answer));
      Tool* t = findTool(op.addr);
      line("op tool=%s path=%s operation=%s comment=%s answer=%d", t ? t->type.c_str() : "?",
           op.path, op.operation, op.comment, answer);
      if (t && t->busy && t->order == op.path) {
        t->busy = false;
        ++answered_;
        if (t->lastOrder || answer != 0) t->gone = true;
      }
      svc_freeargs(transport, xdrProc(xdr_op_dt), reinterpret_cast<caddr_t>(&op));
      return;
    }
    default:
      svcerr_noproc(transport);
      return;
  }
}

// Calls procedure proc of the tool's RPC program at the address from its hello, sending command
// and text as an order_dt. On success it returns true with the int reply in *reply; procedure 0
// takes no reply. On failure *error gets the library message with trailing newlines and spaces and
// a leading ': ' trimmed, so ': RPC: Timed out\n' becomes 'RPC: Timed out'.
bool KwSim::callTool(Tool& tool, rpcproc_t proc, int command, const std::string& text,
                     int timeoutMs, int* reply, std::string* error) {
  struct sockaddr_storage ss = {};
  socklen_t len;
  int family;
  if (tool.addr.us_family == DT_AF_INET) {
    auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
    s4->sin_family = AF_INET;
    s4->sin_port = htons(tool.addr.us_port);
    memcpy(&s4->sin_addr, tool.addr.us_addr, 4);
    len = sizeof *s4;
    family = AF_INET;
  } else {
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(tool.addr.us_port);
    memcpy(&s6->sin6_addr, tool.addr.us_addr, 16);
    len = sizeof *s6;
    family = AF_INET6;
  }
  int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = strerror(errno);
    return false;
  }
  // The source address applies to IPv4 tools only; binding it makes the calls leave from that
  // address.
  if (!opt_.from.empty() && family == AF_INET) {
    struct sockaddr_in src = {};
    src.sin_family = AF_INET;
    inet_pton(AF_INET, opt_.from.c_str(), &src.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
      *error = std::string("cannot bind ") + opt_.from + ": " + strerror(errno);
      close(fd);
      return false;
    }
  }
  struct netbuf nb = {len, len, &ss};
  CLIENT* c = clnt_dg_create(fd, &nb, TOOLPROG, TOOLVERS, 0, 0);
  if (!c) {
    *error = clnt_spcreateerror("clnt_dg_create");
    close(fd);
    return false;
  }
  // With this set, clnt_destroy closes fd, so no path below closes it again.
  clnt_control(c, CLSET_FD_CLOSE, nullptr);
  // Resends every 0.5 s within the total timeout, since UDP datagrams can be lost.
  struct timeval retry = {0, 500000};
  clnt_control(c, CLSET_RETRY_TIMEOUT, reinterpret_cast<char*>(&retry));
  order_dt args = {command, const_cast<char*>(text.c_str())};
  // Splits milliseconds for a timeval: 1500 gives {1, 500000}.
  struct timeval total = {timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  enum clnt_stat st;
  if (proc == 0) {
    st = clnt_call(c, proc, xdrProc(xdr_order_dt), reinterpret_cast<caddr_t>(&args),
                   xdrProc(xdr_void), nullptr, total);
  } else {
    st = clnt_call(c, proc, xdrProc(xdr_order_dt), reinterpret_cast<caddr_t>(&args),
                   xdrProc(xdr_int), reinterpret_cast<caddr_t>(reply), total);
  }
  if (st != RPC_SUCCESS) *error = clnt_sperror(c, "");
  clnt_destroy(c);
  while (!error->empty() && (error->back() == '\n' || error->back() == ' ')) error->pop_back();
  if (error->rfind(": ", 0) == 0) error->erase(0, 2);
  return st == RPC_SUCCESS;
}

// ctrlSent is set before sending, so handOut sends each tool the list once even when calls fail.
// Command 0 gets 1 s instead of orderTimeoutMs. It then marks the tool gone and stops the list,
// since nothing can follow the tool's exit.
void KwSim::sendControls(Tool& tool) {
  tool.ctrlSent = true;
  for (const auto& [command, message] : opt_.ctrls) {
    int reply = 0;
    std::string error;
    // Command 0 is answered by no one: the tool ends at once.
    int timeoutMs = command == 0 ? 1000 : opt_.orderTimeoutMs;
    if (callTool(tool, TOOL_CTRL, command, message, timeoutMs, &reply, &error)) {
      line("ctrl tool=%s command=%d message='%s' reply=%d", tool.type.c_str(), command,
           message.c_str(), reply);
    } else {
      line("ctrl tool=%s command=%d message='%s' reply=none (%s)", tool.type.c_str(), command,
           message.c_str(), error.c_str());
    }
    if (command == 0) {
      tool.gone = true;
      return;
    }
  }
}

// Walks the tools in registration order. Each new tool first gets its controls, then each tool
// that is neither gone nor busy gets one order. With lastCommand2, the order that empties the
// queue carries KW_LAST_ORDER: with orders {a,b} and one tool, a goes out with 1, and b goes out
// with KW_LAST_ORDER on a later pass, after a is answered. A failed order call drops that order
// and counts it as answered.
void KwSim::handOut() {
  for (Tool& t : tools_) {
    if (t.gone) continue;
    if (!t.ctrlSent) sendControls(t);
    if (t.gone || t.busy || orders_.empty()) continue;
    std::string path = orders_.front();
    orders_.pop_front();
    int command = opt_.lastCommand2 && orders_.empty() ? KW_LAST_ORDER : 1;
    int reply = 0;
    std::string error;
    if (callTool(t, TOOL_ORDER, command, path, opt_.orderTimeoutMs, &reply, &error)) {
      line("order tool=%s path=%s command=%d reply=%d", t.type.c_str(), path.c_str(), command,
           reply);
      t.busy = true;
      t.order = path;
      t.lastOrder = command == KW_LAST_ORDER;
    } else {
      line("order tool=%s path=%s command=%d error=%s", t.type.c_str(), path.c_str(), command,
           error.c_str());
      ++answered_;
    }
  }
}

// False until some tool has registered, so a run with nothing to hand out still waits for one.
// With stay, it is true once every tool ever registered is gone. Otherwise it is true when every
// remaining tool has had its controls, the queue is empty and each order was answered, failed to
// send or was lost by a bye.
bool KwSim::finished() const {
  if (!registeredEver_) return false;
  bool allGone = true;
  bool controlsPending = false;
  for (const Tool& t : tools_) {
    if (!t.gone) allGone = false;
    if (!t.gone && !t.ctrlSent) controlsPending = true;
  }
  if (opt_.stay) return allGone;
  return !controlsPending && orders_.empty() && answered_ >= ordersTotal_;
}

// When finished, endWithExit replaces the control list with a single command 0 and sends it to
// every remaining tool, which marks each one gone. Each pass waits at most 50 ms in poll, so
// handOut, finished and the deadline are checked at least that often.
int KwSim::run() {
  if (!setUp()) return 1;
  const double deadline = now() + opt_.timeoutSeconds;
  for (;;) {
    handOut();
    if (finished()) {
      if (opt_.endWithExit) {
        for (Tool& t : tools_) {
          if (t.gone) continue;
          opt_.ctrls = {{0, ""}};
          sendControls(t);
        }
      }
      line("done");
      return 0;
    }
    if (now() > deadline) {
      line("timeout");
      return 2;
    }
    // svc_pollfd holds the sockets registered with the RPC library and -1 in free slots.
    std::vector<struct pollfd> fds;
    for (int i = 0; i < svc_max_pollfd; ++i) {
      if (svc_pollfd[i].fd >= 0) fds.push_back({svc_pollfd[i].fd, POLLIN, 0});
    }
    int n = poll(fds.data(), fds.size(), 50);
    // EINTR from a signal just repeats the loop.
    if (n < 0 && errno != EINTR) {
      perror("kwsim: poll");
      return 1;
    }
    // n is the number of ready entries; svc_getreq_poll reads them and calls dispatch for each
    // request.
    if (n > 0) svc_getreq_poll(fds.data(), n);
  }
}
