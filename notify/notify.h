// Operator notifications: one call forwards a message to the system log
// and, when NOTIFY_FILE names a file, appends it there as one line.
#ifndef STOWAGE_NOTIFY_NOTIFY_H_
#define STOWAGE_NOTIFY_NOTIFY_H_

#include <string>

extern "C" {
// `text` may hold the placeholders %1 and %2; `arguments` carries their
// values as "{first}" or "{first} {second}" (text after the last brace
// belongs to the last argument). The message goes to syslog with priority
// err under the ident set by notifySetIdent (the program name by default).
// Returns 1 when every configured destination took the message, else 0;
// callers may ignore the result.
int sendNotification(const char* source, const char* category, int messageId, const char* severity,
                     const char* text, const char* arguments);

// The syslog ident, normally the tool type. The text is copied.
void notifySetIdent(const char* ident);

// The document the following notifications are about: its directory and,
// once known, its archive document id (null or "" for none). Both go with
// every notification as fields of their own, after the text: two more
// tab-separated fields of a NOTIFY_FILE line, and
// ` [docdir="..." docid="..."]` at the end of the syslog message. The texts
// are copied; notifySetDocument(nullptr, nullptr) ends the document.
void notifySetDocument(const char* docDir, const char* docId);
void notifySetDocumentId(const char* docId);
}

// The message text with %1 and %2 replaced by the values of `arguments`.
std::string notifyExpand(const char* text, const char* arguments);

#endif  // STOWAGE_NOTIFY_NOTIFY_H_
