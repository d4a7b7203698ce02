// The release this server was built from.
#ifndef STOWAGE_DSSERVER_VERSION_H_
#define STOWAGE_DSSERVER_VERSION_H_

// "22.3.0" and the like: the project's version at build time.
const char* serverVersion();

#endif  // STOWAGE_DSSERVER_VERSION_H_
