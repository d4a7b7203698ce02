/*
 * Turns dsserver's command line and any configuration files it names into an Options value.
 * parseOptions splits each argument into a name and a value and hands it to apply. apply
 * dispatches on the name, checks the value and records where the setting came from. For "config"
 * it calls readConfig, which feeds each line of the file back into apply with a "FILE:LINE"
 * origin. Rules that span several options (store engine, cert and key, client CA) are checked only
 * after every argument is in. takeOptions is separate: it pulls chosen options out of an argument
 * list and keeps the rest in order.
 */
#include "dsserver/ops/options.h"

#include <fstream>

#include "dsserver/http/http_access.h"
#include "libdswire/wire.h"

const char kUsage[] =
    "usage: dsserver [--root DIR | --store rados --ceph-conf FILE --pool NAME\n"
    "                [--ceph-id NAME] [--ceph-namespace PREFIX]]\n"
    "                [--bind ADDR] [--ds-port N] [--adms-port N]\n"
    "                [--archive ID[:POOL[:APPTYPE]]]... [--cert FILE --key FILE]\n"
    "                [--host-name NAME] [--log FILE] [--port-file FILE]\n"
    "                [--client-ca FILE] [--header-timeout SECONDS]\n"
    "                [--idle-timeout SECONDS] [--min-rate BYTES]\n"
    "                [--max-connections N] [--max-per-address N] [--config FILE]\n"
    "                (--users FILE | --no-auth) [--allow-host NAME]...\n"
    "  --users FILE  the users of both services, HTTP (Basic) and RPC, each with\n"
    "             its role (dsserver adduser); without it dsserver does not start\n"
    "  --no-auth  serve every request without logon, with every right; taken on\n"
    "             a loopback --bind only, and announced in the log and /metrics\n"
    "  --allow-host NAME  a further name that a request's Host may give besides\n"
    "             --host-name, the --bind address and loopback (repeatable);\n"
    "             other names get 421, and any request with Origin gets 403\n"
    "  --store file|rados  where the archives are kept: file (the default) below\n"
    "             --root; rados in Ceph pool --pool of the cluster --ceph-conf\n"
    "             describes, as client --ceph-id (default admin), several servers\n"
    "             sharing it; --ceph-namespace prefixes every RADOS namespace, so\n"
    "             that several deployments share one pool\n"
    "  test only: [--test-delay SECONDS:COUNT:MATCH] [--test-drop COUNT:MATCH]\n"
    "             [--test-error COUNT:MATCH]\n"
    "  dsserver scrub [--rate MIB_PER_SECOND] (--root DIR | --store rados\n"
    "             --ceph-conf FILE --pool NAME [--ceph-id NAME]\n"
    "             [--ceph-namespace PREFIX]) ARCHIVE [DOCID]\n"
    "             re-reads stored components and checks them against their SHA-256\n"
    "  dsserver reservations (--root DIR | store options) [--older-than AGE\n"
    "             [--remove]] ARCHIVE\n"
    "             lists reserved documents that hold nothing; removes those older\n"
    "             than AGE (90s, 30m, 2h, 7d; at least 1h with --remove)\n"
    "  dsserver check-config [options]\n"
    "             prints each setting, its value and where it came from, and\n"
    "             every problem; starts nothing (exit 0 when it would start)\n"
    "  dsserver --version\n"
    "  SIGHUP reopens the --log file; SIGTERM and SIGINT finish the requests\n"
    "  in hand and end\n";

