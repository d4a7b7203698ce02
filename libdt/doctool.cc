/*
 * Sets up a Doctool and prints its help. The constructor makes the object currentTool and installs
 * the signal handlers. init then works in a fixed order: the program name from argv[0], the -env
 * setup packages, a scan for -test, the environment, the command line and the log, so each step
 * sees what earlier ones set. Options the framework does not know go to the tool's
 * parseOneArgument; an unknown option or one missing its value ends the process with status 1. The
 * usage text is built from six overridable sections, and the version and settings printouts go to
 * stderr.
 */
#include "libdt/doctool.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "libdt/document.h"
#include "log/log.h"

// Set by the constructor; the destructor clears it only while it still points at that object, so
// deleting an older tool leaves a newer one's pointer in place.
Doctool* currentTool = nullptr;
volatile int Doctool::exitInProgress = 0;
// Both ends stay -1 while no pipe is open.
int Doctool::signalPipe[2] = {-1, -1};

namespace {

// Used by the constructor and again by init, so a port set between the two is reset.
const int kDefaultKwPort = 4032;
// Program name and -env values are kept to this many bytes, NUL included.
const size_t kArgCopyMax = 1024;

// Names of 32 bytes or more are cut to 31; gethostname may leave a cut name without a NUL, so the
// last byte is forced to NUL. A failure gives an empty host name.
String localHostName() {
  char name[32];
  if (gethostname(name, sizeof name) != 0) return String();
  name[sizeof name - 1] = '\0';
  return name;
}

// A null text becomes empty; text of maxWithNul bytes or more is cut to maxWithNul-1, e.g. 1024
// gives 1023 bytes plus the NUL.
String truncated(const char* text, size_t maxWithNul) {
  String s(text ? text : "");
  if (s.size() >= maxWithNul) s.resize(maxWithNul - 1);
  return s;
}

// Ends the process: an option that needs a value stands last.
[[noreturn]] void missingValue(Doctool* tool, const char* option) {
  fprintf(stderr, "option '%s' needs a value\n", option);
  tool->printUsage();
  exit(1);
}

}  // namespace

Doctool::Doctool()
    : kwHost(localHostName()),
      kwPort(kDefaultKwPort),
      logLevel(2),
      defaultErrorComment("could not process document"),
      defaultSuccessComment("document has been processed"),
      currentDocument(nullptr),
      kwTest(0),
      errorOp("error"),
      okOp("ok"),
      suspendTime(300) {
  // Set before the handlers are installed, so a shutdown that looks up the current tool finds this
  // object.
  currentTool = this;
  installSignalHandlers();
}

Doctool::~Doctool() {
  // The tool owns the current document; deleting a null pointer does nothing.
  delete currentDocument;
  currentDocument = nullptr;
  if (currentTool == this) currentTool = nullptr;
}

int Doctool::readyToConnect() { return 1; }

int Doctool::parseOneArgument(int, char**, int*) { return 0; }

int Doctool::parseAdditionalKwctrlArguments(const StringArray&, int*) { return 0; }

void Doctool::printAddOnUsage() {}
void Doctool::printCommandsUsage() {}
void Doctool::printHintsUsage() {}

void Doctool::setProgname(const char* argv0) {
  LOG_SCOPE("Doctool", "setProgname");
  log.msg(__LINE__, 9, "par:(argv0='%s')", logStr(argv0));
  String path = truncated(argv0, kArgCopyMax);
  // A backslash is searched for only when there is no '/'. "C:\\bin\\ocr.exe" becomes "ocr", and
  // "/opt/x/ocr" also becomes "ocr".
  size_t cut = path.rfind('/');
  if (cut == String::npos) cut = path.rfind('\\');
  String name = cut == String::npos ? path : path.substr(cut + 1);
  // A name of exactly ".exe" is kept, because only names longer than four bytes lose their ending.
  if (name.size() > 4) {
    String ending = name.substr(name.size() - 4);
    if (ending == ".exe" || ending == ".EXE") name.resize(name.size() - 4);
  }
  progName = name;
  // The type starts as the program name until -type replaces it.
  toolType = name;
}

