// The base library: shared value types and setup packages.
#ifndef STOWAGE_LIBBASE_BASE_H_
#define STOWAGE_LIBBASE_BASE_H_

#include "libbase/containers.h"
#include "libbase/setup.h"

#endif  // STOWAGE_LIBBASE_BASE_H_
