// The RPC client against a real dsserver on loopback: logon, documents and
// components on both transports, meta documents, a server that dies.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <thread>

#include "libbase/testsupport_files.h"
#include "libdsh/dsh.h"
#include "libdsrpc/dsrpc.h"
#include "libdsrpc/dsrpc_errors.h"
#include "libdsrpc/testsupport_recording_proxy.h"
#include "libdsrpc/testsupport_rpc_server.h"
#include "libdswire/digest.h"
#include "libdswire/scram.h"

namespace {

using testsupport::readFile;
using testsupport::writeFile;

std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// Fixture that gives each test its own started server and a logged-on session. TearDown closes
// client_ only when it is non-null, so a test that closes the session itself reassigns client_
// before it returns.
class RpcClient : public ::testing::Test {
 protected:
  // If the server does not start or logon fails, the ASSERT ends SetUp and gtest skips the test
  // body. work_ is a scratch directory in the server's working directory, holding the files passed
  // to and received from both transports.
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(server_.start(&error)) << error;
    client_ = server_.logon(RpcTestServer::kUser, RpcTestServer::kPassword, &error);
    ASSERT_NE(client_, nullptr) << error;
    work_ = server_.server().workDir();
  }
  void TearDown() override {
    if (client_) closeDSCLIENT(client_);
  }

  // Opens an HTTP handle to the same server, using its adms and ds ports and the test credentials,
  // so that data written over RPC can be checked through the other transport. The caller releases
  // the handle with dshClose.
  DshHandle* http() {
    DshHandle* h = dshOpen("127.0.0.1", nullptr, server_.server().admsPort(),
                           server_.server().dsPort(), "http", 0, "test");
    dshSetCredentials(h, TestServer::kUser, TestServer::kPassword);
    EXPECT_NE(h, nullptr);
    return h;
  }

  // Opens a new document in A1; returns its descriptor.
  int create(std::string* docid, const char* wanted = "") {
    // The descriptor stays -1 if the open fails. EXPECT is used instead of ASSERT because ASSERT
    // cannot be used in a function that returns a value. An empty wanted id lets the server choose
    // the docid; a named one such as "DOC1" is returned unchanged in *docid.
    int descriptor = -1;
    EXPECT_EQ(ds_docOpen2(client_, wanted, "A1", DS_CREAT, {{"TYPE", "FAX"}}, &descriptor, docid),
              0)
        << dsrpcErrorText(client_);
    return descriptor;
  }

  // Owns the server process and its RPC, adms and HTTP ports for the length of one test.
  RpcTestServer server_;
  // Session that SetUp logged on; it is nullptr only when logon failed.
  DSCLIENT* client_ = nullptr;
  std::string work_;
};

// A version string with "Protvers=1" proves the session answers calls. After ds_logoff the handle
// still exists, but the server no longer serves it.
TEST_F(RpcClient, LogonGivesASessionAndAVersionWithTheProtocolNumber) {
  std::string version;
  ASSERT_EQ(ds_versionR(client_, &version), 0) << dsrpcErrorText(client_);
  EXPECT_NE(version.find("Protvers=1"), std::string::npos) << version;
  EXPECT_EQ(ds_logoff(client_), 0);
  // The session is gone: a further call is refused.
  std::string docid;
  EXPECT_NE(ds_reserveDocid(client_, &docid), 0);
}

TEST_F(RpcClient, WrongPasswordAndUnknownUserAreRefusedWithAClearError) {
  // Wrong password, empty password and unknown user must all give the same error number and the
  // same text. A client therefore cannot tell whether the user or the password was wrong.
  const std::pair<std::string, std::string> cases[] = {
      {RpcTestServer::kUser, "wrong"},
      {RpcTestServer::kUser, ""},
      {"nobody", RpcTestServer::kPassword},
  };
  for (const auto& [user, password] : cases) {
    SCOPED_TRACE(user + "/" + password);
    std::string error;
    int errNo = 0;
    DSCLIENT* c = server_.logon(user, password, &error, &errNo);
    EXPECT_EQ(c, nullptr);
    EXPECT_EQ(errNo, DSRPC_ERR_LOGON);
    EXPECT_EQ(error, "logon refused: wrong user or password");
  }
  // Only the server's log names the unknown user. This shows the refusal was decided by the server
  // and not by the client on its own.
  EXPECT_NE(server_.server().logText().find("logon of 'nobody' refused"), std::string::npos);
}

