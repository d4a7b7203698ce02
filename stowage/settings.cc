/*
 * Keeps the one list of settings the tool reads, each with its default as shown to an operator and
 * a flag for secret values. `checkSettings` prints every listed setting with its value and where
 * it came from, then scans the whole environment for names that start with one of the tool's own
 * prefixes but are not in the list, and warns about each. It returns the number of such warnings,
 * so 0 means no unknown setting was found.
 */
#include "stowage/settings.h"

#include <stdlib.h>
#include <string.h>

#include "libbase/setup.h"

// Built once on the first call as a function-local static. Defaults in parentheses describe a
// value worked out at run time; they are printed, not used as literal values.
const std::vector<ToolSetting>& toolSettings() {
  static const std::vector<ToolSetting> settings = {
      {"CONFIG", "(required)", false},
      {"ECM_CONF_DIRS", "", false},
      {"ECM_KESTRELWAY_CONF", "", false},
      {"KWHOST", "(this host's name)", false},
      {"KWPORT", "4032", false},
      {"KWDIR", "", false},
      {"KW_PROTOCOL", "on", false},
      {"doctoolHOST", "(this host's name)", false},
      {"doctoolTYPE", "(the tool type)", false},
      {"DTCTO", "60/2", false},
      {"KW_TRUSTED_SENDERS", "", false},
      {"MY_HOST_NAME", "(this host's name)", false},
      {"MYHOSTNAME", "", false},
      {"LOGLEVEL", "2", false},
      {"LOG_INFO", "", false},
      {"LOG_DEBUG", "", false},
      {"LOG_RPC", "", false},
      {"LOG_ENTRY", "", false},
      {"LOG_WARNING", "", false},
      {"VELD_SRV_LOG", "", false},
      {"NOTIFY_FILE", "", false},
      {"DOUBLE_QUOTED_COMMANDS_ARGUMENTS", "on", false},
      {"STOWAGE_ALLOWED_DIRS", "", false},
      {"STOWAGE_ARCHIVE_WAIT", "300", false},
      {"STOWAGE_FIGURES_EVERY", "0", false},
      {"STOWAGE_METRICS_FILE", "", false},
      {"STOWAGE_COMMANDS_MAX_BYTES", "16777216", false},
      {"STOWAGE_COMMANDS_MAX_STATEMENTS", "100000", false},
      {"ALHOST", "", false},
      {"DSHOST", "localhost", false},
      {"ALPORT", "", false},
      {"DSPORT", "", false},
      {"ADMPORT", "", false},
      {"DSC_HTTP", "yes", false},
      {"DSC_HTTP_MODE", "", false},
      {"DSC_HTTP_DS_PORT", "8080", false},
      {"DSC_HTTP_SECONDARY_HOST", "", false},
      {"DSC_DS_PORT", "", false},
      {"DSC_ADMS_PORT", "4060", false},
      {"DSC_RETRY_DSH_OPEN", "", false},
      {"DSH_CA_FILE", "", false},
      {"DSH_CERT_FILE", "", false},
      {"DSH_KEY_FILE", "", false},
      {"DSH_CONNECT_TIMEOUT", "", false},
      {"DSH_READ_TIMEOUT", "", false},
      {"DSRPC_TIMEOUT", "", false},
      {"RPC_OFFSET", "", false},
      {"ARCHIVEUSER", "", true},
      {"ARCHIVEPASSWORD", "", true},
      {"BFKEYFILE", "$CONFIG/setup/bfkey", false},
      {"VL_DS_UPDATE_TIME", "3600", false},
      {"MAX_MTA_INDEX", "", false},
      {"MAX_MTA_SIZE", "", false},
      {"MAX_MTA_TIME", "", false},
      {"R3_CONFIG_FROM_ADMS", "", false},
      {"ARCHIVE_R3_CONFIG_FROM_ADMS", "", false},
  };
  return settings;
}

namespace {

// A name starting with any of these counts as the tool's own; "KW" is short, so every name
// beginning with those two letters is checked.
const char* const kOwnPrefixes[] = {"STOWAGE_", "DSC_", "DSH_", "DSRPC_", "KW", "LOG_"};

// Linear and case-sensitive, so "loglevel" is not the same setting as "LOGLEVEL".
bool known(const std::string& name) {
  for (const ToolSetting& s : toolSettings())
    if (name == s.name) return true;
  return false;
}

// setupOrigin yields the setup file that supplied the value, or null; null is reported as
// "environment".
std::string origin(const char* name) {
  const char* file = setupOrigin(name);
  return file ? file : "environment";
}

}  // namespace

int checkSettings(FILE* out, char** environment) {
  for (const ToolSetting& s : toolSettings()) {
    const char* value = getenv(s.name);
    // Unset settings show the default text, so the listing always covers every entry of the list.
    if (!value) {
      fprintf(out, "%s=%s  (default)\n", s.name, s.defaultValue);
    } else {
      // Secret settings only show that they are set; their value is never printed.
      fprintf(out, "%s=%s  (from %s)\n", s.name, s.secret ? "(set, not shown)" : value,
              origin(s.name).c_str());
    }
  }
  int warnings = 0;
  // The environment is a null-terminated array; a null `environment` simply skips the scan.
  for (char** e = environment; e && *e; ++e) {
    const char* eq = strchr(*e, '=');
    // An entry without '=' is taken whole as the name.
    std::string name = eq ? std::string(*e, eq - *e) : std::string(*e);
    bool ours = false;
    for (const char* prefix : kOwnPrefixes)
      if (name.compare(0, strlen(prefix), prefix) == 0) ours = true;
    // Names outside the prefixes are never warned about: "STOWAGE_FOO=1" gives a warning, "FOO=1"
    // does not.
    if (!ours || known(name)) continue;
    fprintf(out, "warning: unknown setting %s (from %s); it is ignored\n", name.c_str(),
            origin(name.c_str()).c_str());
    ++warnings;
  }
  return warnings;
}
