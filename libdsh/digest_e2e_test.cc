// Digests end to end over HTTP: libdsh sends the SHA-256 of every upload,
// dsserver refuses data that changed on the way, keeps the digest with the
// component, and reads, information and scrubbing use it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "dsserver/testing/testsupport_bitflip_proxy.h"
#include "dsserver/testing/testsupport_server.h"
#include "libbase/testsupport_files.h"
#include "libdsh/dsh.h"
#include "libdswire/digest.h"
#include "libdswire/wire.h"

namespace {

using testsupport::readFile;
using testsupport::writeFile;

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

std::string take(char* text) {
  std::string s = text ? text : "<null>";
  dshFree(text);
  return s;
}

// Digest of the data in the same text form as dshGetLastDigest and the stored digest, so the three
// compare directly.
std::string sha256(const std::string& data) {
  Sha256 sha;
  sha.update(data.data(), data.size());
  return sha.finish();
}

// 300 KB with the proxy's marker in the middle.
std::string payload(const char* marker) {
  std::string data;
  for (int i = 0; i < 150000; ++i) data += static_cast<char>('a' + i % 26);
  data += marker;
  for (int i = 0; i < 150000; ++i) data += static_cast<char>('A' + i % 26);
  return data;
}

// One request over a fresh connection; the whole answer.
std::string rawRequest(int port, const std::string& request) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return "";
  }
  send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string answer;
  char buffer[4096];
  ssize_t n;
  while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0)
    answer.append(buffer, static_cast<size_t>(n));
  close(fd);
  return answer;
}

class DigestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.start(&error_)) << error_;
    h_ = dshOpen("127.0.0.1", nullptr, server_.admsPort(), server_.dsPort(), "http", 0, "t");
    dshSetCredentials(h_, TestServer::kUser, TestServer::kPassword);
    ASSERT_NE(h_, nullptr) << take(dshGetLastError(nullptr));
  }
  void TearDown() override { dshClose(h_); }
  std::string path(const std::string& name) { return server_.workDir() + "/" + name; }
  std::string newDoc() { return take(dshDsReserveDocId(h_, "A1", "")); }
  // Where the file engine keeps a component on disk. Only the test that rewrites a stored header
  // uses it.
  std::string compFile(const std::string& doc, const std::string& name) {
    return server_.root() + "/archives/A1/" + doc + "/c_" + name;
  }
  // Every call overwrites the same "in" file, so each upload sends exactly the data given.
  int create(DshHandle* h, const std::string& doc, const std::string& name,
             const std::string& data) {
    writeFile(path("in"), data);
    return dshDsCreateFile3(h, "A1", doc.c_str(), name.c_str(), "text/plain", path("in").c_str(),
                            "", "", "", "", "");
  }
  // Uses EXPECT rather than ASSERT, so a failed status query still returns whatever st.digest
  // holds, and the caller's comparison fails too.
  std::string storedDigest(const std::string& doc, const std::string& name) {
    DshCompStatus st;
    EXPECT_EQ(dshGetCompStatus(h_, "A1", doc.c_str(), name.c_str(), &st, 1), 1);
    return st.digest;
  }

  TestServer server_;
  std::string error_;
  DshHandle* h_ = nullptr;
};