// Connects without calling ds_logon. The server must refuse the first real call with
// DSRPC_ERR_NOT_LOGGED_ON instead of serving it.
TEST_F(RpcClient, CallsWithoutLogonAreRefused) {
  DSCLIENT* c = nullptr;
  ASSERT_EQ(getDSCLIENT(&c, "127.0.0.1"), 0);
  ASSERT_EQ(connectToServer(c, WCSERVER, server_.rpcPort()), 0);
  std::string docid;
  EXPECT_NE(ds_reserveDocid(c, &docid), 0);
  EXPECT_EQ(dsrpcErrorNo(c), DSRPC_ERR_NOT_LOGGED_ON);
  closeDSCLIENT(c);
}

TEST_F(RpcClient, NoLogonMessageCarriesThePassword) {
  // The proxy sits between client and server, so recorded() holds every byte exchanged in both
  // directions during logon and the later call.
  RecordingProxy proxy(server_.rpcPort());
  std::string error;
  DSCLIENT* c =
      server_.logon(RpcTestServer::kUser, RpcTestServer::kPassword, &error, nullptr, proxy.port());
  ASSERT_NE(c, nullptr) << error;
  std::string docid;
  ASSERT_EQ(ds_reserveDocid(c, &docid), 0);  // the session works
  closeDSCLIENT(c);
  std::string wire = proxy.recorded();
  // The SCRAM user attribute appears in the recording, which proves the capture worked; only then
  // does the absence of the password mean something.
  ASSERT_NE(wire.find("n=archuser"), std::string::npos);  // it was recorded
  const std::string password = RpcTestServer::kPassword;
  std::string hex;
  // Builds the lowercase two-digit hex form of each password byte, e.g. "ab" becomes "6162", so
  // the password is searched for in plain, base64 and hex form.
  for (unsigned char ch : password) {
    char two[3];
    snprintf(two, sizeof two, "%02x", ch);
    hex += two;
  }
  for (const std::string& form : {password, scram::base64Encode(password), hex}) {
    SCOPED_TRACE(form);
    EXPECT_EQ(wire.find(form), std::string::npos);
  }
  // Nor anything derived that would let a listener log on: the stored
  // client key appears only in its hashed form on the server's side.
  EXPECT_EQ(readFile(server_.usersFile()).find(password), std::string::npos);
}

TEST_F(RpcClient, ComponentWrittenOverRpcReadsBackOverHttpAndTheOtherWay) {
  // Over RPC, larger than one chunk, then over HTTP.
  std::string data = randomBytes(2 * 1024 * 1024 + 12345, 1);
  writeFile(work_ + "/big", data);
  std::string docid;
  int d = create(&docid);
  // The charset attribute is set on "text" before that component is written. Over HTTP it then
  // comes back as part of the MIME type, "text/plain;charset=utf-8".
  ASSERT_EQ(ds_setAttribute(client_, d, "text", "charset", "utf-8", 5), 0)
      << dsrpcErrorText(client_);
  // The file is 2*1024*1024 + 12345 = 2109497 bytes, so the RPC write must span several chunks.
  ASSERT_EQ(dsn_compWrite(client_, d, "data", "", (work_ + "/big").c_str(),
                          "application/octet-stream", DS_CREAT),
            0)
      << dsrpcErrorText(client_);
  ASSERT_EQ(ds_compWriteBuffer(client_, d, "text", "", "hello", 5, "text/plain", DS_CREAT), 0);
  ASSERT_EQ(ds_docClose(client_, d, ""), 0);
  DshHandle* h = http();
  ASSERT_TRUE(dshDsGetFile(h, "A1", docid.c_str(), "data", (work_ + "/via-http").c_str()));
  EXPECT_TRUE(readFile(work_ + "/via-http") == data);
  // The server keeps the digest of what arrived over RPC too.
  Sha256 sha;
  sha.update(data.data(), data.size());
  DshCompStatus st;
  // The server's stored digest must equal a SHA-256 computed locally over the whole payload, which
  // shows every chunk arrived in order.
  ASSERT_EQ(dshGetCompStatus(h, "A1", docid.c_str(), "data", &st, 1), 1);
  EXPECT_EQ(std::string(st.digest), sha.finish());
  char* mime = dshGetMimeType(h, "A1", docid.c_str(), "text");
  EXPECT_STREQ(mime, "text/plain;charset=utf-8");
  dshFree(mime);

  // Over HTTP, then over RPC whole and in part.
  std::string small = randomBytes(70000, 2);
  writeFile(work_ + "/small", small);
  ASSERT_TRUE(dshDsCreateFile3(h, "A1", docid.c_str(), "fromhttp", "BIN",
                               (work_ + "/small").c_str(), "", "", "", "", ""));
  ASSERT_EQ(dsn_compRead(client_, docid.c_str(), "fromhttp", (work_ + "/via-rpc").c_str()), 0)
      << dsrpcErrorText(client_);
  EXPECT_TRUE(readFile(work_ + "/via-rpc") == small);
  std::vector<char> part(100);
  int got = 0;
  // Asks for 100 bytes at offset 69950 of a 70000-byte component. Only 70000 - 69950 = 50 bytes
  // remain, so the call succeeds and got is 50: a short read at the end is not an error.
  ASSERT_EQ(ds_compReadPart(client_, docid.c_str(), "fromhttp", -1, 69950, 100, part.data(), &got),
            0);
  EXPECT_EQ(got, 50);
  EXPECT_EQ(std::string(part.data(), 50), small.substr(69950));
  DsCompStatus status;
  ASSERT_EQ(ds_compGetStatus(client_, docid.c_str(), "data", -1, "", &status), 0);
  // ds_compGetStatus reports the size as int64, here 2109497 for the RPC-written "data".
  EXPECT_EQ(status.size, static_cast<int64_t>(data.size()));
  std::vector<std::string> names;
  ASSERT_EQ(ds_listComps(client_, docid.c_str(), &names), 0);
  // Names come back in name order, not creation order: "text" was written before "fromhttp".
  EXPECT_EQ(names, (std::vector<std::string>{"data", "fromhttp", "text"}));
  dshClose(h);
}

