// The HTTP routes without a socket: requests built here, bodies held in
// memory (HttpBody's own constructor), over a FileStore in a temporary
// directory, with the audit records they write kept here.
#include "dsserver/http/http_routes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "dsserver/audit/audit_log.h"
#include "dsserver/http/http_listener.h"
#include "dsserver/store/file/file_store.h"
#include "libbase/testsupport_files.h"
#include "libdswire/digest.h"

namespace {

// Keeps every record; refuses them all once `failing`.
class RecordingAudit : public AuditLog {
 public:
  // While `failing` is set, this refuses the event with an error text, so the routes see a write
  // that failed; otherwise it keeps a copy of each event in arrival order.
  bool append(const AuditEvent& e, std::string* error) override {
    if (failing) {
      *error = "disk full";
      return false;
    }
    events.push_back(e);
    return true;
  }
  bool failing = false;
  std::vector<AuditEvent> events;
};

// One answer, reduced to what the tests compare: the status, the whole body (held or streamed) and
// the error word.
struct Answer {
  int status = 0;
  std::string body, error;  // the body (streamed ones too) and X-Dsh-Error
};

class HttpRoutesTest : public ::testing::Test {
 protected:
  // The store serves the single archive A1. The routes get no access checker, so every request is
  // allowed, and they write their records into audit_.
  void SetUp() override {
    store_ = std::make_unique<FileStore>(dir_.path() + "/root",
                                         std::vector<ArchiveConfig>{{"A1", "P1", ""}});
    ASSERT_TRUE(store_->open().ok());
    routes_ = std::make_unique<DsRoutes>(store_.get(), nullptr, &audit_);
  }

  Answer send(const std::string& method, const std::string& target, HttpBody body,
              HttpHeaders headers = {}) {
    HttpRequest req;
    req.method = method;
    req.target = target;
    req.headers = std::move(headers);
    req.remoteAddr = "127.0.0.1";
    req.remotePort = 4000;
    HttpResponse res;
    routes_->serve(req, body, res);
    Answer a;
    a.status = res.status;
    for (const auto& h : res.headers)
      if (h.first == "X-Dsh-Error") a.error = h.second;
    // A streamed answer is read in one call from offset 0 for its full sourceLength.
    if (res.source) {
      a.body.resize(static_cast<size_t>(res.sourceLength));
      EXPECT_TRUE(res.source(0, a.body.data(), a.body.size()));
    } else {
      a.body = res.body;
    }
    return a;
  }
  Answer send(const std::string& method, const std::string& target) {
    return send(method, target, HttpBody(""));
  }

  // Reserves a document id and strips any trailing CR or LF, so the id can go into a path.
  std::string reserve() {
    Answer a = send("POST", "/archives/A1/docids");
    EXPECT_EQ(a.status, 201) << a.body;
    while (!a.body.empty() && (a.body.back() == '\n' || a.body.back() == '\r')) a.body.pop_back();
    return a.body;
  }
  std::string comp(const std::string& docid, const std::string& name = "c") {
    return "/archives/A1/docs/" + docid + "/comps/" + name;
  }
  // Whether tmp/ of the store holds nothing (no upload left behind).
  bool tmpEmpty() {
    // A tmp/ that does not exist counts as empty too.
    std::string tmp = dir_.path() + "/root/tmp";
    return !std::filesystem::exists(tmp) || std::filesystem::is_empty(tmp);
  }

