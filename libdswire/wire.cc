/*
 * Implements the shared wire formats: percent-encoding of every byte outside a small unreserved
 * set, key=value texts whose values pass through that encoding, path and query splitting with each
 * piece decoded on its own, the id and name checks, and a strict decimal parser. formatFields
 * encodes values so that newlines and '=' inside them become escapes, and eachLine decodes them
 * back, so parseFields and parseMulti share one line loop.
 */
#include "libdswire/wire.h"

#include <cstdio>
#include <cstring>

#include "libdswire/member_id.h"

namespace wire {

const char kUserHeader[] = "X-Dsh-User";
const char kApplicationHeader[] = "X-Dsh-Application";
const char kMetaLengthHeader[] = "X-Dsh-Meta-Length";
const char kErrorHeader[] = "X-Dsh-Error";
const char kSizeHeader[] = "X-Dsh-Size";
const char kDigestSuffixHeader[] = "X-Dsh-Digest-Suffix";
const char kDigestSuffixKind[] = "sha-256";
const char kAdmsStatusHeader[] = "X-Adms-Status";

namespace {

// '%' is outside this set, so encode escapes every literal '%' and decode can take each '%' as the
// start of an escape.
bool isPlain(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isIdChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

}  // namespace

std::string encode(const std::string& text) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Unsigned, so c >> 4 stays in 0..15 for bytes above 0x7F: byte 0xE4 becomes "%E4".
  for (unsigned char c : text) {
    if (isPlain(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

bool decode(const std::string& text, std::string* out) {
  out->clear();
  out->reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Bytes other than '%' are copied as they are, so decode also takes text that encode never
    // writes, such as a raw space.
    if (text[i] != '%') {
      *out += text[i];
      continue;
    }
    // Both hex digits must lie inside the text: for "%4" (size 2), i + 2 is 2, not below 2, so it
    // fails.
    if (i + 2 >= text.size()) return false;
    int hi = hexValue(text[i + 1]);
    int lo = hexValue(text[i + 2]);
    if (hi < 0 || lo < 0) return false;
    *out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

std::string formatFields(const Fields& fields) {
  std::string out;
  for (const auto& [key, value] : fields) {
    out += key;
    out += '=';
    out += encode(value);
    out += '\n';
  }
  return out;
}

namespace {

// Calls fn(key, decoded value) per line; false on a malformed line.
template <typename Fn>
bool eachLine(const std::string& text, Fn fn) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    // A last line without '\n' is still parsed; empty lines, such as the one after a trailing
    // '\n', are skipped below.
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    if (line.empty()) continue;
    size_t eq = line.find('=');
    // The key ends at the first '=', so it never holds one; an empty key fails.
    if (eq == std::string::npos || eq == 0) return false;
    std::string value;
    if (!decode(line.substr(eq + 1), &value)) return false;
    fn(line.substr(0, eq), value);
  }
  return true;
}

}  // namespace

bool parseFields(const std::string& text, Fields* out) {
  // Duplicate keys keep the last value; after a failure `out` still holds the lines parsed before
  // the bad one.
  out->clear();
  return eachLine(text, [&](const std::string& k, const std::string& v) { (*out)[k] = v; });
}

bool parseMulti(const std::string& text, const std::string& key, std::vector<std::string>* out) {
  out->clear();
  return eachLine(text, [&](const std::string& k, const std::string& v) {
    if (k == key) out->push_back(v);
  });
}

bool splitPath(const std::string& path, std::vector<std::string>* out) {
  out->clear();
  size_t pos = 0;
  if (!path.empty() && path[0] == '/') pos = 1;
  // '<=' lets a trailing '/' yield an empty last segment: "/a/" gives {"a", ""}, and "" or "/"
  // gives one empty segment. Only one leading '/' is dropped.
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string::npos) end = path.size();
    std::string segment;
    if (!decode(path.substr(pos, end - pos), &segment)) return false;
    out->push_back(segment);
    pos = end + 1;
  }
  return true;
}

bool parseQuery(const std::string& query, Fields* out) {
  out->clear();
  size_t pos = 0;
  while (pos < query.size()) {
    size_t end = query.find('&', pos);
    if (end == std::string::npos) end = query.size();
    std::string item = query.substr(pos, end - pos);
    pos = end + 1;
    if (item.empty()) continue;
    size_t eq = item.find('=');
    std::string key, value;
    // With no '=' the whole item is the key and the value stays empty; "=x" gives an empty key.
    // Later duplicates replace earlier ones.
    if (!decode(item.substr(0, eq), &key)) return false;
    if (eq != std::string::npos && !decode(item.substr(eq + 1), &value)) return false;
    (*out)[key] = value;
  }
  return true;
}

bool isArchiveId(const std::string& id) {
  if (id.empty() || id.size() > kMaxArchiveId) return false;
  for (char c : id)
    if (!isIdChar(c)) return false;
  return true;
}

bool isDocId(const std::string& id) {
  // Dots are allowed but not first, which also rules out "." and "..".
  if (id.empty() || id.size() > kMaxDocId || id[0] == '.') return false;
  for (char c : id)
    if (!isIdChar(c) && c != '.') return false;
  return true;
}

bool isMemberDocId(const std::string& id) {
  std::string base;
  int index = 0;
  return memberid::split(id, &base, &index) && isDocId(base);
}

bool isCompName(const std::string& name) {
  if (name.empty() || name.size() > kMaxCompName || name[0] == '.') return false;
  // Bytes above 0x7F pass unchecked, so UTF-8 names are accepted, and so are spaces.
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7f || c == '/' || c == '\\') return false;
  return true;
}

bool parseInt64(const std::string& text, int64_t* out) {
  // Twenty characters hold "-9223372036854775807"; the magnitude is built as a positive number, so
  // INT64_MIN itself is refused.
  if (text.empty() || text.size() > 20) return false;
  size_t i = 0;
  bool negative = false;
  if (text[0] == '-') {
    negative = true;
    i = 1;
    if (text.size() == 1) return false;
  }
  int64_t value = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return false;
    // Refuses before value * 10 + digit could pass INT64_MAX: at value 922337203685477580, digit 7
    // is taken (giving INT64_MAX) and digit 8 fails.
    if (value > (INT64_MAX - (c - '0')) / 10) return false;
    value = value * 10 + (c - '0');
  }
  *out = negative ? -value : value;
  return true;
}

}  // namespace wire
