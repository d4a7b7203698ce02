// Server run, control messages and shutdown.
//
// Signals are only noted by the platform handler (one byte into
// Doctool::signalPipe); the service loop and the test run carry out the
// shutdown on the main thread, after the document in hand has been
// finished and answered.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "libbase/stop.h"
#include "libdt/communication.h"
#include "libdt/doctool.h"
#include "libdt/splitstring.h"
#include "log/log.h"

// Default handlers that callKWhi passes to KWhi; connectToKW replaces them with the ones it is
// given and falls back to these when given null.
DoctoolWorker Doctool::registeredWorker = Doctool::callback;
DoctoolCtrl Doctool::registeredCtrl = Doctool::ctrl;

namespace {

// Console control events of the shutdown path; SIGHUP (the terminal went
// away) is the close event, SIGTERM the shutdown event.
const unsigned kLogoffEvent = 5;
const unsigned kCloseEvent = 2;
const unsigned kShutdownEvent = 6;

// Runs in signal context, so it only notes the signal. errno is saved and restored around the
// write. The pipe is non-blocking, so a full pipe drops the byte instead of blocking the handler.
// The byte is the signal number, and SIGINT, SIGTERM and SIGHUP each fit in one unsigned char.
extern "C" void noteSignal(int sig) {
  int saved = errno;
  // The document in hand gives up at its next step.
  requestStop(sig);
  unsigned char b = static_cast<unsigned char>(sig);
  // Before the pipe exists the signal only reaches requestStop; nothing is queued for the main
  // thread.
  if (Doctool::signalPipe[1] >= 0) {
    ssize_t ignored = write(Doctool::signalPipe[1], &b, 1);
    (void)ignored;
  }
  errno = saved;
}

}  // namespace

// Creates the pipe once, and later calls reuse it, then routes SIGINT, SIGTERM and SIGHUP to
// noteSignal. If the pipe cannot be made, it logs and returns before any sigaction call, so the
// three signals keep their previous handling.
void Doctool::installSignalHandlers() {
  if (signalPipe[0] < 0) {
    int fds[2];
    // O_CLOEXEC keeps the pipe out of programs started with exec. O_NONBLOCK lets noteSignal's
    // write and the drain loop in handlePendingSignals return at once instead of waiting.
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
      c_logmsg("installSignalHandlers", __FILE__, __LINE__, 2, "cannot create signal pipe: %s",
               strerror(errno));
      return;
    }
    signalPipe[0] = fds[0];
    signalPipe[1] = fds[1];
  }
  struct sigaction sa = {};
  sa.sa_handler = noteSignal;
  sigemptyset(&sa.sa_mask);
  // SA_RESTART makes restartable system calls that the signal interrupts resume instead of failing
  // with EINTR.
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);
}

// Drains the pipe on the main thread and turns each byte into a shutdown. SIGINT goes straight to
// sig_handler. SIGTERM and SIGHUP go through sigwin_handler as the shutdown and close events,
// which maps them back to SIGTERM and SIGHUP. sig_handler normally exits, so a further byte is
// read only when exitInProgress made it return; bytes of other signals are logged and dropped.
void Doctool::handlePendingSignals() {
  if (signalPipe[0] < 0) return;
  unsigned char b;
  // The read end is non-blocking, so an empty pipe makes read return -1 and ends the loop at once
  // instead of waiting.
  while (read(signalPipe[0], &b, 1) == 1) {
    c_logmsg("handlePendingSignals", __FILE__, __LINE__, 3, "got signal SIG%s (%d), stopping",
             sigabbrev_np(b) ? sigabbrev_np(b) : "?", b);
    switch (b) {
      case SIGINT:
        sig_handler(SIGINT);
        break;
      case SIGTERM:
        sigwin_handler(kShutdownEvent);
        break;
      case SIGHUP:
        sigwin_handler(kCloseEvent);
        break;
      default:
        break;
    }
  }
}

