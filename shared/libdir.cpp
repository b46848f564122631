#include "libdir.h"

#ifndef UKEY_LIBRARY_DIR
#error "UKEY_LIBRARY_DIR must be set by the build"
#endif

const char g_szLibDir[] = UKEY_LIBRARY_DIR;
