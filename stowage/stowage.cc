/*
 * Implements the setup side of the archiving doctool on top of the Doctool framework: its options
 * and control word for the archive list refresh time, the environment read into its fields, the
 * usage printouts, the files that statements may not name, and the per-document figures. init runs
 * Doctool::init first, then starts the figures clock, hooks the archive-waiting listener and reads
 * the allowed directories and the -env packages. documentDone and the waiting listener both
 * rewrite the metrics file through writeMetrics, which finds the tool through the global
 * currentTool rather than a parameter.
 */
#include "stowage/stowage.h"

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <errno.h>

#include "libbase/archive_state.h"
#include "libbase/setup.h"
#include "libbf/keysource.h"
#include "libdsc2/dsc.h"
#include "libdt/commands.h"
#include "log/log.h"
#include "notify/notify.h"
#include "stowage/figures.h"
#include "stowage/local_file.h"

namespace {

// The metrics file of this process, rewritten whenever a figure changes.
void writeMetrics() {
  // The listener callback carries no tool, so the running tool is looked up through the global;
  // nothing is written when it is not a Stowage or when no metrics file is set.
  Stowage* tool = dynamic_cast<Stowage*>(currentTool);
  if (!tool || tool->metricsFile.empty()) return;
  // The metric name is the file's base name: for "m/stowage.prom" rfind gives the slash, and the
  // name becomes "stowage" below. With no slash rfind returns npos, npos + 1 wraps to 0 and the
  // whole name is taken.
  std::string name = tool->metricsFile.substr(tool->metricsFile.rfind('/') + 1);
  // Requiring more than five characters keeps a bare ".prom" as its own name instead of leaving it
  // empty.
  if (name.size() > 5 && name.compare(name.size() - 5, 5, ".prom") == 0)
    name.resize(name.size() - 5);
  // A failed write is only logged at level 5; the document and the run go on.
  if (!replaceMetricsFile(tool->metricsFile,
                          toolFigures().prometheusText(name, archiveWaiting()))) {
    LOG_SCOPE("stowage", "writeMetrics");
    log.msg(__LINE__, 5, "cannot write the metrics file '%s': '%s'", tool->metricsFile.c_str(),
            strerror(errno));
  }
}

// The flag is not used here; writeMetrics reads the waiting state afresh through archiveWaiting().
void archiveWaitingChanged(bool) { writeMetrics(); }

// Every usage section appends its lines tab-indented on stderr in this one form.
void usageLines(std::initializer_list<const char*> lines) {
  for (const char* line : lines) fprintf(stderr, "\t%s\n", line);
}

// The configuration directory that CONFIG names, a logical name resolved as
// the setup reading resolves it; empty when CONFIG is not set.
std::string configDirectory() {
  const char* config = getenv("CONFIG");
  // An unset and an empty CONFIG are treated alike: no configuration directory.
  if (!config || !*config) return std::string();
  std::string dir = config;
  struct stat st;
  // Only a bare name, with neither slash nor backslash, that does not exist as a path is looked up
  // as a logical name; anything else is used as written. A failed or empty lookup leaves the name
  // unchanged.
  if (dir.find_first_of("/\\") == std::string::npos && stat(dir.c_str(), &st) != 0) {
    char* found = nullptr;
    if (readConfigDirectory(dir.c_str(), &found) == 0 && found) dir = found;
    // The lookup's result is released whether or not it was taken; free on null does nothing.
    free(found);
  }
  return dir;
}

// The entries of `dir` whose names end in `suffix` (all with "").
void addEntries(const std::string& dir, const char* suffix, std::vector<std::string>* files) {
  DIR* d = opendir(dir.c_str());
  // A directory that cannot be opened adds nothing, so a missing setup or configuration directory
  // is not an error here.
  if (!d) return;
  size_t n = strlen(suffix);
  while (struct dirent* e = readdir(d)) {
    // The dot entries are skipped even for an empty suffix, which otherwise matches every entry,
    // subdirectories included.
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    size_t len = strlen(e->d_name);
    // The suffix is compared against the tail of the name, and the length check keeps the offset
    // from running before the name: with ".conf", "a.conf" matches, "a.conf.bak" and "conf" do
    // not.
    if (len >= n && strcmp(e->d_name + len - n, suffix) == 0)
      files->push_back(dir + "/" + e->d_name);
  }
  closedir(d);
}

}  // namespace