// Ends the process: logs off from KW with KWbye, deletes the current tool and exits. It does
// nothing once ctrl has begun an exit.
void Doctool::sig_handler(int signal) {
  LOG_SCOPE("Doctool", "sig_handler");
  log.msg(__LINE__, 3, "Got signal %d, exiting ...", signal);
  if (exitInProgress) {
    log.msg(__LINE__, 8, "exit already in progress, forced by KW -> no work");
    return;
  }
  KWbye();
  log.msg(__LINE__, 8, "KWbye() ...");
  // A stop asked for is the normal end of a server run; a test run that
  // was cut short did not do all it was given.
  int status = currentTool && currentTool->testOption.empty() ? 0 : 1;
  // The status is computed before the tool is deleted because it reads testOption; with no current
  // tool the status is 1.
  delete currentTool;
  exit(status);
}

// Maps a console control event to a signal and ends through sig_handler. The close event (2)
// becomes SIGHUP, and every other event except logoff becomes SIGTERM, including the shutdown
// event (6) that handlePendingSignals passes. It returns 1 only when sig_handler comes back.
int Doctool::sigwin_handler(unsigned event) {
  LOG_SCOPE("Doctool", "sigwin_handler");
  // The logoff event is acknowledged with 1, and the process keeps running.
  if (event == kLogoffEvent) return 1;
  log.msg(__LINE__, 8, "received Console Control Event 0x%x, exiting", event);
  // Standard output and error are flushed before the shutdown steps start.
  fflush(stdout);
  fflush(stderr);
  sig_handler(event == kCloseEvent ? SIGHUP : SIGTERM);
  return 1;
}

// Registers with KW under the tool type, using the registered worker and control handlers. A
// non-negative result returns. Every negative result is logged by its code and ends the process
// with status 1, so callers only continue after a successful registration.
void Doctool::callKWhi() {
  LOG_SCOPE("Doctool", "callKWhi");
  int r = KWhi(kwHost.c_str(), toolType.c_str(), registeredWorker, registeredCtrl);
  if (r >= 0) return;
  switch (r) {
    case KW_NOSVC:
      log.msg(__LINE__, 1, "Error during KW registration: svcudp_create() failed");
      break;
    case KW_BADSVC:
      log.msg(__LINE__, 1, "Error during KW registration: clntudp_create() failed");
      break;
    case KW_TIMEOUT:
      log.msg(__LINE__, 1, "Timeout for KW host");
      break;
    case KW_NOHOST:
      log.msg(__LINE__, 1, "Sorry, host where KW is running is *** not *** reachable");
      break;
    case KW_NOTNEEDED:
      log.msg(__LINE__, 3,
              "Doctool(%s) registration has *** not *** been accepted (already registered or "
              "not in configuration file)",
              progName.c_str());
      break;
    default:
      log.msg(__LINE__, 1, "Connection to KW failed: KWhi() error");
      break;
  }
  exit(1);
}

void Doctool::run() {
  LOG_SCOPE("Doctool", "run");
  while (KWserve(signalPipe[0]) == 1) handlePendingSignals();
  log.msg(__LINE__, 2, "the service loop ended");
}

// Worker handed to KW; it runs the current tool's work for one document directory. In a server
// run, work returns KWop's result, so any nonzero value means the reply to KW failed, and the
// process deletes the tool and exits with 1. Without a current tool it logs off and exits with 1
// at once.
void Doctool::callback(int command, const char* docDir) {
  LOG_SCOPE("Doctool", "callback");
  log.msg(__LINE__, 9, "par:(command='%d',docDir='%s')", command, logStr(docDir));
  log.msg(__LINE__, 8, "StartWith '%s'", logStr(docDir));
  if (!currentTool) {
    log.msg(__LINE__, 1, "Internal error ... exiting");
    KWbye();
    exit(1);
  }
  int r = currentTool->work(docDir);
  log.msg(__LINE__, 8, "Finished: '%s'", logStr(docDir));
  if (r == 0) return;
  String text;
  KWcodeText(r, KWCODE_KWOP, text);
  log.msg(__LINE__, 1, "KWop did not succeed, error: %s  ... exiting", text.c_str());
  delete currentTool;
  exit(1);
}

// Control entry handed to KW. Command 0 is an order to exit: it sets exitInProgress, so a
// sig_handler reached later does no work, then deletes the tool and exits with 0. Any other
// command goes to the current tool's control, or returns 1 when there is none.
int Doctool::ctrl(int command, const char* message) {
  LOG_SCOPE("Doctool", "ctrl");
  log.msg(__LINE__, 8, "Got message '%s' with command %d", message ? message : "", command);
  if (command == 0) {
    exitInProgress = 1;
    log.msg(__LINE__, 8, "That's it for me, I'm exiting ");
    delete currentTool;
    exit(0);
  }
  if (!currentTool) return 1;
  return currentTool->control(command, message);
}

