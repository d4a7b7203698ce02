// kwsim: a pipeline server simulator (see kwsim.h for its output).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "kwsim/kwsim.h"

namespace {

// Shown for -h, which exits 0, and for any unknown argument, which exits 1.
void usage() {
  fprintf(stderr,
          "usage: kwsim [options] | kwsim --version\n"
          "  -dir <dir>          its subdirectories are handed out as orders\n"
          "  -P <port>           port of the server program (0: any, printed)\n"
          "  -offset <n>         added to the program number (default: RPC_OFFSET)\n"
          "  -type <type>        accept this tool type (repeatable; default: any)\n"
          "  -refuse-hi          refuse every registration\n"
          "  -drop-hi <n>        leave the first n hellos unanswered\n"
          "  -op-answer <code>   answer every KWop with this code (default 0)\n"
          "  -ctrl <cmd>:<text>  control message sent after the hello (repeatable)\n"
          "  -last               the last order carries command 2\n"
          "  -end-exit           send control command 0 to every tool at the end\n"
          "  -stay               serve until every registered tool has gone\n"
          "  -from <addr>        source address of the calls to the tools\n"
          "  -order-timeout <ms> wait this long for the tools' answers (5000)\n"
          "  -timeout <s>        give up after this long (60; exit status 2)\n");
}

}  // namespace

// RPC_OFFSET in the environment sets the default offset, and a later -offset wins. --version
// counts only as the sole argument. Numbers go through atoi, so text that is not a number reads as
// 0; for -P, 0 means any port.
int main(int argc, char** argv) {
  KwSimOptions o;
  if (const char* v = getenv("RPC_OFFSET")) o.offset = static_cast<unsigned>(atoi(v));
  if (argc == 2 && strcmp(argv[1], "--version") == 0) {
    printf("kwsim %s\n", PROGRAM_VERSION);
    return 0;
  }
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the next argument as the option's value; a missing value prints a message and ends
    // with status 1.
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) {
        fprintf(stderr, "kwsim: option '%s' needs a value\n", a.c_str());
        exit(1);
      }
      return argv[++i];
    };
    if (a == "-dir")
      o.dir = value();
    else if (a == "-P")
      o.port = atoi(value());
    else if (a == "-offset")
      o.offset = static_cast<unsigned>(atoi(value()));
    else if (a == "-type")
      o.types.push_back(value());
    else if (a == "-refuse-hi")
      o.refuseHi = true;
    else if (a == "-drop-hi")
      o.dropHi = atoi(value());
    else if (a == "-op-answer")
      o.opAnswer = atoi(value());
    else if (a == "-ctrl") {
      // Splits at the first colon, so the text may hold colons: '15:a:b' gives command 15 and text
      // 'a:b'.
      std::string v = value();
      size_t colon = v.find(':');
      if (colon == std::string::npos) {
        fprintf(stderr, "kwsim: -ctrl needs <command>:<text>\n");
        return 1;
      }
      o.ctrls.emplace_back(atoi(v.substr(0, colon).c_str()), v.substr(colon + 1));
    } else if (a == "-last")
      o.lastCommand2 = true;
    else if (a == "-end-exit")
      o.endWithExit = true;
    else if (a == "-stay")
      o.stay = true;
    else if (a == "-from")
      o.from = value();
    else if (a == "-order-timeout")
      o.orderTimeoutMs = atoi(value());
    else if (a == "-timeout")
      o.timeoutSeconds = atoi(value());
    else {
      usage();
      return a == "-h" ? 0 : 1;
    }
  }
  // Returns the simulator's status: 0 done, 1 set-up failed, 2 time limit.
  KwSim sim(o);
  return sim.run();
}
