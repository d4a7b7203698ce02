// An in-memory archive behind the transport interface, for the tests of the
// client's own logic: retries, fallbacks, retention handling, reading
// through places, error texts. Records every call and fails on request.
#ifndef STOWAGE_LIBDSC2_TESTSUPPORT_FAKE_TRANSPORT_H_
#define STOWAGE_LIBDSC2_TESTSUPPORT_FAKE_TRANSPORT_H_

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "libdsc2/transport.h"

namespace dsctest {

// Tests stage and inspect state through the public docs, members, digest and calls fields.
// Operations declared without a body here go through enter and can be failed; the inline ones
// answer success or "none" at once, leaving no record and ignoring failNext.
class FakeTransport : public Transport {
 public:
  // One stored component; retentionPeriod is set only when it is created.
  struct Comp {
    std::string data;
    std::string type;
    std::string retentionPeriod;
  };
  // docid -> component name -> component.
  std::map<std::string, std::map<std::string, Comp>> docs;
  // Every call, "op(arguments)" in order.
  std::vector<std::string> calls;
  // Where a member's bytes lie (docid -> place), for locate.
  std::map<std::string, Place> members;
  // Digest told after a stored component; null: the transport tells none.
  const char* digest = "0123abcd";

  // Makes the next call of `op` fail with `error`. A reported error sets
  // dscErrorText to its text.
  void failNext(const std::string& op, TransportError error);
  int count(const std::string& prefix) const;

  // Returning 1 tells the client that its own refresh interval does not apply.
  int setRefreshInterval(int) override { return 1; }
  void setUser(const char*) override {}
  void setApplication(const char*) override {}
  // -1 means the transport keeps none, per the interface.
  int user(std::string*) override { return -1; }
  int application(std::string*) override { return -1; }
  void disconnect(Log&) override {}
  std::vector<HostEntry> hosts() const override { return {}; }
  int offers(Log&, const char*) override { return 1; }
  int prepareArchive(Log&, const char*) override { return 1; }
  // -1 means no connection, so every administration command reaches the client as unconnected.
  int admsCommand(Log&, const char*, int*, std::string*, std::string*) override { return -1; }
  int r3ConfigRows(Log&, StringArray*) override { return 1; }

  int openDoc(Log& log, char* docid, const char* archiv_id, const char* type) override;
  // Empty until the first successful openDoc; the pointer is into open_, so the next openDoc
  // changes it.
  const char* openDocid() override { return open_.c_str(); }
  int closeDoc(Log&) override { return 1; }
  int removeDoc(Log&) override { return 1; }
  int reserveDocid(Log& log, char* docid, const char* archiv_id) override;
  int isArchive(Log&, const char*) override { return 1; }

  bool createFile(Log& log, const CompWrite& w, const char* file, TransportError* error) override;
  bool updateFile(Log& log, const CompWrite& w, const char* file, TransportError* error) override;
  bool createBuffer(Log& log, const CompWrite& w, const char* buffer, int length,
                    TransportError* error) override;
  bool updateBuffer(Log& log, const CompWrite& w, const char* buffer, int length,
                    TransportError* error) override;
  // Gives the digest field whether or not anything was stored; a test sets it to nullptr for a
  // transport that tells none.
  const char* lastDigest() override { return digest; }
  bool compState(Log& log, const char* archiv_id, const char* docid, const char* name,
                 CompState* state, TransportError* error) override;
  // Neither addComp nor appendComp stores anything, so docs does not change.
  int addComp(Log&, const char*, const char*, const char*, const char*, const char*, int,
              const char*) override {
    return 1;
  }
  int appendComp(Log&, const char*, const char*, const char*, const char*, const char*, int,
                 const char*, int) override {
    return 1;
  }
  int isComp(Log& log, const char* docid, const char* archiv_id, const char* name) override;
  int compSize(Log& log, const char* docid, const char* archiv_id, const char* name,
               int64_t* size) override;
  // Nothing is taken out of docs, so a later isComp still finds the component.
  int remove(Log&, const char*, const char*, const char*) override { return 1; }

  int createForBlocks(Log& log, const CompWrite& w, int64_t size) override;
  int writeBlock(Log& log, const Block& b, const char* buf, int len, int64_t offset) override;
  int closeWrite(Log&) override { return 1; }
  int openRead(Log&, const char*, const char*, const char*) override { return 1; }
  int readBlock(Log& log, const Block& b, char* buf, int64_t offset, int len) override;
  int closeRead(Log&) override { return 1; }

  int locate(Log& log, const char* docid, const char* archiv_id, const char* name,
             Place* place) override;
  int readFile(Log& log, const char* docid, const char* archiv_id, const char* name,
               const char* file) override;
  int readPart(Log& log, const char* docid, const char* archiv_id, const char* name, int64_t offset,
               int64_t want, char* buf) override;

  int docStatus(Log&, const char*, const char*, char*, char*, char*, char*, int) override {
    return 1;
  }
  int compInfo(Log& log, const char* docid, const char* archiv_id, const char* name, char* type,
               int64_t* size, char* date, char* time, int utc_flag) override;
  int compDigest(Log&, const char*, const char*, const char*, char*) override { return 1; }
  int listComps(Log& log, const char* docid, const char* archiv_id, std::vector<std::string>* names,
                std::vector<std::string>* types) override;
  int lock(Log&, const char*, const char*, int) override { return 1; }
  int cache(Log&, const char*, const char*, const char*) override { return 1; }
  int attrSearch(Log&, const char*, const char*, const char*, const char*, const char*,
                 std::string*) override {
    return 1;
  }
  int indexSearch(Log&, const char*, const char*, const char*, const char*, std::string*) override {
    return 1;
  }
  int freeSearch(Log& log, const char* docid, const char* archiv_id, const char* name,
                 const char* pattern, int64_t from, int64_t to, int max,
                 std::vector<int64_t>* found) override;

  int mtaOpen(Log&, char*, const char*, const char*) override { return 1; }
  int mtaWriteFile(Log&, const CompWrite&, const char*) override { return 1; }
  int mtaClose(Log&) override { return 1; }
  int mtaBeginAppend(Log&, const CompWrite&) override { return 1; }
  int mtaAppend(Log&, const char*, int) override { return 1; }
  int mtaEndAppend(Log&) override { return 1; }
  // The only inline call that is recorded, as plain "mtaGiveUp" without parentheses, so it is
  // counted but never failed.
  void mtaGiveUp() override { calls.push_back("mtaGiveUp"); }

 private:
  // Records the call; 0 when a failure of `op` is due (then in fault_).
  int enter(const std::string& op, const std::string& args);
  // Shared by every write path: a create refuses an existing name, and both kinds set the data and
  // type.
  bool store(const CompWrite& w, const std::string& data, bool create, TransportError* error);
  // Hands out the failure enter found due; false.
  bool failed(TransportError* error);

  // Per operation, a queue of faults still due, filled by failNext and drained by enter.
  std::map<std::string, std::deque<TransportError>> faults_;
  // The fault enter took last; the next due fault overwrites it.
  TransportError fault_;
  std::string open_;
  // Shared by openDoc and reserveDocid so their ids never repeat.
  int nextId_ = 1;
};

}  // namespace dsctest

#endif  // STOWAGE_LIBDSC2_TESTSUPPORT_FAKE_TRANSPORT_H_