// updateTime starts at the one hour that readEnvironment also falls back to; the process starts
// unconnected.
Stowage::Stowage() : updateTime(3600), connected(false) { LOG_SCOPE("stowage", "Stowage"); }

Stowage::~Stowage() { LOG_SCOPE("stowage", "~Stowage"); }

// Always reports readiness, so the framework never holds back the connection on this tool's
// account.
int Stowage::readyToConnect() { return 1; }

int Stowage::init(int argc, char** argv) {
  LOG_SCOPE("stowage", "init");
  // Any result of the framework other than 1 ends init with 0 before anything of this tool is set
  // up.
  if (Doctool::init(argc, argv) != 1) {
    log.msg(__LINE__, 5, "the init() function of class Doctool failed");
    return 0;
  }
  // From here on every notification carries the tool type as its identity.
  notifySetIdent(toolType.c_str());
  // The figures count from here: a rate over the run, not from the first
  // document's end.
  toolFigures();
  // From now on each change of the waiting state rewrites the metrics file through the listener.
  setArchiveWaitingListener(archiveWaitingChanged);
  // Under -check nothing is written, so a check leaves any metrics file as it is; otherwise the
  // file exists from the start, before the first document.
  if (!checkOnly) writeMetrics();
  // Read once every package is in, the -parafile package included.
  allowedDirs = splitDirList(getenv("STOWAGE_ALLOWED_DIRS"));
  // A relative entry is reported at level 5 but left in the list as read.
  for (const std::string& d : allowedDirs) {
    if (d[0] != '/')
      log.msg(__LINE__, 5, "STOWAGE_ALLOWED_DIRS: '%s' is not an absolute path; ignored",
              d.c_str());
  }
  // The -env packages as Doctool::init read them: the first -env option.
  for (int i = 1; i + 1 < argc; ++i) {
    // The loop bound i + 1 < argc guarantees the option has a value; a trailing -env with none is
    // passed over.
    if (strcmp(argv[i], "-env") != 0) continue;
    String list = argv[i + 1];
    // The value is cut at commas and empty pieces are dropped: "A,,B," gives A then B, in that
    // order.
    for (size_t start = 0; start < list.size();) {
      size_t comma = list.find(',', start);
      if (comma == String::npos) comma = list.size();
      if (comma > start) setupPackages.push_back(list.substr(start, comma - start));
      start = comma + 1;
    }
    // Only the first -env option is read; later ones add no packages here.
    break;
  }
  return 1;
}

// Without CONFIG the setup directory and every package are left out; the key file is listed in
// every case, and each path is listed whether or not it exists.
std::vector<std::string> Stowage::configurationFiles() const {
  std::vector<std::string> files;
  std::string config = configDirectory();
  if (!config.empty()) {
    std::string setup = config + "/setup";
    // An empty suffix takes every entry of the setup directory; the packages are then added again
    // by name, so a package found there appears twice.
    addEntries(setup, "", &files);
    for (const std::string& p : setupPackages) files.push_back(setup + "/" + p + ".Setup");
    if (!paraFile.empty()) files.push_back(setup + "/" + paraFile + ".Setup");
  }
  files.push_back(bfKeyFileName());
  // ECM_CONF_DIRS is opened as a single directory, not split into a list.
  if (const char* conf = getenv("ECM_CONF_DIRS")) addEntries(conf, ".conf", &files);
  if (const char* conf = getenv("ECM_KESTRELWAY_CONF"))
    files.push_back(std::string(conf) + "/config/setup/Addons.Setup");
  return files;
}

// The framework's printout comes first; the password field is never formatted, only a fixed mask
// is printed.
void Stowage::printObject() {
  LOG_SCOPE("stowage", "printObject");
  Doctool::printObject();
  fprintf(stderr,
          "    ADMS-HOST (DSHOST/ALHOST): '%s'\n"
          "    ARCHIVEUSER:               '%s'\n"
          "    ARCHIVEPASSWORD:           ********\n"
          "    VL_DS_UPDATE_TIME:         '%d'\n",
          admsHost.c_str(), archiveUser.c_str(), updateTime);
  fflush(stderr);
}

