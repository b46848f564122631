// ukeyhost: the bank extension's native-messaging host.
#include <signal.h>
#include <stdio.h>

#include <string>

#include "KTQELMExtension.h"
#include "hostio.h"
#include "libdir.h"
#include "loglibfun.h"

int main(int argc, char* argv[])
{
    std::string strResult;
    std::string strParam;
    bool bExit = false;
    std::string strMasked;

    LoadLib_Log(0, g_szLibDir);
    // A closed output is seen as a failed write and ends the loop with 0,
    // instead of killing the host in the middle of a reply.
    signal(SIGPIPE, SIG_IGN);

    if (IsOneShotCmdLine(argc, argv)) {
        strParam = argv[2];
        const char* pszShown = MaskForLog(strParam, &strMasked) ? strMasked.c_str() : argv[2];
        LogA("EXTENSION", 0, 0, "argc = %d, argv[1]=%s, argv[2]=%s", argc, argv[1], pszShown);
        Log2File("--main-- strParam = %s", pszShown);
        strResult = DoCmdWhole(strParam);
        Log2File("--main-- strResult =%s", strResult.c_str());
        fwrite(strResult.data(), 1, strResult.size(), stdout);
        fflush(stdout);
        return 0;
    }

    for (;;) {
        strParam = readMsg(&bExit);
        if (strParam.empty()) {
            Log2File("--main-- param = 0");
            if (bExit) {
                Log2File("--main-- bExit == true");
                return 0;
            }
            continue;
        }
        if (strParam.size() < 2000) {
            bool bMasked = MaskForLog(strParam, &strMasked);
            Log2File("--main-- strParam = %s", bMasked ? strMasked.c_str() : strParam.c_str());
        } else {
            Log2File("--main-- strParam.length =%zu", strParam.size());
        }
        strResult = DoCmd(std::move(strParam));
        if (strResult.size() < 1024)
            Log2File("--main-- strResult = %s", strResult.c_str());
        else
            Log2File("--main-- strResult.length =%zu", strResult.size());
        sendMsg(std::move(strResult));
        // The browser has gone: nothing can be delivered any more.
        if (ferror(g_pMsgOut)) {
            Log2File("--main-- reply not delivered, output closed");
            return 0;
        }
    }
}