int Doctool::init(int argc, char** argv) {
  LOG_SCOPE("Doctool", "init");
  log.msg(__LINE__, 9, "par:(argc='%d')", argc);
  // With argc 0 the program name is empty.
  setProgname(argc > 0 ? argv[0] : "");

  // Back to the constructor's defaults, so a second init starts from the same values.
  kwHost = localHostName();
  kwPort = kDefaultKwPort;

  // Setup packages named with -env come before the environment and the
  // rest of the command line, so both see their variables.
  String envList;
  // Only the first -env counts, and only when a value follows it; a trailing -env is left to
  // parseArgv, which rejects it.
  for (int i = 1; i + 1 < argc; ++i) {
    if (strcmp(argv[i], "-env") == 0) {
      envList = truncated(argv[i + 1], kArgCopyMax);
      break;
    }
  }
  if (envList.empty()) {
    log.msg(__LINE__, 9, "no env-option");
  } else {
    size_t start = 0;
    // Splits on commas and skips empty items, so "a,,b," reads the packages a and b.
    while (start < envList.size()) {
      size_t comma = envList.find(',', start);
      if (comma == String::npos) comma = envList.size();
      String package = envList.substr(start, comma - start);
      if (!package.empty()) {
        log.msg(__LINE__, 9, "env-option: read setup from package '%s'", package.c_str());
        readSetup(package.c_str());
      }
      start = comma + 1;
    }
  }

  // A test run must not move into KWDIR (a relative test path or log file
  // would then name the wrong place), so readEnvironment needs to know about
  // -test before parseArgv sets the option with its count.
  for (int i = 1; i < argc; ++i) {
    // Only marks test mode; parseArgv later takes the optional count.
    if (strcmp(argv[i], "-test") == 0) testOption = "-test";
  }

  // The environment comes before the command line, so -kwhost, -P and -loglevel override KWHOST,
  // KWPORT and LOGLEVEL.
  readEnvironment();
  parseArgv(argc, argv);
  initLog();
  return 1;
}

void Doctool::readEnvironment() {
  LOG_SCOPE("Doctool", "readEnvironment");
  if (const char* v = getenv("KWHOST")) kwHost = v;
  // atoi gives 0 for a value that is not a number.
  if (const char* v = getenv("LOGLEVEL")) logLevel = atoi(v);
  if (const char* v = getenv("KWPORT")) kwPort = atoi(v);
  if (const char* v = getenv("KWDIR")) {
    String dir = v;
    // Backslashes become slashes before chdir, e.g. "C:\\kw\\dir" becomes "C:/kw/dir".
    for (char& c : dir) {
      if (c == '\\') c = '/';
    }
    kwDir = dir;
    // A failed chdir is ignored on purpose.
    if (testOption.empty() && chdir(kwDir.c_str()) != 0) {
      // Not reported: the tool goes on in the directory it was started in.
    }
  }
}

int Doctool::parseArgv(int argc, char** argv) {
  LOG_SCOPE("Doctool", "parseArgv");
  log.msg(__LINE__, 9, "par:(argc='%d')", argc);
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    bool hasValue = i + 1 < argc;
    if (strcmp(arg, "-h") == 0) {
      printUsage();
      exit(0);
    } else if (strcmp(arg, "-test") == 0) {
      testOption = "-test";
      // The count is optional. "-test 3" sets testOption to "3"; in "-test -type x" the next
      // option is not taken, and an empty argument is taken but keeps "-test".
      if (hasValue && argv[i + 1][0] != '-') {
        ++i;
        if (argv[i][0] != '\0') testOption = argv[i];
      }
    } else if (strcmp(arg, "-type") == 0 || strcmp(arg, "-kwhost") == 0 ||
               strcmp(arg, "-loglevel") == 0 || strcmp(arg, "-logfile") == 0 ||
               strcmp(arg, "-parafile") == 0 || strcmp(arg, "-P") == 0 ||
               strcmp(arg, "-testpath") == 0 || strcmp(arg, "-env") == 0) {
      // An option that needs a value and stands last prints the usage and ends with status 1.
      if (!hasValue) missingValue(this, arg);
      const char* value = argv[++i];
      if (strcmp(arg, "-type") == 0) {
        toolType = value;
      } else if (strcmp(arg, "-kwhost") == 0) {
        kwHost = value;
      } else if (strcmp(arg, "-loglevel") == 0) {
        logLevel = atoi(value);
      } else if (strcmp(arg, "-logfile") == 0) {
        logFile = value;
      } else if (strcmp(arg, "-parafile") == 0) {
        paraFile = value;
      } else if (strcmp(arg, "-P") == 0) {
        kwPort = atoi(value);
      } else if (strcmp(arg, "-testpath") == 0) {
        testPath = value;
      }
      // -env: its packages were read by init.
    } else {
      // An option nobody knows is a mistake of whoever started the tool (a
      // unit file, a script): it must not look like a normal end.
      int option = i;
      // parseOneArgument may move i past consumed values. If it refuses but has moved i, the
      // option counts as missing its value rather than unknown.
      if (parseOneArgument(argc, argv, &i) == 0) {
        if (i != option) missingValue(this, argv[option]);
        fprintf(stderr, "unknown option '%s'\n", arg);
        printUsage();
        exit(1);
      }
    }
  }
  return 1;
}