// Handles this tool's two options: -check takes no value and leaves the index on itself; -updtime
// moves the index to its value. Returning 0 leaves the option to the framework.
int Stowage::parseOneArgument(int argc, char** argv, int* index) {
  LOG_SCOPE("stowage", "parseOneArgument");
  int option = *index;
  if (String(argv[option]) == "-check") {
    checkOnly = true;
    return 1;
  }
  // Any other option returns 0 with the index unchanged.
  if (String(argv[option]) != "-updtime") return 0;
  ++*index;
  // A -updtime without a value returns 0 with the index already moved past the last argument.
  if (*index >= argc) return 0;
  // atoi gives 0 for a value that is no number, and that 0 is stored as the interval.
  updateTime = atoi(argv[*index]);
  log.msg(__LINE__, 9,
          "parsing stowage arguments: argc=%d pos=%d :   argv[%d]='%s'   argv[%d]='%s'\n", argc,
          option, option, "-updtime", *index, argv[*index]);
  return 1;
}

// Only the word "updtime" at the current index is taken, and an index outside the array returns 0
// before any word is read.
int Stowage::parseAdditionalKwctrlArguments(const StringArray& words, int* index) {
  LOG_SCOPE("stowage", "parseAdditionalKwctrlArguments");
  if (*index < 0 || static_cast<size_t>(*index) >= words.size() || words[*index] != "updtime")
    return 0;
  ++*index;
  if (static_cast<size_t>(*index) >= words.size()) {
    log.msg(__LINE__, 5, "control message 'updtime' without a value; ignored");
    // A missing value is logged but still counted as handled; updateTime keeps its value.
    return 1;
  }
  // A control word changes the interval in the archive client at once as well, whereas -updtime
  // only sets the field.
  updateTime = atoi(words[*index].c_str());
  dscSetUpdateTime(updateTime);
  return 1;
}

// Each print*Usage method prints the framework's section first and then appends this tool's lines.
void Stowage::printAddOnUsage() {
  LOG_SCOPE("stowage", "printAddOnUsage");
  Doctool::printAddOnUsage();
  usageLines({"The status returned to KW is \"ok\" or \"error\"   "});
}

void Stowage::printArgsUsage() {
  LOG_SCOPE("stowage", "printArgsUsage");
  Doctool::printArgsUsage();
  usageLines({
      "-updtime <x>          set new time interval for    ",
      "                      updating DS-server lists     ",
      "                      (<x> is the time im seconds) ",
      "-check                print every setting, its value",
      "                      and origin; warn of unknown  ",
      "                      names; then end (1: warnings)",
      "--version             print the version and end    ",
  });
}

// Lists the statements this tool reads, the optional ones apart, then the meaning of each
// placeholder.
void Stowage::printCommandsUsage() {
  LOG_SCOPE("stowage", "printCommandsUsage");
  Doctool::printCommandsUsage();
  usageLines({
      "     ARCHIVID <logical_archive>                      ",
      "     COMP <name> <comp_type> <file> [<app_type>|<st>]",
      "     COMP ...                                        ",
      "optional:                                            ",
      "     DOCTYPE <doc_type>                              ",
      "     DOCID <docid>                                   ",
      "     META_DOCUMENT                                   ",
      "     COMP_VERIFY <name> <size>                       ",
      "     COMP_VERIFY ...                                 ",
      "     VLUSER <user>                                   ",
      "     VLAPPL <application>                            ",
      "     CRC32 <crc32sum> <file>                         ",
      "     CRC32 ...                                       ",
      "     COMP_TIMESTAMP <name> <timestamp>               ",
      "     COMP_TIMESTAMP ...                              ",
      "     COMP_TIMESTAMP_FILE <name> <timestamp_file>     ",
      "     COMP_TIMESTAMP_FILE ...                         ",
      "     RETENTION_PERIOD [<days>|infinite|event|none]   ",
      "     STORAGE_TIERS                                   ",
      "with:                                                ",
      "     <doc_type>      = document type (e.g. FAX)      ",
      "     <logical_type>  = logical archive name (e.g. A1)",
      "     <name>          = name of component             ",
      "     <comp_type>     = (mime-)type of component      ",
      "                       (e.g. application/pdf)        ",
      "     <file>          = name of component file. It's  ",
      "                       a relative or absolute path.  ",
      "                       <file> must be enclosed by    ",
      "                       double quotes, if it contains ",
      "                       space characters!             ",
      "     <docid>         = unique document id            ",
      "     <size>          = size of component (in bytes)  ",
      "     <user>          = user name                     ",
      "     <application>   = application name              ",
      "     <app_type>      = application type to allow     ",
      "                       pool selection (see ADMS...)  ",
      "     <st>            = storage tier to allow pool    ",
      "                       selection                     ",
      "     <crc32sum>      = CRC32 checksum of file        ",
      "                       (Note: decimal encoded)       ",
      "     <timestamp>     = timestamp of component        ",
      "                       (BASE64 formatted from DER)   ",
      "     <timestamp_file>= file with corresponding       ",
      "                       timestamp for component <name>",
      "                       (BASE64 formatted from DER)   ",
      "     <days>          = days of retention period      ",
  });
}