  testsupport::TempDir dir_;
  std::unique_ptr<FileStore> store_;
  RecordingAudit audit_;
  std::unique_ptr<DsRoutes> routes_;
};

std::string sha(const std::string& data) {
  Sha256 s;
  s.update(data.data(), data.size());
  return s.finish();
}

TEST_F(HttpRoutesTest, AnUploadInPiecesIsStoredRecordedAndReadBack) {
  std::string docid = reserve();
  // The size is not a multiple of 1024, and there is a letter every 1000 bytes, so a piece that is
  // stored twice, dropped or misplaced changes the bytes read back.
  std::string data(200 * 1024 + 17, 'x');
  for (size_t i = 0; i < data.size(); i += 1000) data[i] = static_cast<char>('a' + i % 26);
  Answer put = send("PUT", comp(docid) + "?mode=create", HttpBody(data, {}, false, 4096));
  EXPECT_EQ(put.status, 201) << put.body;
  Answer get = send("GET", comp(docid));
  EXPECT_EQ(get.status, 200);
  EXPECT_TRUE(get.body == data);
  // The reservation is audited too, which is why the upload's record is at index 1.
  ASSERT_EQ(audit_.events.size(), 2u);  // the reservation, then the upload
  EXPECT_EQ(audit_.events[1].action, "create");
  EXPECT_EQ(audit_.events[1].size, static_cast<int64_t>(data.size()));
  EXPECT_EQ(audit_.events[1].sha256, sha(data));
  EXPECT_EQ(audit_.events[1].client, "127.0.0.1:4000");
  EXPECT_TRUE(tmpEmpty());
}

TEST_F(HttpRoutesTest, WhatDoesNotArriveWholeAndUnchangedIsNotStored) {
  std::string docid = reserve();
  std::string data = "the data the client meant";
  struct Case {
    const char* what;
    HttpBody body;
    HttpHeaders headers;
    const char* error;
  };
  std::vector<Case> cases;
  cases.push_back({"cut short", HttpBody(data.substr(0, 10), {}, true), {}, "bad-request"});
  cases.push_back({"trailer digest of other data",
                   HttpBody(data, {{digest::kHeader, digest::toField(sha("other"))}}),
                   {},
                   "digest-mismatch"});
  cases.push_back({"header digest of other data",
                   HttpBody(data),
                   {{digest::kHeader, digest::toField(sha("other"))}},
                   "digest-mismatch"});
  // Each case is a fresh attempt on the same component name. After each one the component is still
  // absent, no audit record was added and no temporary file remains.
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Counted per case, so a record left by an earlier case cannot hide a record from this one.
    size_t records = audit_.events.size();
    Answer a = send("PUT", comp(docid) + "?mode=create", std::move(c.body), c.headers);
    EXPECT_EQ(a.status, 400) << a.body;
    EXPECT_EQ(a.error, c.error);
    EXPECT_EQ(send("GET", comp(docid)).status, 404);
    EXPECT_EQ(audit_.events.size(), records);
    EXPECT_TRUE(tmpEmpty());
  }
}

TEST_F(HttpRoutesTest, RefusedRequestsChangeNothing) {
  std::string docid = reserve();
  // Storing "one" first gives the refused requests, which each send "two", something they could
  // overwrite.
  ASSERT_EQ(send("PUT", comp(docid) + "?mode=create", HttpBody("one")).status, 201);
  size_t records = audit_.events.size();
  struct Case {
    const char* what;
    std::string method, target;
    int status;
    const char* error;
  };
  const Case cases[] = {
      {"unknown route", "PATCH", comp(docid), 404, "no-such-request"},
      {"unknown archive", "PUT", "/archives/ZZ/docs/" + docid + "/comps/c?mode=create", 404,
       "unknown-archive"},
      {"bad mode", "PUT", comp(docid) + "?mode=sideways", 400, "bad-request"},
      {"create over an existing one", "PUT", comp(docid) + "?mode=create", 409, "exists"},
      {"malformed target", "GET", "/archives/A1/docs/%zz", 400, "bad-request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Answer a = send(c.method, c.target, HttpBody("two"));
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(a.error, c.error);
  }
  // After all the refusals the component still holds "one", and no record was added.
  EXPECT_EQ(send("GET", comp(docid)).body, "one");
  EXPECT_EQ(audit_.events.size(), records);
}

TEST_F(HttpRoutesTest, AChangeThatCannotBeRecordedIsAnsweredAsAFailure) {
  std::string docid = reserve();
  // From here every audit append fails, so the upload that follows cannot be recorded.
  audit_.failing = true;
  Answer a = send("PUT", comp(docid) + "?mode=create", HttpBody("data"));
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.error, "audit-failed");
}

}  // namespace