TEST_F(RpcClient, DocumentErrorsCarryTheirNumbers) {
  std::string docid;
  int d = create(&docid, "DOC1");
  EXPECT_EQ(docid, "DOC1");
  ASSERT_EQ(ds_compWriteBuffer(client_, d, "c", "", "x", 1, "T", DS_CREAT), 0);
  // The same component again, and the same document again.
  EXPECT_NE(ds_compWriteBuffer(client_, d, "c", "", "y", 1, "T", DS_CREAT), 0);
  EXPECT_EQ(dsrpcErrorNo(client_), DSRPC_DOC_EXISTS);
  ASSERT_EQ(ds_docClose(client_, d, ""), 0);
  int again = -1;
  EXPECT_NE(ds_docOpen2(client_, "DOC1", "A1", DS_CREAT, {}, &again, nullptr), 0);
  EXPECT_EQ(dsrpcErrorNo(client_), DSRPC_DOC_EXISTS);
  // Opening it instead works, and a component is replaced with mode 2.
  ASSERT_EQ(ds_docOpen2(client_, "DOC1", "A1", DS_OPEN, {}, &again, nullptr), 0);
  ASSERT_EQ(ds_compWriteBuffer(client_, again, "c", "", "zz", 2, "T", DS_OPEN), 0);
  ASSERT_EQ(ds_docClose(client_, again, ""), 0);

  // One refused call: a label for the trace, the call itself, and the error number it must leave
  // behind.
  struct Case {
    const char* what;
    std::function<int()> call;
    int errNo;
  };
  DsCompStatus cs;
  DsDocStatus ds;
  std::vector<std::string> names;
  int desc = -1;
  char buf[4];
  int got = 0;
  // "closed descriptor" reuses again, which was already closed above. "write without create" calls
  // ds_writeBlock with no component opened by ds_compCreat. The docid cases cover a path-like id
  // and one of 300 characters.
  const Case cases[] = {
      {"open missing",
       [&] { return ds_docOpen2(client_, "NODOC", "A1", DS_OPEN, {}, &desc, nullptr); },
       DSRPC_NOT_FOUND},
      {"unknown archive",
       [&] { return ds_docOpen2(client_, "", "ZZ", DS_CREAT, {}, &desc, nullptr); },
       DSRPC_ERR_UNKNOWN_ARCHIVE},
      {"status missing comp",
       [&] { return ds_compGetStatus(client_, "DOC1", "nope", -1, "", &cs); }, DSRPC_NOT_FOUND},
      {"status missing doc", [&] { return ds_docGetStatus(client_, "NODOC", &ds); },
       DSRPC_NOT_FOUND},
      {"list missing doc", [&] { return ds_listComps(client_, "NODOC", &names); }, DSRPC_NOT_FOUND},
      {"read missing comp",
       [&] { return ds_compReadPart(client_, "DOC1", "nope", -1, 0, 4, buf, &got); },
       DSRPC_NOT_FOUND},
      {"append missing comp", [&] { return ds_appendBuffer(client_, "DOC1", "nope", "x", 1, 0); },
       DSRPC_NOT_FOUND},
      {"malformed docid", [&] { return ds_docGetStatus(client_, "../etc", &ds); },
       DSRPC_ERR_ARGUMENT},
      {"docid too long",
       [&] { return ds_docGetStatus(client_, std::string(300, 'a').c_str(), &ds); },
       DSRPC_ERR_ARGUMENT},
      {"closed descriptor", [&] { return ds_docClose(client_, again, ""); }, DSRPC_ERR_SEQUENCE},
      {"write without create", [&] { return ds_writeBlock(client_, "x", 1, 0); },
       DSRPC_ERR_SEQUENCE},
      {"attribute search",
       [&] {
         std::string r;
         return ds_attrSearch(client_, "DOC1", "c", "a", "v", &r);
       },
       DSRPC_ERR_UNSUPPORTED},
  };
  // dsrpcErrorNo and dsrpcErrorText are read right after their own call. Each case must fail with
  // its number and a non-empty text.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_NE(c.call(), 0);
    EXPECT_EQ(dsrpcErrorNo(client_), c.errNo) << dsrpcErrorText(client_);
    EXPECT_STRNE(dsrpcErrorText(client_), "");
  }
  // None of these dropped the connection.
  std::string version;
  EXPECT_EQ(ds_versionR(client_, &version), 0);
}