void Stowage::printKwctrlUsage() {
  LOG_SCOPE("stowage", "printKwctrlUsage");
  Doctool::printKwctrlUsage();
  usageLines({
      "  updtime  <x>      :set new time interval for    ",
      "                    :updating DS-server lists     ",
      "                    :(<x> is the time im seconds) ",
  });
}

// Lists the variables readEnvironment and the rest of the tool read, with their defaults in
// parentheses.
void Stowage::printEnvUsage() {
  LOG_SCOPE("stowage", "printEnvUsage");
  Doctool::printEnvUsage();
  usageLines({
      "DSHOST <host>           :hostname of DS (RPC)",
      "ALHOST <host>           :hostname of DS (HTTP)",
      "DSC_HTTP [yes|no]       :use HTTP for DS (=yes)",
      "ARCHIVEUSER <login>     :DS user name (encrypted)   ",
      "ARCHIVEPASSWORD <passwd>:DS password (encrypted)  ",
      "VL_DS_UPDATE_TIME <time>:set new time interval    ",
      "                        :for updating DS-adm-server ",
      "                        :table 'archive' (3600) sec.",
      "DOUBLE_QUOTED_COMMANDS_ARGUMENTS [on|off] (default=on)",
      "STOWAGE_ALLOWED_DIRS <dir>,<dir>...",
      "                        :directories besides the document",
      "                        :directory whose files COMP, CRC32",
      "                        :and COMP_TIMESTAMP_FILE may name",
      "                        :(absolute; separated by commas,",
      "                        :colons or blanks; default none)",
      "LOGLEVEL <nr>           :as -loglevel (2)",
      "MY_HOST_NAME <host>     :address KW calls back on",
      "                        :(local host name)",
      "KW_TRUSTED_SENDERS <net>,<net>...",
      "                        :further networks that may send",
      "                        :orders (default none)",
      "NOTIFY_FILE <file>      :notifications also go to <file>",
      "                        :(default: syslog only)",
      "BFKEYFILE <file>        :credential key file",
      "                        :($CONFIG/setup/bfkey)",
      "STOWAGE_FIGURES_EVERY <n>:figures line every <n> orders",
      "                        :(0 = never)",
      "STOWAGE_METRICS_FILE <file>:figures for the node exporter's",
      "                        :textfile collector (default none)",
      "STOWAGE_COMMANDS_MAX_BYTES <n>:largest COMMANDS file",
      "                        :(16777216)",
      "STOWAGE_COMMANDS_MAX_STATEMENTS <n>:most statements",
      "                        :(100000)",
  });
}

