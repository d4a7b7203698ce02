// The dsh... functions over an HTTP engine (libcurl's, curl_engine.cc): one
// engine (and so one kept-alive connection) per DshHandle; bodies stream
// from and to files.
#include "libdsh/dsh.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "libdsh/http_engine.h"
#include "libdswire/digest.h"
#include "libdswire/member_id.h"
#include "libdswire/wire.h"
#include "libio/io.h"

// The limits of the C interface are those of the wire.
static_assert(DSH_MAX_ARCHIVE_ID == wire::kMaxArchiveId);
// The remaining limits follow the same rule. A wire limit that the C header does not match stops
// the build here, so the two sides cannot cut fields to different lengths.
static_assert(DSH_MAX_DOCID == wire::kMaxDocId);
static_assert(DSH_MAX_COMP_NAME == wire::kMaxCompName);
static_assert(DSH_MAX_TYPE == wire::kMaxType);
static_assert(DSH_MAX_SHORT == wire::kMaxShort);
static_assert(DSH_MAX_TIMESTAMP == wire::kMaxTimestamp);
static_assert(DSH_DIGEST_LENGTH == wire::kDigestSuffixLength);

namespace {

// Seconds. dshOpenWithEngine replaces these with DSH_READ_TIMEOUT and DSH_CONNECT_TIMEOUT when
// those are set to positive numbers, and dshSetReadTimeout can change the read timeout later.
constexpr int kDefaultReadTimeout = 120;
constexpr int kDefaultConnectTimeout = 30;
// Bytes of a refusal's body kept for the error text; receive drops the rest. kMaxTextBody caps
// answers collected into a std::string at 64 MiB, and a larger answer fails the request as a local
// error.
constexpr size_t kMaxErrorBody = 4096;
constexpr size_t kMaxTextBody = 64 * 1024 * 1024;

// Error state of the last failed dshOpen, which has no handle to hold it. The mutex guards all
// three values, because dshGetLastError, dshGetLastErrno and dshServerUnreachable read them when
// given a null handle.
std::mutex openErrorMutex;
std::string openError;
int openErrno = 0;
bool openUnreachable = false;

// A variable that is unset or empty gives the fallback, and so does a value out of range: 0 or
// less with positiveOnly, below 0 otherwise. atoi turns text that is not a number into 0, so "abc"
// falls back for a timeout but yields 0 for the meta limits. Example: DSH_READ_TIMEOUT=0 keeps
// 120.
int envInt(const char* name, int fallback, bool positiveOnly) {
  const char* v = getenv(name);
  if (!v || !*v) return fallback;
  int value = atoi(v);
  if (positiveOnly ? value <= 0 : value < 0) return fallback;
  return value;
}

// The copy is malloc'd and NUL-terminated, so C callers release it with dshFree (free). Returns
// nullptr when memory runs out. A NUL inside s is copied too, but it ends the C string early.
char* copyText(const std::string& s) {
  char* p = static_cast<char*>(malloc(s.size() + 1));
  if (!p) return nullptr;
  memcpy(p, s.data(), s.size());
  p[s.size()] = '\0';
  return p;
}

// Turns a null C argument into the empty string, so optional arguments can be used as std::string.
std::string str(const char* s) { return s ? s : ""; }

// Cuts value to size - 1 characters and always terminates. Example: size 7 and "1234567" store
// "123456".
void copyField(char* dest, size_t size, const std::string& value) {
  size_t n = std::min(size - 1, value.size());
  memcpy(dest, value.data(), n);
  dest[n] = '\0';
}

// Where an upload body comes from: the metadata block, then a file
// descriptor or a memory buffer, then the SHA-256 of that data as 64 hex
// digits, computed while the data streams past.
struct UploadSource : EngineBody {
  // Sent first and verbatim; it is never part of the digest or the CRC.
  std::string meta;
  // Only used when buffer is null, because readData checks buffer first.
  int fd = -1;
  const char* buffer = nullptr;
  int64_t length = 0;    // bytes of data after the metadata block
  int64_t position = 0;  // over meta + data + digest
  // Set when the data could not be read. performOnce then reports a local-file error, and perform
  // does not send the request again.
  bool failed = false;
  Sha256 sha;            // of data bytes [0, hashed)
  bool withCrc = false;  // also the CRC-32 of the same bytes
  uLong crc = 0;
  // Count of leading data bytes already fed to sha (and crc). hashUpTo compares this with the read
  // position to catch up or to start over.
  int64_t hashed = 0;
  std::string digest;      // set once the data was read to its end
  bool withDigest = true;  // false: the body is the data alone
  // Example: a 40-byte metadata block and length 1000 give dataEnd 1040, and with the digest,
  // total 1040 + kDigestSuffixLength.
  int64_t dataEnd() const { return static_cast<int64_t>(meta.size()) + length; }
  int64_t total() const override {
    return dataEnd() + (withDigest ? wire::kDigestSuffixLength : 0);
  }
  ssize_t read(char* out, size_t n) override;
  // Moves only `position`. The hash state is brought back in line on the next read by hashUpTo, so
  // a rewind for a resend needs no other bookkeeping here. Offsets outside 0..total() are refused.
  bool seek(int64_t offset) override {
    if (offset < 0 || offset > total()) return false;
    position = offset;
    return true;
  }
};

// Copies up to n data bytes at dataPos to out; the count, or -1.
ssize_t readData(UploadSource* src, char* out, size_t n, int64_t dataPos) {
  // The buffer path copies n bytes as asked, since read bounds n by length - dataPos. The file
  // path reads at the absolute offset with preadFull, so the descriptor's own offset plays no
  // part. A 0 there means the file ended before `length`, and it is returned as -1.
  if (src->buffer) {
    memcpy(out, src->buffer + dataPos, n);
    return static_cast<ssize_t>(n);
  }
  int64_t got = io::preadFull(src->fd, out, n, dataPos);
  return got > 0 ? static_cast<ssize_t>(got) : -1;  // 0: the file shrank
}

// Brings the running digest to data position `to`: the engine rewinds a body
// it has to send again, and the digest follows. True when it could.
bool hashUpTo(UploadSource* src, int64_t to) {
  // The hash runs strictly in order. When the engine rewound behind what was already hashed, it
  // restarts from byte 0 instead of going back. Example: hashed 5000 and to 2000 means a reset,
  // then bytes 0..2000 are read again.
  if (src->hashed > to) {
    src->sha.reset();
    src->crc = crc32_z(0L, Z_NULL, 0);
    src->hashed = 0;
  }
  // 64 KiB on the stack. Bytes that are hashed again are read from the source once more, not kept
  // in memory.
  char piece[64 * 1024];
  while (src->hashed < to) {
    size_t want = static_cast<size_t>(std::min<int64_t>(to - src->hashed, sizeof piece));
    ssize_t got = readData(src, piece, want, src->hashed);
    // A short or failed read stops the catch-up. The caller marks the body failed.
    if (got < 0) return false;
    src->sha.update(piece, static_cast<size_t>(got));
    if (src->withCrc)
      src->crc = crc32_z(src->crc, reinterpret_cast<Bytef*>(piece), static_cast<z_size_t>(got));
    src->hashed += got;
  }
  return true;
}

// The body: the metadata block, the data and its digest behind it.
ssize_t UploadSource::read(char* out, size_t want) {
  // Fills `out` across the boundaries between metadata, data and digest in one call. It returns
  // fewer than `want` bytes only at the end of the body, where 0 means the body is complete.
  UploadSource* src = this;
  size_t done = 0;
  int64_t metaLength = static_cast<int64_t>(src->meta.size());
  while (done < want && src->position < src->total()) {
    if (src->position < metaLength) {
      size_t n = std::min<size_t>(want - done, static_cast<size_t>(metaLength - src->position));
      memcpy(out + done, src->meta.data() + src->position, n);
      done += n;
      src->position += static_cast<int64_t>(n);
      continue;
    }
    // Reached only when withDigest is set, because total() equals dataEnd() otherwise. If the data
    // did not stream through in order, hashUpTo reads the missing bytes before the digest is
    // finished. Once finished, a resend copies the same digits again.
    if (src->position >= src->dataEnd()) {
      if (src->digest.empty()) {
        if (!hashUpTo(src, src->length)) {
          src->failed = true;
          return -1;
        }
        src->digest = src->sha.finish();
      }
      // Offset inside the digest. Example: position dataEnd() + 10 sends digits from the eleventh
      // onward.
      int64_t at = src->position - src->dataEnd();
      size_t n = std::min<size_t>(want - done, src->digest.size() - static_cast<size_t>(at));
      memcpy(out + done, src->digest.data() + at, n);
      done += n;
      src->position += static_cast<int64_t>(n);
      continue;
    }
    int64_t dataPos = src->position - metaLength;
    // Bounded by what is left of the data, so the buffer path of readData never reads past
    // `length`.
    size_t n = std::min<size_t>(want - done, static_cast<size_t>(src->length - dataPos));
    // Once the digest is final, data sent again is only copied, not hashed a second time.
    bool hashing = src->digest.empty();
    // The hash is first brought exactly to dataPos, so the bytes read next extend it in order.
    // After a rewind, this rehashes from 0 up to dataPos.
    ssize_t got = hashing && !hashUpTo(src, dataPos) ? -1 : readData(src, out + done, n, dataPos);
    if (got < 0) {
      src->failed = true;  // the file shrank or cannot be read
      return -1;
    }
    // A file read may return fewer bytes than asked; only the bytes actually read are hashed and
    // counted.
    n = static_cast<size_t>(got);
    if (hashing) {
      src->sha.update(out + done, n);
      if (src->withCrc) src->crc = crc32_z(src->crc, reinterpret_cast<Bytef*>(out + done), n);
      src->hashed += got;
    }
    done += n;
    src->position += static_cast<int64_t>(n);
  }
  return static_cast<ssize_t>(done);
}

// Where a download goes: a file descriptor or a memory buffer with a limit.
// The body of a refusal always goes to `errorBody`.
struct DownloadSink {
  // receive uses the first of fd, buffer or text that is set. With none set, data is counted and
  // hashed, then dropped; performOnce's discard sink and memberStored rely on this.
  int fd = -1;
  char* buffer = nullptr;
  // Most bytes the buffer takes; an answer that would go past it fails the transfer.
  int64_t capacity = 0;
  std::string* text = nullptr;
  // Counts data bytes of 2xx answers only; a refusal's body goes to errorBody instead.
  int64_t received = 0;
  bool failed = false;
  std::string errorBody;
  Sha256* sha = nullptr;  // digest of the data received, when wanted
};

// A piece of the answer's body: a refusal's (kept up to a limit) or the
// data. False when the data cannot be taken.
bool receive(DownloadSink* sink, long code, const char* data, size_t n) {
  // Any non-2xx code is a refusal. Its body is kept up to kMaxErrorBody and never fails the
  // transfer. Example: with 4000 bytes kept, a 500-byte piece adds 96.
  if (code < 200 || code >= 300) {
    size_t room = kMaxErrorBody - std::min(kMaxErrorBody, sink->errorBody.size());
    sink->errorBody.append(data, std::min(room, n));
    return true;
  }
  if (sink->fd >= 0) {
    // False tells the engine the data cannot be taken, and `failed` lets performOnce report it as
    // a local error.
    if (!io::writeAll(sink->fd, data, n)) {
      sink->failed = true;
      return false;
    }
  } else if (sink->buffer) {
    // Checked before copying. Example: capacity 100, received 90 and a 20-byte piece fail without
    // writing anything.
    if (sink->received + static_cast<int64_t>(n) > sink->capacity) {
      sink->failed = true;
      return false;
    }
    memcpy(sink->buffer + sink->received, data, n);
  } else if (sink->text) {
    if (sink->text->size() + n > kMaxTextBody) {
      sink->failed = true;
      return false;
    }
    sink->text->append(data, n);
  }
  // The digest covers only data that was taken, in the order it arrived.
  if (sink->sha) sink->sha->update(data, n);
  sink->received += static_cast<int64_t>(n);
  return true;
}

// Header values read from one answer; each stays empty when its header is absent.
struct HeaderValues {
  // The server's short error word. It tells unknown archives, documents and components apart from
  // other 404s, and marks a 403 as "forbidden".
  std::string errorWord;
  std::string admsStatus;
  // Total size of the component; checkPart uses it to know when a walk of parts is complete.
  std::string size;
  std::string digest;  // Repr-Digest as sent
  std::string digestSuffix;
};

// One header line of the answer: keeps the values libdsh reads.
void takeHeader(HeaderValues* values, const char* data, size_t n) {
  // Lines without a colon, such as the status line or the blank end line, are skipped. Names match
  // without regard to case, and a repeated header keeps its last value. Example: "X-Size:  12
  // \r\n" gives "12".
  std::string line(data, n);
  size_t colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    std::string value = line.substr(colon + 1);
    size_t b = value.find_first_not_of(" \t");
    size_t e = value.find_last_not_of(" \t\r\n");
    // A value made only of blanks becomes empty.
    value = b == std::string::npos ? "" : value.substr(b, e - b + 1);
    if (strcasecmp(name.c_str(), wire::kErrorHeader) == 0)
      values->errorWord = value;
    else if (strcasecmp(name.c_str(), wire::kAdmsStatusHeader) == 0)
      values->admsStatus = value;
    else if (strcasecmp(name.c_str(), wire::kSizeHeader) == 0)
      values->size = value;
    else if (strcasecmp(name.c_str(), digest::kHeader) == 0)
      values->digest = value;
    else if (strcasecmp(name.c_str(), wire::kDigestSuffixHeader) == 0)
      values->digestSuffix = value;
  }
}

