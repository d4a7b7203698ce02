// Doctool: the base class of every document tool of the pipeline.
//
// A tool derives from Doctool and supplies `service`, the work on one
// document directory. Doctool owns what all tools share: the command line
// and the environment, the log set-up, the choice between server mode
// (register with the pipeline server and wait for orders) and test mode
// (walk a tree of document directories without a server), the handling of
// one document (`work`), the reply to the server, control messages and the
// usage and settings printouts.
//
// One process holds exactly one tool object; its constructor makes it the
// `currentTool`, which the RPC callbacks and the shutdown path use.
//
// Source files:
//   doctool.cc         construction, init, options, environment, log set-up,
//                      printouts
//   doctool_work.cc    connectKW, connectToKW, work, test, getTime,
//                      createDocument, extendedKWop
//   doctool_server.cc  callKWhi, run, callback, ctrl, control,
//                      printKwctrlUsage, signal handling
#ifndef STOWAGE_LIBDT_DOCTOOL_H_
#define STOWAGE_LIBDT_DOCTOOL_H_

#include "libbase/base.h"

class Document;

// The order handler installed with the pipeline server registration: it is
// called with the order's command and the document directory.
using DoctoolWorker = void (*)(int command, const char* docDir);
// The control handler: called with the command and the message text; its
// result is the reply to the server.
using DoctoolCtrl = int (*)(int command, const char* message);

class Doctool {
 public:
  // Sets the defaults and makes this object the current tool; installs the
  // signal handlers (installSignalHandlers).
  Doctool();
  Doctool(const Doctool&) = delete;
  Doctool& operator=(const Doctool&) = delete;

  // --- Virtual operations (a derived tool overrides what it needs). ---

  // Deletes the current document; the current tool pointer is cleared when
  // it points here.
  virtual ~Doctool();
  // Text control messages ("loglevel", "setLogLevel", "print", "usage",
  // "version", "kwTestOn", "kwTestOff", then the tool's own words through
  // parseAdditionalKwctrlArguments). Returns 1.
  virtual int control(int command, const char* message);
  // Creates Document(dir, type, 1) as the current document; returns 1.
  virtual int createDocument(const String& dir, const String& type);
  // Returns 1; a tool returns 0 to stop before connecting.
  virtual int readyToConnect();
  // Program name, -env setup packages, readEnvironment, parseArgv, initLog.
  // A derived tool's init calls this first. Returns 1.
  virtual int init(int argc, char** argv);
  // The settings printout (stderr).
  virtual void printObject();
  // The tool's work on one document directory: 0 failure, 1 success, a
  // negative value skips writing COMMANDS, 2 and more are answered by
  // extendedKWop.
  virtual int service(const char* docDir) = 0;
  // Told after each document with the result of its processing (before the
  // reply in server mode). Does nothing.
  virtual void documentDone(const char* docDir, int result);
  // The reply for service results of 2 and more; returns KWop's result.
  virtual int extendedKWop(int serviceReturnValue, const char* docDir);
  // The tool's own options: argv[*index] is the option; a recognised option
  // advances *index over the values it consumed and returns non-zero.
  // Returns 0 (not recognised).
  virtual int parseOneArgument(int argc, char** argv, int* index);
  // The tool's own control words: words[*index] is the current word; a
  // recognised word advances *index over its arguments and returns non-zero.
  // Returns 0 (not recognised).
  virtual int parseAdditionalKwctrlArguments(const StringArray& words, int* index);
  // The sections of the usage text (stderr).
  virtual void printAddOnUsage();
  virtual void printArgsUsage();
  virtual void printCommandsUsage();
  virtual void printKwctrlUsage();
  virtual void printEnvUsage();
  virtual void printHintsUsage();
  virtual void printVersion();
  // KWHOST, LOGLEVEL, KWPORT, KWDIR (the last one also becomes the working
  // directory unless in test mode).
  virtual void readEnvironment();
  // Log file name, log library set-up, parameter file package, levels.
  virtual void initLog();

  // --- Program set-up (doctool.cc). ---

