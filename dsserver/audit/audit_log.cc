/*
 * Builds, checks and reads the one-line audit records that both the file log and the RADOS log
 * write, and takes the audit options off the command line. formatRecord joins the number, the UTC
 * time, the percent-encoded fields and the previous record's hash, then appends the SHA-256 of
 * that text. parseRecord splits a line back on spaces, decodes each value and keeps the hashed
 * prefix, so a verifier can hash it again and compare. Because encode turns spaces, line ends and
 * '%' into %XX, no value can add a field or start a new line.
 */
#include "dsserver/audit/audit_log.h"

#include <stdio.h>
#include <time.h>

#include <algorithm>
#include <chrono>

#include "dsserver/ops/options.h"
#include "libdswire/digest.h"
#include "libdswire/wire.h"

const char kAuditUsage[] =
    "Audit trail:\n"
    "  --audit-log FILE    where every change and refused logon is recorded\n"
    "                      (default: <root>/audit/audit.log; RADOS: objects in\n"
    "                      the pool; 'off': none)\n"
    "  --audit-rotate-size BYTES\n"
    "                      starts a new file beyond this size (default 64 MiB)\n"
    "  dsserver audit verify (--audit-log FILE | --root DIR | store options)\n"
    "                      checks the chain; exit 0 when whole\n";

// The two lambdas go to takeOptions: wanted says which arguments are audit options, and take
// checks and stores each one's value.
bool takeAuditOptions(std::vector<std::string>* args, AuditOptions* options, std::string* error) {
  auto wanted = [](const std::string& a) {
    return a == "--audit-log" || a == "--audit-rotate-size";
  };
  auto take = [options](const std::string& a, const std::string& v, std::string* error) {
    // Only the two names pass wanted, so any other name reaching take is --audit-rotate-size; its
    // value must parse as an integer of at least 4096.
    if (a == "--audit-log") {
      if (v.empty()) {
        *error = "--audit-log needs a file name";
        return false;
      }
      // Each --audit-log recomputes off, so "--audit-log off --audit-log /x" ends with off false
      // and file "/x".
      options->off = v == "off";
      options->file = options->off ? "" : v;
    } else if (!wire::parseInt64(v, &options->rotateBytes) || options->rotateBytes < 4096) {
      *error = "bad value '" + v + "' for " + a + " (at least 4096)";
      return false;
    }
    return true;
  };
  return takeOptions(args, wanted, take, error);
}

namespace audit {

const char kNoHash[] = "0000000000000000000000000000000000000000000000000000000000000000";

namespace {

// Bytes of one field kept before encoding; an encoded value is therefore at most 3072 characters.
constexpr size_t kMaxField = 1024;

// Milliseconds to UTC text with three decimals, e.g. 1500 gives second 1 and ".500", followed by
// 'Z'.
std::string timeText(int64_t ms) {
  time_t seconds = static_cast<time_t>(ms / 1000);
  struct tm t;
  gmtime_r(&seconds, &t);
  char text[96];
  snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", t.tm_year + 1900, t.tm_mon + 1,
           t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, static_cast<int>(ms % 1000));
  return text;
}

// Accepts both cases, so decode takes lowercase escapes although encode only writes uppercase.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::string encode(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  size_t n = std::min(text.size(), kMaxField);
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // Space (0x20), control bytes, bytes above 0x7e and '%' itself become %XX, e.g. "a b" becomes
    // "a%20b"; '=' stays literal, which parseRecord tolerates by splitting at the first '='.
    if (c < 0x21 || c > 0x7e || c == '%') {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

bool decode(const std::string& text, std::string* out) {
  out->clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out->push_back(text[i]);
      continue;
    }
    // A '%' needs two characters after it: for "%4" at the end, i + 2 equals the size and decoding
    // fails.
    if (i + 2 >= text.size()) return false;
    int hi = hexValue(text[i + 1]), lo = hexValue(text[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

std::string formatRecord(int64_t number, int64_t timeMs,
                         const std::vector<std::pair<std::string, std::string>>& fields,
                         const std::string& prevHash) {
  std::string line = "n=" + std::to_string(number) + " time=" + timeText(timeMs);
  for (const auto& f : fields) line += " " + f.first + "=" + encode(f.second);
  line += " prev=" + prevHash;
  // The hash covers everything up to and including prev=, so changing any field or the link to the
  // record before changes it.
  Sha256 sha;
  sha.update(line.data(), line.size());
  return line + " hash=" + sha.finish();
}

std::vector<std::pair<std::string, std::string>> eventFields(const AuditEvent& e) {
  return {{"user", e.user},           {"client", e.client},
          {"transport", e.transport}, {"action", e.action},
          {"archive", e.archive},     {"doc", e.document},
          {"comp", e.component},      {"size", e.size < 0 ? "" : std::to_string(e.size)},
          {"sha256", e.sha256},       {"result", e.result}};
}

std::string Record::field(const std::string& key) const {
  for (const auto& f : fields)
    if (f.first == key) return f.second;
  return "";
}

bool parseRecord(const std::string& line, Record* r) {
  *r = Record();
  // Values never contain spaces, so the last " hash=" is the real one, and hashed is exactly the
  // text formatRecord hashed.
  size_t at = line.rfind(" hash=");
  if (at == std::string::npos) return false;
  r->hashed = line.substr(0, at);
  // A leading, trailing or doubled space yields an empty token with no '=', which rejects the
  // line.
  for (size_t begin = 0; begin <= line.size();) {
    size_t end = line.find(' ', begin);
    if (end == std::string::npos) end = line.size();
    std::string token = line.substr(begin, end - begin);
    size_t eq = token.find('=');
    std::string value;
    // eq == 0 rejects a token with no key, such as "=x".
    if (eq == std::string::npos || eq == 0 || !decode(token.substr(eq + 1), &value)) return false;
    r->fields.emplace_back(token.substr(0, eq), value);
    begin = end + 1;
  }
  size_t n = r->fields.size();
  // At least four fields: n, something between (the time), prev and hash.
  if (n < 4 || r->fields[0].first != "n" || r->fields[n - 2].first != "prev" ||
      r->fields[n - 1].first != "hash")
    return false;
  r->prev = r->fields[n - 2].second;
  r->hash = r->fields[n - 1].second;
  // Record numbers start at 1, so zero or a negative number is no record.
  return wire::parseInt64(r->fields[0].second, &r->number) && r->number > 0 &&
         digest::isHex(r->prev) && digest::isHex(r->hash);
}

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace audit

bool auditRefusedLogon(AuditLog* log, const std::string& user, const std::string& client,
                       const std::string& transport, std::string* error) {
  // A null log means the audit trail is off; the refusal goes ahead unrecorded and counts as
  // success.
  if (!log) return true;
  AuditEvent e;
  e.user = user;
  e.client = client;
  e.transport = transport;
  e.action = "logon";
  e.result = "refused";
  return log->append(e, error);
}