TEST_F(RpcClient, BlockwiseWritingAppendingLockingAndDeleting) {
  std::string docid;
  int d = create(&docid);
  // Announces a 6-byte component. Blocks must then arrive at contiguous offsets.
  ASSERT_EQ(ds_compCreat(client_, d, "blocks", "", "T", 6), 0);
  ASSERT_EQ(ds_writeBlock(client_, "abc", 3, 0), 0);
  // After "abc" at offset 0, the next block must start at offset 3. Offset 5 leaves a gap, which
  // the server refuses with DSRPC_ERR_SEQUENCE.
  EXPECT_NE(ds_writeBlock(client_, "xyz", 3, 5), 0);  // a gap
  EXPECT_EQ(dsrpcErrorNo(client_), DSRPC_ERR_SEQUENCE);
  EXPECT_NE(ds_compCloseW(client_), 0);  // the component was discarded
  ASSERT_EQ(ds_compCreat(client_, d, "blocks", "", "T", 6), 0);
  // "abc" at 0 and "def" at 3 give exactly the 6 announced bytes, so the close succeeds.
  ASSERT_EQ(ds_writeBlock(client_, "abc", 3, 0), 0);
  ASSERT_EQ(ds_writeBlock(client_, "def", 3, 3), 0);
  ASSERT_EQ(ds_compCloseW(client_), 0);
  // Announced 4 bytes, sent 3: nothing is stored.
  ASSERT_EQ(ds_compCreat(client_, d, "short", "", "T", 4), 0);
  ASSERT_EQ(ds_writeBlock(client_, "abc", 3, 0), 0);
  EXPECT_NE(ds_compCloseW(client_), 0);
  ASSERT_EQ(ds_docClose(client_, d, ""), 0);

  // Appending "ghi" after closing makes "blocks" hold "abcdefghi", 9 bytes. "short" was never
  // stored because its close failed.
  ASSERT_EQ(ds_appendBuffer(client_, docid.c_str(), "blocks", "ghi", 3, 0), 0);
  ASSERT_EQ(ds_compOpen(client_, docid.c_str(), "blocks"), 0);
  char buf[16] = {};
  int got = 0;
  // Reads up to 16 bytes from offset 2 of the 9 bytes, which returns the 7 bytes "cdefghi".
  ASSERT_EQ(ds_readBlockFromComp(client_, buf, 2, 16, &got), 0);
  EXPECT_EQ(std::string(buf, got), "cdefghi");
  ASSERT_EQ(ds_compCloseR(client_), 0);
  std::vector<std::string> names;
  ASSERT_EQ(ds_listComps(client_, docid.c_str(), &names), 0);
  EXPECT_EQ(names, std::vector<std::string>{"blocks"});

  std::vector<int64_t> offsets;
  // Searches the whole component, from 0 to -1. The only "e" in "abcdefghi" is at offset 4.
  ASSERT_EQ(ds_freeSearch(client_, docid.c_str(), "blocks", "e", 0, -1, &offsets), 0);
  EXPECT_EQ(offsets, std::vector<int64_t>{4});

  // Mode 1 locks the document and a delete is then refused with DSRPC_ERR_LOCKED. Mode 0 unlocks
  // it so the deletes below go through: first one component, then the document itself with an
  // empty name.
  ASSERT_EQ(ds_lock(client_, docid.c_str(), 1), 0);
  EXPECT_NE(ds_delete(client_, docid.c_str(), ""), 0);
  EXPECT_EQ(dsrpcErrorNo(client_), DSRPC_ERR_LOCKED);
  ASSERT_EQ(ds_lock(client_, docid.c_str(), 0), 0);
  ASSERT_EQ(ds_delete(client_, docid.c_str(), "blocks"), 0);
  ASSERT_EQ(ds_delete(client_, docid.c_str(), ""), 0);
  DsDocStatus status;
  EXPECT_NE(ds_docGetStatus(client_, docid.c_str(), &status), 0);
  EXPECT_EQ(dsrpcErrorNo(client_), DSRPC_NOT_FOUND);
}