TEST_F(DigestTest, DataChangedOnTheWayIsRefusedAndTheNextUploadIsStored) {
  BitFlipProxy proxy(server_.dsPort(), "FLIP-HERE!");
  ASSERT_TRUE(proxy.start());
  DshHandle* via = dshOpen("127.0.0.1", nullptr, server_.admsPort(), proxy.port(), "http", 0, "t");
  dshSetCredentials(via, TestServer::kUser, TestServer::kPassword);
  ASSERT_NE(via, nullptr);
  std::string doc = newDoc();
  std::string data = payload("FLIP-HERE!");

  // The proxy changes the marker on the way, so the server's digest of what arrived differs from
  // the one sent.
  EXPECT_EQ(create(via, doc, "page", data), 0);
  EXPECT_TRUE(proxy.flipped());
  EXPECT_EQ(dshGetLastErrno(via), DSH_ERR_BAD_REQUEST);
  EXPECT_NE(take(dshGetLastError(via)).find("digest-mismatch"), std::string::npos);
  EXPECT_EQ(dshIsComp(h_, "A1", doc.c_str(), "page"), 2);  // nothing stored

  // The same upload through the same proxy is expected to arrive unchanged this time, and reading
  // it back gives the original data.
  ASSERT_EQ(create(via, doc, "page", data), 1) << take(dshGetLastError(via));
  EXPECT_EQ(dshGetLastDigest(via), sha256(data));
  EXPECT_EQ(storedDigest(doc, "page"), sha256(data));
  ASSERT_EQ(dshDsGetFile(via, "A1", doc.c_str(), "page", path("out").c_str()), 1);
  EXPECT_EQ(readFile(path("out")), data);
  // The refused upload is counted for the alert on mismatches, the good
  // one after it is not.
  std::string metrics = rawRequest(server_.admsPort(),
                                   "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                   "Connection: close\r\n\r\n");
  // The newlines on both sides match the whole line, so a count of 10 or 11 would not pass.
  EXPECT_NE(metrics.find("\ndsserver_digest_mismatches_total 1\n"), std::string::npos) << metrics;
  dshClose(via);
}

// A server that neither announces nor takes the digest behind the data (an
// older one, made here by renaming the header both ways) gets the data
// alone: it would keep the digits as part of the component.
TEST_F(DigestTest, ServerThatDoesNotTakeTheDigestGetsTheDataAlone) {
  BitFlipProxy older(server_.dsPort(), wire::kDigestSuffixHeader, true);
  ASSERT_TRUE(older.start());
  DshHandle* via = dshOpen("127.0.0.1", nullptr, server_.admsPort(), older.port(), "http", 0, "t");
  dshSetCredentials(via, TestServer::kUser, TestServer::kPassword);
  ASSERT_NE(via, nullptr);
  // Checked before any upload: the proxy has already renamed the header in the answer dshOpen
  // received.
  EXPECT_TRUE(older.flipped());  // the announcement of the ping answer
  std::string doc = newDoc();
  std::string data = payload("whole");
  ASSERT_EQ(create(via, doc, "page", data), 1) << take(dshGetLastError(via));
  // The client computes the digest even though it does not send it.
  EXPECT_EQ(dshGetLastDigest(via), sha256(data));  // still logged by the tool
  std::string more = "appended\n";
  ASSERT_EQ(dshDsAppendData(via, "A1", doc.c_str(), "page", more.data(),
                            static_cast<int64_t>(more.size())),
            1)
      << take(dshGetLastError(via));
  // One byte more than DSH_MAX_MTA_DOCID, for the terminating null.
  char docid[DSH_MAX_MTA_DOCID + 1] = "";
  ASSERT_EQ(dshMtaOpenDoc(via, "A1", docid, "MTA"), 1) << take(dshGetLastError(via));
  writeFile(path("member"), data);
  ASSERT_EQ(dshMtaWriteDoc2(via, path("member").c_str(), "", "", ""), 1)
      << take(dshGetLastError(via));
  ASSERT_EQ(dshMtaCloseDoc(via), 1);
  dshClose(via);

  ASSERT_EQ(dshDsGetFile(h_, "A1", doc.c_str(), "page", path("out").c_str()), 1);
  // The size is compared first and the content through EXPECT_TRUE, so a failure does not print
  // two 300 KB strings.
  EXPECT_EQ(readFile(path("out")).size(), data.size() + more.size());
  EXPECT_TRUE(readFile(path("out")) == data + more);
  // The stored digest covers both parts, so the server computed it from the bytes themselves.
  EXPECT_EQ(storedDigest(doc, "page"), sha256(data + more));
  // The MTA member was stored as component "data" of the document dshMtaOpenDoc named.
  ASSERT_EQ(dshDsGetFile(h_, "A1", docid, "data", path("member-out").c_str()), 1)
      << take(dshGetLastError(h_));
  EXPECT_TRUE(readFile(path("member-out")) == data);
}

TEST_F(DigestTest, MemberChangedOnTheWayIsRefused) {
  BitFlipProxy proxy(server_.dsPort(), "FLIP-HERE!");
  ASSERT_TRUE(proxy.start());
  DshHandle* via = dshOpen("127.0.0.1", nullptr, server_.admsPort(), proxy.port(), "http", 0, "t");
  dshSetCredentials(via, TestServer::kUser, TestServer::kPassword);
  ASSERT_NE(via, nullptr);
  char docid[64] = "";
  ASSERT_EQ(dshMtaOpenDoc(via, "A1", docid, "MTA"), 1) << take(dshGetLastError(via));
  writeFile(path("member"), payload("FLIP-HERE!"));
  EXPECT_EQ(dshMtaWriteDoc2(via, path("member").c_str(), "", "", ""), 0);
  EXPECT_NE(take(dshGetLastError(via)).find("digest-mismatch"), std::string::npos);
  dshMtaCloseDoc(via);
  dshClose(via);
}

TEST_F(DigestTest, InformationAndAppendsKeepTheDigestOfTheWholeComponent) {
  std::string doc = newDoc();
  ASSERT_EQ(create(h_, doc, "log", "first part\n"), 1);
  std::string more = "second part\n";
  ASSERT_EQ(
      dshDsAppendData(h_, "A1", doc.c_str(), "log", more.data(), static_cast<int64_t>(more.size())),
      1)
      << take(dshGetLastError(h_));
  // The last digest is that of the appended part alone, while the stored digest below covers the
  // whole component.
  EXPECT_EQ(dshGetLastDigest(h_), sha256(more));
  std::string whole = sha256("first part\nsecond part\n");
  EXPECT_EQ(storedDigest(doc, "log"), whole);
  std::string info = take(dshDsInfo(h_, "A1", doc.c_str()));
  // 11 + 12 = 23 bytes. The information line holds name, size, type and digest separated by tabs.
  EXPECT_EQ(info, "log\t23\ttext/plain\t" + whole + "\n");
  DshCompInfo entry;
  ASSERT_EQ(dshCompInfoStatus(h_, info.c_str(), 0, &entry), 1);
  EXPECT_STREQ(entry.type, "text/plain");
  EXPECT_EQ(entry.digest, whole);
  ScrubRun r = runScrub(server_);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("scrubbed 1 components, 23 bytes: 0 mismatches"), std::string::npos)
      << r.out;
}

