// How the archiving tool reports a fault of a document: one protocol line
// and one operator notification.
#ifndef STOWAGE_STOWAGE_REPORT_H_
#define STOWAGE_STOWAGE_REPORT_H_

#include "libbase/base.h"

class Document;
class Log;

// Logs the formatted message through `log` at `level` and source line
// `line`, and appends it (at most 2999 characters) as one line to the
// document's protocol, preceded by "ERROR: " at levels 5 and lower.
void reportToProtocol(Document* document, Log& log, int line, int level, const char* format, ...)
    __attribute__((format(printf, 5, 6)));

// Operator notifications 400 to 412 and 414 (source "SRV", category
// "BASE", severity "ERR", 414 "WRN"), with their fixed texts. (413, the
// exposed key file, and 415/416, the archive outage, are sent where they
// happen, with severity "WRN".)
enum NotificationId {
  kWrongStatement = 400,
  kCannotOpenDocument = 401,
  kCannotTransfer = 402,
  kCannotClose = 403,
  kCannotWriteCommands = 404,
  kCannotVerifySize = 405,
  kChecksumError = 406,
  kCannotOpenFile = 407,
  kCannotConnect = 408,
  kMissingKey = 409,
  kDoublyDefined = 410,
  kCannotReadTimestamp = 411,
  kCannotReadCommands = 412,
  kStopped = 414,  // severity "WRN": the tool was asked to stop
};
void notifyFault(int messageId, const String& arguments);

// A fault of the document: reportToProtocol, then notifyFault. Returns 0, so
// that a failing step ends with `return fault(...)`.
int fault(Document* document, Log& log, int line, int level, int messageId, const String& arguments,
          const char* format, ...) __attribute__((format(printf, 7, 8)));

// The fault of a document given up because a signal asked the tool to stop
// (notification 414). Returns 0.
int stopFault(Document* document, Log& log, int line, const String& docDir);

// A document that is in the archive under `docId` but whose COMMANDS file
// (the DOCID line) or protocol cannot be written: notification 404 naming
// the document directory and the document id, so that an operator can find
// the archived document.
enum UnwrittenFile { kUnwrittenCommands, kUnwrittenProtocol };
void notifyArchivedNotWritten(UnwrittenFile file, const String& docDir, const String& docId);

// Notification 413 (severity "WRN"): the credential key file `path` can be
// read by group or others.
constexpr int kKeyFileExposed = 413;
void notifyKeyFileExposed(const String& path);

// Argument texts: "{a}" and "{a} {b}", each value cut after 250 bytes.
String oneArgument(const String& a);
String twoArguments(const String& a, const String& b);

#endif  // STOWAGE_STOWAGE_REPORT_H_
