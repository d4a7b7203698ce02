#include "libbase/setup.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>

const char* getConfigValue(const char* key, const char* def) {
  const char* value = key ? getenv(key) : nullptr;
  return value ? value : def;
}

int parseBoolSetting(const char* value) {
  if (!value) return 0;
  char lower[16];
  size_t n = strlen(value);
  if (n >= sizeof lower) return 0;
  for (size_t i = 0; i <= n; ++i) lower[i] = static_cast<char>(tolower(static_cast<unsigned char>(value[i])));
  if (strcmp(lower, "on") == 0) return 1;
  if (strcmp(lower, "off") == 0) return 0;
  return strcmp(lower, "yes") == 0 || strcmp(lower, "ja") == 0 ||
         strcmp(lower, "true") == 0 || strcmp(lower, "1") == 0;
}