TEST_F(DigestTest, StoredByteChangedIsFoundByScrubAndFailsTheRead) {
  std::string doc = newDoc();
  ASSERT_EQ(create(h_, doc, "a", payload("")), 1);
  ASSERT_EQ(create(h_, doc, "b", payload("")), 1);
  // Changes one byte, at offset 1000, in component b only, so a must still pass.
  ASSERT_TRUE(changeStoredByte(server_, doc, "b", 1000, &error_)) << error_;

  ScrubRun r = runScrub(server_);
  EXPECT_EQ(r.status, 1);
  // find equal to rfind means at most one MISMATCH line; the next check makes it exactly one.
  EXPECT_EQ(r.out.find("MISMATCH"), r.out.rfind("MISMATCH")) << r.out;  // one only
  EXPECT_NE(r.out.find("MISMATCH A1 " + doc + " b: "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("scrubbed 2 components"), std::string::npos) << r.out;
  // Scrubbing only this document finds the mismatch too.
  EXPECT_EQ(runScrub(server_, doc).status, 1);

  EXPECT_EQ(dshDsGetFile(h_, "A1", doc.c_str(), "b", path("out").c_str()), 0);
  EXPECT_EQ(dshGetLastErrno(h_), DSH_ERR_DIGEST);
  // A read that fails its digest check leaves neither the target file nor its .part file behind.
  EXPECT_FALSE(exists(path("out")));
  EXPECT_FALSE(exists(path("out.part")));
  EXPECT_EQ(dshDsGetFile(h_, "A1", doc.c_str(), "a", path("out").c_str()), 1);

  // Read in parts from the start: the part that ends the component fails;
  // parts that do not cover it whole in order are not checked.
  auto readInParts = [&](const char* name, int64_t from, int64_t piece) {
    std::vector<char> buffer(static_cast<size_t>(piece));
    int64_t count = 0;
    for (int64_t at = from;; at += count) {
      if (dshDsGetPart2(h_, "A1", doc.c_str(), name, at, piece, buffer.data(), &count) != 1)
        return dshGetLastErrno(h_);
      if (count < piece) return 0;
    }
  };
  EXPECT_EQ(readInParts("b", 0, 100000), DSH_ERR_DIGEST);
  EXPECT_EQ(readInParts("b", 1, 100000), 0);
  EXPECT_EQ(readInParts("a", 0, 100000), 0);
  EXPECT_EQ(readInParts("a", 0, 1 << 20), 0);
}

TEST_F(DigestTest, ComponentStoredWithoutDigestReadsAsBefore) {
  if (server_.onRados())
    GTEST_SKIP() << "components without a digest exist only in the file engine's older files";
  std::string doc = newDoc();
  std::string data = payload("");
  ASSERT_EQ(create(h_, doc, "old", data), 1);
  // Rewrite the header as it was before digests were kept: no digest field.
  std::string file = readFile(compFile(doc, "old"));
  size_t nl = file.find('\n');
  // The stored file starts with "DSHC1 <length>\n" followed by length bytes of fields; 6 skips
  // "DSHC1 ".
  size_t length = std::stoul(file.substr(6, nl - 6));
  std::string fields = file.substr(nl + 1, length);
  size_t at = fields.find("digest=");
  ASSERT_NE(at, std::string::npos);
  // Removes the digest line, from "digest=" through its newline.
  fields.erase(at, fields.find('\n', at) + 1 - at);
  // The header is written back with the new field length, and the data after the fields is kept
  // unchanged.
  writeFile(compFile(doc, "old"), "DSHC1 " + std::to_string(fields.size()) + "\n" + fields +
                                      file.substr(nl + 1 + length));

  ASSERT_EQ(dshDsGetFile(h_, "A1", doc.c_str(), "old", path("out").c_str()), 1)
      << take(dshGetLastError(h_));
  EXPECT_EQ(readFile(path("out")), data);
  EXPECT_EQ(storedDigest(doc, "old"), "");
  EXPECT_EQ(take(dshDsInfo(h_, "A1", doc.c_str())),
            "old\t" + std::to_string(data.size()) + "\ttext/plain\n");
  std::string more = "tail";
  ASSERT_EQ(dshDsAppendData(h_, "A1", doc.c_str(), "old", more.data(), 4), 1);
  // Appending to a component without a digest does not start one.
  EXPECT_EQ(storedDigest(doc, "old"), "");
  ScrubRun r = runScrub(server_);
  EXPECT_EQ(r.status, 0) << r.out;
  // A missing digest is reported but does not make scrub fail.
  EXPECT_NE(r.out.find("NO DIGEST A1 " + doc + " old"), std::string::npos) << r.out;
}

TEST_F(DigestTest, DigestInARequestHeaderIsCheckedToo) {
  std::string doc = newDoc();
  // Bypasses libdsh to send the digest in a Repr-Digest request header on a 3-byte body.
  auto put = [&](const std::string& name, const std::string& field) {
    return rawRequest(
        server_.dsPort(),
        "PUT /archives/A1/docs/" + doc + "/comps/" + name +
            "?mode=create HTTP/1.1\r\nHost: 127.0.0.1\r\n" + TestServer::basicHeader() +
            "Connection: close\r\nContent-Length: 3\r\nRepr-Digest: " + field + "\r\n\r\nabc");
  };
  std::string abc = sha256("abc");
  // The first 12 characters are "HTTP/1.1" plus the status code.
  EXPECT_EQ(put("good", digest::toField(abc)).compare(0, 12, "HTTP/1.1 201"), 0);
  std::string wrong = put("bad", digest::toField(sha256("abd")));
  EXPECT_EQ(wrong.compare(0, 12, "HTTP/1.1 400"), 0) << wrong;
  EXPECT_NE(wrong.find("digest-mismatch"), std::string::npos) << wrong;
  // A field whose value is not a valid digest is refused like a wrong one.
  EXPECT_EQ(put("junk", "sha-256=:nonsense:").compare(0, 12, "HTTP/1.1 400"), 0);
  EXPECT_EQ(dshIsComp(h_, "A1", doc.c_str(), "bad"), 2);
  EXPECT_EQ(dshIsComp(h_, "A1", doc.c_str(), "junk"), 2);
  EXPECT_EQ(storedDigest(doc, "good"), abc);
}

}  // namespace

