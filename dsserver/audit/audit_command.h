// "dsserver audit verify": checks the audit trail of a store (audit_log.h).
#ifndef STOWAGE_DSSERVER_AUDIT_COMMAND_H_
#define STOWAGE_DSSERVER_AUDIT_COMMAND_H_

// dsserver audit verify (--audit-log FILE | --root DIR | --store rados
// --ceph-conf FILE --pool NAME [--ceph-id NAME] [--ceph-namespace PREFIX]):
// prints the verdict; 0 when every chain is whole, 1 when one is broken or
// cannot be read, 2 for bad usage.
int auditMain(int argc, char** argv);

#endif  // STOWAGE_DSSERVER_AUDIT_COMMAND_H_
