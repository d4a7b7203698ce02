// Command line and configuration file of dsserver.
#ifndef STOWAGE_DSSERVER_OPTIONS_H_
#define STOWAGE_DSSERVER_OPTIONS_H_

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "dsserver/http/misbehaviour.h"
#include "dsserver/store/store.h"

// Where the archives are kept: files below a root directory, or objects
// in a Ceph RADOS pool.
struct StoreChoice {
  std::string engine = "file";  // "file" or "rados"
  std::string root;             // file
  std::string cephConf;         // rados: ceph.conf
  std::string pool;
  std::string cephId = "admin";
  std::string cephNamespace;  // prefix of every RADOS namespace; "" = none
};

struct Options {
  StoreChoice store;
  std::string bind = "127.0.0.1";
  int dsPort = 8080;
  int admsPort = 4060;
  std::vector<ArchiveConfig> archives;
  std::string certFile;
  std::string keyFile;
  std::string hostName;                 // DS host in the archive list; default: bind address
  std::vector<std::string> allowHosts;  // further names a request's Host may give
  bool noAuth = false;                  // serve without logon (loopback binds only)
  std::string usersFile;                // from a configuration file (--users)
  std::string logFile;                  // request log; default: standard error
  std::string portFile;                 // written with the ports once they are bound
  std::string clientCaFile;             // HTTPS: client certificates signed by this CA
  // Defences of the HTTP front end (see docs/server-defences.md).
  int headerTimeout = 10;     // seconds for a whole request head
  int idleTimeout = 5;        // seconds a kept-alive connection may idle
  int64_t minRate = 1024;     // bytes per second of a body or an answer
  int maxConnections = 4096;  // per port
  int maxPerAddress = 64;     // per port and client address
  std::vector<MisbehaviourRule> rules;
  bool help = false;
  // Where each setting given came from: "command line" or "FILE:LINE"; a
  // setting not listed has its default.
  std::map<std::string, std::string> origins;
  // Settings that are taken but do nothing ('threads'), with where they
  // stand; unknown names too when `keepGoing` is set.
  std::vector<std::string> warnings;
  std::vector<std::string> unknown;  // "FILE:LINE: unknown setting 'x'"
  // Set before parsing by the configuration check: an unknown name goes to
  // `unknown` instead of ending the parse.
  bool keepGoing = false;
};

extern const char kUsage[];

// Parses the arguments (without the program name); "--name=value" and
// "--name value" alike. "--config FILE" reads
// further options from FILE, one "name value" per line ('#' starts a
// comment), at the place where it stands. False with a message on error.
bool parseOptions(const std::vector<std::string>& args, Options* options, std::string* error);
// Takes --store, --root, --ceph-conf, --pool, --ceph-id and
// --ceph-namespace; false when `name` is none of them.
bool applyStoreOption(const std::string& name, const std::string& value, StoreChoice* choice);
// What each engine needs: a root, or a configuration file and a pool.
bool checkStoreChoice(const StoreChoice& choice, std::string* error);
// "ID[:POOL[:APPTYPE]]".
bool parseArchive(const std::string& text, ArchiveConfig* out);
// Takes out of `args` each option that `wanted` names ("--name value" or
// "--name=value") and hands it to `take`; the other arguments stay, in
// order. False with *error for a missing value or when `take` refuses.
bool takeOptions(std::vector<std::string>* args,
                 const std::function<bool(const std::string& name)>& wanted,
                 const std::function<bool(const std::string& name, const std::string& value,
                                          std::string* error)>& take,
                 std::string* error);

#endif  // STOWAGE_DSSERVER_OPTIONS_H_
