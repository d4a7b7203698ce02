/*
 * Collects time-stamped lines for a document directory's KWprotocol file in memory and appends
 * them through FileH when writeBuffer runs. Every write goes through openForAppend, which closes
 * any open handle before opening the file again. The destructor closes whatever is left open. A
 * process-wide switch, read once from KW_PROTOCOL, tells callers whether protocols are kept.
 */
#include "libdt/protocol.h"

#include <stdlib.h>
#include <strings.h>
#include <time.h>

#include "log/log.h"

namespace {

// -1 until the first document with a protocol reads KW_PROTOCOL.
int protocolSwitch = -1;

}  // namespace

Protocol::Protocol(const String& directory, const String& type)
    : FileH(directory + "/KWprotocol", type), fileName(directory + "/KWprotocol"), type(type) {
  LOG_SCOPE("Protocol", "Protocol");
  log.msg(__LINE__, 9, "par:(directory='%s',type='%s')", directory.c_str(), type.c_str());
}

Protocol::~Protocol() {
  LOG_SCOPE("Protocol", "~Protocol");
  closeProtocol();
}

int Protocol::isOn() {
  if (protocolSwitch < 0) {
    LOG_SCOPE("Protocol", "isOn");
    const char* env = getenv("KW_PROTOCOL");
    // Only an unset variable or "on" in any case turns it on; an empty string or any other value
    // turns it off.
    protocolSwitch = !env || strcasecmp(env, "on") == 0;
    log.msg(__LINE__, 8, "Env: KW_PROTOCOL='%s' (default=on)", protocolSwitch ? "on" : "off");
  }
  return protocolSwitch;
}

int Protocol::appendToBuffer(const String& text) {
  LOG_SCOPE("Protocol", "appendToBuffer");
  log.msg(__LINE__, 9, "par:(text='%s')", text.c_str());
  char stamp[100];
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  if (!buffer.put(String(stamp) + " [" + type + "] " + text)) {
    log.msg(__LINE__, 2, "to_add.put-Error ?? ");
    return 0;
  }
  return 1;
}

int Protocol::openForAppend() {
  LOG_SCOPE("Protocol", "openForAppend");
  if (!closeProtocol()) return 0;
  return openFile(6, 0);
}

int Protocol::write1(const String& line) {
  LOG_SCOPE("Protocol", "write1");
  List<String> one;
  one.put(line);
  return write2(one);
}

int Protocol::write2(const List<String>& lines) {
  LOG_SCOPE("Protocol", "write2");
  if (!openForAppend()) return 0;
  for (const String& l : lines) {
    // Stops at the first line that fails; later lines are not written.
    if (!writeLineToFile(l)) return 0;
  }
  return 1;
}

int Protocol::writeBuffer() {
  LOG_SCOPE("Protocol", "writeBuffer");
  // An empty buffer returns 1 without opening anything, so no file is created.
  if (buffer.empty()) return 1;
  int rc = write2(buffer);
  // Cleared even when the write failed, so failed lines are dropped rather than tried again.
  buffer.clear();
  return rc;
}

int Protocol::closeProtocol() {
  LOG_SCOPE("Protocol", "closeProtocol");
  if (isOpen) return closeFile();
  log.msg(__LINE__, 9, "nothing open ");
  return 1;
}