// Splits at the first and second ':' only: "A2:P2:TIF" gives id A2, pool P2 and app type TIF, and
// "A1" leaves pool and app type empty. Everything after the second ':' is the app type, so
// "A:P:T:X" yields "T:X", which the word check refuses.
bool parseArchive(const std::string& text, ArchiveConfig* out) {
  *out = ArchiveConfig();
  size_t first = text.find(':');
  // With no ':' first is npos, and the whole text is the id.
  out->id = text.substr(0, first);
  if (first != std::string::npos) {
    size_t second = text.find(':', first + 1);
    // The length is second-first-1: in "A2:P2:TIF" first is 2 and second 5, so the pool is the two
    // characters "P2". With no second ':' the pool runs to the end.
    out->pool = text.substr(first + 1,
                            second == std::string::npos ? std::string::npos : second - first - 1);
    if (second != std::string::npos) out->appType = text.substr(second + 1);
  }
  // Pool and app type may be empty but hold at most 100 characters, none of them a space, a
  // control character, DEL or ':'.
  auto word = [](const std::string& w) {
    for (char c : w)
      if (c <= ' ' || c == 0x7f || c == ':') return false;
    return w.size() <= 100;
  };
  // "*" as app type means none; it is cleared before the check, so it passes.
  if (out->appType == "*") out->appType.clear();
  // A literal "^" is refused as pool or as app type. The id must pass wire::isArchiveId, which
  // refuses "../x" in the tests.
  return wire::isArchiveId(out->id) && word(out->pool) && word(out->appType) && out->pool != "^" &&
         out->appType != "^";
}

// Only stores the value, even an empty one. Validation waits for checkStoreChoice once all options
// are in, because settings such as --pool may come before --store names the engine. Returning
// false lets apply go on to its own names.
bool applyStoreOption(const std::string& name, const std::string& value, StoreChoice* choice) {
  if (name == "store")
    choice->engine = value;
  else if (name == "root")
    choice->root = value;
  else if (name == "ceph-conf")
    choice->cephConf = value;
  else if (name == "pool")
    choice->pool = value;
  else if (name == "ceph-id")
    choice->cephId = value;
  else if (name == "ceph-namespace")
    choice->cephNamespace = value;
  else
    return false;
  return true;
}

// Checks run in a fixed order and report only the first problem. The file engine ignores the Ceph
// fields, so "--store file --pool p" fails only for the missing root, and rados never looks at
// root. cephId defaults to "admin", so it is empty only when set that way explicitly.
bool checkStoreChoice(const StoreChoice& choice, std::string* error) {
  if (choice.engine == "file") {
    if (choice.root.empty()) {
      *error = "--root DIR is required";
      return false;
    }
    return true;
  }
  if (choice.engine != "rados") {
    *error = "unknown store '" + choice.engine + "' (file or rados)";
    return false;
  }
  if (choice.cephConf.empty()) {
    *error = "--store rados needs --ceph-conf FILE";
    return false;
  }
  if (choice.pool.empty()) {
    *error = "--store rados needs --pool NAME";
    return false;
  }
  if (choice.cephId.empty()) {
    *error = "--ceph-id must not be empty";
    return false;
  }
  return true;
}

