// The RADOS engine of the document store: archives, documents, components
// and meta documents as objects of one Ceph pool, so that several dsserver
// processes on any machines serve the same archives.
//
// Layout. Every archive has a RADOS namespace of its own, "<prefix>.<aid>"
// (or "<aid>" without --ceph-namespace), holding
//   d.<docid>          the document head: attributes as xattrs (type,
//                      created, retain, locked, gen; a meta document also
//                      next and end), components in its omap:
//                        "c.<name>"     a component record: the attributes,
//                                       size, SHA-256 and the data extents
//                        "i.<name>"     the bytes of a component of at most
//                                       kInlineMax bytes, which then has no
//                                       chunks (records without "inline"
//                                       hold all data in chunks)
//                        "m.<%07d>"     a meta document member record
//                      gen takes a value no server wrote before at every
//                      change it stands for, so a guard on it fails after
//                      any change, however many came between
//   u.<upload>.<n>     chunk n (at most kChunkSize bytes) of an upload's data
// and the store-wide namespace "<prefix>:store" holds
//   instance.<8hex>    one per server start, made by an exclusive create: its
//                      8 hex digits begin every document id the server hands
//                      out; xattr idmark (ids below it may be in use); its
//                      omap registers the uploads the server writes
//                      ("<aid>/<upload>" -> "<docid>\n<record key>")
//   instances          the omap lists the instances that may own uploads
//
// Commits. Data goes to chunk objects under a fresh upload id and becomes
// visible only through the one compound write on the document head that
// commits it. Each such write carries the guards for what it decided on:
// omap_cmp of the component's old record (a missing one compares as
// empty), cmpxattr of locked and type, of gen where components are added or
// the attributes change, of next for a member. A guard that fails
// (-ECANCELED) means another server changed the document: the operation
// reads again and decides again (the same answer the file engine gives
// for that state). Chunks of a replaced or deleted component go after
// the commit.
//
// Round trips. A new component (create) is one guarded write without a
// read first: cmpxattr of locked "0", of type "" and, when it brings a
// retention, of retain "0", and omap_cmp of its absent record; only when
// a guard fails (or there is no head yet) is the head read. A small
// component's bytes go with its record, so a small document costs its
// reservation and that one write. A larger upload writes each chunk while
// the next one arrives (kChunksInFlight at most) and waits for them all
// before its commit. The removal of registry entries of committed or
// dropped uploads is not waited for.
//
// What survives a crash: a committed component is whole (its head write
// came last; inline bytes are part of it); a reservation is its head;
// nothing else. Every upload is registered in its server's instance
// object before its first chunk is written, and so are the uploads of a
// replaced or deleted component before the head write that drops them;
// chunks are removed from the last to the first. What is left of an
// upload is chunks 0..k with gaps of fewer than kChunksInFlight chunks
// (writes in flight land in any order), which the cleanup steps over. A
// registry entry whose removal was lost names an upload its target head
// references, which the cleanup keeps.
//
// A server watches its own instance object; a watch lapses when its client
// dies. At open, and every cleanInterval seconds after (for a server that
// restarted at once, whose old watch had not lapsed yet), a server looks
// at every instance listed in "instances": one without watchers is marked
// ended (it registers nothing more), its registered uploads go except
// those the target head references (committed just before the crash), and
// it leaves the list (after marking it looks for watchers once more, and
// stops when its server came back). A server that lost its watch commits
// no upload that has chunks until it has it back (one kept inline has
// nothing another server removes), and its cluster operations give up after
// 20 seconds, before a watch lapses (30), so no commit lands after another
// server removed its chunks; when its instance was ended meanwhile, it
// drops the uploads begun under it and claims a new instance. Instance objects are
// never removed, so an instance prefix, and with it a document id, is never
// handed out again.
//
// A server keeps nothing another server needs; everything it caches can
// be lost.
#ifndef STOWAGE_DSSERVER_RADOS_STORE_H_
#define STOWAGE_DSSERVER_RADOS_STORE_H_

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dsserver/store/store.h"
#include "dsserver/store/store_metrics.h"

struct RadosConfig {
  std::string confFile;  // ceph.conf
  std::string pool;
  std::string id = "admin";  // client name without "client."
  std::string nsPrefix;      // "" = none
  // Seconds after which the watch of a vanished server lapses; 0 = the
  // cluster's default (30). Keep it above the OSD operation timeout (20).
  int watchTimeout = 0;
  // Seconds between looks for vanished servers after the one at open (a
  // server restarted at once still had a watch then); 0 = only at open.
  int cleanInterval = 60;
};

class RadosStore : public Store {
 public:
  static constexpr int64_t kChunkSize = 4 << 20;
  // Components up to this size are kept in their document's head, written
  // with the record in the compound write that commits them.
  static constexpr int64_t kInlineMax = 64 << 10;
  // Chunk writes of one upload outstanding at a time: its memory is
  // bounded by kChunksInFlight + 1 chunks.
  static constexpr int kChunksInFlight = 3;