// State of the meta document being filled. A reserved base document id gets member ids formed from
// base and index by memberid::format.
struct MtaState {
  bool open = false;
  // Index of the member handed out last. written is the index of the last member whose write was
  // attempted, whether it worked or not, so a member is pending while written == index - 1.
  int index = 0;
  int written = 0;
  time_t openedAt = 0;
  // Sum of the lengths of members stored so far, compared with maxMtaSize before the next member
  // is handed out.
  int64_t size = 0;
  std::string base, archive, type;
  // Forces the next dshMtaOpenDoc to reserve a new base document instead of adding to this one.
  bool startNew = false;
  // Temporary file that collects one member between dshMtaBeginAppend and dshMtaEndAppend;
  // dshClose closes it if it is still open.
  FILE* appendFile = nullptr;
  std::string appendAppType;
};

}  // namespace

// One session: the engine, server address, settings and the state of the last request. It holds no
// lock; each function reads and changes the fields directly.
struct DshHandle {
  std::unique_ptr<HttpEngine> engine;
  std::string scheme;
  // Example: a given "::1" is stored as "[::1]" here.
  std::string host;      // as used in URLs (IPv6 in brackets)
  std::string hostName;  // as given
  // dsPort serves the data requests and admsPort serves dshAdmsCommand. The error text names
  // whichever port the failed request used.
  int dsPort = 0;
  int admsPort = 0;
  std::string caFile;
  std::string certFile, keyFile;  // client certificate, when set
  int readTimeout = kDefaultReadTimeout;
  int connectTimeout = kDefaultConnectTimeout;
  std::string user, application;
  // The set flags tell an unset value from an empty one; headers are sent only for set values.
  bool userSet = false, applicationSet = false;
  // The logon, sent as Basic credentials; wiped by clearCredentials.
  std::string authUser, authPassword;
  bool credentials = false;
  // Seconds a dshIsArchive result stays cached; 0 or less stops cache lookups. aidCache maps an
  // archive id to its result (1 or 2) and the time it was taken.
  int aidRefresh = 3600;
  std::map<std::string, std::pair<int, time_t>> aidCache;
  std::string lastError;
  int lastErrno = 0;
  // Digest of the last successful upload. dshGetLastDigest returns a pointer into this string,
  // which stays valid until the string next changes or the handle is closed.
  std::string lastDigest;
  // dshSetUploadCrc32: the CRC-32 of the next files' data is taken too.
  bool crcWanted = false;
  // True only when the last upload succeeded and its CRC-32 covers all its data.
  bool lastCrcValid = false;
  uint32_t lastCrc = 0;
  // The server said at dshOpen that it takes the digest behind the data.
  // Any other server would store the digits as part of the component.
  bool digestSuffix = false;
  // A component read in parts from its start, in order: checked against
  // its digest when the last part arrives.
  struct PartWalk {
    std::string component;  // aid/docid/name; "" = no walk
    std::string digest;     // as the archive keeps it
    // The offset at which the next part must start for the walk to go on.
    int64_t next = 0;
    Sha256 sha;
  } walk;
  // Riding through an outage (dshSetOutageWait).
  int outageWait = 0;
  DshOutageHook outageHook = nullptr;
  void* outageUser = nullptr;
  bool inOutage = false;
  // After the wait ran out, further requests fail without sleeping until some request gets an
  // answer and endOutage clears it.
  bool outageGivenUp = false;
  std::chrono::steady_clock::time_point outageSince;
  // The last request was sent again after its connection broke: it may
  // have been carried out before.
  bool replayed = false;
  // The last failure was that the server could not be reached.
  bool unreachable = false;
  // Limits on one meta document: seconds since it was opened, members, and bytes. The environment
  // can replace each default at dshOpen.
  int maxMtaTime = 300;
  int maxMtaIndex = 50;
  int64_t maxMtaSize = 10485100;
  MtaState mta;

  std::string dsBase() const { return scheme + "://" + host + ":" + std::to_string(dsPort); }
  std::string admsBase() const { return scheme + "://" + host + ":" + std::to_string(admsPort); }
};