namespace {

// Accepts 0 through 65535, 0 included. 70000 or a non-number fails and leaves *port untouched.
bool parsePort(const std::string& text, int* port) {
  int64_t v = 0;
  if (!wire::parseInt64(text, &v) || v < 0 || v > 65535) return false;
  *port = static_cast<int>(v);
  return true;
}

// Declared ahead because apply calls readConfig for "config", and readConfig calls apply for each
// line.
bool readConfig(const std::string& file, Options* options, std::string* error, int depth);

// hasValue tells "name" apart from "name value", since a value may legitimately be empty. A later
// setting overwrites both the value and the origin of an earlier one, while archive, allow-host
// and the test rules append.
bool apply(const std::string& name, const std::string& value, bool hasValue, Options* o,
           std::string* error, int depth, const std::string& origin) {
  auto need = [&]() {
    if (!hasValue) *error = "option --" + name + " needs a value";
    return hasValue;
  };
  // help records no origin; like no-auth, it ignores any value it is given.
  if (name == "help" || name == "h") {
    o->help = true;
    return true;
  }
  if (name == "no-auth") {
    o->noAuth = true;
    o->origins[name] = origin;
    return true;
  }
  // The origin is stored before the name is known to be valid, which is why the unknown branch
  // below erases it again.
  if (!need()) return false;
  o->origins[name] = origin;
  if (applyStoreOption(name, value, &o->store)) {
    return true;
  } else if (name == "bind") {
    o->bind = value;
  } else if (name == "ds-port") {
    if (!parsePort(value, &o->dsPort)) {
      *error = "bad port '" + value + "'";
      return false;
    }
  } else if (name == "adms-port") {
    if (!parsePort(value, &o->admsPort)) {
      *error = "bad port '" + value + "'";
      return false;
    }
  } else if (name == "archive") {
    ArchiveConfig a;
    if (!parseArchive(value, &a)) {
      *error = "bad archive '" + value + "' (ID[:POOL[:APPTYPE]])";
      return false;
    }
    o->archives.push_back(a);
  } else if (name == "cert") {
    o->certFile = value;
  } else if (name == "key") {
    o->keyFile = value;
  } else if (name == "host-name") {
    o->hostName = value;
  } else if (name == "users") {
    o->usersFile = value;
  } else if (name == "allow-host") {
    std::string host;
    // The name must pass hostOfHeader and contain no ':'. This shuts out a port ("a.example:80")
    // and bracketed IPv6 literals ("[::1]").
    if (!hostOfHeader(value, &host) || value.find(':') != std::string::npos) {
      *error = "bad host name '" + value + "' for --allow-host";
      return false;
    }
    o->allowHosts.push_back(value);
  } else if (name == "log") {
    o->logFile = value;
  } else if (name == "port-file") {
    o->portFile = value;
  } else if (name == "threads") {
    // Accepted for old configuration files: every connection now has a
    // thread of its own (--max-connections caps them).
    int64_t v = 0;
    // The count is still checked (2 to 1024), so a bad value fails the parse. A good one only
    // leaves a warning that carries its origin.
    if (!wire::parseInt64(value, &v) || v < 2 || v > 1024) {
      *error = "bad thread count '" + value + "'";
      return false;
    }
    o->warnings.push_back(origin +
                          ": 'threads' is ignored: every connection has a thread of its own "
                          "(--max-connections caps them)");
  } else if (name == "client-ca") {
    o->clientCaFile = value;
  } else if (name == "header-timeout" || name == "idle-timeout" || name == "min-rate" ||
             name == "max-connections" || name == "max-per-address") {
    int64_t v = 0;
    bool rate = name == "min-rate";
    // min-rate takes 0 to 2^40 and the others 1 to 100000. So "--header-timeout 0" and
    // "--max-per-address -3" fail, while "--min-rate 0" passes.
    if (!wire::parseInt64(value, &v) || v < (rate ? 0 : 1) ||
        v > (rate ? int64_t{1} << 40 : 100000)) {
      *error = "bad value '" + value + "' for --" + name;
      return false;
    }
    if (name == "header-timeout") o->headerTimeout = static_cast<int>(v);
    if (name == "idle-timeout") o->idleTimeout = static_cast<int>(v);
    if (rate) o->minRate = v;
    if (name == "max-connections") o->maxConnections = static_cast<int>(v);
    if (name == "max-per-address") o->maxPerAddress = static_cast<int>(v);
  } else if (name == "config") {
    // The file is read at the place where --config stands, so argument order decides which value
    // wins: "--config f --ds-port 9000" keeps 9000.
    return readConfig(value, o, error, depth + 1);
  } else if (name == "test-delay" || name == "test-drop" || name == "test-error") {
    MisbehaviourRule rule;
    auto kind = name == "test-delay"  ? MisbehaviourRule::kDelay
                : name == "test-drop" ? MisbehaviourRule::kDrop
                                      : MisbehaviourRule::kError;
    if (!parseRule(kind, value, &rule)) {
      *error = "bad rule for --" + name + ": '" + value + "'";
      return false;
    }
    o->rules.push_back(rule);
  } else {
    o->origins.erase(name);
    // With keepGoing the unknown name is listed with its origin and parsing goes on; otherwise it
    // ends the parse.
    if (o->keepGoing) {
      o->unknown.push_back(origin + ": unknown setting '" + name + "'");
      return true;
    }
    *error = "unknown option --" + name;
    return false;
  }
  return true;
}

// The command line is depth 0, so files nest at most five deep. A sixth level, including a file
// that reads itself, fails instead of recursing forever.
bool readConfig(const std::string& file, Options* options, std::string* error, int depth) {
  if (depth > 5) {
    *error = "configuration files nested too deep";
    return false;
  }
  std::ifstream in(file);
  if (!in) {
    *error = "cannot read configuration file '" + file + "'";
    return false;
  }
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    // Blank and comment lines are counted too, so FILE:LINE origins match the file as an editor
    // shows it.
    ++number;
    // A '#' anywhere cuts off the rest of the line, so a value cannot contain '#'.
    size_t hash = line.find('#');
    if (hash != std::string::npos) line.erase(hash);
    // Trimming '\r' as well lets files with CRLF line endings parse.
    size_t b = line.find_first_not_of(" \t\r");
    if (b == std::string::npos) continue;
    size_t e = line.find_last_not_of(" \t\r");
    line = line.substr(b, e - b + 1);
    size_t gap = line.find_first_of(" \t");
    std::string name = line.substr(0, gap);
    std::string value;
    // The value is everything after the first run of blanks, with inner blanks kept: "archive
    // A1:P1  # main" gives name "archive" and value "A1:P1". Trailing blanks were trimmed, so a
    // gap is always followed by a word.
    if (gap != std::string::npos) value = line.substr(line.find_first_not_of(" \t", gap));
    // A leading "--" is dropped, so "--archive B2" and "archive B2" mean the same.
    if (name.compare(0, 2, "--") == 0) name.erase(0, 2);
    std::string origin = file + ":" + std::to_string(number);
    if (!apply(name, value, gap != std::string::npos, options, error, depth, origin)) {
      *error = file + ":" + std::to_string(number) + ": " + *error;
      return false;
    }
  }
  return true;
}

}  // namespace

