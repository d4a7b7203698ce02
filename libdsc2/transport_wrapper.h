// A transport that hands every operation to another one it owns, so that
// behaviour can be added around a transport by overriding only the
// operations it concerns (HttpCreateRetry, for one). Internal to libdsc2.
#ifndef STOWAGE_LIBDSC2_TRANSPORT_WRAPPER_H_
#define STOWAGE_LIBDSC2_TRANSPORT_WRAPPER_H_

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "libdsc2/transport.h"

// Every override passes its arguments unchanged to target_ and returns the target's result as is.
// A subclass that overrides one operation therefore changes only that operation, and every other
// call still reaches the wrapped transport. The wrapper keeps no state besides target_. Anything
// one call leaves behind for a later call (an open document, a block write or read, an MTA
// document, the last digest or CRC-32) lives in the target.
class TransportWrapper : public Transport {
 public:
  // Takes sole ownership of target. It must not be null, because every operation dereferences
  // target_ without a check.
  explicit TransportWrapper(std::unique_ptr<Transport> target) : target_(std::move(target)) {}
  // Hands out the wrapped transport without giving up ownership. The pointer stays valid only as
  // long as the wrapper does, and calls made through it bypass any override in a subclass.
  Transport* target() const { return target_.get(); }

  // The failure kind is whatever the target recorded. noteFailure below records into the same
  // target, so the two stay consistent through the wrapper.
  int failureKind() const override { return target_->failureKind(); }
  void noteFailure() override { target_->noteFailure(); }

  int setRefreshInterval(int seconds) override { return target_->setRefreshInterval(seconds); }
  void setUser(const char* user) override { target_->setUser(user); }
  void setApplication(const char* application) override { target_->setApplication(application); }
  // The target fills the out-parameter, and the wrapper returns the target's status without
  // looking at it.
  int user(std::string* user) override { return target_->user(user); }
  int application(std::string* application) override { return target_->application(application); }
  void disconnect(Log& log) override { target_->disconnect(log); }
  std::vector<HostEntry> hosts() const override { return target_->hosts(); }
  int offers(Log& log, const char* function) override { return target_->offers(log, function); }
  int prepareArchive(Log& log, const char* archiv_id) override {
    return target_->prepareArchive(log, archiv_id);
  }

  int admsCommand(Log& log, const char* command, int* status, std::string* answer,
                  std::string* errText) override {
    return target_->admsCommand(log, command, status, answer, errText);
  }
  int r3ConfigRows(Log& log, StringArray* rows) override {
    return target_->r3ConfigRows(log, rows);
  }

  // docid is a writable buffer passed to the target as the same pointer, so whatever the target
  // writes there reaches the caller.
  int openDoc(Log& log, char* docid, const char* archiv_id, const char* type) override {
    return target_->openDoc(log, docid, archiv_id, type);
  }
  // The returned pointer comes from the target, so its lifetime and contents follow the target's
  // own open document.
  const char* openDocid() override { return target_->openDocid(); }
  int closeDoc(Log& log) override { return target_->closeDoc(log); }
  int removeDoc(Log& log) override { return target_->removeDoc(log); }
  int reserveDocid(Log& log, char* docid, const char* archiv_id) override {
    return target_->reserveDocid(log, docid, archiv_id);
  }
  int isArchive(Log& log, const char* archiv_id) override {
    return target_->isArchive(log, archiv_id);
  }