// Splits the message on single spaces and drops the empty pieces, so repeated spaces are harmless,
// then walks the words as a sequence of commands. For example, 'loglevel 7 print' switches levels
// 5 to 7 on and 8 to 13 off, then prints the settings. It returns 1 in every case.
int Doctool::control(int command, const char* message) {
  LOG_SCOPE("Doctool", "control");
  log.msg(__LINE__, 8, "Got message '%s' with command %d", logStr(message), command);
  const String text = message ? message : "";
  StringArray parts;
  SplitString::split(text, parts, ' ');
  StringArray words;
  for (const String& p : parts) {
    if (!p.empty()) words.push_back(p);
  }
  const int n = static_cast<int>(words.size());
  // Each step leaves i on the last word it used; the walk goes on after it.
  for (int i = 0; i < n; ++i) {
    const String& w = words[i];
    // A 'loglevel' with no word after it fails this test and, like any unknown word, is handed to
    // parseAdditionalKwctrlArguments.
    if (w == "loglevel" && i + 1 < n) {
      // atoi gives 0 for a non-number, which switches all of levels 5 to 13 off.
      int v = atoi(words[++i].c_str());
      for (int level = 5; level <= 13; ++level) {
        log.msg(__LINE__, 9, "Setting loglevel '%d'", level);
        if (level <= v)
          Log::setLevel(level, 1);
        else
          Log::unsetLevel(level);
      }
    } else if (w == "setLogLevel" && i + 2 < n) {
      const String& name = words[i + 1];
      const String& state = words[i + 2];
      // A state other than on or off changes nothing, but the name and state words are still
      // skipped.
      if (state == "on" || state == "ON")
        Log::setLevel(name.c_str(), 1);
      else if (state == "off" || state == "OFF")
        Log::setLevel(name.c_str(), 0);
      i += 2;
    } else if (w == "print") {
      log.msg(__LINE__, 8, "print doctool settings");
      printObject();
    } else if (w == "usage") {
      log.msg(__LINE__, 8, "print usage");
      printUsage();
    } else if (w == "version") {
      log.msg(__LINE__, 8, "print version of doctool");
      printVersion();
    } else if (w == "kwTestOn") {
      log.msg(__LINE__, 8, "turn kwTest on");
      kwTest = 1;
    } else if (w == "kwTestOff") {
      kwTest = 0;
    } else {
      // The parser gets a copy of i and reports through it the last word it used. i only ever
      // moves forward, and the loop's ++i then steps past that word.
      int index = i;
      if (parseAdditionalKwctrlArguments(words, &index)) {
        if (index > i) i = index;
        continue;
      }
      // The whole message is logged once for each word that no branch handled.
      log.msg(__LINE__, 3, "Cannot handle message '%s' for the moment", text.c_str());
      log.msgc("Valid message strings: 'loglevel <val>','print','usage'");
      log.msgc("                       'setLogLevel <level> <on/off>',");
      log.msgc("                       'version', 'kwTestOn, and 'kwTestOff'");
    }
  }
  return 1;
}

// Lists the control messages on stderr inside printUsage's text. UsageTool in the tests overrides
// it, so a tool can print its own section in this place.
void Doctool::printKwctrlUsage() {
  fprintf(stderr, "\t  loglevel <x>      :set log levels 5 up to <x> (1-13)\n");
  fprintf(stderr, "\t  setLogLevel <level> <on/off>                    \n");
  fprintf(stderr, "\t                    :set/unset loglevel,          \n");
  fprintf(stderr, "\t                    :with <level> =               \n");
  fprintf(stderr, "\t                    :{ ALL,WARNING,               \n");
  fprintf(stderr, "\t                    :  INFO,DEBUG,RPC,ENTRY       \n");
  fprintf(stderr, "\t                    :}                            \n");
  fprintf(stderr, "\t  usage             :print this usage             \n");
  fprintf(stderr, "\t  print             :print settings after KWop    \n");
  fprintf(stderr, "\t  version           :print version of doctool     \n");
}
