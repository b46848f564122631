#include "Global.h"

#include "libdir.h"
#include "qelmapifun.h"

int LoadQELMAPIDll() { return LoadLib_qelmapi(nullptr, g_szLibDir) ? 1 : 0; }

int LoadAllDll()
{
    LoadQELMAPIDll();
    return 1;
}

void FreeAllDll() {}