void Stowage::printHintsUsage() {
  LOG_SCOPE("stowage", "printHintsUsage");
  Doctool::printHintsUsage();
  // An empty entry is a bare line end.
  static const char* const lines[] = {
      "This program is a doctool:                           ",
      "It sends (via HTTP) components of a document to DS.  ",
      "",
      "The document could be optionally provided with a     ",
      "retention period (see RETENTION_PERIOD COMMANDS key).",
      "Componentents could be optionally provided with a    ",
      "timestamp (see COMP_TIMESTAMP or COMP_TIMESTAMP_FILE ",
      "COMMANDS key).                                       ",
      "",
      "If the COMMANDS keyword META_DOCUMENT exist and if   ",
      "only one COMMANDS keyword COMP was defined and if    ",
      "no DOCID COMMANDS-keyword was defined, we append     ",
      "that DOCUMENT to a META_DOCUMENT.                    ",
      "If the optional COMP_VERIFY statement exist, we will ",
      "check the size of the archived component.            ",
      "If the optional CRC32 statement exist, we will verify",
      "the CRC32 checksum of the specified file.            ",
      "For newer archive servers (up from 5.0) the doctool  ",
      "will add the user (=<user> from VLUSER COMMANDS-key) ",
      "and application name (=<application> from VLAPPL-key)",
      "to each DS-HTTP command for accounting reasons.      ",
      "If the COMMANDS keyword STORAGE_TIERS exists, COMP   ",
      "interprets the optional parameter as a storage tier. ",
  };
  // An empty entry prints a bare newline without the tab, so blank lines carry no trailing
  // whitespace.
  for (const char* line : lines) {
    if (*line)
      fprintf(stderr, "\t%s\n", line);
    else
      fputs("\n", stderr);
  }
  fflush(stderr);
}

// Only the framework's version output; this tool adds nothing to it.
void Stowage::printVersion() {
  LOG_SCOPE("stowage", "printVersion");
  Doctool::printVersion();
}

void Stowage::readEnvironment() {
  LOG_SCOPE("stowage", "readEnvironment");
  Doctool::readEnvironment();
  // The host choice looks at a lower-case "n" only; the archive client
  // itself also takes "N" as RPC.
  const char* http = getenv("DSC_HTTP");
  const char* host;
  // Only a value beginning with a lower-case 'n' picks DSHOST alone. Unset or anything else
  // prefers ALHOST and falls back to DSHOST: DSC_HTTP=No with only DSHOST set still ends at
  // DSHOST, through the fallback.
  if (http && http[0] == 'n') {
    host = getenv("DSHOST");
  } else {
    host = getenv("ALHOST");
    if (!host) host = getenv("DSHOST");
  }
  // With neither host variable set the archive host is "localhost".
  admsHost = host ? host : "localhost";
  const char* user = getenv("ARCHIVEUSER");
  // Unset credentials become empty strings, never null.
  archiveUser = user ? user : "";
  const char* password = getenv("ARCHIVEPASSWORD");
  archivePassword = password ? password : "";
  const char* update = getenv("VL_DS_UPDATE_TIME");
  // Unset gives 3600 seconds; a set value that is no number gives 0 through atoi.
  updateTime = update ? atoi(update) : 3600;
  const char* every = getenv("STOWAGE_FIGURES_EVERY");
  // Only a positive count turns the figures line on: "-5", "0" and "x" all give 0.
  figuresEvery = every && atoi(every) > 0 ? atoi(every) : 0;
  const char* metrics = getenv("STOWAGE_METRICS_FILE");
  metricsFile = metrics ? metrics : "";
  // Limits not set in the environment keep the defaults of CommandsLimits; atoll turns text that
  // is no number into 0.
  CommandsLimits limits;
  if (const char* v = getenv("STOWAGE_COMMANDS_MAX_BYTES")) limits.maxBytes = atoll(v);
  if (const char* v = getenv("STOWAGE_COMMANDS_MAX_STATEMENTS")) limits.maxStatements = atoll(v);
  // The limits are set for the Commands class as a whole, so they apply to every COMMANDS file
  // read after this call.
  Commands::setLimits(limits);
}

// A result of 1 or more counts the document as done, anything lower as failed. The notification
// context is cleared first, so later notifications no longer name this document.
void Stowage::documentDone(const char*, int result) {
  notifySetDocument(nullptr, nullptr);
  toolFigures().documentDone(result >= 1);
  writeMetrics();
  // In test mode no periodic line is written; a test run logs the figures once at its end through
  // logFigures.
  if (testOption.empty() && toolFigures().due(figuresEvery)) logFigures();
}

void Stowage::logFigures() {
  LOG_SCOPE("stowage", "logFigures");
  log.msg(__LINE__, 1, "%s", toolFigures().line().c_str());
}