  // `metrics`: what it reports to (null: nothing).
  RadosStore(RadosConfig config, std::vector<ArchiveConfig> archives,
             StoreMetrics* metrics = nullptr);
  ~RadosStore() override;
  RadosStore(const RadosStore&) = delete;
  RadosStore& operator=(const RadosStore&) = delete;
  // Connects, claims a new instance and removes what vanished servers left.
  StoreStatus open();

  const std::vector<ArchiveConfig>& archives() const override { return archives_; }
  bool hasArchive(const std::string& aid) const override;
  bool hasDocument(const std::string& aid, const std::string& docid) override;
  StoreStatus reserveDocId(const std::string& aid, const std::string& wanted,
                           std::string* id) override;
  StoreStatus beginComponent(const std::string& aid, const std::string& docid,
                             const std::string& name, CompMeta meta, bool update,
                             std::unique_ptr<UploadSink>* out) override;
  StoreStatus commitComponent(const std::string& aid, const std::string& docid,
                              const std::string& name, UploadSink* data, const std::string& digest,
                              bool create) override;
  StoreStatus beginData(const std::string& aid, std::unique_ptr<UploadSink>* out) override;
  StoreStatus commitAppend(const std::string& aid, const std::string& docid,
                           const std::string& name, UploadSink* data) override;
  StoreStatus commitMember(const std::string& aid, const std::string& base, int index,
                           const CompMeta& meta, UploadSink* data) override;
  StoreStatus compStatus(const std::string& aid, const std::string& docid, const std::string& name,
                         CompMeta* meta, int64_t* size) override;
  StoreStatus openRead(const std::string& aid, const std::string& docid, const std::string& name,
                       std::unique_ptr<ComponentReader>* out) override;
  StoreStatus docStatus(const std::string& aid, const std::string& docid, DocInfo* info) override;
  StoreStatus deleteDoc(const std::string& aid, const std::string& docid) override;
  StoreStatus deleteComp(const std::string& aid, const std::string& docid,
                         const std::string& name) override;
  StoreStatus setLock(const std::string& aid, const std::string& docid, bool locked) override;
  StoreStatus removeReservation(const std::string& aid, const std::string& docid) override;
  StoreStatus listDocuments(const std::string& aid, std::vector<std::string>* ids) override;

  // The 8 hex digits of this server's instance.
  const std::string& instance() const { return instance_; }
  // The RADOS namespace of an archive, and the store-wide one.
  std::string archiveNamespace(const std::string& aid) const;
  std::string storeNamespace() const;
  // Ends the connection as a killed server would: no watch is ended, no
  // upload removed (for tests of the cleanup).
  void abandon();

  struct Connection;
  struct Head;
  struct Record;

 private:
  // The archive and a document id to read (a member id too).
  StoreStatus checkIds(const std::string& aid, const std::string& docid) const;
  // The archive and the id of a document of its own, to change.
  StoreStatus checkOwnIds(const std::string& aid, const std::string& docid) const;
  StoreStatus nextId(std::string* id);
  StoreStatus newSink(const std::string& aid, const std::string& docid, const std::string& key,
                      std::unique_ptr<UploadSink>* out);
  StoreStatus readHead(const std::string& aid, const std::string& docid,
                       const std::vector<std::string>& keys, bool allKeys, Head* head);
  StoreStatus resolveMember(const std::string& aid, const std::string& docid, CompMeta* meta,
                            Record* record);
  StoreStatus openRecord(const std::string& aid, const std::string& docid, const std::string& name,
                         CompMeta* meta, Record* record, std::unique_ptr<ComponentReader>* reader);
  StoreStatus docRetention(const std::string& docid, const Head& head) const;
  // Registers chunks that are to go (uploads of `record`) so that they go
  // also when this server dies before it removes them.
  bool registerGarbage(const std::string& aid, const std::string& docid, const std::string& key,
                       const Record& record);
  void dropUploads(const std::string& aid, const Record& record);
  StoreStatus claimInstance(Connection* conn);
  void cleanVanishedInstances();
  void stopCleaner();
  bool rewatch();

  RadosConfig config_;
  std::vector<ArchiveConfig> archives_;
  StoreMetrics* metrics_;  // never null
  std::shared_ptr<Connection> conn_;
  std::string instance_;
  std::mutex idMutex_;
  std::mutex rewatchMutex_;
  std::thread cleaner_;
  std::mutex cleanerMutex_;
  std::condition_variable cleanerWake_;
  bool stopping_ = false;
  int64_t nextId_ = 0;
  int64_t idMark_ = 0;
};

#endif  // STOWAGE_DSSERVER_RADOS_STORE_H_