void Doctool::initLog() {
  LOG_SCOPE("Doctool", "initLog");
  if (logFile.empty()) {
    // With type "ocr" the log is "ocr.log"; with no type, the program name is used.
    logFile = (toolType.empty() ? progName : toolType) + ".log";
  }
  const char* server = getenv("VELD_SRV_LOG");
  logServer = server ? server : "";
  Log::init();
  Log::setLogFile(logFile.c_str());
  // The parameter package is read after the log file is set and before initFromConfig.
  readSetup(paraFile.c_str());
  Log::initFromConfig();
  // Switches on levels 5 up to logLevel, capped at 13: logLevel 7 turns on 5, 6 and 7, and
  // anything below 5 turns on none. No level is switched off here.
  for (int level = 5; level <= 13; ++level) {
    if (level <= logLevel) Log::setLevel(level, 1);
  }
}

void Doctool::printUsage() {
  fprintf(stderr, "\n\n Usage: %s [options...]\n", progName.c_str());
  struct Section {
    const char* title;
    void (Doctool::*fill)();
  };
  // Each section prints a rule, its title and a short rule, then calls its printer through a
  // member pointer. The call dispatches virtually, so a derived tool's overrides are used.
  static const Section kSections[] = {
      {"\toptions:                                             \n", &Doctool::printArgsUsage},
      {"\tENVIRONMENT VARIABLES: (read COMMON ...)             \n", &Doctool::printEnvUsage},
      {"\tCOMMANDS-statements that may exist:                  \n", &Doctool::printCommandsUsage},
      {"\tHints:                                               \n", &Doctool::printHintsUsage},
      {"\tsupported kwctrl msg commands:                       \n", &Doctool::printKwctrlUsage},
      {"\tadditional                                           \n", &Doctool::printAddOnUsage},
  };
  for (const Section& section : kSections) {
    fputs("\t-----------------------------------------------------\n", stderr);
    fputs(section.title, stderr);
    fputs("\t-------                                              \n", stderr);
    (this->*section.fill)();
  }
  fflush(stderr);
}

void Doctool::printArgsUsage() {
  fputs("\t-help                 print help (usage)             \n", stderr);
  fprintf(stderr, "\t-type <name>          (%s)              \n", toolType.c_str());
  fputs(
      "\t-kwhost <KW-hostname> (localhost)                    \n"
      "\t-loglevel <nr>        set log levels 5 up to <nr> (1-13)\n"
      "\t-logfile <file>       (stderr) logging file          \n"
      "\t-parafile <file>      parameter file (instead Env.)  \n"
      "\t-P <KW-port>          (default) port of KW           \n"
      "\t-test [<count>]       don't connect to KW and run    \n"
      "\t                      doctool in test mode. The test \n"
      "\t                      will be repeated <count> times.\n"
      "\t-testpath <path>      use <path> as KWDIR or DOCDIR  \n"
      "\t-env <s1>{,<sn>}      read setup variables from setup\n"
      "\t                      files $CONFIG/setup/s1.Setup...\n"
      "\t                      $CONFIG/setup/sn.Setup         \n",
      stderr);
}

void Doctool::printEnvUsage() {
  fputs(
      "\tKWHOST=<host>         :hostname of KW              \n"
      "\tKWPORT=<nr>           :port number of KW           \n"
      "\tKWDIR=<dir>           :KW directory                \n"
      "\tLOG_INFO={on|off}     :set info logging            \n"
      "\tLOG_DEBUG={on|off}    :debug logging               \n"
      "\tLOG_RPC={on|off}      :RPC logging                 \n"
      "\tLOG_ENTRY={on|off}    :function entrypoint logging \n"
      "\tLOG_WARNING={on|off}  :warning logging             \n",
      stderr);
}

void Doctool::printVersion() {
  fputs("Version     >T< >E< >S< >T<\n", stderr);
  fflush(stderr);
}

void Doctool::printObject() {
  // The program name fills both the heading and the Name line.
  fprintf(stderr,
          "Global settings for Doctool %s:\n"
          "    Name:         '%s'\n"
          "    Type:         '%s'\n"
          "    KWDIR:        '%s'\n"
          "    KWHOST:       '%s'\n"
          "    KWPORT:       '%d'\n"
          "    Test Path:    '%s'\n"
          "    Log File:     '%s'\n"
          "    Suspend Time: '%d'\n",
          progName.c_str(), progName.c_str(), toolType.c_str(), kwDir.c_str(), kwHost.c_str(),
          kwPort, testPath.c_str(), logFile.c_str(), suspendTime);
  fflush(stderr);
}
