// Stowage: the archiving doctool. For every document directory it reads
// the COMMANDS statements, sends the named component files to the archive
// server (as a document of its own or as a member of a meta document),
// writes the archive's document id back into COMMANDS, verifies sizes and
// CRC-32 checksums on request and records each step in the protocol.
//
// Source files:
//   stowage.cc          settings, options, control word, printouts
//   stowage_service.cc  service and the reading of the COMMANDS statements
//   report.cc           protocol lines and notifications of faults
//   statement.cc        tokens and paths of statement values
//   verify.cc           size and checksum checks after the archiving
//   local_file.cc       where the files that statements name may lie
#ifndef STOWAGE_STOWAGE_STOWAGE_H_
#define STOWAGE_STOWAGE_STOWAGE_H_

#include <string>
#include <vector>

#include "libbase/base.h"
#include "libdt/doctool.h"

class Document;
class Log;

class Stowage : public Doctool {
 public:
  Stowage();
  ~Stowage() override;

  int readyToConnect() override;
  int init(int argc, char** argv) override;
  // The framework's settings, then the archive settings (never the
  // password).
  void printObject() override;
  // Archives one document directory: 1 archived and verified, 0 on any
  // fault (one protocol line and one notification).
  int service(const char* docDir) override;
  // -updtime <seconds>, -check
  int parseOneArgument(int argc, char** argv, int* index) override;
  // updtime <seconds>
  int parseAdditionalKwctrlArguments(const StringArray& words, int* index) override;
  void printAddOnUsage() override;
  void printArgsUsage() override;
  void printCommandsUsage() override;
  void printKwctrlUsage() override;
  void printEnvUsage() override;
  void printHintsUsage() override;
  void printVersion() override;
  // The framework's variables, then DSC_HTTP/ALHOST/DSHOST, ARCHIVEUSER,
  // ARCHIVEPASSWORD, VL_DS_UPDATE_TIME and STOWAGE_FIGURES_EVERY.
  void readEnvironment() override;
  // Counts the document; in server mode writes the figures line every
  // figuresEvery documents.
  void documentDone(const char* docDir, int result) override;
  // The figures line at log level 1 (the end of a test run).
  void logFigures();

  // The content of a time stamp file with every line end removed, as a
  // malloc'd text the caller frees; null when the file cannot be read, is
  // empty or is larger than kMaxTimestampFileSize.
  char* readTimestamp(const char* file);
  // The same from the open descriptor `fd` of `file`, which stays open.
  char* readTimestamp(int fd, const char* file);

  // The files that hold the tool's settings and secrets, which no statement
  // may name: every file of the setup directory, the packages of -env and
  // -parafile wherever they lie, the credential key file, the files of the
  // configuration directory and Addons.Setup.
  std::vector<std::string> configurationFiles() const;

  // Connects to the archive once per process; 0 after a fault (reported
  // and notified).
  int connect(Document* doc, Log& log);

  // A time stamp file beyond this size is refused.
  static constexpr long long kMaxTimestampFileSize = 1 << 20;

  String defaultApplication;  // "DS_" + tool type, set on connecting
  String admsHost;            // archive server host
  String archiveUser;         // ARCHIVEUSER, encrypted form
  String archivePassword;     // ARCHIVEPASSWORD, encrypted form
  int updateTime;             // seconds between archive list refreshes
  String defaultUser;         // the archive client's user after connecting
  bool connected;             // dscInit has succeeded in this process
  int figuresEvery = 0;       // STOWAGE_FIGURES_EVERY; 0 = no figures line
  String metricsFile;         // STOWAGE_METRICS_FILE; empty = none
  bool checkOnly = false;     // -check: print the settings and end
  // STOWAGE_ALLOWED_DIRS: directories besides the document directory whose
  // files statements may name.
  std::vector<std::string> allowedDirs;
  std::vector<std::string> setupPackages;  // -env packages, in order
};

// True while the document in hand waits for an archive server that cannot
// be reached (STOWAGE_ARCHIVE_WAIT).
bool stowageWaitsForArchive();

#endif  // STOWAGE_STOWAGE_STOWAGE_H_