namespace {

// The bytes are overwritten before the strings are emptied, so clearing does not leave the logon
// readable in their buffers.
void clearCredentials(DshHandle* h) {
  io::wipe(h->authUser.data(), h->authUser.size());
  io::wipe(h->authPassword.data(), h->authPassword.size());
  h->authUser.clear();
  h->authPassword.clear();
  h->credentials = false;
}

// Message form "op: server host:port: cause", for example "dshDsLock: server h:8001: refused (HTTP
// 409)". The port is admsPort when `adms` is set.
void setError(DshHandle* h, const char* op, int number, const std::string& cause,
              bool adms = false) {
  h->lastErrno = number;
  h->lastError = std::string(op) + ": server " + h->hostName + ":" +
                 std::to_string(adms ? h->admsPort : h->dsPort) + ": " + cause;
}

// One call's request as perform and performOnce take it; engineRequest turns it into what the
// engine takes.
struct Request {
  const char* op = "";
  std::string method = "GET";
  std::string url;
  bool adms = false;
  // Null for requests without a body.
  UploadSource* upload = nullptr;
  // Adds the metadata length header, which marks where the metadata block ends and the data
  // begins.
  bool hasMeta = false;
  // Null sends the answer's data to a discard sink that still keeps a refusal's text.
  DownloadSink* download = nullptr;
  // Sending it again after its connection broke stores nothing twice.
  bool replayable = false;
};

struct Reply {
  // 0 when no HTTP answer arrived; performOnce also forces 0 on a transport fault.
  long status = 0;
  EngineFault fault = EngineFault::kNone;
  HeaderValues headers;
  std::string errorBody;
};

// Faults not listed here, such as not reached or broken, all count as connection problems.
int engineErrorNumber(EngineFault fault) {
  switch (fault) {
    case EngineFault::kTimeout:
      return DSH_ERR_TIMEOUT;
    case EngineFault::kTls:
      return DSH_ERR_TLS;
    case EngineFault::kInternal:
      return DSH_ERR_INTERNAL;
    case EngineFault::kBadUrl:
      return DSH_ERR_PARAMETER;
    default:
      return DSH_ERR_CONNECTION;
  }
}

// The request as the engine takes it.
EngineRequest engineRequest(DshHandle* h, const Request& req) {
  EngineRequest e;
  e.method = req.method;
  e.url = req.url;
  e.body = req.upload;
  // Any request that is neither a GET nor replayable asks for a fresh connection. GETs and
  // replayable requests may use the kept-alive one.
  e.freshConnection = !req.replayable && req.method != "GET";
  e.connectTimeout = h->connectTimeout;
  e.readTimeout = h->readTimeout;
  e.caFile = h->caFile;
  e.certFile = h->certFile;
  e.keyFile = h->keyFile;
  e.credentials = h->credentials;
  // The password is copied only when credentials are set; performOnce wipes this copy afterwards.
  if (h->credentials) {
    e.user = h->authUser;
    e.password = h->authPassword;
  }
  if (h->userSet)
    e.headers.push_back(std::string(wire::kUserHeader) + ": " + wire::encode(h->user));
  if (h->applicationSet)
    e.headers.push_back(std::string(wire::kApplicationHeader) + ": " +
                        wire::encode(h->application));
  if (req.upload && req.hasMeta)
    e.headers.push_back(std::string(wire::kMetaLengthHeader) + ": " +
                        std::to_string(req.upload->meta.size()));
  // Announced whenever the digest follows the data; dshAdmsCommand, with withDigest off, sends no
  // such header.
  if (req.upload && req.upload->withDigest)
    e.headers.push_back(std::string(wire::kDigestSuffixHeader) + ": " + wire::kDigestSuffixKind);
  return e;
}

// Sends one request once. True when the server answered with 2xx;
// otherwise the handle's error is set (and reply->status tells a refusal
// from a transport failure, 0).
bool performOnce(DshHandle* h, const Request& req, Reply* reply) {
  // Headers and body pieces reach takeHeader and receive through the two callbacks while the
  // engine runs. Afterwards the outcome is judged in order: a local read failure, then a local
  // write failure, then an engine fault, then a non-2xx status.
  EngineRequest request = engineRequest(h, req);
  // The password leaves with the request only.
  struct Wipe {
    EngineRequest* r;
    // The destructor runs on every return path, so the password copy in `request` is always
    // overwritten.
    ~Wipe() { io::wipe(r->password.data(), r->password.size()); }
  } wipe{&request};
  // Requests without a download still need somewhere to collect a refusal's body for the error
  // text.
  DownloadSink discard;
  DownloadSink* sink = req.download ? req.download : &discard;
  EngineResult result;
  h->engine->perform(
      request, [&](const char* data, size_t n) { takeHeader(&reply->headers, data, n); },
      [&](long code, const char* data, size_t n) { return receive(sink, code, data, n); }, &result);
  reply->fault = result.fault;
  reply->status = result.status;
  reply->errorBody = sink->errorBody;
  // Local failures are reported in preference to the engine's fault or the HTTP status that came
  // back.
  if (req.upload && req.upload->failed) {
    setError(h, req.op, DSH_ERR_LOCAL_FILE,
             "cannot read the local data (file changed or unreadable)", req.adms);
    return false;
  }
  if (sink->failed) {
    setError(h, req.op, DSH_ERR_LOCAL_FILE,
             sink->fd >= 0 ? std::string("cannot write the local file: ") + strerror(errno)
                           : "the answer is larger than expected",
             req.adms);
    return false;
  }
  if (result.fault != EngineFault::kNone) {
    int number = engineErrorNumber(result.fault);
    std::string cause = result.cause;
    if (number == DSH_ERR_TIMEOUT)
      cause = "no answer within " + std::to_string(h->readTimeout) +
              " seconds (client time-out): " + cause;
    else if (number == DSH_ERR_CONNECTION)
      cause = "connection problem: " + cause;
    // Cleared so that classify and the callers see a transport failure as status 0.
    reply->status = 0;
    setError(h, req.op, number, cause, req.adms);
    return false;
  }
  if (reply->status < 200 || reply->status >= 300) {
    // The refusal text is flattened to one line: trailing line ends are dropped, inner ones become
    // spaces. Example: "busy\r\nretry\n" becomes "busy  retry".
    std::string text = reply->errorBody;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    for (char& ch : text)
      if (ch == '\n' || ch == '\r') ch = ' ';
    if (text.empty()) text = "refused";
    if (reply->status == 401)
      text = (h->credentials
                  ? "the archive server refused the user '" + h->authUser + "' and its password: "
                  : std::string("the archive server wants a user and password "
                                "(none set): ")) +
             text;
    else if (reply->status == 403 && reply->headers.errorWord == "forbidden")
      text = "the user is not allowed to do this: " + text;
    // The error number encodes the status. Example: a 404 gives DSH_ERR_HTTP_BASE + 404.
    setError(h, req.op, DSH_ERR_HTTP_BASE + static_cast<int>(reply->status),
             text + " (HTTP " + std::to_string(reply->status) + ")", req.adms);
    return false;
  }
  return true;
}

// How a failed attempt bears on an outage.
enum class Failure {
  // perform waits only for kNotSent, and resends kMaySent once when the request is replayable.
  kFinal,    // an answer, or a fault that waiting does not mend
  kNotSent,  // the server could not be reached, or said it is ending
  kMaySent,  // the connection broke after the request went out
};

Failure classify(const Reply& reply) {
  // 503 counts as not sent even though an answer arrived, so the outage wait covers it.
  if (reply.status == 503) return Failure::kNotSent;
  if (reply.status != 0) return Failure::kFinal;
  if (reply.fault == EngineFault::kNotReached) return Failure::kNotSent;
  if (reply.fault == EngineFault::kBroken) return Failure::kMaySent;
  return Failure::kFinal;
}

// Whole seconds since the outage began.
int outageAge(const DshHandle* h) {
  auto age = std::chrono::steady_clock::now() - h->outageSince;
  return static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(age).count());
}

// With a hook, the hook alone handles the event, including any sleeping, and a 0 from it for a
// SLEEP event gives up the wait. Without a hook, SLEEP sleeps here, and every event returns 1.
int tell(DshHandle* h, int event, int seconds) {
  if (h->outageHook) return h->outageHook(h->outageUser, event, seconds);
  if (event == DSH_OUTAGE_SLEEP) {
    struct timespec t = {seconds, 0};
    nanosleep(&t, nullptr);
  }
  return 1;
}

// Reports DSH_OUTAGE_END once, with the outage's length in seconds, and clears the give-up state.
void endOutage(DshHandle* h) {
  if (!h->inOutage) return;
  tell(h, DSH_OUTAGE_END, outageAge(h));
  h->inOutage = false;
  h->outageGivenUp = false;
}

// Sends one request, and again while the server is out of reach, as long
// as the handle's outage wait allows (see dshSetOutageWait). A request
// whose connection broke is sent once more at once, when that stores
// nothing twice; a server that cannot be reached then starts the wait.
bool perform(DshHandle* h, const Request& req, Reply* reply) {
  // Cleared on each call; sendMember reads it to know whether a refusal may come from an earlier
  // attempt of the same request.
  h->replayed = false;
  // The sleep doubles after each try, capped at 30 seconds: 1, 2, 4, 8, 16, 30, 30 and so on.
  int pause = 1;
  for (;;) {
    *reply = Reply();
    if (req.download) {
      if (req.download->text) req.download->text->clear();
      req.download->received = 0;
      req.download->errorBody.clear();
    }
    if (performOnce(h, req, reply)) {
      endOutage(h);
      return true;
    }
    Failure f = classify(*reply);
    h->unreachable = f == Failure::kNotSent;
    bool localFault = req.upload && req.upload->failed;
    // A download into a file or buffer cannot take the same bytes twice.
    bool replayable = req.replayable && !(req.download && !req.download->text);
    // A connection that broke after sending gets one immediate resend, and only while outage
    // waiting is on. A second break, or any other failure, goes through the checks below.
    if (h->outageWait > 0 && f == Failure::kMaySent && replayable && !h->replayed && !localFault) {
      h->replayed = true;
      continue;
    }
    if (h->outageWait <= 0 || f != Failure::kNotSent || localFault) {
      // A real answer ends any outage; a 503 or a transport failure leaves it open.
      if (reply->status != 0 && reply->status != 503) endOutage(h);
      return false;
    }
    if (!h->inOutage) {
      h->inOutage = true;
      h->outageGivenUp = false;
      h->outageSince = std::chrono::steady_clock::now();
      // The BEGIN event carries the whole wait in seconds; later events carry the sleep or the
      // outage's age.
      tell(h, DSH_OUTAGE_BEGIN, h->outageWait);
    }
    // After a give-up, requests fail at once, with no sleep, until some request gets an answer.
    if (h->outageGivenUp) return false;
    int left = h->outageWait - outageAge(h);
    // Kept so that a give-up leaves the failed attempt's error in place, whatever happened during
    // the hook calls.
    std::string error = h->lastError;
    int number = h->lastErrno;
    // The sleep is the shorter of the pause and the time left. Example: outageWait 60, age 55 and
    // pause 8 sleep 5 seconds.
    if (left <= 0 || !tell(h, DSH_OUTAGE_SLEEP, std::min(pause, left))) {
      h->outageGivenUp = true;
      tell(h, DSH_OUTAGE_GIVE_UP, outageAge(h));
      h->lastError = error;
      h->lastErrno = number;
      return false;
    }
    pause = std::min(pause * 2, 30);
  }
}