TEST_F(DigestTest, DigestBehindTheDataIsCheckedWhereverTheBodyIsCut) {
  std::string doc = newDoc();
  std::string data = "abcdefghij";
  std::string good = sha256(data);
  // Announces that the last bytes of the body are the digest in hex rather than data.
  std::string head = "X-Dsh-Digest-Suffix: sha-256\r\n";
  // Builds a chunked body: each piece as its size in hex, CRLF, the piece and CRLF, then a
  // zero-size chunk to end it.
  auto chunked = [](const std::vector<std::string>& pieces) {
    std::string body;
    char size[32];
    for (const auto& p : pieces) {
      snprintf(size, sizeof size, "%zx\r\n", p.size());
      body += size + p + "\r\n";
    }
    return "Transfer-Encoding: chunked\r\n\r\n" + body + "0\r\n\r\n";
  };
  auto sized = [](const std::string& body) {
    return "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  // "cut" splits the 74 bytes as 7 + 13 + 50 + 4, so the 64-digit digest starts 3 bytes into the
  // second chunk and ends in the fourth. "short" sends 63 digits, "nothex" sends 64 non-hex ones,
  // and "kind" names another algorithm. All three are refused as malformed rather than mismatched.
  struct Case {
    const char* name;
    std::string fields;  // head fields and body
    const char* status;
    const char* word;
  } cases[] = {
      {"whole", head + sized(data + good), "201", ""},
      // The digest starts inside a chunk and ends in the next but one.
      {"cut",
       head +
           chunked({"abcdefg", "hij" + good.substr(0, 10), good.substr(10, 50), good.substr(60)}),
       "201", ""},
      {"changed", head + sized("abcdefghiJ" + good), "400", "digest-mismatch"},
      {"short", head + sized(good.substr(1)), "400", "bad-request"},
      {"nothex", head + sized(data + std::string(64, 'Z')), "400", "bad-request"},
      {"kind", "X-Dsh-Digest-Suffix: md5\r\n" + sized(data + good), "400", "bad-request"},
  };
  for (const auto& c : cases) {
    std::string answer = rawRequest(
        server_.dsPort(), "PUT /archives/A1/docs/" + doc + "/comps/" + c.name +
                              "?mode=create HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                              TestServer::basicHeader() + "Connection: close\r\n" + c.fields);
    // Offset 9 skips "HTTP/1.1 " to reach the three-digit status.
    EXPECT_EQ(answer.compare(9, 3, c.status), 0) << c.name << ": " << answer;
    // For the 201 cases the word is empty, and find("") returns 0, so this check always passes for
    // them.
    EXPECT_NE(answer.find(c.word), std::string::npos) << c.name << ": " << answer;
    if (std::string(c.status) == "201") {
      EXPECT_EQ(storedDigest(doc, c.name), good) << c.name;
      ASSERT_EQ(dshDsGetFile(h_, "A1", doc.c_str(), c.name, path("out").c_str()), 1);
      EXPECT_EQ(readFile(path("out")), data) << c.name;
    } else {
      // A refused upload leaves no component behind.
      EXPECT_EQ(dshIsComp(h_, "A1", doc.c_str(), c.name), 2) << c.name;
    }
  }
}
