// Digests end to end over RPC: the client sends the SHA-256 of every upload
// with its close, dsserver refuses data that changed on the way, and the
// digest it keeps comes back with component information and every read,
// against which whole reads are checked. Peers that know no digests still
// use the old records.
#include <dirent.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "dsserver/testing/testsupport_bitflip_proxy.h"
#include "libbase/testsupport_files.h"
#include "libdsrpc/dsrpc.h"
#include "libdsrpc/dsrpc_errors.h"
#include "libdsrpc/socket.h"
#include "libdsrpc/testsupport_old_server_proxy.h"
#include "libdsrpc/testsupport_rpc_server.h"
#include "libdswire/digest.h"
#include "libdswire/dsrpc_prot.h"
#include "libdswire/scram.h"

namespace {

using testsupport::readFile;
using testsupport::writeFile;

// Placed between the two letter runs of payload() and handed to each BitFlipProxy; the first test
// expects the proxy to report a flip once this pattern has passed through it.
const char kMarker[] = "FLIP-HERE!";

// Entries whose names start with '.' are skipped, which drops "." and ".." along with any hidden
// file. A directory that cannot be opened yields an empty list, and the order is readdir's,
// unsorted.
std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    closedir(d);
  }
  return names;
}

// Its result is compared directly with dsrpcLastDigest and DsCompStatus::digest, so it must come
// out in their 64-hex-digit form.
std::string sha256(const std::string& data) {
  Sha256 sha;
  sha.update(data.data(), data.size());
  return sha.finish();
}

// 2.5 MiB (three chunks) with the proxy's marker in the second one.
std::string payload() {
  // 1,500,000 lower-case letters, the 10 marker bytes, then 1,100,000 upper-case letters:
  // 2,600,010 bytes with the marker starting at byte 1,500,000.
  std::string data;
  for (int i = 0; i < 1500000; ++i) data += static_cast<char>('a' + i % 26);
  data += kMarker;
  for (int i = 0; i < 1100000; ++i) data += static_cast<char>('A' + i % 26);
  return data;
}

// Each test gets its own server and a logged-on client_; work_ is the server's scratch directory
// for local input and output files.
class RpcDigest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(server_.start(&error)) << error;
    client_ = server_.logon(RpcTestServer::kUser, RpcTestServer::kPassword, &error);
    ASSERT_NE(client_, nullptr) << error;
    work_ = server_.server().workDir();
  }
  void TearDown() override {
    // client_ stays null when logon failed in SetUp, so there is nothing to close.
    if (client_) closeDSCLIENT(client_);
  }

  std::string path(const std::string& name) { return work_ + "/" + name; }
  // The file engine's file for a component; only the test that skips on RADOS reads or rewrites
  // it.
  std::string compFile(const std::string& doc, const std::string& name) {
    return server_.server().root() + "/archives/A1/" + doc + "/c_" + name;
  }

  // A document in A1 with one component `name` holding `data`.
  std::string store(const std::string& name, const std::string& data) {
    // Uses EXPECT rather than ASSERT, so a failed store still returns, possibly with an empty
    // docid, and the caller's later checks report the damage.
    int d = -1;
    std::string docid;
    EXPECT_EQ(ds_docOpen2(client_, "", "A1", DS_CREAT, {{"TYPE", "T"}}, &d, &docid), 0);
    EXPECT_EQ(ds_compWriteBuffer(client_, d, name.c_str(), "", data.data(),
                                 static_cast<int>(data.size()), "text/plain", DS_CREAT),
              0)
        << dsrpcErrorText(client_);
    EXPECT_EQ(ds_docClose(client_, d, ""), 0);
    return docid;
  }

  // Version -1 asks for the latest; an empty digest means the server keeps none for that
  // component.
  std::string storedDigest(const std::string& doc, const std::string& name) {
    DsCompStatus st;
    EXPECT_EQ(ds_compGetStatus(client_, doc.c_str(), name.c_str(), -1, "", &st), 0)
        << dsrpcErrorText(client_);
    return st.digest;
  }

  // Reads a component block by block in order, as the archive client does;
  // the result of the last call.
  int readInBlocks(const std::string& doc, const std::string& name, int block, std::string* data) {
    // Each call asks for `block` bytes at the offset equal to what has been gathered so far. A
    // short block ends the loop, so 2,600,010 bytes in 1 MiB blocks take calls of 1,048,576,
    // 1,048,576 and 502,858 bytes. A size that is an exact multiple of `block` needs one more call
    // at the end.
    if (ds_compOpen(client_, doc.c_str(), name.c_str()) != 0) return -1;
    std::vector<char> buffer(static_cast<size_t>(block));
    int rc = 0, got = 0;
    data->clear();
    do {
      rc = ds_readBlockFromComp(client_, buffer.data(), static_cast<int64_t>(data->size()), block,
                                &got);
      if (rc == 0) data->append(buffer.data(), static_cast<size_t>(got));
    } while (rc == 0 && got == block);
    // The read is closed whatever happened, and its own result is ignored so the caller sees the
    // last read's rc.
    ds_compCloseR(client_);
    return rc;
  }

  RpcTestServer server_;
  DSCLIENT* client_ = nullptr;
  std::string work_;
};

