// Setup packages and configuration directories: settings reach the process
// environment from files "<CONFIG>/setup/<package>.Setup".
#ifndef STOWAGE_LIBBASE_SETUP_H_
#define STOWAGE_LIBBASE_SETUP_H_

// Reads one package; ends the process with status 1 when CONFIG is not set.
int readSetup(const char* package);
int readSetupPackage(const char* package, const char* configDir);
// For the operator commands: reads "COMMON" and then the comma-separated
// packages of `packages` (may be null) from $CONFIG/setup, as the tool does,
// except that a variable already set in the environment keeps its value.
// Without CONFIG nothing is read and the result is 0; else 1.
int readSetupBelowEnvironment(const char* packages);
// 1 when the whole file was read, 0 when it could not be opened or a
// variable could not be set.
int readSetupFile(const char* path);
// The setup file that last set the variable `name` in this process, or null
// when none did (it came from the environment, or is not set).
const char* setupOrigin(const char* name);
// Forgets where variables came from (tests and fuzzing, which read many
// packages in one process).
void forgetSetupOrigins();
// Expands "key=value" ($NAME, $(NAME), ${NAME}, \$, %NAME%) and puts it into
// the environment; 0 on success.
int putenvExpanded(const char* text);
// The first configuration directory of a logical name: 0 and *dir (malloc'd,
// freed by the caller) on success.
int readConfigDirectory(const char* name, char** dir);
// Fill `list` (capacity *count on entry) with malloc'd directory names.
// 0 success, 1 list too small, 2 directory unreadable, 3 bad arguments or
// no memory.
int readConfigDirectories2(const char* name, char** list, int* count);
int readConfigDirectoriesOptionalLibDirs(const char* name, char** list, int* count,
                                         int withLibDirs);
int readDirElements(const char* dir, const char* suffix, char** list, int* count);
// The value of the environment variable, or `def` when it is not set.
const char* getConfigValue(const char* key, const char* def);
// "on" 1, "off" 0, "yes"/"ja"/"true"/"1" 1, anything else 0.
int parseBoolSetting(const char* value);

#endif  // STOWAGE_LIBBASE_SETUP_H_
