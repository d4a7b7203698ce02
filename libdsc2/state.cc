/*
 * Keeps the libdsc2 module state in one global, together with the last error text, the clock and
 * sleep hooks that tests replace, and small helpers the other modules share. transport() makes the
 * transport lazily as HTTP under the create-then-update policy. dscReset restores the state, the
 * error text and both hooks in one step.
 */
#include "libdsc2/state.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "libbf/bf.h"
#include "libdsc2/http_create_retry.h"
#include "libdsc2/http_transport.h"

char dscErrorText[DSC_ERROR_TEXT_SIZE];

DscState dsc;

namespace {

int64_t systemNow() { return static_cast<int64_t>(time(nullptr)); }

void systemSleep(int seconds) {
  struct timespec left = {seconds, 0};
  // When a signal interrupts nanosleep, it writes the time still left into `left`, so each pass
  // waits only for the remainder and not the full period again.
  while (nanosleep(&left, &left) != 0) {
  }
}

}  // namespace

int64_t (*dscNow)() = systemNow;
void (*dscSleep)(int) = systemSleep;

std::unique_ptr<Transport> newHttpTransport() {
  return std::make_unique<HttpCreateRetry>(std::make_unique<HttpTransport>());
}

Transport& transport() {
  if (!dsc.transport) dsc.transport = newHttpTransport();
  return *dsc.transport;
}

HttpTransport* httpTransport() {
  Transport* t = dsc.transport.get();
  // Only one TransportWrapper layer is unwrapped; with no transport yet, or one that is not HTTP,
  // the result is null.
  if (auto* wrapper = dynamic_cast<TransportWrapper*>(t)) t = wrapper->target();
  return dynamic_cast<HttpTransport*>(t);
}

void dscReset() {
  dsc = DscState();
  dscErrorText[0] = '\0';
  dscNow = systemNow;
  dscSleep = systemSleep;
}

void dscError(Log& log, int line, const char* format, ...) {
  va_list args;
  va_start(args, format);
  // Formatting into a copy first lets an argument point into dscErrorText.
  char text[DSC_ERROR_TEXT_SIZE];
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  memcpy(dscErrorText, text, sizeof text);
  // The transport is told of each failure reported here; dscSetErrorText leaves it untouched.
  if (dsc.transport) dsc.transport->noteFailure();
  log.msg(line, 2, "%s", dscErrorText);
}

void dscSetErrorText(const char* format, ...) {
  va_list args;
  va_start(args, format);
  char text[DSC_ERROR_TEXT_SIZE];
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  memcpy(dscErrorText, text, sizeof text);
}

void dscCopy(char* to, size_t size, const char* from) {
  if (size == 0) return;
  if (!from) from = "";
  // strnlen stops at size - 1, so size 4 with "abcdef" copies "abc" plus the terminator. memmove
  // keeps overlapping source and target correct.
  size_t n = strnlen(from, size - 1);
  memmove(to, from, n);
  to[n] = '\0';
}

void dscDecryptCredential(const char* stored, char* out, size_t size) {
  out[0] = '\0';
  // Any nonzero Decrypt result falls back to the stored text unchanged.
  if (Decrypt(stored, out, size) != 0) dscCopy(out, size, stored);
}

void dscFormatDateTime(int64_t when, int utc_flag, char* date, char* time) {
  time_t t = static_cast<time_t>(when);
  struct tm tm;
  if (utc_flag == 1)
    gmtime_r(&t, &tm);
  else
    localtime_r(&t, &tm);
  char buf[64];
  if (date) {
    snprintf(buf, sizeof buf, "%04d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    dscCopy(date, DSC_DATE_SIZE, buf);
  }
  if (time) {
    snprintf(buf, sizeof buf, "%02d%02d%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
    dscCopy(time, DSC_TIME_SIZE, buf);
  }
}
