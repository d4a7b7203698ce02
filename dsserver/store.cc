/*
 * Converts a retention text to its end: 0 for none, -1 for no end, otherwise created plus days in
 * seconds.
 */
#include "dsserver/store.h"

#include "libdswire/wire.h"

bool Store::retentionEnd(const std::string& text, int64_t created, int64_t* until) {
  if (text.empty() || text == "none") {
    *until = 0;
    return true;
  }
  if (text == "infinite" || text == "event") {
    *until = -1;
    return true;
  }
  int64_t days = 0;
  // The 10000000-day cap keeps days * 86400 within int64; "0" also means none.
  if (!wire::parseInt64(text, &days) || days < 0 || days > 10000000) return false;
  *until = days == 0 ? 0 : created + days * 86400;
  return true;
}
