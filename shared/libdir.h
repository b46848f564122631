// The library directory the deliverable was built for ("/opt/apps/<id>/files/lib/"
// or the build's override), compiled into each executable or plug-in separately.
#ifndef UKEY_LIBDIR_H
#define UKEY_LIBDIR_H

extern const char g_szLibDir[];

#endif
