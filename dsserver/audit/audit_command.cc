/*
 * Runs the audit verify subcommand: it parses its options, checks either one audit file or every
 * chain kept in a RADOS pool, and prints one line per chain. A single file is checked when
 * --audit-log is given or the store engine is file; otherwise verifyRadosAudit returns the
 * instances and their verdicts.
 */
#include "dsserver/audit/audit_command.h"

#include <stdio.h>

#include <string>
#include <vector>

#include "dsserver/audit/audit_rados.h"
#include "dsserver/audit/audit_verify.h"
#include "dsserver/ops/options.h"

namespace {

const char kAuditCommandUsage[] =
    "usage: dsserver audit verify (--audit-log FILE | --root DIR | --store rados\n"
    "                             --ceph-conf FILE --pool NAME [--ceph-id NAME]\n"
    "                             [--ceph-namespace PREFIX])\n";

// One line for a chain; true when it is whole.
bool report(const std::string& chain, const AuditVerdict& v) {
  if (!v.whole) {
    printf("audit log broken: %s\n", v.problem.c_str());
    return false;
  }
  printf("audit log %s whole: %lld records in %d segment(s), last hash %s\n", chain.c_str(),
         static_cast<long long>(v.records), v.segments, v.lastHash.c_str());
  return true;
}

}  // namespace

int auditMain(int argc, char** argv) {
  // argv[0] and argv[1] are the program and "audit", so the subcommand is args[0].
  std::vector<std::string> args(argv + 2, argv + argc);
  StoreChoice choice;
  std::string path;
  bool usage = args.empty() || args[0] != "verify";
  for (size_t i = 1; !usage && i < args.size(); ++i) {
    const std::string& a = args[i];
    // Every option takes a value, so a flag in last place, or a word not starting with "--", is a
    // usage error.
    if (i + 1 >= args.size() || a.compare(0, 2, "--") != 0) {
      usage = true;
    } else if (a == "--audit-log") {
      path = args[++i];
    } else if (applyStoreOption(a.substr(2), args[i + 1], &choice)) {
      ++i;
    } else {
      usage = true;
    }
  }
  std::string error;
  // Store options are checked only when no audit file was named, since --audit-log needs no store.
  if (path.empty() && !usage && !checkStoreChoice(choice, &error)) {
    fprintf(stderr, "dsserver audit: %s\n", error.c_str());
    usage = true;
  }
  if (usage) {
    fputs(kAuditCommandUsage, stderr);
    return 2;
  }
  if (!path.empty() || choice.engine == "file") {
    if (path.empty()) path = choice.root + "/audit/audit.log";
    return report(path, verifyAudit(path)) ? 0 : 1;
  }
  std::vector<std::string> instances;
  std::vector<AuditVerdict> verdicts;
  if (!verifyRadosAudit(choice, choice.cephNamespace + ":store", &instances, &verdicts, &error)) {
    printf("audit log broken: %s\n", error.c_str());
    return 1;
  }
  bool whole = true;
  for (size_t i = 0; i < verdicts.size(); ++i)
    whole = report("of instance " + instances[i], verdicts[i]) && whole;
  printf("%zu chain(s) checked\n", verdicts.size());
  return whole ? 0 : 1;
}
