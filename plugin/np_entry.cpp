// The four functions the browser finds by name in the library.
#include <string.h>

#include "libdir.h"
#include "loglibfun.h"
#include "npn_gate.h"
#include "npp_gate.h"
#include "ukey_npapi.h"

#define NP_EXPORT(type) extern "C" __attribute__((visibility("default"))) type

namespace {

const char kModule[] = "NPAPI";

void FillPluginFuncs(NPPluginFuncs* pFuncs)
{
    // The browser looks at nothing past setvalue, which is left as it was.
    pFuncs->version = (NP_VERSION_MAJOR << 8) | NP_VERSION_MINOR;
    pFuncs->size = static_cast<uint16_t>(offsetof(NPPluginFuncs, setvalue) + sizeof(pFuncs->setvalue));
    pFuncs->newp = NPP_New;
    pFuncs->destroy = NPP_Destroy;
    pFuncs->setwindow = NPP_SetWindow;
    pFuncs->newstream = NPP_NewStream;
    pFuncs->destroystream = NPP_DestroyStream;
    pFuncs->asfile = NPP_StreamAsFile;
    pFuncs->writeready = NPP_WriteReady;
    pFuncs->write = NPP_Write;
    pFuncs->print = NPP_Print;
    pFuncs->event = nullptr;
    pFuncs->urlnotify = NPP_URLNotify;
    pFuncs->javaClass = nullptr;
    pFuncs->getvalue = NPP_GetValue;
}

}  // namespace

NP_EXPORT(const char*) NP_GetMIMEDescription()
{
    PrintOut("QELM GM PLUGINS: NP_GetMIMEDescription() called\n");
    return NPP_GetMIMEDescription();
}

NP_EXPORT(NPError) NP_GetValue(void* future, NPPVariable variable, void* value)
{
    // Browsers list plug-ins by asking for the name and description without an
    // instance; QtWebKit drops a plug-in that refuses them and never loads it.
    if (!future && (variable == NPPVpluginNameString || variable == NPPVpluginDescriptionString))
        return NPP_GetIdentityText(variable, value);
    return NPP_GetValue(static_cast<NPP>(future), variable, value);
}

NP_EXPORT(NPError) NP_Initialize(NPNetscapeFuncs* browserFuncs, NPPluginFuncs* pluginFuncs)
{
    PrintOut("NP_Initialize() called\n");
    // The binding's own failure lines belong on the browser's stdout too.
    g_bBindMsgToStdout = true;
    if (LoadLib_Log(0, g_szLibDir))
        PrintOut("NPAPI LoadLib_Log successed\n");
    else
        PrintOut("NPAPI LoadLib_Log failed\n");
    LogA(kModule, 0, 0, "LoadLib_Log");

    // A missing plug-in table is refused like a missing browser table, not written through.
    if (!browserFuncs || !pluginFuncs)
        return NPERR_INVALID_FUNCTABLE_ERROR;
    if ((browserFuncs->version >> 8) != NP_VERSION_MAJOR)
        return NPERR_INCOMPATIBLE_VERSION_ERROR;
    CopyBrowserFuncs(browserFuncs);
    FillPluginFuncs(pluginFuncs);
    NPP_Initialize();
    return NPERR_NO_ERROR;
}

NP_EXPORT(NPError) NP_Shutdown()
{
    PrintOut("NP_Shutdown() called\n");
    LogA(kModule, 0, 0, "FreeLib_Log");
    FreeLib_Log();
    PrintOut("NPAPI FreeLib_Log successed\n");
    return NPERR_NO_ERROR;
}