TEST_F(RpcClient, CleanupRemovesWhatAFailedDocumentLeftBehind) {
  std::string docid;
  int d = create(&docid);
  // The document holds one finished component, "first", and "half", which has only 5 of its 10
  // announced bytes.
  ASSERT_EQ(ds_compWriteBuffer(client_, d, "first", "", "1", 1, "T", DS_CREAT), 0);
  ASSERT_EQ(ds_compCreat(client_, d, "half", "", "T", 10), 0);
  ASSERT_EQ(ds_writeBlock(client_, "12345", 5, 0), 0);
  // Cleaning up a document created in this same opening removes the whole document, including the
  // finished "first".
  ASSERT_EQ(ds_docCleanup(client_, d), 0) << dsrpcErrorText(client_);
  DsDocStatus status;
  EXPECT_NE(ds_docGetStatus(client_, docid.c_str(), &status), 0);
  EXPECT_EQ(dsrpcErrorNo(client_), DSRPC_NOT_FOUND);

  // In a document that existed before, only what this opening wrote goes.
  int e = create(&docid);
  ASSERT_EQ(ds_compWriteBuffer(client_, e, "kept", "", "k", 1, "T", DS_CREAT), 0);
  ASSERT_EQ(ds_docClose(client_, e, ""), 0);
  // docid now names the second document. It is reopened with DS_OPEN so that "kept" belongs to an
  // earlier opening, and cleanup may remove only "new".
  ASSERT_EQ(ds_docOpen2(client_, docid.c_str(), "A1", DS_OPEN, {}, &e, nullptr), 0);
  ASSERT_EQ(ds_compWriteBuffer(client_, e, "new", "", "n", 1, "T", DS_CREAT), 0);
  ASSERT_EQ(ds_docCleanup(client_, e), 0);
  std::vector<std::string> names;
  ASSERT_EQ(ds_listComps(client_, docid.c_str(), &names), 0);
  EXPECT_EQ(names, std::vector<std::string>{"kept"});
}

