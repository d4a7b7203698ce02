/*
 * Turns a fault of a document into a log entry, one protocol line and, for `fault` and
 * `stopFault`, one operator notification. `reportToProtocol` and `fault` both hand their variable
 * arguments to `vreport`, which logs first and only then writes the protocol, so a null document
 * still leaves a log entry. `fault` then calls `notifyFault`, which looks up the fixed text for
 * the message id in `notificationText` and fills it from an argument string made by `oneArgument`
 * or `twoArguments`. Notifications 404 for an archived but unrecorded document and 413 bypass that
 * table and carry their own texts.
 */
#include "stowage/report.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "libbase/stop.h"
#include "libdt/document.h"
#include "log/log.h"
#include "notify/notify.h"

namespace {

// The argument list is read twice, once by the log and once by vsnprintf; a va_list may be walked
// only once, so the log gets a va_copy and the original goes to vsnprintf afterwards.
void vreport(Document* document, Log& log, int line, int level, const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  log.vmsg(line, level, format, copy);
  va_end(copy);
  // Longer messages are cut to 2999 characters plus the terminating NUL.
  char text[3000];
  vsnprintf(text, sizeof text, format, args);
  // Without a document the message stays in the log only.
  if (!document) return;
  // One report is one protocol line, also when an error text of the
  // archive client carries line ends.
  String entry = text;
  while (!entry.empty() && (entry.back() == '\n' || entry.back() == '\r')) entry.pop_back();
  // Trailing line ends were stripped first, so only inner ones become spaces: "a\nb\r\n" becomes
  // "a\nb", then "a b", with no space at the end.
  for (char& c : entry) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  // Levels above 5 go into the protocol without the prefix.
  if (level <= 5) entry = "ERROR: " + entry;
  document->appendToProtocol(entry);
}

}  // namespace

void reportToProtocol(Document* document, Log& log, int line, int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  vreport(document, log, line, level, format, args);
  va_end(args);
}

// The notification is sent even when `document` is null, and always after the protocol line.
int fault(Document* document, Log& log, int line, int level, int messageId, const String& arguments,
          const char* format, ...) {
  va_list args;
  va_start(args, format);
  vreport(document, log, line, level, format, args);
  va_end(args);
  notifyFault(messageId, arguments);
  return 0;
}

int stopFault(Document* document, Log& log, int line, const String& docDir) {
  // sigabbrev_np gives the name without "SIG" (hence the "SIG%s" below) or null for an unknown
  // number; that case and a non-positive signal both print "SIG?".
  const char* name = stopSignal() > 0 ? sigabbrev_np(stopSignal()) : nullptr;
  return fault(document, log, line, 1, kStopped, oneArgument(docDir),
               "the tool was asked to stop (signal SIG%s); document '%s' is given up and "
               "answered \"error\"",
               name ? name : "?", docDir.c_str());
}

namespace {

// The texts use %1 and %2 for the first and second braced value of the argument string. Ids
// missing from the switch, 413 among them, fall through to the generic text.
const char* notificationText(int messageId) {
  switch (messageId) {
    case kWrongStatement:
      return "DocTool 'stowage' got a wrong/corrupt COMMANDS statement in document '%1'";
    case kCannotOpenDocument:
      return "Vaultek-Server communication problem. DocTool 'stowage' cannot open/create a "
             "document in archive '%1'";
    case kCannotTransfer:
      return "Vaultek-Server communication problem. DocTool 'stowage' cannot transfer "
             "component to archive '%1'";
    case kCannotClose:
      return "Vaultek-Server communication problem. DocTool 'stowage' cannot close an opened "
             "document in archive '%1'";
    case kCannotWriteCommands:
      return "DocTool 'stowage' cannot write COMMANDS file of document '%1'";
    case kCannotVerifySize:
      return "DocTool 'stowage' cannot verify the size of the document";
    case kChecksumError:
      return "DocTool 'stowage' got checksum error in file '%1'";
    case kCannotOpenFile:
      return "DocTool 'stowage' cannot open file '%1'";
    case kCannotConnect:
      return "Vaultek-Server communication problem. DocTool 'stowage' cannot connect to "
             "Vaultek-Server '%1'";
    case kMissingKey:
      return "DocTool 'stowage' missed COMMANDS key '%1' in document '%2'";
    case kDoublyDefined:
      return "DocTool 'stowage' got a doubly defined COMMANDS key '%1' in document '%2'";
    case kCannotReadTimestamp:
      return "DocTool 'stowage' couldn't read timestamp from file '%1' in document '%2'";
    case kCannotReadCommands:
      return "DocTool 'stowage' couldn't open file '%1' for reading  ";
    case kStopped:
      return "DocTool 'stowage' was stopped before document '%1' was done; it is answered "
             "\"error\"";
  }
  return "DocTool 'stowage' reported an unknown fault";
}

}  // namespace

// Only the stop notification 414 is sent as "WRN"; every other id here goes out as "ERR".
void notifyFault(int messageId, const String& arguments) {
  sendNotification("SRV", "BASE", messageId, messageId == kStopped ? "WRN" : "ERR",
                   notificationText(messageId), arguments.c_str());
}

// Both cases share id 404; `twoArguments` puts `docDir` first, so %1 names the directory and %2
// the archived document id.
void notifyArchivedNotWritten(UnwrittenFile file, const String& docDir, const String& docId) {
  const char* text =
      file == kUnwrittenCommands
          ? "DocTool 'stowage' archived document '%2' but cannot write COMMANDS file of "
            "document '%1'"
          : "DocTool 'stowage' archived document '%2' but cannot write the protocol of "
            "document '%1'";
  sendNotification("SRV", "BASE", kCannotWriteCommands, "ERR", text,
                   twoArguments(docDir, docId).c_str());
}

void notifyKeyFileExposed(const String& path) {
  sendNotification("SRV", "BASE", kKeyFileExposed, "WRN",
                   "DocTool 'stowage' uses the credential key file '%1', which group or "
                   "others can read",
                   oneArgument(path).c_str());
}

// "%.250s" caps the value, so the result is at most 252 characters and always fits: a 400-byte
// path becomes "{" plus its first 250 bytes plus "}".
String oneArgument(const String& a) {
  char text[300];
  snprintf(text, sizeof text, "{%.250s}", a.c_str());
  return text;
}

// Two capped values, two pairs of braces and a space make at most 505 characters, within the
// 600-byte buffer.
String twoArguments(const String& a, const String& b) {
  char text[600];
  snprintf(text, sizeof text, "{%.250s} {%.250s}", a.c_str(), b.c_str());
  return text;
}
