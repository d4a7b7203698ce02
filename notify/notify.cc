#include "notify/notify.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "libio/io.h"
#include "log/log.h"

namespace {

// openlog keeps the pointer it is given, so the ident lives here.
std::string& identStorage() {
  static std::string ident;
  return ident;
}
bool syslogOpen = false;

struct DocumentFields {
  std::string dir;
  std::string id;
};
DocumentFields& documentFields() {
  static DocumentFields fields;
  return fields;
}

// Splits "{a} {b}" into its values; text after the last closing brace is
// appended to the last value ("{dir}/COMMANDS" gives "dir/COMMANDS"). Text
// that does not begin with a brace is one value as it stands.
std::vector<std::string> splitArguments(const char* arguments) {
  std::vector<std::string> values;
  if (!arguments || !*arguments) return values;
  std::string rest = arguments;
  while (true) {
    if (rest.empty() || rest[0] != '{') {
      values.push_back(rest);
      return values;
    }
    size_t sep = rest.find("} {", 1);
    if (sep != std::string::npos) {
      values.push_back(rest.substr(1, sep - 1));
      rest = rest.substr(sep + 2);
      continue;
    }
    size_t close = rest.rfind('}');
    if (close == std::string::npos || close == 0) {
      values.push_back(rest.substr(1));
    } else {
      values.push_back(rest.substr(1, close - 1) + rest.substr(close + 1));
    }
    return values;
  }
}

// Writes the line with one write() on an O_APPEND descriptor, so lines of
// several processes never interleave.
int appendLine(const char* path, const std::string& line) {
  int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return 0;
  int ok = io::writeAll(fd, line.data(), line.size()) ? 1 : 0;
  if (close(fd) != 0) ok = 0;
  return ok;
}

// One field of one physical line: line breaks and tabs inside the message
// become blanks.
std::string oneLine(std::string s) {
  for (char& c : s) {
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  }
  return s;
}

// A value in double quotes for the syslog message: '"' and '\' escaped.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : oneLine(s)) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::string notifyExpand(const char* text, const char* arguments) {
  std::vector<std::string> values = splitArguments(arguments);
  std::string out;
  for (const char* p = text ? text : "NULL"; *p; ++p) {
    if (p[0] == '%' && (p[1] == '1' || p[1] == '2')) {
      size_t index = static_cast<size_t>(p[1] - '1');
      if (index < values.size()) out += values[index];
      ++p;
    } else {
      out += *p;
    }
  }
  return out;
}

extern "C" void notifySetIdent(const char* ident) {
  identStorage() = ident ? ident : "";
  if (syslogOpen) {
    closelog();
    syslogOpen = false;
  }
}

extern "C" void notifySetDocument(const char* docDir, const char* docId) {
  documentFields().dir = docDir ? docDir : "";
  documentFields().id = docId ? docId : "";
}

extern "C" void notifySetDocumentId(const char* docId) { documentFields().id = docId ? docId : ""; }

extern "C" int sendNotification(const char* source, const char* category, int messageId,
                                const char* severity, const char* text, const char* arguments) {
  LOG_SCOPE("(global)", "sendNotification");
  log.msg(__LINE__, 9,
          "par:(source='%s',category='%s',messageId='%d',severity='%s',text='%s',arguments='%s')",
          logStr(source), logStr(category), messageId, logStr(severity), logStr(text),
          logStr(arguments));
  std::string message = oneLine(notifyExpand(text, arguments));

  if (!syslogOpen) {
    if (identStorage().empty()) identStorage() = program_invocation_short_name;
    openlog(identStorage().c_str(), LOG_PID, LOG_USER);
    syslogOpen = true;
  }
  const DocumentFields& doc = documentFields();
  syslog(LOG_ERR, "%s %s %d %s: %s [docdir=%s docid=%s]", logStr(source), logStr(category),
         messageId, logStr(severity), message.c_str(), quoted(doc.dir).c_str(),
         quoted(doc.id).c_str());

  const char* file = getenv("NOTIFY_FILE");
  if (!file || !*file) return 1;
  char stamp[32];
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
  std::string line = std::string(stamp) + "\t" + oneLine(logStr(source)) + "\t" +
                     oneLine(logStr(category)) + "\t" + std::to_string(messageId) + "\t" +
                     oneLine(logStr(severity)) + "\t" + message + "\t" + oneLine(doc.dir) + "\t" +
                     oneLine(doc.id) + "\n";
  if (!appendLine(file, line)) {
    log.msg(__LINE__, 2, "cannot append notification to file '%s': '%s'", file, strerror(errno));
    return 0;
  }
  return 1;
}