// A meta document as the archive client composes it: META_DOCUMENT and
// META_DOCUMENT_INDEX with the first member, then appended members.
TEST_F(RpcClient, MetaDocumentComposedByTheClientReadsBackOnBothTransports) {
  const std::string members[] = {"first member", "2nd", "the third one"};
  int d = -1;
  std::string base;
  // TYPE "MTA" makes this a meta document. base receives its docid, and member ids are built from
  // it below.
  ASSERT_EQ(ds_docOpen2(client_, "", "A1", DS_CREAT, {{"TYPE", "MTA"}}, &d, &base), 0);
  writeFile(work_ + "/m1", members[0]);
  ASSERT_EQ(dsn_compWrite(client_, d, "META_DOCUMENT", "", (work_ + "/m1").c_str(), "text/plain",
                          DS_CREAT),
            0)
      << dsrpcErrorText(client_);
  // The header line gives the record length: each record is 7-digit member number, tab, 11-digit
  // offset, tab, 11-digit length, newline, so 7+1+11+1+11+1 = 32 bytes. Member 1, "first member",
  // is 12 bytes at offset 0.
  std::string index = "LENGTH\t32\n0000001\t00000000000\t00000000012\n";
  ASSERT_EQ(ds_compWriteBuffer(client_, d, "META_DOCUMENT_INDEX", "", index.data(),
                               static_cast<int>(index.size()), "IDX", DS_CREAT),
            0)
      << dsrpcErrorText(client_);
  ASSERT_EQ(ds_docClose(client_, d, ""), 0);
  // The running data offset starts at 12, the size of member 1. Member 2, "2nd", gets record
  // 0000002/12/3, which moves the offset to 15. Member 3, 13 bytes, gets record 0000003/15/13,
  // which ends the data at 28.
  int64_t offset = 12;
  for (int n = 2; n <= 3; ++n) {
    const std::string& m = members[n - 1];
    writeFile(work_ + "/m", m);
    ASSERT_EQ(dsn_appendFile(client_, base.c_str(), "META_DOCUMENT", (work_ + "/m").c_str(), 0), 0)
        << dsrpcErrorText(client_);
    char record[64];
    // snprintf writes exactly 32 characters, which is why the record is sent with length 32 and
    // not with the size of the 64-byte buffer.
    snprintf(record, sizeof record, "%07d\t%011lld\t%011lld\n", n, static_cast<long long>(offset),
             static_cast<long long>(m.size()));
    ASSERT_EQ(ds_appendBuffer(client_, base.c_str(), "META_DOCUMENT_INDEX", record, 32, 0), 0)
        << dsrpcErrorText(client_);
    offset += static_cast<int64_t>(m.size());
  }
  // A record that does not match the data is refused, and nothing is added.
  ASSERT_EQ(ds_appendBuffer(client_, base.c_str(), "META_DOCUMENT", "xy", 2, 0), 0);
  // The data now ends at 28 + 2 = 30 after the "xy" append. A record claiming 5 bytes at 28 does
  // not match, so it is refused, and the index read below holds only the two good records.
  EXPECT_NE(ds_appendBuffer(client_, base.c_str(), "META_DOCUMENT_INDEX",
                            "0000004\t00000000028\t00000000005\n", 32, 0),
            0);

  // Over RPC: the index and the bytes, as the archive client reads them.
  char buf[256] = {};
  int got = 0;
  ASSERT_EQ(
      ds_compReadPart(client_, base.c_str(), "META_DOCUMENT_INDEX", -1, 0, sizeof buf, buf, &got),
      0);
  EXPECT_EQ(std::string(buf, got), index +
                                       "0000002\t00000000012\t00000000003\n"
                                       "0000003\t00000000015\t00000000013\n");
  // Member 2 is read directly by its index entry: 3 bytes at offset 12.
  ASSERT_EQ(ds_compReadPart(client_, base.c_str(), "META_DOCUMENT", -1, 12, 3, buf, &got), 0);
  EXPECT_EQ(std::string(buf, got), "2nd");
  // A member is no document of its own on this transport.
  std::vector<std::string> names;
  // Member ids of the form base + "MTA" + seven digits resolve only over HTTP. Over RPC such an id
  // is not found.
  EXPECT_NE(ds_listComps(client_, (base + "MTA0000002").c_str(), &names), 0);
  EXPECT_EQ(dsrpcErrorNo(client_), DSRPC_NOT_FOUND);

  // Over HTTP: member by member.
  DshHandle* h = http();
  for (int n = 1; n <= 3; ++n) {
    char id[64];
    // For example, member 2 becomes base + "MTA0000002". Each member must come back over HTTP as
    // exactly the bytes that were written.
    snprintf(id, sizeof id, "%sMTA%07d", base.c_str(), n);
    SCOPED_TRACE(id);
    ASSERT_TRUE(dshDsGetFile(h, "A1", id, "META_DOCUMENT", (work_ + "/back").c_str()));
    EXPECT_EQ(readFile(work_ + "/back"), members[n - 1]);
  }
  dshClose(h);
}