bool checkArgs(DshHandle* h, const char* op,
               std::initializer_list<std::pair<const char*, const char*>> args) {
  // Each null argument is reported by its name; empty strings pass.
  for (const auto& [name, value] : args) {
    if (!value) {
      setError(h, op, DSH_ERR_PARAMETER, std::string("argument '") + name + "' is null");
      return false;
    }
  }
  return true;
}

std::string docUrl(DshHandle* h, const char* aid, const char* docid) {
  // The ids are wire-encoded as path segments.
  return h->dsBase() + "/archives/" + wire::encode(aid) + "/docs/" + wire::encode(docid);
}

std::string compUrl(DshHandle* h, const char* aid, const char* docid, const char* name) {
  return docUrl(h, aid, docid) + "/comps/" + wire::encode(name);
}

std::string metaBlock(const char* type, const char* appType, const char* timestamp,
                      const char* retention, const char* storageTier) {
  wire::Fields f;
  if (type && *type) f["type"] = type;
  if (appType && *appType) f["appType"] = appType;
  if (timestamp && *timestamp) f["timestamp"] = timestamp;
  if (retention && *retention) f["retention"] = retention;
  if (storageTier && *storageTier) f["storageTier"] = storageTier;
  return wire::formatFields(f);
}

// Uploads `source` to url (PUT or POST) with a metadata block and, when
// the server takes it, the digest of the data behind it. A PUT, or a POST
// marked `replayable`, is sent again after a broken connection.
int upload(DshHandle* h, const char* op, const std::string& method, const std::string& url,
           UploadSource* source, bool replayable = false) {
  // The digest follows the data only when the server announced at dshOpen that it takes it.
  source->withDigest = h->digestSuffix;
  // Cleared first, so a failed upload leaves no CRC from an earlier one.
  h->lastCrcValid = false;
  Request req;
  req.op = op;
  req.method = method;
  req.url = url;
  req.upload = source;
  // A PUT is always treated as replayable; a POST only when the caller says so.
  req.replayable = replayable || method == "PUT";
  req.hasMeta = true;
  Reply reply;
  if (!perform(h, req, &reply)) return 0;
  // Without the suffix the digest was still taken as the data streamed.
  if (source->digest.empty() && source->hashed == source->length)
    source->digest = source->sha.finish();
  h->lastDigest = source->digest;
  // The CRC-32 counts only when it is of all the data the server took.
  h->lastCrcValid = source->withCrc && source->hashed == source->length;
  // Copied even when not valid; dshGetLastCrc32 hands it out only when lastCrcValid is set.
  h->lastCrc = static_cast<uint32_t>(source->crc);
  return 1;
}

// The length is fixed when the file is stat'ed. A file that shrinks later fails in readData, and
// bytes added beyond that length are not sent.
int uploadFile(DshHandle* h, const char* op, const std::string& method, const std::string& url,
               const std::string& meta, const char* file, int64_t* size = nullptr) {
  int fd = open(file, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    setError(h, op, DSH_ERR_LOCAL_FILE,
             std::string("cannot open local file '") + file + "': " + strerror(errno));
    return 0;
  }
  struct stat st;
  // Anything that is not a regular file, such as a directory or a pipe, is refused before any
  // request is made.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    setError(h, op, DSH_ERR_LOCAL_FILE,
             std::string("local file '") + file + "' is not a regular file");
    close(fd);
    return 0;
  }
  UploadSource source;
  source.meta = meta;
  source.fd = fd;
  source.length = st.st_size;
  source.withCrc = h->crcWanted;
  source.crc = crc32_z(0L, Z_NULL, 0);
  int rc = upload(h, op, method, url, &source);
  close(fd);
  // The size is reported even when the upload failed.
  if (size) *size = st.st_size;
  return rc;
}

// GET into a text; true on 2xx.
bool getText(DshHandle* h, const char* op, const std::string& url, std::string* text,
             Reply* reply) {
  DownloadSink sink;
  sink.text = text;
  Request req;
  req.op = op;
  req.url = url;
  // A GET that fills only a text can be sent again safely; perform empties the text before each
  // attempt.
  req.replayable = true;
  req.download = &sink;
  return perform(h, req, reply);
}

bool simpleRequest(DshHandle* h, const char* op, const std::string& method,
                   const std::string& url) {
  // Not marked replayable: a non-GET method gets a fresh connection and is never resent after a
  // break. Both the answer's data and a refusal's text go to performOnce's discard sink.
  Request req;
  req.op = op;
  req.method = method;
  req.url = url;
  Reply reply;
  return perform(h, req, &reply);
}

