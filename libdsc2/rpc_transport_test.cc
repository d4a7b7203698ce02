// The RPC transport under the document operations, against the scripted
// double of the RPC client. The HTTP transport runs against the real server
// in http_e2e_test.cc; the client logic above both in document_test.cc.
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libdsc2/testsupport_fixture.h"

namespace {

using dsctest::rpc;
using dsctest::RpcTest;
using rpcdouble::server;
using Calls = std::vector<std::string>;

class RpcDocTest : public RpcTest {
 protected:
  // Writes data to a named temporary file and returns its path for the copy calls.
  std::string file(const std::string& name, const std::string& data) {
    std::string path = tmp_.file(name);
    dsctest::writeFile(path, data);
    return path;
  }
};

TEST_F(RpcDocTest, CreatesADocumentAndCopiesComponents) {
  char docid[64] = "";
  ASSERT_EQ(1, dscOpenDoc(docid, "A1", "FAX"));
  EXPECT_STREQ("D000001", docid);
  // mode=1 is the create call; the double records each call with its arguments.
  EXPECT_EQ(1, rpcdouble::countCalls("ds_docOpen2(,A1,mode=1)"));
  ASSERT_EQ(1u, server().docs.count("D000001"));
  const auto& attrs = server().docs["D000001"].attributes;
  ASSERT_EQ(1u, attrs.size());
  EXPECT_EQ("TYPE", attrs[0].name);
  EXPECT_EQ("FAX", attrs[0].value);

  // The bytes include a NUL and 0xff, so the copy has to keep binary data intact.
  std::string bytes("a\0b\xff c", 6);
  ASSERT_EQ(1, dscCpComp("A1", "", "im age", "image/tiff", file("f", bytes).c_str(), "APP"));
  // The type's charset goes into an attribute.
  ASSERT_EQ(
      1, dscCpComp("A1", "", "text", "text/plain;charset=utf-8", file("t", "hello").c_str(), ""));
  ASSERT_EQ(1, dscCloseDoc());
  const auto& doc = server().docs["D000001"];
  EXPECT_EQ(bytes, doc.comps.at("im age").data);
  EXPECT_EQ("P1", doc.comps.at("im age").pool);
  EXPECT_EQ("text/plain", doc.comps.at("text").type);
  EXPECT_EQ("utf-8", doc.compAttributes.at("text").at("charset"));

  int64_t size = -1;
  ASSERT_EQ(1, dscGetCompSize("D000001", "A1", "im age", &size));
  EXPECT_EQ(6, size);
  EXPECT_EQ(1, dscIsComp("D000001", "A1", "text"));
  // dscIsComp gives 1 for an existing component and 2 for a missing one.
  EXPECT_EQ(2, dscIsComp("D000001", "A1", "nothing"));
}

TEST_F(RpcDocTest, OpenWithoutTypeOpensGivenIdsAndCreatesNewOnes) {
  server().docs["OLD"] = rpcdouble::Doc();
  char docid[64] = "OLD";
  // An empty type with a given id opens the existing document with mode=2 instead of creating it.
  ASSERT_EQ(1, dscOpenDoc(docid, "A1", ""));
  EXPECT_EQ(1, rpcdouble::countCalls("ds_docOpen2(OLD,A1,mode=2)"));
  EXPECT_STREQ("OLD", docid);
  EXPECT_STREQ("OLD", rpc()->current->docid);

  char missing[64] = "NEW";
  // A null type shows as 'NULL' in the error text. A missing document is not created when an id is
  // given.
  EXPECT_EQ(0, dscOpenDoc(missing, "A1", nullptr));
  EXPECT_EQ(0u, std::string(dscErrorText)
                    .find("can't open document for writing; the call of "
                          "function dsDocOpen(<hostA>,docid='NEW',archiv_id='A1',"
                          "mode=2,<type='NULL'>,0,NULL,0) failed:'document 'NEW' "
                          "not found'"))
      << dscErrorText;

  // Nothing to open without an id: the document is created.
  char fresh[64] = "";
  ASSERT_EQ(1, dscOpenDoc(fresh, "A1", "")) << dscErrorText;
  EXPECT_EQ(1, rpcdouble::countCalls("ds_docOpen2(,A1,mode=1)"));
  EXPECT_STRNE("", fresh);
}

TEST_F(RpcDocTest, CreateOfAnExistingDocumentIsRetriedAsOpen) {
  server().docs["D7"] = rpcdouble::Doc();
  char docid[64] = "D7";
  // The create of an existing id fails and is followed by an open of the same id.
  ASSERT_EQ(1, dscOpenDoc(docid, "A1", "FAX"));
  EXPECT_EQ((Calls{"ds_docOpen2(D7,A1,mode=1)", "ds_docOpen2(D7,A1,mode=2)"}),
            rpcdouble::callsOf("ds_docOpen2"));

  // Another failure is not retried and closes the connection.
  server().calls.clear();
  // Error 3099 is not retried; the client logs off and is left disconnected.
  rpcdouble::failNext("ds_docOpen2", 3099);
  char other[64] = "";
  EXPECT_EQ(0, dscOpenDoc(other, "A1", "FAX"));
  EXPECT_EQ(1, rpcdouble::countCalls("ds_docOpen2"));
  EXPECT_EQ(1, rpcdouble::countCalls("ds_logoff"));
  EXPECT_EQ(0, rpc()->current->connected);

  // A second 3014 after the retry is a failure too.
  rpcdouble::failNext("ds_docOpen2", 3014, 2);
  char again[64] = "D7";
  EXPECT_EQ(0, dscOpenDoc(again, "A1", "FAX"));
  EXPECT_NE(std::string::npos, std::string(dscErrorText).find("mode=2"));
}

TEST_F(RpcDocTest, FailedWritesCloseTheConnection) {
  char docid[64] = "";
  ASSERT_EQ(1, dscOpenDoc(docid, "A1", "FAX"));
  rpcdouble::failNext("dsn_compWrite");
  EXPECT_EQ(0, dscCpComp("A1", "", "c", "T", file("f", "x").c_str(), ""));
  EXPECT_EQ(0u, std::string(dscErrorText)
                    .find("can't copy file as component to DS; the call of "
                          "function dsn_compWrite(<hostA>,doc_descriptor=1,"
                          "name='c',pool='P1',file='"));
  // A failed component copy drops the connection.
  EXPECT_EQ(0, rpc()->current->connected);
  // Without an open document nothing is written.
  EXPECT_EQ(0, dscCpComp("A1", "", "c", "T", file("f", "x").c_str(), ""));

  ASSERT_EQ(1, dscOpenDoc(docid, "A1", "FAX"));
  rpcdouble::failNext("ds_setAttribute");
  // A charset in the type needs ds_setAttribute, and its failure fails the copy.
  EXPECT_EQ(0, dscCpComp("A1", "", "c", "T;charset=x", file("f", "x").c_str(), ""));
  EXPECT_EQ(0u, std::string(dscErrorText).find("can't set attribute"));

  ASSERT_EQ(1, dscOpenDoc(docid, "A1", "FAX"));
  rpcdouble::failNext("ds_docClose");
  EXPECT_EQ(0, dscCloseDoc());
  EXPECT_EQ(0u, std::string(dscErrorText)
                    .find("can't close document; calling function "
                          "ds_docClose(<hostA>,doc_descriptor=1,'') failed:"));
  // Closing without a connection is nothing to do.
  EXPECT_EQ(1, dscCloseDoc());
}

TEST_F(RpcDocTest, PoolComesFromTheArchiveList) {
  // Each list line holds host, archive, pool and app type. APP selects P2, OTHER falls back to the
  // '*' line's P1, and a given pool is used as it is.
  server().archiveList = "hostA A1 P1 * ^ ^ ^\nhostA A1 P2 APP ^ ^ ^\nhostA A9 P9 X ^ ^ ^\n";
  char docid[64] = "";
  ASSERT_EQ(1, dscOpenDoc(docid, "A1", "T"));
  ASSERT_EQ(1, dscCpComp("A1", "", "a", "T", file("f", "1").c_str(), "APP"));
  ASSERT_EQ(1, dscCpComp("A1", "", "b", "T", file("f", "1").c_str(), "OTHER"));
  ASSERT_EQ(1, dscCpComp("A1", "GIVEN", "c", "T", file("f", "1").c_str(), "APP"));
  const auto& comps = server().docs[docid].comps;
  EXPECT_EQ("P2", comps.at("a").pool);
  EXPECT_EQ("P1", comps.at("b").pool);
  EXPECT_EQ("GIVEN", comps.at("c").pool);

  char other[64] = "";
  ASSERT_EQ(1, dscOpenDoc(other, "A9", "T"));
  // A9 has a pool only for app type X, so app type Y finds none and the copy fails.
  EXPECT_EQ(0, dscCpComp("A9", "", "a", "T", file("f", "1").c_str(), "Y"));
  EXPECT_EQ(0u, std::string(dscErrorText).find("there is no pool defined for archiv-id A9."));
  EXPECT_TRUE(logged("dsGetPool(archiv_id='A9',app_type='Y',&ca_pool) failed"));
}

TEST_F(RpcDocTest, CleanupRemovesTheCreatedDocument) {
  // Without a connection there is no document to remove, so the result is 1.
  EXPECT_EQ(1, dscRmDoc());  // not connected: nothing to do
  char docid[64] = "";
  ASSERT_EQ(1, dscOpenDoc(docid, "A1", "T"));
  ASSERT_EQ(1, dscCpComp("A1", "", "a", "T", file("f", "1").c_str(), ""));
  ASSERT_EQ(1, dscRmDoc());
  EXPECT_EQ(0u, server().docs.count(docid));
  rpcdouble::failNext("ds_docCleanup");
  ASSERT_EQ(1, dscOpenDoc(docid, "A1", "T"));
  // A failed cleanup is logged and also returned as the error text.
  EXPECT_EQ(0, dscRmDoc());
  EXPECT_TRUE(logged("ds_docCleanup() failed:'injected failure"));
  EXPECT_EQ(0u, std::string(dscErrorText).find("ds_docCleanup() failed:'injected failure"));
}

TEST_F(RpcDocTest, ReservesIdsAndReadsComponents) {
  char docid[64] = "";
  ASSERT_EQ(1, dscGetDocid(docid, "A1"));
  EXPECT_STREQ("D000001", docid);
  EXPECT_EQ(0, dscGetDocid(nullptr, "A1"));
  EXPECT_STREQ("wrong function parameter; the parameter 'docid' is  a NULL-Pointer !!",
               dscErrorText);

  ASSERT_EQ(1, dscOpenDoc(docid, "A1", "T"));
  std::string big(150000, 'x');
  // The bytes follow the pattern i*7, so a piece read from the wrong offset would not match.
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>(i * 7);
  ASSERT_EQ(1, dscCpComp("A1", "", "big", "T", file("big", big).c_str(), ""));
  ASSERT_EQ(1, dscCloseDoc());

  std::string out = tmp_.file("out");
  ASSERT_EQ(1, dscReadComp(docid, "A1", "big", out.c_str()));
  EXPECT_EQ(big, dsctest::readFile(out));
  EXPECT_EQ(2, dscReadComp(docid, "A1", "missing", out.c_str()));

  // Parts are read in pieces of at most 64000 bytes and appended.
  std::string part = tmp_.file("part");
  ASSERT_EQ(1, dscReadPartComp(docid, "A1", "big", 1000, 130000, part.c_str()));
  EXPECT_EQ(big.substr(1000, 130000), dsctest::readFile(part));
  // 130000 bytes from offset 1000 are read as 64000 + 64000 + 2000, at offsets 1000, 65000 and
  // 129000.
  EXPECT_EQ(
      (Calls{"ds_compReadPart(D000001,big,1000,64000)", "ds_compReadPart(D000001,big,65000,64000)",
             "ds_compReadPart(D000001,big,129000,2000)"}),
      rpcdouble::callsOf("ds_compReadPart"));
  // Reading beyond the end is an error, not a short file passed as whole.
  EXPECT_EQ(0, dscReadPartComp(docid, "A1", "big", 149000, 2000, part.c_str()));
}

TEST_F(RpcDocTest, StatusListingDeleteAndLock) {
  char docid[64] = "";
  ASSERT_EQ(1, dscOpenDoc(docid, "A1", "FAX"));
  ASSERT_EQ(1, dscCpComp("A1", "", "b", "image/tiff", file("f", "12345").c_str(), ""));
  ASSERT_EQ(1, dscCpComp("A1", "", "a", "text/plain", file("g", "1").c_str(), ""));
  ASSERT_EQ(1, dscCpComp("A1", "", "c", "image/tiff", file("h", "1").c_str(), ""));
  ASSERT_EQ(1, dscCloseDoc());

  char status[DSC_STATUS_SIZE], type[DSC_TYPE_SIZE], date[DSC_DATE_SIZE], time[DSC_TIME_SIZE];
  ASSERT_EQ(1, dscGetStatus(docid, "A1", status, type, date, time, 1));
  EXPECT_STREQ("ONLINE", status);
  EXPECT_STREQ("FAX", type);
  EXPECT_STREQ("20231114", date);
  EXPECT_STREQ("221320", time);
  // 0x100 alone is OFFLINE. 0x120 also has 0x20, which is checked first and gives PREPARED.
  server().docs[docid].flags = 0x100;
  ASSERT_EQ(1, dscGetStatus(docid, "A1", status, type, date, time, 1));
  EXPECT_STREQ("OFFLINE", status);
  server().docs[docid].flags = 0x120;
  ASSERT_EQ(1, dscGetStatus(docid, "A1", status, type, date, time, 1));
  EXPECT_STREQ("PREPARED", status);
  // An unknown document is not an error: the result is 1 with UNKNOWN.
  ASSERT_EQ(1, dscGetStatus("NONE", "A1", status, type, date, time, 1));
  EXPECT_STREQ("UNKNOWN", status);

  EXPECT_EQ(2, dscNrCompsOfType(docid, "A1", "image/tiff"));
  EXPECT_EQ(1, dscNrCompsOfType2(docid, "A1", "image/tiff", "c"));
  // A missing document gives -1 from the count.
  EXPECT_EQ(-1, dscNrCompsOfType("NONE", "A1", "image/tiff"));

  char name[DSC_NAME_SIZE];
  int64_t size = 0;
  std::vector<std::string> names;
  int rc;
  // The listing returns 1 per component and 2 at the end, in the order the components were
  // written.
  while ((rc = dscGetNextCompInfo(docid, "A1", name, type, &size, date, time, 0)) == 1)
    names.push_back(std::string(name) + ":" + type + ":" + std::to_string(size));
  EXPECT_EQ(2, rc);
  EXPECT_EQ((std::vector<std::string>{"b:image/tiff:5", "a:text/plain:1", "c:image/tiff:1"}),
            names);

  ASSERT_EQ(1, dscSetLock(docid, "A1", 1));
  // A locked document refuses deletion of its components until the lock is released.
  EXPECT_EQ(0, dscDelComp(docid, "A1", "a"));
  ASSERT_EQ(1, dscSetLock(docid, "A1", 0));
  ASSERT_EQ(1, dscDelComp(docid, "A1", "a"));
  EXPECT_EQ(2, dscIsComp(docid, "A1", "a"));
  ASSERT_EQ(1, dscDelDoc(docid, "A1"));
  EXPECT_EQ(0u, server().docs.count(docid));
}

TEST_F(RpcDocTest, BufferComponentsAndBlocks) {
  server().docs["D1"] = rpcdouble::Doc();
  ASSERT_EQ(1, dscAddComp("D1", "A1", "buf", "T", "abc", 3, ""));
  ASSERT_EQ(1, dscAppendComp("D1", "A1", "buf", "T", "def", 3, "", 0));
  // Without the last flag set, appending to a missing component fails; with it set to 1 the
  // component is created.
  EXPECT_EQ(0, dscAppendComp("D1", "A1", "new", "T", "x", 1, "", 0));
  ASSERT_EQ(1, dscAppendComp("D1", "A1", "new", "T", "x", 1, "", 1));
  EXPECT_EQ("abcdef", server().docs["D1"].comps.at("buf").data);
  EXPECT_EQ("x", server().docs["D1"].comps.at("new").data);

  char docid[64] = "";
  ASSERT_EQ(1, dscOpenDoc(docid, "A1", "T"));
  ASSERT_EQ(1, dscCompCreate("A1", "", "blk", "T", 6, ""));
  // Blocks are written at explicit offsets 0 and 3 into the 6-byte component.
  ASSERT_EQ(1, dscCompWriteBlock("abc", 3, 0));
  ASSERT_EQ(1, dscCompWriteBlock("def", 3, 3));
  ASSERT_EQ(1, dscCompClose());
  ASSERT_EQ(1, dscCloseDoc());
  ASSERT_EQ(1, dscCompOpenRead(docid, "A1", "blk"));
  char buf[8] = {};
  // Reading 4 bytes at offset 2 gives "cdef". At offset 6, the end, nothing is read and the result
  // is 0.
  EXPECT_EQ(4, dscCompReadBlock(buf, 2, 4));
  EXPECT_EQ("cdef", std::string(buf, 4));
  EXPECT_EQ(0, dscCompReadBlock(buf, 6, 4));
  ASSERT_EQ(1, dscCompCloseRead());
  // After the read is closed, a block read returns -1.
  EXPECT_EQ(-1, dscCompReadBlock(buf, 0, 4));  // not open

  char result[64];
  ASSERT_EQ(1, dscSearchR3Index(docid, "A1", "blk", "de", result, sizeof result));
  // The match of "de" is found at byte 3 and returned as text.
  EXPECT_STREQ("3", result);
  int64_t offsets[4];
  int count = 0;
  ASSERT_EQ(1, dscFreeSearchR3(docid, "A1", "blk", "c", 0, -1, offsets, 4, &count));
  EXPECT_EQ(1, count);
  // "c" occurs only at byte 2 of "abcdef".
  EXPECT_EQ(2, offsets[0]);
  EXPECT_EQ(1, dscCache(docid, "A1", "blk"));
}

TEST_F(RpcDocTest, ErrorTextIsCutNotOverflowed) {
  std::string longName(5000, 'n');
  char docid[64] = "";
  ASSERT_EQ(1, dscOpenDoc(docid, "A1", "T"));
  rpcdouble::failNext("dsn_compWrite");
  EXPECT_EQ(0, dscCpComp("A1", "", longName.c_str(), "T", file("f", "x").c_str(), ""));
  // The 5000-character name would overflow the message, so the error text is cut to 2999
  // characters while keeping its start.
  EXPECT_EQ(2999u, strlen(dscErrorText));
  EXPECT_EQ(0u, std::string(dscErrorText).find("can't copy file as component"));
}

}  // namespace