TEST_F(RpcDigest, DataChangedOnTheWayIsRefusedOnEveryUploadPathAndNothingIsStored) {
  const std::string data = payload();
  writeFile(path("in"), data);
  const std::string before = "stored before\n";
  // The log starts with known content so the final check can tell that each append landed after
  // it, once.
  std::string target = store("log", before);
  // A meta document with its first member, for the member path.
  int d = -1;
  std::string meta;
  // A second document, of type MTA, holding member 1 ("m1") and its index, so that the member path
  // appends a second member and its record.
  ASSERT_EQ(ds_docOpen2(client_, "", "A1", DS_CREAT, {{"TYPE", "MTA"}}, &d, &meta), 0);
  ASSERT_EQ(ds_compWriteBuffer(client_, d, "META_DOCUMENT", "", "m1", 2, "T", DS_CREAT), 0);
  // Each index record is 7+1+11+1+11+1 = 32 characters, matching the header's LENGTH; the record
  // for member 2 below has the same layout.
  std::string index = "LENGTH\t32\n0000001\t00000000000\t00000000002\n";
  ASSERT_EQ(ds_compWriteBuffer(client_, d, "META_DOCUMENT_INDEX", "", index.data(),
                               static_cast<int>(index.size()), "IDX", DS_CREAT),
            0)
      << dsrpcErrorText(client_);
  ASSERT_EQ(ds_docClose(client_, d, ""), 0);

  const int len = static_cast<int>(data.size());
  // 40 bytes hold the 32 record characters plus snprintf's terminating NUL; only 32 are ever sent.
  char record[40];
  snprintf(record, sizeof record, "%07d\t%011d\t%011d\n", 2, 2, len);
  // One upload path. `upload` returns 0 on success, and `sentLast` is what dsrpcLastDigest must
  // hash after a good retry. For the member path that is the 32-byte record, because the index
  // append is its last call.
  struct Case {
    const char* what;
    bool newDocument;  // writes component "c" into a new document
    std::function<int(DSCLIENT*, int descriptor)> upload;
    std::string sentLast;  // by the last call of a good upload
  };
  const Case cases[] = {
      {"dsn_compWrite", true,
       [&](DSCLIENT* c, int dd) {
         return dsn_compWrite(c, dd, "c", "", path("in").c_str(), "T", DS_CREAT);
       },
       data},
      {"ds_compWriteBuffer", true,
       [&](DSCLIENT* c, int dd) {
         return ds_compWriteBuffer(c, dd, "c", "", data.data(), len, "T", DS_CREAT);
       },
       data},
      {"ds_compCreat and ds_writeBlock", true,
       [&](DSCLIENT* c, int dd) {
         if (ds_compCreat(c, dd, "c", "", "T", len) != 0) return -1;
         // Blocks that do not fall on chunk boundaries.
         for (int at = 0; at < len; at += 700000)
           if (ds_writeBlock(c, data.data() + at, std::min(700000, len - at), at) != 0) return -1;
         return ds_compCloseW(c);
       },
       data},
      {"dsn_appendFile", false,
       [&](DSCLIENT* c, int) {
         return dsn_appendFile(c, target.c_str(), "log", path("in").c_str(), 0);
       },
       data},
      {"ds_appendBuffer", false,
       [&](DSCLIENT* c, int) {
         return ds_appendBuffer(c, target.c_str(), "log", data.data(), len, 0);
       },
       data},
      {"meta document member", false,
       [&](DSCLIENT* c, int) {
         // The member's bytes, then its record in the index.
         if (dsn_appendFile(c, meta.c_str(), "META_DOCUMENT", path("in").c_str(), 0) != 0)
           return -1;
         return ds_appendBuffer(c, meta.c_str(), "META_DOCUMENT_INDEX", record, 32, 0);
       },
       std::string(record, 32)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a fresh proxy and a connection through it. The retry on that same connection
    // must succeed, so only the first upload is expected to be damaged.
    BitFlipProxy proxy(server_.rpcPort(), kMarker);
    ASSERT_TRUE(proxy.start());
    std::string error;
    DSCLIENT* flipped = server_.logon(RpcTestServer::kUser, RpcTestServer::kPassword, &error,
                                      nullptr, proxy.port());
    ASSERT_NE(flipped, nullptr) << error;
    std::string docid;
    int descriptor = -1;
    // Append cases keep descriptor -1, and their lambdas ignore it.
    if (c.newDocument) {
      ASSERT_EQ(ds_docOpen2(flipped, "", "A1", DS_CREAT, {{"TYPE", "T"}}, &descriptor, &docid), 0);
    }
    // The refusal must come as DSRPC_ERR_DIGEST with the server's text, and dsrpcLastDigest must
    // be empty, as it is after any failed upload.
    EXPECT_NE(c.upload(flipped, descriptor), 0);
    EXPECT_TRUE(proxy.flipped());
    EXPECT_EQ(dsrpcErrorNo(flipped), DSRPC_ERR_DIGEST) << dsrpcErrorText(flipped);
    EXPECT_NE(std::string(dsrpcErrorText(flipped)).find("does not match its SHA-256"),
              std::string::npos)
        << dsrpcErrorText(flipped);
    EXPECT_STREQ(dsrpcLastDigest(flipped), "");
    // The connection stays usable: the same upload again goes through.
    EXPECT_EQ(c.upload(flipped, descriptor), 0) << dsrpcErrorText(flipped);
    // After the good retry the recorded digest is that of the last call's bytes, which for the
    // member path is the record, not the data.
    EXPECT_EQ(dsrpcLastDigest(flipped), sha256(c.sentLast));
    if (c.newDocument) {
      EXPECT_EQ(ds_docClose(flipped, descriptor, ""), 0);
      // The stored digest is checked only after the document is closed, and it covers the whole
      // component.
      EXPECT_EQ(storedDigest(docid, "c"), sha256(data));
    }
    closeDSCLIENT(flipped);
  }
  // Each append path stored its data once: the refused ones left nothing.
  std::string log;
  // Only the two append cases write to "log", each refused once and stored once, so the expected
  // text holds the data exactly twice after the initial line.
  ASSERT_EQ(readInBlocks(target, "log", 1 << 20, &log), 0) << dsrpcErrorText(client_);
  EXPECT_TRUE(log == before + data + data);
  EXPECT_EQ(storedDigest(target, "log"), sha256(before + data + data));
  // Only the file engine has a tmp directory to inspect; refused uploads must leave no partial
  // files there.
  if (!server_.server().onRados()) {
    EXPECT_EQ(filesIn(server_.server().root() + "/tmp"), std::vector<std::string>{});
  }
  // The server must log the refusal as well as report it to the client.
  EXPECT_NE(server_.server().logText().find("does not match its SHA-256; nothing stored"),
            std::string::npos);
  // The meta document holds its member 2 once.
  std::string members;
  ASSERT_EQ(readInBlocks(meta, "META_DOCUMENT", 1 << 20, &members), 0) << dsrpcErrorText(client_);
  // The refused member append left nothing, so "m1" is followed by exactly one copy of the data.
  EXPECT_TRUE(members == "m1" + data);
}

TEST_F(RpcDigest, StoredDigestComesWithInformationAndReads) {
  std::string data = payload();
  std::string doc = store("data", data);
  // After store's last upload (the buffer write), the client's digest is that of the whole data as
  // sent.
  EXPECT_EQ(dsrpcLastDigest(client_), sha256(data));
  EXPECT_EQ(storedDigest(doc, "data"), sha256(data));
  ASSERT_EQ(dsn_compRead(client_, doc.c_str(), "data", path("out").c_str()), 0)
      << dsrpcErrorText(client_);
  EXPECT_TRUE(readFile(path("out")) == data);
  std::string back;
  // A 300,000-byte block size takes eight full blocks (2,400,000 bytes) and a short ninth of
  // 200,010, so the check at the end of the in-order read passes on a block that is not a full
  // one.
  ASSERT_EQ(readInBlocks(doc, "data", 300000, &back), 0) << dsrpcErrorText(client_);
  EXPECT_TRUE(back == data);
  // An append: the client's digest covers the appended bytes, the stored
  // one the whole component.
  ASSERT_EQ(ds_appendBuffer(client_, doc.c_str(), "data", "tail", 4, 0), 0);
  // The client hashes only the 4 appended bytes; the server's stored digest is recomputed over the
  // whole component.
  EXPECT_EQ(dsrpcLastDigest(client_), sha256("tail"));
  EXPECT_EQ(storedDigest(doc, "data"), sha256(data + "tail"));
  // An empty component has the digest of nothing.
  std::string empty = store("empty", "");
  EXPECT_EQ(storedDigest(empty, "empty"), sha256(""));
  ASSERT_EQ(dsn_compRead(client_, empty.c_str(), "empty", path("none").c_str()), 0);
  EXPECT_EQ(readFile(path("none")), "");
}

TEST_F(RpcDigest, StoredByteChangedIsFoundByScrubAndFailsWholeReads) {
  std::string data = payload();
  std::string doc = store("b", data);
  std::string good = store("a", "unchanged\n");
  std::string error;
  // One stored byte of "b" is altered after the fact, well inside the first block, so only a whole
  // read or a scrub can notice it.
  ASSERT_TRUE(changeStoredByte(server_.server(), doc, "b", 1000, &error)) << error;

  // Scrub must exit with status 1 and name exactly that component once; "a" is unchanged and must
  // not be reported.
  ScrubRun r = runScrub(server_.server());
  EXPECT_EQ(r.status, 1) << r.out;
  // find equal to rfind means at most one occurrence; the next check requires that there is one.
  EXPECT_EQ(r.out.find("MISMATCH"), r.out.rfind("MISMATCH")) << r.out;  // one only
  EXPECT_NE(r.out.find("MISMATCH A1 " + doc + " b: "), std::string::npos) << r.out;

  // dsn_compRead: no target file, nothing beside it, an older file kept.
  std::string dir = path("reads");
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  // The failed read must not create the target file, and its error text names the component, the
  // document and where it was read from.
  EXPECT_NE(dsn_compRead(client_, doc.c_str(), "b", (dir + "/new").c_str()), 0);
  EXPECT_EQ(dsrpcErrorNo(client_), DSRPC_ERR_DIGEST) << dsrpcErrorText(client_);
  EXPECT_NE(std::string(dsrpcErrorText(client_))
                .find("component 'b' of document '" + doc + "' read from DS host"),
            std::string::npos)
      << dsrpcErrorText(client_);
  writeFile(dir + "/old", "kept");
  // An existing target of the same name must survive a failed read untouched, and no temporary
  // file may be left beside it.
  EXPECT_NE(dsn_compRead(client_, doc.c_str(), "b", (dir + "/old").c_str()), 0);
  EXPECT_EQ(filesIn(dir), std::vector<std::string>{"old"});
  EXPECT_EQ(readFile(dir + "/old"), "kept");
  // Block by block in order: the block that reaches the end fails.
  std::string back;
  EXPECT_NE(readInBlocks(doc, "b", 1 << 20, &back), 0);
  EXPECT_EQ(dsrpcErrorNo(client_), DSRPC_ERR_DIGEST) << dsrpcErrorText(client_);
  // The two full 1 MiB blocks (2,097,152 bytes) were appended; the third block, 502,858 bytes
  // reaching the end, failed and its bytes were not kept.
  EXPECT_EQ(back.size(), 2u << 20);  // the two whole blocks before it
  // A part is no whole read, and other components read as ever.
  char part[16];
  int got = 0;
  // A read of a part, here 16 bytes from offset 0, is not checked and succeeds despite the altered
  // byte.
  EXPECT_EQ(ds_compReadPart(client_, doc.c_str(), "b", -1, 0, 16, part, &got), 0);
  EXPECT_EQ(ds_compOpen(client_, doc.c_str(), "b"), 0);
  // A block read that starts at offset 5 instead of 0 is not an in-order read from the start, so
  // it is not checked either.
  EXPECT_EQ(ds_readBlockFromComp(client_, part, 5, 16, &got), 0);  // not from 0
  EXPECT_EQ(ds_compCloseR(client_), 0);
  EXPECT_EQ(dsn_compRead(client_, good.c_str(), "a", (dir + "/a").c_str()), 0)
      << dsrpcErrorText(client_);
}

TEST_F(RpcDigest, ComponentWithoutDigestReadsAsBefore) {
  if (server_.server().onRados())
    GTEST_SKIP() << "components without a digest exist only in the file engine's older files";
  std::string data = payload();
  std::string doc = store("old", data);
  // The header field as the store writes "none".
  std::string file = readFile(compFile(doc, "old"));
  size_t at = file.find("\ndigest=");
  ASSERT_NE(at, std::string::npos);
  file.replace(at + 8, 64, std::string(64, '-'));
  writeFile(compFile(doc, "old"), file);

  // With no stored digest, the status reports none and both whole-read paths return the data
  // unchecked.
  EXPECT_EQ(storedDigest(doc, "old"), "");
  ASSERT_EQ(dsn_compRead(client_, doc.c_str(), "old", path("out").c_str()), 0)
      << dsrpcErrorText(client_);
  EXPECT_TRUE(readFile(path("out")) == data);
  std::string back;
  ASSERT_EQ(readInBlocks(doc, "old", 1 << 20, &back), 0) << dsrpcErrorText(client_);
  EXPECT_TRUE(back == data);
}

// A peer that knows no digests: the old records, spoken by hand.
class OldPeer {
 public:
  // Opens two connections to the same port, one for the write program and one for the read
  // program. The peer address of the first also serves the second. CLSET_FD_CLOSE makes
  // clnt_destroy close each socket.
  explicit OldPeer(int port) {
    std::string error;
    int fd = dsrpcConnect("127.0.0.1", port, &error);
    EXPECT_GE(fd, 0) << error;
    struct sockaddr_storage addr;
    socklen_t len = sizeof addr;
    getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    struct netbuf nb = {sizeof addr, len, &addr};
    wc_ = clnt_vc_create(fd, &nb, DSRPC_WC_PROGRAM, DSRPC_VERSION, 0, 0);
    clnt_control(wc_, CLSET_FD_CLOSE, nullptr);
    fd = dsrpcConnect("127.0.0.1", port, &error);
    EXPECT_GE(fd, 0) << error;
    rc_ = clnt_vc_create(fd, &nb, DSRPC_RC_PROGRAM, DSRPC_VERSION, 0, 0);
    clnt_control(rc_, CLSET_FD_CLOSE, nullptr);
  }
  ~OldPeer() {
    clnt_destroy(wc_);
    clnt_destroy(rc_);
  }

  // `rc` selects the read-program client. True means only that the RPC completed within 20
  // seconds; the service's own status is in `res`.
  bool call(bool rc, u_long proc, xdrproc_t xargs, void* args, xdrproc_t xres, void* res) {
    struct timeval timeout = {20, 0};
    SigpipeGuard guard;
    return clnt_call(rc ? rc_ : wc_, proc, xargs, static_cast<caddr_t>(args), xres,
                     static_cast<caddr_t>(res), timeout) == RPC_SUCCESS;
  }

  // SCRAM logon, then the read component joins the session.
  void logon() {
    scram::ScramClient scram(RpcTestServer::kUser, RpcTestServer::kPassword);
    std::string first = scram.first();
    dsrpc_logon_start_args start = {const_cast<char*>(first.c_str())};
    dsrpc_logon_start_res started = {};
    ASSERT_TRUE(call(false, WC_LOGON_START, (xdrproc_t)xdr_dsrpc_logon_start_args, &start,
                     (xdrproc_t)xdr_dsrpc_logon_start_res, &started));
    ASSERT_EQ(started.st.err, 0);
    std::string final, error;
    ASSERT_TRUE(scram.finalMessage(started.server_first, &final, &error)) << error;
    dsrpc_logon_finish_args finish = {};
    memcpy(finish.exchange, started.exchange, DSRPC_EXCHANGE_SIZE);
    finish.client_final = const_cast<char*>(final.c_str());
    dsrpc_logon_finish_res finished = {};
    ASSERT_TRUE(call(false, WC_LOGON_FINISH, (xdrproc_t)xdr_dsrpc_logon_finish_args, &finish,
                     (xdrproc_t)xdr_dsrpc_logon_finish_res, &finished));
    ASSERT_EQ(finished.st.err, 0) << finished.st.text;
    memcpy(session, finished.session, DSRPC_SESSION_SIZE);
    // Frees the strings XDR allocated while decoding the replies, after the exchange and session
    // have been copied out.
    xdr_free((xdrproc_t)xdr_dsrpc_logon_start_res, (char*)&started);
    xdr_free((xdrproc_t)xdr_dsrpc_logon_finish_res, (char*)&finished);
    dsrpc_session_args attach = {};
    memcpy(attach.session, session, DSRPC_SESSION_SIZE);
    dsrpc_status attached = {};
    ASSERT_TRUE(call(true, RC_ATTACH, (xdrproc_t)xdr_dsrpc_session_args, &attach,
                     (xdrproc_t)xdr_dsrpc_status, &attached));
    ASSERT_EQ(attached.err, 0);
    xdr_free((xdrproc_t)xdr_dsrpc_status, (char*)&attached);
  }

  // Opens a new document and a component "c" in it; the write handle.
  int create(std::string* docid) {
    dsrpc_doc_open_args open = {};
    memcpy(open.session, session, DSRPC_SESSION_SIZE);
    open.docid = const_cast<char*>("");
    open.archiv_id = const_cast<char*>("A1");
    open.mode = DS_CREAT;
    dsrpc_doc_open_res opened = {};
    EXPECT_TRUE(call(false, WC_DOC_OPEN, (xdrproc_t)xdr_dsrpc_doc_open_args, &open,
                     (xdrproc_t)xdr_dsrpc_doc_open_res, &opened));
    EXPECT_EQ(opened.st.err, 0);
    *docid = opened.docid;
    int descriptor = opened.descriptor;
    dsrpc_comp_create_args create = {};
    memcpy(create.session, session, DSRPC_SESSION_SIZE);
    create.descriptor = descriptor;
    create.name = const_cast<char*>("c");
    create.pool = const_cast<char*>("");
    create.type = const_cast<char*>("T");
    create.size = -1;
    create.mode = DS_CREAT;
    dsrpc_handle_res created = {};
    EXPECT_TRUE(call(false, WC_COMP_CREATE, (xdrproc_t)xdr_dsrpc_comp_create_args, &create,
                     (xdrproc_t)xdr_dsrpc_handle_res, &created));
    EXPECT_EQ(created.st.err, 0);
    int handle = created.handle;
    xdr_free((xdrproc_t)xdr_dsrpc_doc_open_res, (char*)&opened);
    xdr_free((xdrproc_t)xdr_dsrpc_handle_res, (char*)&created);
    return handle;
  }

  // Sends the whole string as one WC_WRITE record; the record points into `data`, which must
  // outlive the call.
  int write(int handle, const std::string& data) {
    dsrpc_write_args args = {};
    memcpy(args.session, session, DSRPC_SESSION_SIZE);
    args.handle = handle;
    args.data.data_len = static_cast<u_int>(data.size());
    args.data.data_val = const_cast<char*>(data.data());
    return status(false, WC_WRITE, (xdrproc_t)xdr_dsrpc_write_args, &args);
  }

  // Returns -1 when the RPC itself fails, otherwise the service's error number, 0 for success.
  int status(bool rc, u_long proc, xdrproc_t xargs, void* args) {
    dsrpc_status res = {};
    if (!call(rc, proc, xargs, args, (xdrproc_t)xdr_dsrpc_status, &res)) return -1;
    int err = res.err;
    xdr_free((xdrproc_t)xdr_dsrpc_status, (char*)&res);
    return err;
  }

  // Filled by logon and copied into every later record.
  char session[DSRPC_SESSION_SIZE] = {};

 private:
  CLIENT* wc_ = nullptr;
  CLIENT* rc_ = nullptr;
};

TEST_F(RpcDigest, PeersWithoutDigestsUseTheOldRecordsAndBadDigestFieldsAreRefused) {
  OldPeer peer(server_.rpcPort());
  ASSERT_NO_FATAL_FAILURE(peer.logon());
  std::string docid;
  int handle = peer.create(&docid);
  ASSERT_EQ(peer.write(handle, "old peer"), 0);
  dsrpc_close_args close = {};
  memcpy(close.session, peer.session, DSRPC_SESSION_SIZE);
  close.handle = handle;
  close.commit = 1;
  // The old close record carries no digest; the server must still commit the component.
  ASSERT_EQ(peer.status(false, WC_CLOSE, (xdrproc_t)xdr_dsrpc_close_args, &close), 0);

  dsrpc_read_args args = {};
  memcpy(args.session, peer.session, DSRPC_SESSION_SIZE);
  args.docid = const_cast<char*>(docid.c_str());
  args.name = const_cast<char*>("c");
  args.comp_version = -1;
  // A length of 100 exceeds the 8 stored bytes; the reply carries just those 8.
  args.length = 100;
  dsrpc_read_res got = {};
  ASSERT_TRUE(peer.call(true, RC_READ, (xdrproc_t)xdr_dsrpc_read_args, &args,
                        (xdrproc_t)xdr_dsrpc_read_res, &got));
  EXPECT_EQ(got.st.err, 0);
  EXPECT_EQ(std::string(got.data.data_val, got.data.data_len), "old peer");
  xdr_free((xdrproc_t)xdr_dsrpc_read_res, (char*)&got);
  dsrpc_comp_status_args ask = {};
  memcpy(ask.session, peer.session, DSRPC_SESSION_SIZE);
  ask.docid = args.docid;
  ask.name = args.name;
  ask.comp_version = -1;
  ask.options = const_cast<char*>("");
  dsrpc_comp_status_res status = {};
  ASSERT_TRUE(peer.call(true, RC_COMP_STATUS, (xdrproc_t)xdr_dsrpc_comp_status_args, &ask,
                        (xdrproc_t)xdr_dsrpc_comp_status_res, &status));
  EXPECT_EQ(status.st.err, 0);
  EXPECT_EQ(status.size, 8);
  xdr_free((xdrproc_t)xdr_dsrpc_comp_status_res, (char*)&status);
  // What an old peer stored has its digest kept all the same.
  EXPECT_EQ(storedDigest(docid, "c"), sha256("old peer"));

  // A digest field of another length than 32: refused, nothing stored.
  std::string other;
  handle = peer.create(&other);
  ASSERT_EQ(peer.write(handle, "data"), 0);
  std::string bytes(20, 'x');
  dsrpc_close_digest_args bad = {};
  memcpy(bad.session, peer.session, DSRPC_SESSION_SIZE);
  bad.handle = handle;
  bad.commit = 1;
  // 20 bytes is neither empty nor 32, so the close is refused with DSRPC_ERR_ARGUMENT and the
  // document ends up with no component.
  bad.digest.dsrpc_digest_len = static_cast<u_int>(bytes.size());
  bad.digest.dsrpc_digest_val = bytes.data();
  EXPECT_EQ(peer.status(false, WC_CLOSE_DIGEST, (xdrproc_t)xdr_dsrpc_close_digest_args, &bad),
            DSRPC_ERR_ARGUMENT);
  std::vector<std::string> names;
  ASSERT_EQ(ds_listComps(client_, other.c_str(), &names), 0);
  EXPECT_TRUE(names.empty());
  // An empty one means none: taken as before.
  handle = peer.create(&other);
  ASSERT_EQ(peer.write(handle, "data"), 0);
  // Reuses the session and commit of the previous record; only the handle and the digest length
  // change.
  bad.handle = handle;
  // An empty digest field is taken as a close without a digest: the upload is stored and the
  // server keeps its own digest.
  bad.digest.dsrpc_digest_len = 0;
  EXPECT_EQ(peer.status(false, WC_CLOSE_DIGEST, (xdrproc_t)xdr_dsrpc_close_digest_args, &bad), 0);
  EXPECT_EQ(storedDigest(other, "c"), sha256("data"));
}

// A server from before digests: after its first refusal the client keeps
// to the old records, and everything works as before, unchecked.
TEST_F(RpcDigest, ServerWithoutDigestsIsServedWithTheOldRecords) {
  // The client talks to the server only through this proxy, which counts in refused() how often a
  // digest record was turned away.
  OldServerProxy proxy(server_.rpcPort());
  DSCLIENT* c = nullptr;
  ASSERT_EQ(getDSCLIENT(&c, "127.0.0.1"), 0);
  ASSERT_EQ(connectToServer(c, WCSERVER, proxy.port()), 0);
  ASSERT_EQ(ds_logon(c, RpcTestServer::kUser, RpcTestServer::kPassword, nullptr), 0)
      << dsrpcErrorText(c);
  // The read program is reached through the same proxy port, so reads and status also take the
  // old-record path.
  ASSERT_EQ(connectToServer(c, RCSERVER, proxy.port()), 0) << dsrpcErrorText(c);
  std::string data = payload();
  writeFile(path("in"), data);
  int d = -1;
  std::string docid;
  ASSERT_EQ(ds_docOpen2(c, "", "A1", DS_CREAT, {{"TYPE", "T"}}, &d, &docid), 0);
  for (const char* name : {"one", "two"}) {
    EXPECT_EQ(dsn_compWrite(c, d, name, "", path("in").c_str(), "T", DS_CREAT), 0)
        << dsrpcErrorText(c);
    // Even unchecked, the client still records the digest of what it sent.
    EXPECT_EQ(dsrpcLastDigest(c), sha256(data));  // what was sent
  }
  ASSERT_EQ(ds_docClose(c, d, ""), 0);
  EXPECT_EQ(ds_appendBuffer(c, docid.c_str(), "one", "tail", 4, 0), 0) << dsrpcErrorText(c);
  DsCompStatus st;
  ASSERT_EQ(ds_compGetStatus(c, docid.c_str(), "one", -1, "", &st), 0) << dsrpcErrorText(c);
  EXPECT_EQ(st.size, static_cast<int64_t>(data.size() + 4));
  // Through the proxy the status reply carries no digest field, so the client reports none.
  EXPECT_EQ(st.digest, "");
  for (const char* name : {"one", "two"}) {
    ASSERT_EQ(dsn_compRead(c, docid.c_str(), name, path("out").c_str()), 0) << dsrpcErrorText(c);
    // name[1] is 'n' only for "one", the component that received the 4 tail bytes ("two"[1] is
    // 'w').
    EXPECT_EQ(readFile(path("out")).size(), data.size() + (name[1] == 'n' ? 4 : 0));
  }
  // Asked once: the first refusal holds for the server.
  EXPECT_EQ(proxy.refused(), 1);
  closeDSCLIENT(c);
  // The server kept the digests all the same.
  EXPECT_EQ(storedDigest(docid, "two"), sha256(data));
}

}  // namespace