// utcFlag 1 means UTC; any other value means local time. The date takes 9 bytes (8 digits and NUL)
// and the time 7 (6 digits and NUL). Example: when 0 with UTC gives "19700101" and "000000".
void formatDateTime(int64_t when, int utcFlag, char* date, char* timeText) {
  time_t t = static_cast<time_t>(when);
  struct tm tm;
  if (utcFlag == 1)
    gmtime_r(&t, &tm);
  else
    localtime_r(&t, &tm);
  char buffer[64];
  snprintf(buffer, sizeof buffer, "%04d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  copyField(date, 9, buffer);
  snprintf(buffer, sizeof buffer, "%02d%02d%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
  copyField(timeText, 7, buffer);
}

// Only a 404 carrying one of these error words means the item is unknown; any other 404 remains an
// error.
bool isUnknown(const Reply& reply) {
  return reply.status == 404 &&
         (reply.headers.errorWord == "no-component" || reply.headers.errorWord == "no-document");
}

// Sets the host on the handle before pinging, so a failed primary is overwritten by the secondary.
// An IPv6 address (one with a colon, not yet bracketed) gets brackets for URLs. The ping answer
// tells whether the server takes the digest suffix.
bool ping(DshHandle* h, const std::string& host) {
  h->hostName = host;
  h->host = host.find(':') != std::string::npos && host[0] != '[' ? "[" + host + "]" : host;
  std::string text;
  Reply reply;
  if (!getText(h, "dshOpen", h->dsBase() + "/ping", &text, &reply)) return false;
  h->digestSuffix = reply.headers.digestSuffix == wire::kDigestSuffixKind;
  return true;
}

}  // namespace

extern "C" {

// flags is ignored; the C entry always uses the libcurl engine.
DshHandle* dshOpen(const char* primaryHost, const char* secondaryHost, int admsPort, int dsPort,
                   const char* mode, int flags, const char* applicationName) {
  (void)flags;
  return dshOpenWithEngine(newCurlEngine(), primaryHost, secondaryHost, admsPort, dsPort, mode,
                           applicationName);
}

}  // extern "C"

DshHandle* dshOpenWithEngine(std::unique_ptr<HttpEngine> engine, const char* primaryHost,
                             const char* secondaryHost, int admsPort, int dsPort, const char* mode,
                             const char* applicationName) {
  // Records why the open failed in the process-wide open error, since no handle will be returned.
  auto setOpenError = [](int number, const std::string& text, bool unreachable = false) {
    std::lock_guard<std::mutex> guard(openErrorMutex);
    openErrno = number;
    openError = text;
    openUnreachable = unreachable;
  };
  // Null or empty mode means plain http; anything other than "http" or "https" is refused.
  std::string m = mode && *mode ? mode : "http";
  if (m != "http" && m != "https") {
    setOpenError(DSH_ERR_PARAMETER, "dshOpen: mode '" + m + "' is neither 'http' nor 'https'");
    return nullptr;
  }
  // admsPort may be 0; dsPort must lie within 1..65535.
  if (!primaryHost || !*primaryHost || dsPort <= 0 || dsPort > 65535 || admsPort < 0 ||
      admsPort > 65535) {
    setOpenError(DSH_ERR_PARAMETER, "dshOpen: a primary host and valid ports are needed");
    return nullptr;
  }
  // nothrow, so a C caller gets nullptr instead of an exception when memory runs out.
  auto* h = new (std::nothrow) DshHandle;
  if (!h || !engine) {
    delete h;
    setOpenError(DSH_ERR_INTERNAL, "dshOpen: cannot set up the HTTP client");
    return nullptr;
  }
  h->engine = std::move(engine);
  h->scheme = m;
  h->dsPort = dsPort;
  h->admsPort = admsPort;
  if (const char* ca = getenv("DSH_CA_FILE")) h->caFile = ca;
  const char* cert = getenv("DSH_CERT_FILE");
  const char* key = getenv("DSH_KEY_FILE");
  if (cert && *cert) {
    h->certFile = cert;
    h->keyFile = key && *key ? key : cert;  // the key may follow in the file
  }
  h->readTimeout = envInt("DSH_READ_TIMEOUT", kDefaultReadTimeout, true);
  h->connectTimeout = envInt("DSH_CONNECT_TIMEOUT", kDefaultConnectTimeout, true);
  h->maxMtaTime = envInt("MAX_MTA_TIME", 300, false);
  h->maxMtaIndex = envInt("MAX_MTA_INDEX", 50, false);
  // Read as int like the other limits, so MAX_MTA_SIZE takes values up to INT_MAX.
  h->maxMtaSize = envInt("MAX_MTA_SIZE", 10485100, false);
  if (applicationName) {
    h->application = applicationName;
    h->applicationSet = true;
  }
  // The primary host is tried first, then the secondary if given. When both fail, the two messages
  // are joined with "; ", and the error number and unreachable flag come from the last attempt.
  // The handle is then closed.
  if (ping(h, primaryHost)) return h;
  std::string first = h->lastError;
  int number = h->lastErrno;
  if (secondaryHost && *secondaryHost) {
    if (ping(h, secondaryHost)) return h;
    first += "; " + h->lastError;
    number = h->lastErrno;
  }
  setOpenError(number, first, h->unreachable);
  dshClose(h);
  return nullptr;
}

extern "C" {

// Credentials are wiped before the handle goes away; a temporary append file still open is closed.
void dshClose(DshHandle* h) {
  if (!h) return;
  clearCredentials(h);
  if (h->mta.appendFile) fclose(h->mta.appendFile);
  delete h;
}

// Releases any text returned by this library.
void dshFree(void* text) { free(text); }

// Always clears the old logon first. A null user leaves none set; a null password becomes the
// empty password.
void dshSetCredentials(DshHandle* h, const char* user, const char* password) {
  if (!h) return;
  clearCredentials(h);
  if (!user) return;
  h->authUser = user;
  h->authPassword = str(password);
  h->credentials = true;
}

void dshSetUser(DshHandle* h, const char* user) {
  if (!h) return;
  // Cut to DSH_MAX_SHORT characters. A null user unsets the header rather than sending an empty
  // one.
  h->user = str(user).substr(0, DSH_MAX_SHORT);
  h->userSet = user != nullptr;
}

void dshSetApplication(DshHandle* h, const char* application) {
  if (!h) return;
  h->application = str(application).substr(0, DSH_MAX_SHORT);
  h->applicationSet = application != nullptr;
}

// A new interval empties the cache, so no result is kept under the old rule.
void dshSetAidRefreshInterval(DshHandle* h, int seconds) {
  if (!h) return;
  h->aidRefresh = seconds;
  h->aidCache.clear();
}

// A set user comes back as a copy for dshFree; an unset user gives nullptr.
char* dshGetUser(DshHandle* h) { return h && h->userSet ? copyText(h->user) : nullptr; }

char* dshGetApplication(DshHandle* h) {
  return h && h->applicationSet ? copyText(h->application) : nullptr;
}

// Values of 0 or less are ignored and the current timeout stays.
void dshSetReadTimeout(DshHandle* h, int seconds) {
  if (h && seconds > 0) h->readTimeout = seconds;
}

// A null handle reads the process-wide dshOpen error. Either way, no error text gives nullptr.
char* dshGetLastError(DshHandle* h) {
  if (!h) {
    std::lock_guard<std::mutex> guard(openErrorMutex);
    return openError.empty() ? nullptr : copyText(openError);
  }
  return h->lastError.empty() ? nullptr : copyText(h->lastError);
}

int dshServerUnreachable(DshHandle* h) {
  if (!h) {
    std::lock_guard<std::mutex> guard(openErrorMutex);
    return openUnreachable ? 1 : 0;
  }
  return h->unreachable ? 1 : 0;
}

// A null handle gives "", never nullptr.
const char* dshGetLastDigest(DshHandle* h) { return h ? h->lastDigest.c_str() : ""; }

void dshSetUploadCrc32(DshHandle* h, int on) {
  if (h) h->crcWanted = on != 0;
}

// Returns 0, leaving *crc as it was, unless the last upload succeeded with the CRC enabled and
// covering all its data.
int dshGetLastCrc32(DshHandle* h, uint32_t* crc) {
  if (!h || !h->lastCrcValid) return 0;
  *crc = h->lastCrc;
  return 1;
}

int dshGetLastErrno(DshHandle* h) {
  if (!h) {
    std::lock_guard<std::mutex> guard(openErrorMutex);
    return openErrno;
  }
  return h->lastErrno;
}

char* dshDsReserveDocId(DshHandle* h, const char* aid, const char* docid) {
  // Any docid proposal is optional; without one, the server chooses the id. The answer must be a
  // valid document id once trailing line ends are cut, or the call fails as a protocol error.
  if (!h || !checkArgs(h, "dshDsReserveDocId", {{"archiveId", aid}})) return nullptr;
  std::string url = h->dsBase() + "/archives/" + wire::encode(aid) + "/docids";
  if (docid && *docid) url += "?docid=" + wire::encode(docid);
  Request req;
  req.op = "dshDsReserveDocId";
  req.method = "POST";
  req.url = url;
  req.replayable = true;  // at worst an unused id is left behind
  std::string text;
  DownloadSink sink;
  sink.text = &text;
  req.download = &sink;
  Reply reply;
  if (!perform(h, req, &reply)) return nullptr;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (!wire::isDocId(text)) {
    setError(h, "dshDsReserveDocId", DSH_ERR_PROTOCOL, "the server sent a malformed document id");
    return nullptr;
  }
  return copyText(text);
}

// Negative seconds count as 0, which turns waiting off. The hook and its user pointer are stored
// even then.
void dshSetOutageWait(DshHandle* h, int seconds, DshOutageHook hook, void* user) {
  if (!h) return;
  h->outageWait = seconds > 0 ? seconds : 0;
  h->outageHook = hook;
  h->outageUser = user;
}

int dshDsReleaseDocId(DshHandle* h, const char* aid, const char* docid) {
  const char* op = "dshDsReleaseDocId";
  if (!h || !checkArgs(h, op, {{"archiveId", aid}, {"docId", docid}})) return 0;
  std::string url =
      h->dsBase() + "/archives/" + wire::encode(aid) + "/docids/" + wire::encode(docid);
  // DELETE through simpleRequest, so it is never resent after a broken connection.
  return simpleRequest(h, op, "DELETE", url) ? 1 : 0;
}

int dshDsCreateFile3(DshHandle* h, const char* aid, const char* docid, const char* name,
                     const char* type, const char* file, const char* appType, const char* timestamp,
                     const char* retention, const char* reserved, const char* storageTier) {
  (void)reserved;
  // reserved is ignored. ?mode=create sets the create mode; the file's data streams from disk
  // through uploadFile.
  if (!h || !checkArgs(h, "dshDsCreateFile3",
                       {{"archiveId", aid}, {"docId", docid}, {"compName", name}, {"file", file}}))
    return 0;
  return uploadFile(h, "dshDsCreateFile3", "PUT", compUrl(h, aid, docid, name) + "?mode=create",
                    metaBlock(type, appType, timestamp, retention, storageTier), file);
}

int dshDsUpdateFile3(DshHandle* h, const char* aid, const char* docid, const char* name,
                     const char* type, const char* file, const char* appType, const char* timestamp,
                     const char* storageTier) {
  if (!h || !checkArgs(h, "dshDsUpdateFile3",
                       {{"archiveId", aid}, {"docId", docid}, {"compName", name}, {"file", file}}))
    return 0;
  // The same upload as create, with mode=update and no retention in the metadata.
  return uploadFile(h, "dshDsUpdateFile3", "PUT", compUrl(h, aid, docid, name) + "?mode=update",
                    metaBlock(type, appType, timestamp, nullptr, storageTier), file);
}

// The length is checked against the buffer: length 0 with a null buffer uses "", so readData is
// never handed a null pointer. The CRC is not taken for buffer uploads, so lastCrcValid stays
// false.
static int bufferUpload(DshHandle* h, const char* op, const char* aid, const char* docid,
                        const char* name, const char* type, const char* buffer, int64_t length,
                        const char* appType, const char* mode) {
  if (!h || !checkArgs(h, op, {{"archiveId", aid}, {"docId", docid}, {"compName", name}})) return 0;
  if (length < 0 || (length > 0 && !buffer)) {
    setError(h, op, DSH_ERR_PARAMETER, "no buffer or a negative length");
    return 0;
  }
  UploadSource source;
  source.meta = metaBlock(type, appType, nullptr, nullptr, nullptr);
  source.buffer = buffer ? buffer : "";
  source.length = length;
  return upload(h, op, "PUT", compUrl(h, aid, docid, name) + "?mode=" + mode, &source);
}

int dshDsCreate(DshHandle* h, const char* aid, const char* docid, const char* name,
                const char* type, const char* buffer, int64_t length, const char* appType) {
  return bufferUpload(h, "dshDsCreate", aid, docid, name, type, buffer, length, appType, "create");
}

int dshDsUpdate(DshHandle* h, const char* aid, const char* docid, const char* name,
                const char* type, const char* buffer, int64_t length, const char* appType) {
  return bufferUpload(h, "dshDsUpdate", aid, docid, name, type, buffer, length, appType, "update");
}

int dshDsAppendData(DshHandle* h, const char* aid, const char* docid, const char* name,
                    const char* buffer, int64_t length) {
  const char* op = "dshDsAppendData";
  // A POST without a metadata block and not marked replayable, so a broken connection is not
  // resent.
  if (!h || !checkArgs(h, op, {{"archiveId", aid}, {"docId", docid}, {"compName", name}})) return 0;
  if (length < 0 || (length > 0 && !buffer)) {
    setError(h, op, DSH_ERR_PARAMETER, "no buffer or a negative length");
    return 0;
  }
  UploadSource source;
  source.buffer = buffer ? buffer : "";
  source.length = length;
  return upload(h, op, "POST", compUrl(h, aid, docid, name) + "/append", &source);
}

int dshDsDelete(DshHandle* h, const char* aid, const char* docid, const char* name) {
  const char* op = "dshDsDelete";
  if (!h || !checkArgs(h, op, {{"archiveId", aid}, {"docId", docid}})) return 0;
  // A null or empty name deletes the whole document instead of one component.
  std::string url = name && *name ? compUrl(h, aid, docid, name) : docUrl(h, aid, docid);
  return simpleRequest(h, op, "DELETE", url) ? 1 : 0;
}

int dshDsLock(DshHandle* h, const char* aid, const char* docid) {
  if (!h || !checkArgs(h, "dshDsLock", {{"archiveId", aid}, {"docId", docid}})) return 0;
  // POST that is not replayable, so after a broken connection the lock is not asked for again.
  return simpleRequest(h, "dshDsLock", "POST", docUrl(h, aid, docid) + "/lock") ? 1 : 0;
}

int dshDsUnlock(DshHandle* h, const char* aid, const char* docid) {
  if (!h || !checkArgs(h, "dshDsUnlock", {{"archiveId", aid}, {"docId", docid}})) return 0;
  return simpleRequest(h, "dshDsUnlock", "POST", docUrl(h, aid, docid) + "/unlock") ? 1 : 0;
}

// Status fields of a component; 1 = found, 2 = unknown, 0 = error.
static int compFields(DshHandle* h, const char* op, const char* aid, const char* docid,
                      const char* name, wire::Fields* fields) {
  // GETs the component's status fields. A refusal that names the document or component unknown
  // gives 2 and leaves the HTTP error set; any other failure gives 0.
  if (!h || !checkArgs(h, op, {{"archiveId", aid}, {"docId", docid}, {"compName", name}})) return 0;
  std::string text;
  Reply reply;
  if (!getText(h, op, compUrl(h, aid, docid, name) + "/status", &text, &reply))
    return isUnknown(reply) ? 2 : 0;
  if (!wire::parseFields(text, fields)) {
    setError(h, op, DSH_ERR_PROTOCOL, "malformed status answer");
    return 0;
  }
  return 1;
}

char* dshGetCompSize(DshHandle* h, const char* aid, const char* docid, const char* name) {
  wire::Fields f;
  if (compFields(h, "dshGetCompSize", aid, docid, name, &f) != 1) return nullptr;
  int64_t size = 0;
  // A missing, unparsable or negative size is a protocol error. The size comes back as decimal
  // text, for example "1048576".
  if (!wire::parseInt64(f["size"], &size) || size < 0) {
    setError(h, "dshGetCompSize", DSH_ERR_PROTOCOL, "malformed size in the answer");
    return nullptr;
  }
  return copyText(std::to_string(size));
}

int dshIsComp(DshHandle* h, const char* aid, const char* docid, const char* name) {
  wire::Fields f;
  return compFields(h, "dshIsComp", aid, docid, name, &f);
}

int dshIsArchive(DshHandle* h, const char* aid) {
  const char* op = "dshIsArchive";
  if (!h || !checkArgs(h, op, {{"archiveId", aid}})) return 0;
  time_t now = time(nullptr);
  auto it = h->aidCache.find(aid);
  // A cached result is used while it is at most aidRefresh seconds old. Example: with 3600, a
  // result from 3600 seconds ago is still used; one second later the server is asked again.
  if (h->aidRefresh > 0 && it != h->aidCache.end() && now - it->second.second <= h->aidRefresh)
    return it->second.first;
  std::string text;
  Reply reply;
  int result = 0;
  if (getText(h, op, h->dsBase() + "/archives/" + wire::encode(aid), &text, &reply))
    result = 1;
  else if (reply.status == 404 && reply.headers.errorWord == "unknown-archive")
    result = 2;
  else if (reply.status == 400)
    result = 2;  // not even a well-formed archive id
  // Only results 1 and 2 are cached; an error is always retried.
  if (result != 0) h->aidCache[aid] = {result, now};
  return result;
}

int dshGetCompStatus(DshHandle* h, const char* aid, const char* docid, const char* name,
                     DshCompStatus* status, int utcFlag) {
  // The caller's struct is zeroed first, so fields the answer lacks or that fail to parse stay
  // empty or 0.
  if (!status) {
    if (h) setError(h, "dshGetCompStatus", DSH_ERR_PARAMETER, "no status output");
    return 0;
  }
  memset(status, 0, sizeof *status);
  wire::Fields f;
  int found = compFields(h, "dshGetCompStatus", aid, docid, name, &f);
  if (found == 0) {
    // An unknown component still returns 1 with status "UNKNOWN"; only real errors return 0, with
    // status "ERROR".
    copyField(status->status, sizeof status->status, "ERROR");
    return 0;
  }
  if (found == 2) {
    copyField(status->status, sizeof status->status, "UNKNOWN");
    return 1;
  }
  copyField(status->status, sizeof status->status, f["status"]);
  copyField(status->compType, sizeof status->compType, f["type"]);
  copyField(status->appType, sizeof status->appType, f["appType"]);
  copyField(status->timestamp, sizeof status->timestamp, f["timestamp"]);
  copyField(status->retentionPeriod, sizeof status->retentionPeriod, f["retention"]);
  copyField(status->storageTier, sizeof status->storageTier, f["storageTier"]);
  copyField(status->user, sizeof status->user, f["user"]);
  copyField(status->application, sizeof status->application, f["application"]);
  wire::parseInt64(f["size"], &status->size);
  wire::parseInt64(f["created"], &status->created);
  wire::parseInt64(f["retainUntil"], &status->retainUntil);
  // A digest is copied only when it is hex; anything else leaves the field empty.
  if (digest::isHex(f["digest"])) copyField(status->digest, sizeof status->digest, f["digest"]);
  formatDateTime(status->created, utcFlag, status->date, status->time);
  return 1;
}

// The document's fields and component lines; 1 found, 2 unknown, 0 error.
static int docFields(DshHandle* h, const char* op, const char* aid, const char* docid,
                     wire::Fields* fields, std::vector<std::string>* comps,
                     std::vector<std::string>* digests = nullptr) {
  // The answer carries key fields plus repeated "comp" lines and, when asked for, "digest" lines;
  // any of these failing to parse is a protocol error.
  if (!h || !checkArgs(h, op, {{"archiveId", aid}, {"docId", docid}})) return 0;
  std::string text;
  Reply reply;
  if (!getText(h, op, docUrl(h, aid, docid), &text, &reply)) return isUnknown(reply) ? 2 : 0;
  if (!wire::parseFields(text, fields) || !wire::parseMulti(text, "comp", comps) ||
      (digests && !wire::parseMulti(text, "digest", digests))) {
    setError(h, op, DSH_ERR_PROTOCOL, "malformed document answer");
    return 0;
  }
  return 1;
}

int dshGetDocStatus(DshHandle* h, const char* aid, const char* docid, DshDocStatus* status,
                    int utcFlag) {
  if (!status) {
    if (h) setError(h, "dshGetDocStatus", DSH_ERR_PARAMETER, "no status output");
    return 0;
  }
  memset(status, 0, sizeof *status);
  wire::Fields f;
  std::vector<std::string> comps;
  int found = docFields(h, "dshGetDocStatus", aid, docid, &f, &comps);
  if (found != 1) {
    copyField(status->status, sizeof status->status, found == 2 ? "UNKNOWN" : "ERROR");
    return found == 2 ? 1 : 0;
  }
  copyField(status->status, sizeof status->status, f["status"]);
  copyField(status->type, sizeof status->type, f["type"]);
  wire::parseInt64(f["created"], &status->created);
  wire::parseInt64(f["retainUntil"], &status->retainUntil);
  // Locked only for the exact value "1".
  status->locked = f["locked"] == "1";
  status->components = static_cast<int>(comps.size());
  formatDateTime(status->created, utcFlag, status->date, status->time);
  return 1;
}

char* dshDsInfo(DshHandle* h, const char* aid, const char* docid) {
  wire::Fields f;
  std::vector<std::string> comps;
  std::vector<std::string> digestLines;
  if (docFields(h, "dshDsInfo", aid, docid, &f, &comps, &digestLines) != 1) {
    // Sets a not-found error only when no other error number stands from the request.
    if (h && h->lastErrno == 0) setError(h, "dshDsInfo", DSH_ERR_NOT_FOUND, "no such document");
    return nullptr;
  }
  std::map<std::string, std::string> digests;
  for (const auto& d : digestLines) {
    // Digest lines read "name TAB hex"; lines without a tab or with a non-hex digest are dropped.
    size_t tab = d.find('\t');
    if (tab != std::string::npos && digest::isHex(d.substr(tab + 1)))
      digests[d.substr(0, tab)] = d.substr(tab + 1);
  }
  std::string text;
  for (const auto& c : comps) {
    // A component line is matched by the text before its first tab and gets its digest appended
    // after a tab. Example: "a\t12\ttext/plain" becomes "a\t12\ttext/plain\t" plus the digits.
    auto it = digests.find(c.substr(0, c.find('\t')));
    text += c + (it == digests.end() ? "" : "\t" + it->second) + "\n";
  }
  return copyText(text);
}

int dshCompInfoStatus(DshHandle* h, const char* info, int index, DshCompInfo* entry) {
  // index counts lines from 0. Returns 2 when the text has fewer lines; a line is "name TAB size
  // TAB type", optionally with "TAB digest".
  if (!h || !info || !entry || index < 0) {
    if (h) setError(h, "dshCompInfoStatus", DSH_ERR_PARAMETER, "bad argument");
    return 0;
  }
  memset(entry, 0, sizeof *entry);
  const char* p = info;
  for (int i = 0; i < index; ++i) {
    p = strchr(p, '\n');
    if (!p) return 2;
    ++p;
  }
  // A text ending in a newline leaves an empty piece after the last line, which counts as past the
  // end.
  if (!*p) return 2;
  const char* end = strchr(p, '\n');
  std::string line = end ? std::string(p, end) : std::string(p);
  size_t t1 = line.find('\t');
  size_t t2 = t1 == std::string::npos ? t1 : line.find('\t', t1 + 1);
  int64_t size = 0;
  // The second tab and a numeric size between the tabs are required; their absence means the text
  // was not made by dshDsInfo.
  if (t2 == std::string::npos || !wire::parseInt64(line.substr(t1 + 1, t2 - t1 - 1), &size)) {
    setError(h, "dshCompInfoStatus", DSH_ERR_PARAMETER, "malformed information text");
    return 0;
  }
  size_t t3 = line.find('\t', t2 + 1);
  copyField(entry->name, sizeof entry->name, line.substr(0, t1));
  copyField(entry->type, sizeof entry->type,
            line.substr(t2 + 1, t3 == std::string::npos ? t3 : t3 - t2 - 1));
  if (t3 != std::string::npos && digest::isHex(line.substr(t3 + 1)))
    copyField(entry->digest, sizeof entry->digest, line.substr(t3 + 1));
  entry->size = size;
  return 1;
}

char* dshGetMimeType(DshHandle* h, const char* aid, const char* docid, const char* name) {
  wire::Fields f;
  int found = compFields(h, "dshGetMimeType", aid, docid, name, &f);
  // Both unknown and error give nullptr; dshGetLastErrno tells them apart.
  if (found != 1) return nullptr;
  return copyText(f["type"]);
}

int dshDsGetFile(DshHandle* h, const char* aid, const char* docid, const char* name,
                 const char* file) {
  const char* op = "dshDsGetFile";
  if (!h ||
      !checkArgs(h, op, {{"archiveId", aid}, {"docId", docid}, {"compName", name}, {"file", file}}))
    return 0;
  std::string part = std::string(file) + ".part";
  int fd = open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    setError(h, op, DSH_ERR_LOCAL_FILE,
             "cannot create local file '" + part + "': " + strerror(errno));
    return 0;
  }
  Sha256 sha;
  DownloadSink sink;
  sink.fd = fd;
  sink.sha = &sha;
  Request req;
  req.op = op;
  req.url = compUrl(h, aid, docid, name);
  // A file sink, so perform never resends this GET after a broken connection.
  req.download = &sink;
  Reply reply;
  bool ok = perform(h, req, &reply);
  // The check is made only when the answer carries a Repr-Digest header; without one, the data is
  // accepted as it is.
  if (ok && !reply.headers.digest.empty()) {
    std::string stored;
    if (!digest::fromField(reply.headers.digest, &stored)) {
      setError(h, op, DSH_ERR_PROTOCOL, "malformed Repr-Digest in the answer");
      ok = false;
    } else if (stored != sha.finish()) {
      setError(h, op, DSH_ERR_DIGEST,
               "the data read does not match the component's SHA-256 in the archive");
      ok = false;
    }
  }
  // Flushed to disk before the rename, so the renamed file holds the data written.
  if (ok && fsync(fd) != 0) {
    setError(h, op, DSH_ERR_LOCAL_FILE,
             "cannot sync local file '" + part + "': " + strerror(errno));
    ok = false;
  }
  if (close(fd) != 0 && ok) {
    setError(h, op, DSH_ERR_LOCAL_FILE,
             "cannot write local file '" + part + "': " + strerror(errno));
    ok = false;
  }
  if (ok && rename(part.c_str(), file) != 0) {
    setError(h, op, DSH_ERR_LOCAL_FILE,
             "cannot rename '" + part + "' to '" + file + "': " + strerror(errno));
    ok = false;
  }
  if (!ok) unlink(part.c_str());
  return ok ? 1 : 0;
}

// Follows reads of a component in parts: one that starts at 0 begins a walk,
// one that goes on where the last ended continues it, anything else ends it.
// False (DSH_ERR_DIGEST) when a walk reaches the end of the component and
// its data does not match the digest the archive keeps.
static bool checkPart(DshHandle* h, const char* op, const std::string& component, int64_t offset,
                      const char* data, int64_t count, const HeaderValues& headers) {
  // The walk state lives on the handle, so interleaving reads of other components ends the current
  // walk without error.
  DshHandle::PartWalk& w = h->walk;
  std::string stored;
  int64_t total = -1;
  // Without a parsable digest and size, this read cannot be checked, and any walk in progress
  // ends.
  if (headers.digest.empty() || !digest::fromField(headers.digest, &stored) ||
      !wire::parseInt64(headers.size, &total)) {
    w.component.clear();  // nothing to check this read against
    return true;
  }
  // A read at offset 0 always starts a new walk, even in the middle of another.
  if (offset == 0) {
    w.component = component;
    w.digest = stored;
    w.next = 0;
    w.sha.reset();
  }
  // A different component, a changed digest (the component was replaced) or a gap or overlap in
  // offsets ends the walk silently.
  if (w.component != component || w.digest != stored || w.next != offset) {
    w.component.clear();
    return true;
  }
  w.sha.update(data, static_cast<size_t>(count));
  w.next += count;
  // Example: total 1000 read as 0..400, 400..800 and 800..1000 is checked when the third part
  // arrives.
  if (w.next < total) return true;
  w.component.clear();
  if (w.sha.finish() == stored) return true;
  setError(h, op, DSH_ERR_DIGEST,
           "the data read does not match the component's SHA-256 in the archive");
  return false;
}

int dshDsGetPart2(DshHandle* h, const char* aid, const char* docid, const char* name,
                  int64_t offset, int64_t length, char* buffer, int64_t* count) {
  const char* op = "dshDsGetPart2";
  // GETs the range [offset, offset+length) into the caller's buffer. A longer answer fails as a
  // local error, and a buffer sink is never resent after a broken connection.
  if (!h || !checkArgs(h, op, {{"archiveId", aid}, {"docId", docid}, {"compName", name}})) return 0;
  if (offset < 0 || length < 0 || (length > 0 && !buffer) || !count) {
    setError(h, op, DSH_ERR_PARAMETER, "bad offset, length, buffer or count");
    return 0;
  }
  *count = 0;
  DownloadSink sink;
  sink.buffer = buffer;
  sink.capacity = length;
  Request req;
  req.op = op;
  req.url = compUrl(h, aid, docid, name) + "?offset=" + std::to_string(offset) +
            "&length=" + std::to_string(length);
  req.download = &sink;
  Reply reply;
  if (!perform(h, req, &reply)) return 0;
  *count = sink.received;
  // Components are keyed as "aid/docid/name" for the walk.
  return checkPart(h, op, std::string(aid) + "/" + docid + "/" + name, offset, buffer, *count,
                   reply.headers)
             ? 1
             : 0;
}

char* dshDsSearch(DshHandle* h, const char* aid, const char* docid, const char* name,
                  const char* pattern, int64_t fromOffset, int maxHits) {
  const char* op = "dshDsSearch";
  if (!h ||
      !checkArgs(h, op,
                 {{"archiveId", aid}, {"docId", docid}, {"compName", name}, {"pattern", pattern}}))
    return nullptr;
  std::string text;
  Reply reply;
  // A negative maxHits is sent as 0; the pattern is wire-encoded for the query.
  std::string url = compUrl(h, aid, docid, name) + "/search?pattern=" + wire::encode(pattern) +
                    "&offset=" + std::to_string(fromOffset) +
                    "&max=" + std::to_string(maxHits < 0 ? 0 : maxHits);
  if (!getText(h, op, url, &text, &reply)) return nullptr;
  return copyText(text);
}

char* dshDsListDocs(DshHandle* h, const char* aid, const char* after, int64_t since, int64_t until,
                    const char* type, int limit) {
  const char* op = "dshDsListDocs";
  if (!h || !checkArgs(h, op, {{"archiveId", aid}})) return nullptr;
  // Null `after` and `type` are sent as empty parameters, and since, until and limit are sent as
  // given.
  std::string url = h->dsBase() + "/archives/" + wire::encode(aid) +
                    "/docs?after=" + wire::encode(after ? after : "") +
                    "&since=" + std::to_string(since) + "&until=" + std::to_string(until) +
                    "&type=" + wire::encode(type ? type : "") + "&limit=" + std::to_string(limit);
  std::string text;
  Reply reply;
  if (!getText(h, op, url, &text, &reply)) return nullptr;
  return copyText(text);
}

// ---- meta documents --------------------------------------------------------

int dshMtaOpenDoc(DshHandle* h, const char* aid, char* docid, const char* type) {
  // Hands out the next member id of the open meta document, or reserves a new base document and
  // hands out member 1. The id is written into the caller's docid with its terminating NUL.
  const char* op = "dshMtaOpenDoc";
  if (!h || !checkArgs(h, op, {{"archiveId", aid}, {"docId", docid}, {"type", type}})) return 0;
  MtaState& m = h->mta;
  if (m.appendFile) {
    setError(h, op, DSH_ERR_MTA_STATE, "a member is still being appended");
    return 0;
  }
  time_t now = time(nullptr);
  // Adds to the current document only when every limit holds and the previous member was written.
  // The size is checked before the next member is added, so a document can go past maxMtaSize by
  // one member. Example: index 50 with maxMtaIndex 50 starts a new base.
  bool fits = m.open && m.index < h->maxMtaIndex && now - m.openedAt <= h->maxMtaTime &&
              !m.startNew && m.written == m.index && m.size <= h->maxMtaSize && m.type == type &&
              m.archive == aid;
  if (fits) {
    ++m.index;
    std::string id = memberid::format(m.base, m.index);
    memcpy(docid, id.c_str(), id.size() + 1);
    return 1;
  }
  // An empty proposal lets the server choose the base id.
  char* base = dshDsReserveDocId(h, aid, "");
  if (!base) {
    // The reservation's message gets this call's name in front.
    h->lastError = std::string(op) + ": " + h->lastError;
    m.open = false;
    docid[0] = '\0';
    return 0;
  }
  // Resets all state, including startNew, for the new base document.
  m = MtaState();
  m.open = true;
  m.index = 1;
  m.openedAt = now;
  m.base = base;
  m.archive = aid;
  m.type = type;
  dshFree(base);
  std::string id = memberid::format(m.base, 1);
  memcpy(docid, id.c_str(), id.size() + 1);
  return 1;
}

// Whether the member being written stands in the archive with the bytes of
// `source`: a member sent again after a broken connection finds its index
// taken when the first attempt arrived. Leaves the handle's error as it
// was when it does not.
static bool memberStored(DshHandle* h, const char* op, UploadSource* source) {
  // The error is saved because this check makes its own request; it is put back whatever the
  // outcome.
  std::string error = h->lastError;
  int number = h->lastErrno;
  // The upload may have failed before the digest was finished; its data is read again here to
  // finish it.
  if (source->digest.empty()) {
    if (!hashUpTo(source, source->length)) return false;
    source->digest = source->sha.finish();
  }
  MtaState& m = h->mta;
  Sha256 sha;
  DownloadSink sink;
  sink.sha = &sha;
  Request req;
  req.op = op;
  // Downloads the member's META_DOCUMENT component into a discard sink that hashes it; the length
  // and the digest must both match the data sent.
  req.url =
      compUrl(h, m.archive.c_str(), memberid::format(m.base, m.index).c_str(), "META_DOCUMENT");
  req.download = &sink;
  Reply reply;
  bool same =
      perform(h, req, &reply) && sink.received == source->length && sha.finish() == source->digest;
  h->lastError = error;
  h->lastErrno = number;
  if (same) h->lastDigest = source->digest;
  return same;
}

// POSTs one member at the current index, marked replayable. A refusal with DSH_ERR_EXISTS after a
// resend is checked with memberStored, and if the stored member holds the same bytes, it counts as
// success.
static int sendMember(DshHandle* h, const char* op, int fd, int64_t length, const char* appType,
                      const char* retention) {
  MtaState& m = h->mta;
  UploadSource source;
  source.meta = metaBlock(m.type.c_str(), appType, nullptr, retention, nullptr);
  source.fd = fd;
  source.length = length;
  std::string url =
      docUrl(h, m.archive.c_str(), m.base.c_str()) + "/mta?index=" + std::to_string(m.index);
  int rc = upload(h, op, "POST", url, &source, true);
  if (!rc && h->replayed && h->lastErrno == DSH_ERR_EXISTS && memberStored(h, op, &source))
    rc = 1;  // the first attempt stored it; its answer was lost
  // The member counts as written even when it failed, so it is no longer pending.
  m.written = m.index;
  if (rc)
    m.size += length;
  else
    m.startNew = true;  // never add to a meta document after a failure
  return rc;
}

// A member is pending when dshMtaOpenDoc handed it out and no write was attempted yet, that is,
// written == index - 1.
static bool memberPending(DshHandle* h, const char* op) {
  const MtaState& m = h->mta;
  if (!m.open || m.written != m.index - 1) {
    setError(h, op, DSH_ERR_MTA_STATE, "no member opened with dshMtaOpenDoc");
    return false;
  }
  return true;
}

int dshMtaWriteDoc2(DshHandle* h, const char* file, const char* appType, const char* retention,
                    const char* reserved) {
  (void)reserved;
  const char* op = "dshMtaWriteDoc2";
  // Needs a pending member and no append in progress; the file must be a regular file.
  if (!h || !checkArgs(h, op, {{"file", file}}) || !memberPending(h, op)) return 0;
  if (h->mta.appendFile) {
    setError(h, op, DSH_ERR_MTA_STATE, "a member is being appended");
    return 0;
  }
  int fd = open(file, O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    setError(h, op, DSH_ERR_LOCAL_FILE, std::string("cannot read local file '") + file + "'");
    if (fd >= 0) close(fd);
    return 0;
  }
  int rc = sendMember(h, op, fd, st.st_size, appType, retention);
  close(fd);
  return rc;
}

// If a member was handed out but never written, the next dshMtaOpenDoc starts a new base document.
// Always returns 1.
int dshMtaCloseDoc(DshHandle* h) {
  if (!h) return 0;
  if (h->mta.open && h->mta.written != h->mta.index) h->mta.startNew = true;
  return 1;
}

int dshMtaBeginAppend(DshHandle* h, const char* appType) {
  const char* op = "dshMtaBeginAppend";
  if (!h || !memberPending(h, op)) return 0;
  if (h->mta.appendFile) {
    setError(h, op, DSH_ERR_MTA_STATE, "a member is already being appended");
    return 0;
  }
  // tmpfile's file is removed by the C library when it is closed.
  h->mta.appendFile = tmpfile();
  if (!h->mta.appendFile) {
    setError(h, op, DSH_ERR_LOCAL_FILE,
             std::string("cannot create a temporary file: ") + strerror(errno));
    return 0;
  }
  h->mta.appendAppType = str(appType);
  return 1;
}

int dshMtaAppendDoc(DshHandle* h, const char* buffer, int length) {
  const char* op = "dshMtaAppendDoc";
  if (!h) return 0;
  if (!h->mta.appendFile) {
    setError(h, op, DSH_ERR_MTA_STATE, "no dshMtaBeginAppend before");
    return 0;
  }
  if (length < 0 || (length > 0 && !buffer)) {
    setError(h, op, DSH_ERR_PARAMETER, "no buffer or a negative length");
    return 0;
  }
  // Data accumulates in the temporary file; nothing is sent until dshMtaEndAppend.
  if (length > 0 && fwrite(buffer, 1, static_cast<size_t>(length), h->mta.appendFile) !=
                        static_cast<size_t>(length)) {
    setError(h, op, DSH_ERR_LOCAL_FILE, "cannot write the temporary file");
    return 0;
  }
  return 1;
}

int dshMtaEndAppend(DshHandle* h) {
  const char* op = "dshMtaEndAppend";
  if (!h) return 0;
  FILE* f = h->mta.appendFile;
  if (!f) {
    setError(h, op, DSH_ERR_MTA_STATE, "no dshMtaBeginAppend before");
    return 0;
  }
  // Cleared first, so every path below leaves no append in progress.
  h->mta.appendFile = nullptr;
  int rc = 0;
  if (fflush(f) != 0) {
    setError(h, op, DSH_ERR_LOCAL_FILE, "cannot write the temporary file");
    // A failed flush counts as a failed write: the member is spent, and the next open starts a new
    // document.
    h->mta.written = h->mta.index;
    h->mta.startNew = true;
  } else {
    struct stat st;
    fstat(fileno(f), &st);
    // sendMember reads the descriptor with absolute-offset reads, so the FILE's own position does
    // not matter.
    rc = sendMember(h, op, fileno(f), st.st_size, h->mta.appendAppType.c_str(), nullptr);
  }
  fclose(f);
  return rc;
}

// ---- administration ------------------------------------------------------

char* dshAdmsCommand(DshHandle* h, const char* command, int reserved1, int reserved2, int* status) {
  (void)reserved1;
  (void)reserved2;
  const char* op = "dshAdmsCommand";
  // -1 stays in *status unless the answer carries a numeric status.
  if (status) *status = -1;
  if (!h || !checkArgs(h, op, {{"command", command}})) return nullptr;
  std::string text;
  DownloadSink sink;
  sink.text = &text;
  UploadSource source;
  // The command text is the whole body, with no metadata and no digest. It is a POST that is never
  // resent after a break.
  source.buffer = command;
  source.length = static_cast<int64_t>(strlen(command));
  source.withDigest = false;
  Request req;
  req.op = op;
  req.method = "POST";
  req.url = h->admsBase() + "/adms";
  req.adms = true;
  req.upload = &source;
  req.download = &sink;
  Reply reply;
  if (!perform(h, req, &reply)) return nullptr;
  int64_t value = 0;
  if (!wire::parseInt64(reply.headers.admsStatus, &value)) {
    setError(h, op, DSH_ERR_PROTOCOL, "the answer carries no status", true);
    return nullptr;
  }
  if (status) *status = static_cast<int>(value);
  // A nonzero command status sets the error but still returns the answer text, with *status
  // holding the number.
  if (value != 0)
    setError(h, op, DSH_ERR_HTTP_BASE,
             "command '" + std::string(command) + "' answered with status " +
                 std::to_string(value) + ": " + text,
             true);
  return copyText(text);
}

// A fixed administration command; status and return value are the same as for dshAdmsCommand.
char* dshAdmsGetR3Config(DshHandle* h, int* status) {
  return dshAdmsCommand(h, "cf_get_r3_system_config1", 0, 0, status);
}

}  // extern "C"