// Attributes go with the one component they were set for, a bad one is
// refused before any data, and a meta document member carries its own.
TEST_F(RpcClient, ComponentAttributesGoWithTheNextComponentOnly) {
  std::string docid;
  int d = create(&docid);
  DsCompAttributes kept;
  kept.retention = "30";
  kept.timestamp = std::string(10000, 'T');  // beyond a text field
  kept.appType = "FAXAPP";
  kept.storageTier = "cold";
  // The attributes apply to the next component written and no other. "kept" carries them, and
  // "free", written right after, has empty retention and application type.
  ASSERT_EQ(ds_setCompAttributes(client_, kept), 0);
  ASSERT_EQ(ds_compWriteBuffer(client_, d, "kept", "", "kept", 4, "text/plain", DS_CREAT), 0)
      << dsrpcErrorText(client_);
  ASSERT_EQ(ds_compWriteBuffer(client_, d, "free", "", "free", 4, "text/plain", DS_CREAT), 0)
      << dsrpcErrorText(client_);
  DsCompAttributes bad;
  // A retention that is not a number is refused with DSRPC_ERR_ARGUMENT when "bad" is written. The
  // attributes are checked before any data is stored.
  bad.retention = "soon";
  ASSERT_EQ(ds_setCompAttributes(client_, bad), 0);
  EXPECT_NE(ds_compWriteBuffer(client_, d, "bad", "", "bad", 3, "text/plain", DS_CREAT), 0);
  EXPECT_EQ(dsrpcErrorNo(client_), DSRPC_ERR_ARGUMENT) << dsrpcErrorText(client_);
  ASSERT_EQ(ds_docClose(client_, d, ""), 0);

  DshHandle* h = http();
  DshCompStatus st;
  ASSERT_TRUE(dshGetCompStatus(h, "A1", docid.c_str(), "kept", &st, 1));
  EXPECT_STREQ(st.retentionPeriod, "30");
  // The 10000-character timestamp comes back whole.
  EXPECT_EQ(std::string(st.timestamp), kept.timestamp);
  EXPECT_STREQ(st.appType, "FAXAPP");
  EXPECT_STREQ(st.storageTier, "cold");
  // User and application are filled in by the server from the RPC session, not from the
  // attributes.
  EXPECT_STREQ(st.user, RpcTestServer::kUser);
  EXPECT_STREQ(st.application, "dsrpc");
  ASSERT_TRUE(dshGetCompStatus(h, "A1", docid.c_str(), "free", &st, 1));
  EXPECT_STREQ(st.retentionPeriod, "");
  EXPECT_STREQ(st.appType, "");
  // "free" can be deleted over HTTP while "kept" cannot; the two differ only in the attributes set
  // for "kept".
  EXPECT_TRUE(dshDsDelete(h, "A1", docid.c_str(), "free"));
  EXPECT_FALSE(dshDsDelete(h, "A1", docid.c_str(), "kept"));
  // Passes if "bad" has no status or its status is not ONLINE.
  EXPECT_FALSE(dshGetCompStatus(h, "A1", docid.c_str(), "bad", &st, 1) &&
               std::string(st.status) == "ONLINE");

  // Member 2 of a meta document, retained by its own attributes.
  std::string base;
  d = -1;
  ASSERT_EQ(ds_docOpen2(client_, "", "A1", DS_CREAT, {{"TYPE", "MTA"}}, &d, &base), 0);
  ASSERT_EQ(ds_compWriteBuffer(client_, d, "META_DOCUMENT", "", "one", 3, "text/plain", DS_CREAT),
            0)
      << dsrpcErrorText(client_);
  std::string index = "LENGTH\t32\n0000001\t00000000000\t00000000003\n";
  ASSERT_EQ(ds_compWriteBuffer(client_, d, "META_DOCUMENT_INDEX", "", index.data(),
                               static_cast<int>(index.size()), "IDX", DS_CREAT),
            0)
      << dsrpcErrorText(client_);
  ASSERT_EQ(ds_docClose(client_, d, ""), 0);
  DshDocStatus doc;
  ASSERT_TRUE(dshGetDocStatus(h, "A1", base.c_str(), &doc, 1));
  // Before member 2 is added, the document status reports retainUntil 0.
  EXPECT_EQ(doc.retainUntil, 0);
  DsCompAttributes infinite;
  infinite.retention = "infinite";
  // These attributes apply to the append of member 2's data on the next line. After its index
  // record is added, retainUntil becomes -1.
  ASSERT_EQ(ds_setCompAttributes(client_, infinite), 0);
  ASSERT_EQ(ds_appendBuffer(client_, base.c_str(), "META_DOCUMENT", "two", 3, 0), 0)
      << dsrpcErrorText(client_);
  // Member 2, "two", starts at offset 3, the length of "one", and is 3 bytes long.
  std::string record = "0000002\t00000000003\t00000000003\n";
  ASSERT_EQ(ds_appendBuffer(client_, base.c_str(), "META_DOCUMENT_INDEX", record.data(),
                            static_cast<int>(record.size()), 0),
            0)
      << dsrpcErrorText(client_);
  ASSERT_TRUE(dshGetDocStatus(h, "A1", base.c_str(), &doc, 1));
  EXPECT_EQ(doc.retainUntil, -1);
  dshClose(h);
}