  // Program name and tool type from the first command-line argument.
  void setProgname(const char* argv0);
  // The framework options; ends the process on "-h" or an unknown option
  // (status 0, after the usage) and on an option missing its value
  // (status 1). Returns 1.
  int parseArgv(int argc, char** argv);
  // The usage text with its six sections (stderr).
  void printUsage();

  // --- Documents and test mode (doctool_work.cc). ---

  // The whole life after init: the test run or the server run. Returns 1
  // for a successful test, 0 otherwise.
  int connectKW();
  int connectToKW(DoctoolWorker worker, DoctoolCtrl ctrl);
  // Walks the document directories below the test path. 1 when every
  // document of every pass succeeded.
  int test();
  // Processes one document and, in server mode, replies to the server.
  // Server mode: KWop's answer (0 accepted); test mode: the processing
  // result (0 error).
  int work(const char* docDir);
  // "[YYYY/MM/DD hh:mm:ss] " (local time) in a static buffer.
  static const char* getTime();

  // --- Server run (doctool_server.cc). ---

  // Registers with the pipeline server; ends the process with status 1 when
  // that fails.
  void callKWhi();
  // The RPC service loop; returns when waiting for requests fails.
  void run();
  // The order handler: work on one document; a refused or failed reply
  // ends the process with status 1.
  static void callback(int command, const char* docDir);
  // The control handler: command 0 ends the process with status 0, others
  // go to the current tool's control().
  static int ctrl(int command, const char* message);
  // The shutdown on SIGINT or a console event: good-bye to the server,
  // delete the tool; status 0 in server mode (the normal end), 1 in test
  // mode (the run was cut short). Runs on the main thread (the platform
  // handler only forwards the signal through signalPipe).
  static void sig_handler(int signal);
  // Console control events: log-off (5) is ignored, others shut down.
  // Returns 1.
  static int sigwin_handler(unsigned event);
  // Installs the platform handlers, which only note the signal in
  // signalPipe: SIGINT goes on to sig_handler, SIGTERM (shutdown) and SIGHUP
  // (terminal closed) to sigwin_handler. Called by the constructor.
  static void installSignalHandlers();
  // Carries out the shutdown for a signal noted by the platform handler,
  // if one is pending (sig_handler or sigwin_handler). Called by the service
  // loop and by the test run between documents.
  static void handlePendingSignals();
  // The order and control handlers that callKWhi registers; connectToKW
  // sets them (callback and ctrl unless a tool passes its own).
  static DoctoolWorker registeredWorker;
  static DoctoolCtrl registeredCtrl;

  // --- Process-wide state of the framework. ---

  // Set when the server ordered the tool to exit (control command 0).
  static volatile int exitInProgress;
  // Self-pipe by which the platform signal handler hands a signal number to
  // the main thread: [0] read end, [1] write end; -1 while not created.
  static int signalPipe[2];

  // --- Settings and per-document state, in this order. ---

  String paraFile;               // setup package read by initLog; -parafile
  String kwDir;                  // pipeline directory; KWDIR
  String kwHost;                 // pipeline server host; KWHOST, -kwhost
  int kwPort;                    // pipeline server port; KWPORT, -P
  String logServer;              // VELD_SRV_LOG, kept only
  String logFile;                // -logfile, completed by initLog
  int logLevel;                  // highest switched-on level; LOGLEVEL
  String progName;               // base name of argv[0] without ".exe"
  String testOption;             // non-empty: test mode (count or "-test")
  String testPath;               // -testpath
  String toolType;               // registration type; -type
  String defaultErrorComment;    // "could not process document"
  String defaultSuccessComment;  // "document has been processed"
  Document* currentDocument;     // owned; null between documents
  int kwTest;                    // set: every reply uses the error operation
  String errorComment;           // reset per document
  String errorOp;                // "error"
  String successComment;         // reset per document
  String okOp;                   // "ok"
  int suspendTime;               // 300; printed by printObject only
};

// The one tool object of the process (null before construction and after
// its deletion).
extern Doctool* currentTool;

#endif  // STOWAGE_LIBDT_DOCTOOL_H_
