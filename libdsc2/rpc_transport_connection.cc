// The RPC transport's connections to the DS hosts of the archives.
#include <stdlib.h>
#include <string.h>

#include "libdsc2/rpc_transport.h"
#include "libdsc2/state.h"
#include "libdsrpc/dsrpc_errors.h"
#include "libio/io.h"

// With no current host a null handle is passed, so the text is whatever libdsrpc reports for a
// null handle.
const char* RpcTransport::dsErr() { return dsrpcErrorText(current ? current->handle : nullptr); }

int RpcTransport::dsErrNo() { return dsrpcErrorNo(current ? current->handle : nullptr); }

// Gives the literal "NULL" when no host is current, so messages always have a string to print.
const char* RpcTransport::dsHostName() { return current ? current->name : "NULL"; }

// Copies each entry's name and connection flag in list order; printHostList uses it whenever a
// host is added.
std::vector<HostEntry> RpcTransport::hosts() const {
  std::vector<HostEntry> out;
  for (const DsHost& h : hostList) out.push_back({h.name, h.connected != 0});
  return out;
}

namespace {

// Linear, exact and case-sensitive match on the archive id in dsc.aidList; null when absent.
const AidEntry* findAid(const char* archiv_id) {
  for (const AidEntry& e : dsc.aidList)
    if (strcmp(e.aid, archiv_id) == 0) return &e;
  return nullptr;
}

}  // namespace

// Hosts are keyed by host name, not archive, so archives on one host share one entry and its
// connection. hostList is a std::list, so push_back leaves earlier entries in place and `current`
// stays valid.
DsHost* RpcTransport::updateHostList(const char* archiv_id) {
  LOG_SCOPE("(global)", "updateHostList");
  log.msg(__LINE__, 9, "par:(archiv_id='%s')", str(archiv_id));
  // A null id fails without setting openErrNo.
  if (!archiv_id) return nullptr;
  const AidEntry* entry = findAid(archiv_id);
  if (!entry) {
    // An unknown id forces one re-read of the archive list; if the id is still missing, the call
    // fails with DSRPC_ERR_UNKNOWN_ARCHIVE.
    if (!updateAidList(1)) {
      log.msg(__LINE__, 5, "updateAidList(1) failed");
      return nullptr;
    }
    entry = findAid(archiv_id);
    if (!entry) {
      openErrNo = DSRPC_ERR_UNKNOWN_ARCHIVE;
      DSC_ERROR(
          "no archiv-id '%s' defined in ADMS-server; please add the archive "
          "%s to the document server",
          archiv_id, archiv_id);
      return nullptr;
    }
  }
  for (DsHost& host : hostList)
    if (strcmp(host.name, entry->host) == 0) return &host;
  // A new entry has only its name set: not connected, null handle, protocol version 0.
  DsHost host;
  dscCopy(host.name, sizeof host.name, entry->host);
  hostList.push_back(host);
  printHostList(hosts());
  return &hostList.back();
}