TEST_F(RpcClient, ServerDyingMidTransferIsReportedAndANewConnectionWorks) {
  std::string docid;
  int d = create(&docid);
  // A size of -1 is announced, so the transfer only ends when the server dies, not because the
  // announced size is reached.
  ASSERT_EQ(ds_compCreat(client_, d, "big", "", "T", -1), 0);
  std::string block(1 << 20, 'x');
  ASSERT_EQ(ds_writeBlock(client_, block.data(), static_cast<int>(block.size()), 0), 0);
  server_.kill();
  // The second 1 MiB block, at offset 1 MiB, hits a dead server. It must fail with DSRPC_ERR_RPC
  // and a text saying the connection is closed.
  EXPECT_NE(ds_writeBlock(client_, block.data(), static_cast<int>(block.size()),
                          static_cast<int64_t>(block.size())),
            0);
  EXPECT_EQ(dsrpcErrorNo(client_), DSRPC_ERR_RPC);
  EXPECT_NE(std::string(dsrpcErrorText(client_)).find("connection is closed"), std::string::npos)
      << dsrpcErrorText(client_);
  // Later calls say so at once instead of hanging.
  std::string version;
  // Once the connection is known to be lost, later calls fail at once with
  // DSRPC_ERR_NOT_CONNECTED.
  EXPECT_NE(ds_versionR(client_, &version), 0);
  EXPECT_EQ(dsrpcErrorNo(client_), DSRPC_ERR_NOT_CONNECTED);
  // The dead session is closed and client_ is replaced, so TearDown closes only the new session.
  closeDSCLIENT(client_);

  std::string error;
  ASSERT_TRUE(server_.restart(&error)) << error;
  client_ = server_.logon(RpcTestServer::kUser, RpcTestServer::kPassword, &error);
  ASSERT_NE(client_, nullptr) << error;
  // Nothing of the half-sent component was stored.
  std::vector<std::string> names;
  // The document survived the restart, since listing it succeeds, but it holds no components.
  ASSERT_EQ(ds_listComps(client_, docid.c_str(), &names), 0);
  EXPECT_TRUE(names.empty());
}

TEST_F(RpcClient, AdministrationCommands) {
  ADMSCLIENT* adms = nullptr;
  // The administration client uses its own port, separate from the RPC port.
  ASSERT_EQ(adms_connect("127.0.0.1", server_.rpcAdmsPort(), &adms), 0) << adms_errorText(nullptr);
  int status = -1;
  std::string answer;
  ASSERT_EQ(adms_command(adms, "cf_get_archive_list1", &status, &answer), 0);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(answer, "127.0.0.1 A1 ^ * ^ ^ ^\n");
  // An unknown command still returns 0 from adms_command, meaning the exchange worked. The
  // server's refusal arrives as status 34, so transport success and command status are checked
  // separately.
  ASSERT_EQ(adms_command(adms, "no_such_command", &status, &answer), 0);
  EXPECT_EQ(status, 34);
  EXPECT_EQ(adms_disconnect(adms), 0);
  // Nothing listens on a free port, so the connect fails. Its error text is read with a null
  // handle, because no handle was made.
  EXPECT_NE(adms_connect("127.0.0.1", RpcTestServer::freePort(), &adms), 0);
  EXPECT_STRNE(adms_errorText(nullptr), "");
}

}  // namespace
