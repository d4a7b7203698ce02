// KwSim: a pipeline server for tests and benchmarks.
//
// It serves the pipeline server program (KWPROG + offset, version 2, UDP),
// accepts hellos of the tool types it is told, hands out the subdirectories
// of a directory as orders (one in flight per registered tool), takes the
// KWop replies and prints one line per event on stdout:
//
//   port <n>
//   hi type=<t> addr=<a> port=<p> accepted=<0|1>
//   hi-dropped type=<t>
//   ctrl tool=<t> command=<c> message='<m>' reply=<r>|reply=none (<error>)
//   order tool=<t> path=<p> command=<c> reply=<r>|error=<rpc error>
//   op tool=<t> path=<p> operation=<o> comment=<c> answer=<a>
//   bye type=<t>
//   done | timeout
//
// It ends when every order is answered (after at least one tool registered
// and got its control messages), or, with `stay`, when every registered
// tool has gone.
#ifndef STOWAGE_KWSIM_KWSIM_H_
#define STOWAGE_KWSIM_KWSIM_H_

#include <netinet/in.h>
#include <rpc/rpc.h>

#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "libdt/kw.h"

struct KwSimOptions {
  std::string dir;                                 // subdirectories become the orders
  int port = 0;                                    // 0: chosen by the system
  unsigned offset = 0;                             // added to the program number
  std::vector<std::string> types;                  // accepted types; empty: any
  bool refuseHi = false;                           // answer every hello with 0
  int dropHi = 0;                                  // ignore this many hellos first
  int opAnswer = 0;                                // answer to every KWop
  std::vector<std::pair<int, std::string>> ctrls;  // sent after the hello
  bool lastCommand2 = false;                       // the last order carries command 2
  bool endWithExit = false;                        // control command 0 to every tool at the end
  bool stay = false;                               // keep serving until every tool has gone
  std::string from;                                // source address of calls to the tools
  int orderTimeoutMs = 5000;                       // wait for the tools' answers
  int timeoutSeconds = 60;                         // overall limit (exit status 2)
};

class KwSim {
 public:
  explicit KwSim(KwSimOptions options);
  // Serves until the end; returns the exit status (0 done, 1 set-up failed,
  // 2 time limit reached).
  int run();

  // Called by the RPC dispatcher.
  void dispatch(struct svc_req* request, SVCXPRT* transport);

 private:
  struct Tool {
    std::string type;
    sockaddr_dt addr = {};
    bool ctrlSent = false;
    bool busy = false;
    bool gone = false;
    bool lastOrder = false;  // got command 2: gone after its reply
    std::string order;
  };

  int setUp();
  void handOut();
  void sendControls(Tool& tool);
  bool callTool(Tool& tool, rpcproc_t proc, int command, const std::string& text, int timeoutMs,
                int* reply, std::string* error);
  Tool* findTool(const sockaddr_dt& addr);
  bool finished() const;

  KwSimOptions opt_;
  std::deque<std::string> orders_;
  size_t ordersTotal_ = 0;
  size_t answered_ = 0;
  std::deque<Tool> tools_;  // references stay valid when tools are added
  bool registeredEver_ = false;
};

#endif  // STOWAGE_KWSIM_KWSIM_H_
