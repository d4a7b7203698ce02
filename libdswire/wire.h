// Pieces of the HTTP protocol between libdsh and dsserver that both sides
// share: percent-encoding, key=value texts, the rules for ids and names,
// header names and limits.
#ifndef STOWAGE_LIBDSWIRE_WIRE_H_
#define STOWAGE_LIBDSWIRE_WIRE_H_

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace wire {

// Percent-encodes every byte outside A-Z a-z 0-9 '-' '_' '.' '~'.
std::string encode(const std::string& text);
// Reverses encode(). False when an escape is malformed.
bool decode(const std::string& text, std::string* out);

// A key=value text: one "key=encoded value" per line. Later lines with the
// same key replace earlier ones, except for keys listed by parseMulti.
using Fields = std::map<std::string, std::string>;
std::string formatFields(const Fields& fields);
// False when a line has no '=' or a value does not decode.
bool parseFields(const std::string& text, Fields* out);
// All values of `key` in order, for lists ("comp=..." lines).
bool parseMulti(const std::string& text, const std::string& key, std::vector<std::string>* out);

// Splits "a/b/c" into decoded segments; false when a segment does not decode.
bool splitPath(const std::string& path, std::vector<std::string>* out);
// Parses "a=1&b=x" into decoded pairs; false when something does not decode.
bool parseQuery(const std::string& query, Fields* out);

// Checks of what travels in a path.
bool isArchiveId(const std::string& id);  // A-Z a-z 0-9 _ -, 1..20
bool isDocId(const std::string& id);      // 1..40, no leading '.'
// A meta document member id (libdswire/member_id.h) whose base id is a
// document id.
bool isMemberDocId(const std::string& id);
bool isCompName(const std::string& name);  // 1..100 bytes, no control
                                           // characters, '/' or '\'

// Strict decimal number, optional leading '-'; false on anything else.
bool parseInt64(const std::string& text, int64_t* out);

// Names of the request headers.
extern const char kUserHeader[];         // "X-Dsh-User"
extern const char kApplicationHeader[];  // "X-Dsh-Application"
extern const char kMetaLengthHeader[];   // "X-Dsh-Meta-Length"
extern const char kErrorHeader[];        // "X-Dsh-Error"
extern const char kSizeHeader[];         // "X-Dsh-Size"
extern const char kAdmsStatusHeader[];   // "X-Adms-Status"
// "X-Dsh-Digest-Suffix: sha-256" on an upload: the body ends with the
// SHA-256 of its data as kDigestSuffixLength lower-case hex digits, which
// are not part of the data. The same on the answer to GET /ping: the
// server takes such uploads; a client sends them to no other server, which
// would keep the digits as data.
extern const char kDigestSuffixHeader[];  // "X-Dsh-Digest-Suffix"
extern const char kDigestSuffixKind[];    // "sha-256"
constexpr int64_t kDigestSuffixLength = 64;

// Lengths of ids, names and attributes (libdsh's DSH_MAX_* say the same).
constexpr size_t kMaxArchiveId = 20;     // characters of an archive id
constexpr size_t kMaxDocId = 40;         // characters of a document id
constexpr size_t kMaxCompName = 100;     // bytes of a component name
constexpr size_t kMaxType = 255;         // bytes of a component or document type
constexpr size_t kMaxShort = 100;        // bytes of app type, storage tier,
                                         // user, application, retention
constexpr size_t kMaxTimestamp = 16384;  // bytes of a component time stamp

// Largest metadata block at the start of an upload body.
constexpr int64_t kMaxMetaLength = 64 * 1024;

}  // namespace wire

#endif  // STOWAGE_LIBDSWIRE_WIRE_H_