  // first and second are out-buffers handed straight through; the wrapper adds no size checks of
  // its own.
  int storeFile(Log& log, const CompWrite& w, const char* file, char* first,
                char* second) override {
    return target_->storeFile(log, w, file, first, second);
  }
  int storeBuffer(Log& log, const CompWrite& w, const char* buffer, int length) override {
    return target_->storeBuffer(log, w, buffer, length);
  }
  // The create and update calls report success as a bool with details in error, unlike the
  // int-returning stores above. Each forward keeps the convention of the method it overrides.
  bool createFile(Log& log, const CompWrite& w, const char* file, TransportError* error) override {
    return target_->createFile(log, w, file, error);
  }
  bool updateFile(Log& log, const CompWrite& w, const char* file, TransportError* error) override {
    return target_->updateFile(log, w, file, error);
  }
  bool createBuffer(Log& log, const CompWrite& w, const char* buffer, int length,
                    TransportError* error) override {
    return target_->createBuffer(log, w, buffer, length, error);
  }
  bool updateBuffer(Log& log, const CompWrite& w, const char* buffer, int length,
                    TransportError* error) override {
    return target_->updateBuffer(log, w, buffer, length, error);
  }
  // The digest and the CRC-32 are read from the target. They reflect the target's most recent
  // upload, including any upload a subclass made by calling target() directly.
  const char* lastDigest() override { return target_->lastDigest(); }
  // wantCrc32 switches CRC-32 taking on in the target, and lastCrc32 asks the same target. Both
  // must therefore go through the wrapper, or both through target().
  void wantCrc32(bool on) override { target_->wantCrc32(on); }
  bool lastCrc32(uint32_t* crc) override { return target_->lastCrc32(crc); }
  bool compState(Log& log, const char* archiv_id, const char* docid, const char* name,
                 CompState* state, TransportError* error) override {
    return target_->compState(log, archiv_id, docid, name, state, error);
  }
  int addComp(Log& log, const char* docid, const char* archiv_id, const char* name,
              const char* type, const char* buffer, int length, const char* app_type) override {
    return target_->addComp(log, docid, archiv_id, name, type, buffer, length, app_type);
  }
  int appendComp(Log& log, const char* docid, const char* archiv_id, const char* name,
                 const char* type, const char* buffer, int length, const char* app_type,
                 int create_flag) override {
    return target_->appendComp(log, docid, archiv_id, name, type, buffer, length, app_type,
                               create_flag);
  }
  int isComp(Log& log, const char* docid, const char* archiv_id, const char* name) override {
    return target_->isComp(log, docid, archiv_id, name);
  }
  int compSize(Log& log, const char* docid, const char* archiv_id, const char* name,
               int64_t* size) override {
    return target_->compSize(log, docid, archiv_id, name, size);
  }
  int remove(Log& log, const char* docid, const char* archiv_id, const char* name) override {
    return target_->remove(log, docid, archiv_id, name);
  }

  // createForBlocks, writeBlock and closeWrite form one sequence on the target, as do openRead,
  // readBlock and closeRead. A subclass that overrides one step still has the other steps reach
  // the target, which keeps the sequence's state.
  int createForBlocks(Log& log, const CompWrite& w, int64_t size) override {
    return target_->createForBlocks(log, w, size);
  }
  // writeBlock takes (buf, len, offset) while readBlock below takes (buf, offset, len). Each
  // forward passes its arguments in its own declared order, and swapping them would still compile.
  int writeBlock(Log& log, const Block& b, const char* buf, int len, int64_t offset) override {
    return target_->writeBlock(log, b, buf, len, offset);
  }
  int closeWrite(Log& log) override { return target_->closeWrite(log); }
  int openRead(Log& log, const char* docid, const char* archiv_id, const char* name) override {
    return target_->openRead(log, docid, archiv_id, name);
  }
  int readBlock(Log& log, const Block& b, char* buf, int64_t offset, int len) override {
    return target_->readBlock(log, b, buf, offset, len);
  }
  int closeRead(Log& log) override { return target_->closeRead(log); }

  int locate(Log& log, const char* docid, const char* archiv_id, const char* name,
             Place* place) override {
    return target_->locate(log, docid, archiv_id, name, place);
  }
  int readFile(Log& log, const char* docid, const char* archiv_id, const char* name,
               const char* file) override {
    return target_->readFile(log, docid, archiv_id, name, file);
  }
  int readPart(Log& log, const char* docid, const char* archiv_id, const char* name, int64_t offset,
               int64_t want, char* buf) override {
    return target_->readPart(log, docid, archiv_id, name, offset, want, buf);
  }