int RpcTransport::dsOpen(const char* archiv_id) {
  LOG_SCOPE("(global)", "dsOpen");
  log.msg(__LINE__, 9, "par:(archiv_id='%s')", str(archiv_id));
  // Comparing a std::string with a null char pointer is undefined, so null becomes "".
  if (!archiv_id) archiv_id = "";
  // Only a change of archive sets newMta, even when both archives live on one already connected
  // host.
  if (archiveId != archiv_id) {
    log.msg(__LINE__, 9, "change archiveId from '%s' to '%s'", archiveId.c_str(), archiv_id);
    newMta = 1;
    archiveId = archiv_id;
  }
  if (!updateAidList(0)) {
    log.msg(__LINE__, 5, "updateAidList(0) failed");
    return 0;
  }
  DsHost* host = updateHostList(archiv_id);
  if (!host) {
    log.msg(__LINE__, 5, "updateHostList(archiv_id='%s') failed. No DS-host found", archiv_id);
    return 0;
  }
  // The host becomes current before connecting, so after a failure `current` names it with
  // connected 0 and a null handle.
  current = host;
  // An open connection is reused: no second logon.
  if (host->connected) return 1;

  DSCLIENT* handle = nullptr;
  if (getDSCLIENT(&handle, host->name) != 0) {
    openErrNo = DSRPC_ERR_CONNECT;
    DSC_ERROR(
        "can't get a client handle to communicate with the document service "
        "(DS); the call of function getDSCLIENT(&ds_handle,host='%s') "
        "failed:'%s'",
        host->name, dsrpcErrorText(handle));
    host->handle = nullptr;
    return 0;
  }
  host->handle = handle;
  log.msg(__LINE__, 9, "connectToServer(<%s>,WCSERVER,%d)", host->name, dsc.dsPort);
  if (connectToServer(handle, WCSERVER, dsc.dsPort) != 0) {
    openErrNo = DSRPC_ERR_CONNECT;
    DSC_ERROR(
        "can't connect to write component of document service (DS); the call "
        "of function connectToServer(<%s>,WCSERVER,%d) failed:'%s'",
        host->name, dsc.dsPort, dsrpcErrorText(handle));
    if (closeDSCLIENT(handle) != 0)
      log.msg(__LINE__, 5, "closeDSCLIENT(<%s>) failed:'%s'", host->name, dsrpcErrorText(nullptr));
    host->handle = nullptr;
    return 0;
  }
  char user[100];
  char passwd[100];
  dscDecryptCredential(dsc.user, user, sizeof user);
  dscDecryptCredential(dsc.passwd, passwd, sizeof passwd);
  // The logon answers the port of the read component; the local shadows the member, hence
  // this->rcPort below.
  int rcPort = 0;
  int rc = ds_logon(handle, user, passwd, &rcPort);
  // Both plaintext buffers are wiped whether or not the logon succeeded, and the error below
  // prints "<defined>" instead of either value.
  io::wipe(user, sizeof user);
  io::wipe(passwd, sizeof passwd);
  if (rc != 0) {
    // A refused logon keeps libdsrpc's own error number; connect failures above use
    // DSRPC_ERR_CONNECT.
    openErrNo = dsrpcErrorNo(handle);
    DSC_ERROR(
        "can't logon to document service (DS); the call of function "
        "ds_logon(<%s>,ds_user='%s',ds_passwd=<defined>,&rc_port) "
        "failed:'%s'",
        host->name, dsc.user[0] ? "<defined>" : "", dsrpcErrorText(handle));
    if (disconnectFromServer(handle, WCSERVER) != 0)
      log.msg(__LINE__, 5, "disconnectFromServer(<%s>,WCSERVER) failed:'%s'", host->name,
              dsrpcErrorText(handle));
    if (closeDSCLIENT(handle) != 0)
      log.msg(__LINE__, 5, "closeDSCLIENT(<%s>) failed:'%s'", host->name, dsrpcErrorText(nullptr));
    host->handle = nullptr;
    return 0;
  }
  this->rcPort = rcPort;
  if (connectToServer(handle, RCSERVER, rcPort) != 0) {
    DSC_ERROR(
        "can't connect to read component of document service (DS); the call "
        "of function connectToServer(<%s>,RCSERVER,%d) failed:'%s'",
        host->name, rcPort, dsrpcErrorText(handle));
    // Each failure undoes the earlier steps in reverse: logoff, write-component disconnect, then
    // client close. Failed undo steps are only logged at level 5, and the handle is always
    // cleared.
    if (ds_logoff(handle) != 0)
      log.msg(__LINE__, 5, "ds_logoff(<%s>) failed:'%s'", host->name, dsrpcErrorText(handle));
    if (disconnectFromServer(handle, WCSERVER) != 0)
      log.msg(__LINE__, 5, "disconnectFromServer(<%s>,WCSERVER) failed:'%s'", host->name,
              dsrpcErrorText(handle));
    if (closeDSCLIENT(handle) != 0)
      log.msg(__LINE__, 5, "closeDSCLIENT(<%s>) failed:'%s'", host->name, dsrpcErrorText(nullptr));
    host->handle = nullptr;
    return 0;
  }
  // Connected only once both components are reached; a failed version query below does not undo
  // this.
  host->connected = 1;
  host->protVersion = 0;
  std::string version;
  if (ds_versionR(handle, &version) == 0) {
    log.msg(__LINE__, 9, "version of RC: '%s'", version.c_str());
    // 9 is the length of "Protvers=". "DS 9.6 Protvers=1" gives 1; "Protvers=" with no digits
    // makes strtol give 0. Values outside 1..999999 also become 0.
    size_t at = version.find("Protvers=");
    if (at != std::string::npos) {
      long v = strtol(version.c_str() + at + 9, nullptr, 10);
      host->protVersion = (v > 0 && v < 1000000) ? static_cast<int>(v) : 0;
    }
  } else {
    log.msg(__LINE__, 8, "ds_versionR(<%s>) failed:'%s', so we set version to 0", host->name,
            dsrpcErrorText(handle));
  }
  log.msg(__LINE__, 9, "protocol version of DS = %d", host->protVersion);
  return 1;
}

// Not connected counts as success. Logoff and close are both tried even when the first fails; the
// entry is marked disconnected either way, so 0 only reports an error.
int RpcTransport::closeHost(Log& log, DsHost* host) {
  if (!host || !host->connected) {
    log.msg(__LINE__, 9, "we are not connected to DS => nothing to do");
    return 1;
  }
  int ok = 1;
  if (ds_logoff(host->handle) != 0) {
    DSC_ERROR(
        "can't logoff from document service (DS); the call of function "
        "ds_logoff(<%s>) failed:'%s'",
        host->name, dsrpcErrorText(host->handle));
    ok = 0;
  }
  if (closeDSCLIENT(host->handle) != 0) {
    DSC_ERROR(
        "can't close connection to document service (DS) and free allocated "
        "memory; the call of function closeDSCLIENT(<%s>) failed:'%s'",
        host->name, dsrpcErrorText(nullptr));
    ok = 0;
  }
  host->handle = nullptr;
  host->connected = 0;
  return ok;
}

// Closes only the current host; `current` keeps pointing at its now disconnected entry.
int RpcTransport::dsClose() {
  LOG_SCOPE("(global)", "dsClose");
  return closeHost(log, current);
}

// Closes every host in list order, ignoring their results; the entries stay in the list for later
// reconnects.
void RpcTransport::disconnect(Log& log) {
  for (DsHost& host : hostList) closeHost(log, &host);
  current = nullptr;
}

int dscExit() {
  LOG_SCOPE("dsc", "dscExit");
  transport().disconnect(log);
  return 1;
}