// Options are applied strictly in argument order. The rules that span several options are checked
// only after all of them are in.
bool parseOptions(const std::vector<std::string>& args, Options* options, std::string* error) {
  for (size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    // Only "--name" forms and "-h" are taken; any other word, such as a bare path, fails.
    if (arg.compare(0, 2, "--") != 0 && arg != "-h") {
      *error = "unexpected argument '" + arg + "'";
      return false;
    }
    // Two dashes are dropped, or one for "-h", which gives "h".
    std::string name = arg.substr(arg[1] == '-' ? 2 : 1);
    std::string value;
    bool hasValue = false;
    size_t eq = name.find('=');
    if (eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.erase(eq);
      hasValue = true;
    } else if (name != "help" && name != "h" && name != "no-auth" && i + 1 < args.size()) {
      value = args[++i];
      hasValue = true;
    }
    if (!apply(name, value, hasValue, options, error, 0, "command line")) return false;
  }
  // help skips every check, so --help works without --root.
  if (options->help) return true;
  // Empty arguments fail here, because the default file engine needs --root.
  if (!checkStoreChoice(options->store, error)) return false;
  if (options->certFile.empty() != options->keyFile.empty()) {
    *error = "--cert and --key go together";
    return false;
  }
  // The key is implied here, since the check above already paired it with the cert.
  if (!options->clientCaFile.empty() && options->certFile.empty()) {
    *error = "--client-ca needs --cert and --key (HTTPS)";
    return false;
  }
  return true;
}

// wanted receives whole arguments such as "--pool", dashes included. Positional words such as an
// archive id reach wanted too. '=' splits only arguments that start with "--".
bool takeOptions(std::vector<std::string>* args,
                 const std::function<bool(const std::string& name)>& wanted,
                 const std::function<bool(const std::string& name, const std::string& value,
                                          std::string* error)>& take,
                 std::string* error) {
  std::vector<std::string> rest;
  for (size_t i = 0; i < args->size(); ++i) {
    std::string name = (*args)[i];
    size_t eq = name.find('=');
    std::string value;
    bool inline_ = name.compare(0, 2, "--") == 0 && eq != std::string::npos;
    if (inline_) {
      value = name.substr(eq + 1);
      name.erase(eq);
    }
    if (!wanted(name)) {
      rest.push_back((*args)[i]);
      continue;
    }
    if (!inline_) {
      if (i + 1 >= args->size()) {
        *error = name + " needs a value";
        return false;
      }
      // The following argument is the value even if it starts with "--".
      value = (*args)[++i];
    }
    if (!take(name, value, error)) return false;
  }
  *args = rest;
  // args is replaced only on success. On failure it is left as given, though take may already have
  // run for earlier options.
  return true;
}