  int docStatus(Log& log, const char* docid, const char* archiv_id, char* status, char* type,
                char* date, char* time, int utc_flag) override {
    return target_->docStatus(log, docid, archiv_id, status, type, date, time, utc_flag);
  }
  int compInfo(Log& log, const char* docid, const char* archiv_id, const char* name, char* type,
               int64_t* size, char* date, char* time, int utc_flag) override {
    return target_->compInfo(log, docid, archiv_id, name, type, size, date, time, utc_flag);
  }
  int compDigest(Log& log, const char* docid, const char* archiv_id, const char* name,
                 char* digest) override {
    return target_->compDigest(log, docid, archiv_id, name, digest);
  }
  int listComps(Log& log, const char* docid, const char* archiv_id, std::vector<std::string>* names,
                std::vector<std::string>* types) override {
    return target_->listComps(log, docid, archiv_id, names, types);
  }
  int lock(Log& log, const char* docid, const char* archiv_id, int mode) override {
    return target_->lock(log, docid, archiv_id, mode);
  }
  int cache(Log& log, const char* docid, const char* archiv_id, const char* name) override {
    return target_->cache(log, docid, archiv_id, name);
  }
  int attrSearch(Log& log, const char* docid, const char* archiv_id, const char* name,
                 const char* attribute, const char* value, std::string* answer) override {
    return target_->attrSearch(log, docid, archiv_id, name, attribute, value, answer);
  }
  int indexSearch(Log& log, const char* docid, const char* archiv_id, const char* name,
                  const char* pattern, std::string* answer) override {
    return target_->indexSearch(log, docid, archiv_id, name, pattern, answer);
  }
  int freeSearch(Log& log, const char* docid, const char* archiv_id, const char* name,
                 const char* pattern, int64_t from, int64_t to, int max,
                 std::vector<int64_t>* found) override {
    return target_->freeSearch(log, docid, archiv_id, name, pattern, from, to, max, found);
  }

  // mtaOpen through mtaGiveUp go to one target, so whatever the target keeps from mtaOpen is there
  // for the later steps. mtaGiveUp returns nothing, so no failure from it can be reported through
  // the wrapper.
  int mtaOpen(Log& log, char* docid, const char* archiv_id, const char* type) override {
    return target_->mtaOpen(log, docid, archiv_id, type);
  }
  int mtaWriteFile(Log& log, const CompWrite& w, const char* file) override {
    return target_->mtaWriteFile(log, w, file);
  }
  int mtaClose(Log& log) override { return target_->mtaClose(log); }
  int mtaBeginAppend(Log& log, const CompWrite& w) override {
    return target_->mtaBeginAppend(log, w);
  }
  int mtaAppend(Log& log, const char* buffer, int length) override {
    return target_->mtaAppend(log, buffer, length);
  }
  int mtaEndAppend(Log& log) override { return target_->mtaEndAppend(log); }
  void mtaGiveUp() override { target_->mtaGiveUp(); }
  // next is an out-parameter filled by the target; the wrapper returns the target's status
  // unchanged.
  int listDocs(Log& log, const char* archiv_id, const char* after, const DscListFilter& filter,
               int limit, std::vector<DscListedDoc>* docs, std::string* next) override {
    return target_->listDocs(log, archiv_id, after, filter, limit, docs, next);
  }
  int retentionLock(Log& log, const char* docid, const char* archiv_id, const char* name,
                    int64_t* retain_until, int* locked) override {
    return target_->retentionLock(log, docid, archiv_id, name, retain_until, locked);
  }

 private:
  // The only member; destroying the wrapper destroys the wrapped transport with it.
  std::unique_ptr<Transport> target_;
};

#endif  // STOWAGE_LIBDSC2_TRANSPORT_WRAPPER_H_
