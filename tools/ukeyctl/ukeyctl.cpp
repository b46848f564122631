// ukeyctl: starts a ukeyhost, sends it requests as the bank's extension would
// (one native-messaging frame each), prints every request and reply, and joins
// the packages of a long result by asking for them with "GetDataPackage".
//
//   ukeyctl [--host PATH] [--timeout SECONDS] [REQUEST...]
//
// A REQUEST is a JSON object, or a bare command name standing for
// {"CmdType":"NAME"}. Without REQUEST arguments, requests are read from
// standard input, one a line (empty lines and lines starting with # skipped).
// Exit status: 0 when every request got its reply, 1 otherwise, 2 for bad usage.
#include <cjson/cJSON.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

namespace {

int g_nTimeoutMs = 60000;

void Usage()
{
    fprintf(stderr,
            "usage: ukeyctl [--host PATH] [--timeout SECONDS] [REQUEST...]\n"
            "  REQUEST: a JSON object, or a command name for {\"CmdType\":\"NAME\"};\n"
            "  without REQUEST arguments, one request a line from standard input.\n");
}

// The ukeyhost next to this program (an installed pair), else the one this build made.
std::string DefaultHost()
{
    char szSelf[4096];
    ssize_t n = readlink("/proc/self/exe", szSelf, sizeof(szSelf) - 1);
    if (n > 0) {
        szSelf[n] = '\0';
        char* pSlash = strrchr(szSelf, '/');
        if (pSlash) {
            std::string strBeside = std::string(szSelf, static_cast<size_t>(pSlash - szSelf) + 1) + "ukeyhost";
            if (access(strBeside.c_str(), X_OK) == 0)
                return strBeside;
        }
    }
    return UKEYCTL_BUILT_HOST;
}

struct Host {
    pid_t pid = -1;
    int fdIn = -1;   // the host's standard input
    int fdOut = -1;  // the host's standard output
};

bool StartHost(const std::string& strPath, Host* pHost)
{
    int aIn[2], aOut[2];
    if (pipe2(aIn, O_CLOEXEC) != 0 || pipe2(aOut, O_CLOEXEC) != 0)
        return false;
    pid_t pid = fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        dup2(aIn[0], 0);
        dup2(aOut[1], 1);
        execl(strPath.c_str(), strPath.c_str(), static_cast<char*>(nullptr));
        fprintf(stderr, "ukeyctl: cannot start %s: %s\n", strPath.c_str(), strerror(errno));
        _exit(127);
    }
    close(aIn[0]);
    close(aOut[1]);
    pHost->pid = pid;
    pHost->fdIn = aIn[1];
    pHost->fdOut = aOut[0];
    return true;
}

bool WriteAll(int fd, const std::string& strBytes)
{
    size_t nDone = 0;
    while (nDone < strBytes.size()) {
        ssize_t n = write(fd, strBytes.data() + nDone, strBytes.size() - nDone);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        nDone += static_cast<size_t>(n);
    }
    return true;
}

bool SendFrame(const Host& host, const std::string& strText)
{
    uint32_t n = static_cast<uint32_t>(strText.size());
    std::string strFrame;
    for (int i = 0; i < 4; ++i)
        strFrame += static_cast<char>((n >> (8 * i)) & 0xFF);
    return WriteAll(host.fdIn, strFrame + strText);
}

int64_t NowMs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Exactly n bytes of the host's output; an error text when it ends or stalls.
std::string ReadExact(const Host& host, size_t n, std::string* pOut, int64_t nDeadline)
{
    pOut->resize(n);
    size_t nDone = 0;
    while (nDone < n) {
        int64_t nLeft = nDeadline - NowMs();
        if (nLeft <= 0)
            return "no reply within the timeout";
        pollfd pfd = {host.fdOut, POLLIN, 0};
        int nReady = poll(&pfd, 1, static_cast<int>(nLeft));
        if (nReady < 0 && errno == EINTR)
            continue;
        if (nReady <= 0)
            continue;
        ssize_t nGot = read(host.fdOut, &(*pOut)[nDone], n - nDone);
        if (nGot < 0 && errno == EINTR)
            continue;
        if (nGot <= 0)
            return "the host closed its output";
        nDone += static_cast<size_t>(nGot);
    }
    return std::string();
}

std::string ReadFrame(const Host& host, std::string* pText)
{
    int64_t nDeadline = NowMs() + g_nTimeoutMs;
    std::string strLen;
    std::string strErr = ReadExact(host, 4, &strLen, nDeadline);
    if (!strErr.empty())
        return strErr;
    const unsigned char* pb = reinterpret_cast<const unsigned char*>(strLen.data());
    size_t n = pb[0] | pb[1] << 8 | pb[2] << 16 | static_cast<size_t>(pb[3]) << 24;
    return ReadExact(host, n, pText, nDeadline);
}

// A request as given (blanks around it dropped), or {"CmdType":NAME} for a bare name.
std::string RequestText(const std::string& strArg)
{
    size_t nFirst = strArg.find_first_not_of(" \t\r\n");
    if (nFirst == std::string::npos)
        nFirst = strArg.size();
    size_t nEnd = strArg.find_last_not_of(" \t\r\n");
    std::string strReq = strArg.substr(nFirst, nEnd == std::string::npos ? 0 : nEnd + 1 - nFirst);
    if (!strReq.empty() && strReq[0] == '{')
        return strReq;
    cJSON* pReq = cJSON_CreateObject();
    cJSON_AddItemToObject(pReq, "CmdType", cJSON_CreateString(strReq.c_str()));
    char* psz = cJSON_PrintUnformatted(pReq);
    std::string strOut = psz ? psz : "";
    cJSON_free(psz);
    cJSON_Delete(pReq);
    return strOut;
}

// A package reply: "Resp" holding "leftsize" and "content".
bool ParsePackage(const std::string& strReply, double* pdLeft, std::string* pContent)
{
    cJSON* pReply = cJSON_Parse(strReply.c_str());
    cJSON* pResp = cJSON_GetObjectItem(pReply, "Resp");
    cJSON* pLeft = cJSON_GetObjectItem(pResp, "leftsize");
    cJSON* pContent2 = cJSON_GetObjectItem(pResp, "content");
    bool bPackage = cJSON_IsObject(pResp) && cJSON_IsNumber(pLeft) && cJSON_IsString(pContent2);
    if (bPackage) {
        *pdLeft = pLeft->valuedouble;
        *pContent = pContent2->valuestring;
    }
    cJSON_Delete(pReply);
    return bPackage;
}

std::string CmdTypeOf(const std::string& strReply)
{
    cJSON* pReply = cJSON_Parse(strReply.c_str());
    const char* psz = cJSON_GetStringValue(cJSON_GetObjectItem(pReply, "CmdType"));
    std::string strOut = psz ? psz : "";
    cJSON_Delete(pReply);
    return strOut;
}

// Shows a package without its content, which may be a megabyte.
void PrintPackage(const std::string& strCmd, double dLeft, const std::string& strContent)
{
    printf("< {\"CmdType\":\"%s\",\"Resp\":{\"leftsize\":%.0f,\"content\":<%zu bytes>}}\n", strCmd.c_str(), dLeft,
           strContent.size());
}

// One request and its reply, packages fetched and joined; false when the host failed us.
bool Exchange(const Host& host, const std::string& strRequest)
{
    printf("> %s\n", strRequest.c_str());
    fflush(stdout);
    std::string strReply;
    std::string strErr = SendFrame(host, strRequest) ? ReadFrame(host, &strReply) : "the host stopped reading";
    if (!strErr.empty()) {
        fprintf(stderr, "ukeyctl: %s\n", strErr.c_str());
        return false;
    }
    double dLeft = 0;
    std::string strContent;
    if (!ParsePackage(strReply, &dLeft, &strContent)) {
        printf("< %s\n", strReply.empty() ? "(empty reply)" : strReply.c_str());
        fflush(stdout);
        return true;
    }
    std::string strCmd = CmdTypeOf(strReply);
    PrintPackage(strCmd, dLeft, strContent);
    std::string strJoined = strContent;
    const std::string strNext = "{\"CmdType\":\"GetDataPackage\"}";
    while (dLeft > 0) {
        printf("> %s\n", strNext.c_str());
        strErr = SendFrame(host, strNext) ? ReadFrame(host, &strReply) : "the host stopped reading";
        if (!strErr.empty()) {
            fprintf(stderr, "ukeyctl: %s\n", strErr.c_str());
            return false;
        }
        if (!ParsePackage(strReply, &dLeft, &strContent)) {
            printf("< %s\n", strReply.c_str());
            fprintf(stderr, "ukeyctl: expected a package\n");
            return false;
        }
        PrintPackage("GetDataPackage", dLeft, strContent);
        strJoined += strContent;
    }
    cJSON* pWhole = cJSON_CreateObject();
    cJSON_AddItemToObject(pWhole, "CmdType", cJSON_CreateString(strCmd.c_str()));
    cJSON_AddItemToObject(pWhole, "Resp", cJSON_CreateString(strJoined.c_str()));
    char* psz = cJSON_PrintUnformatted(pWhole);
    printf("= %s\n", psz ? psz : "");
    cJSON_free(psz);
    cJSON_Delete(pWhole);
    fflush(stdout);
    return true;
}

}  // namespace

int main(int argc, char* argv[])
{
    std::string strHost;
    std::vector<std::string> requests;
    for (int i = 1; i < argc; ++i) {
        std::string strArg = argv[i];
        if ((strArg == "--host" || strArg == "--timeout") && i + 1 < argc) {
            if (strArg == "--host")
                strHost = argv[++i];
            else
                g_nTimeoutMs = atoi(argv[++i]) * 1000;
        } else if (strArg == "-h" || strArg == "--help") {
            Usage();
            return 0;
        } else if (strArg.compare(0, 2, "--") == 0) {
            Usage();
            return 2;
        } else {
            requests.push_back(strArg);
        }
    }
    if (g_nTimeoutMs <= 0) {
        Usage();
        return 2;
    }
    if (strHost.empty())
        strHost = DefaultHost();

    signal(SIGPIPE, SIG_IGN);
    Host host;
    if (!StartHost(strHost, &host)) {
        fprintf(stderr, "ukeyctl: cannot start %s\n", strHost.c_str());
        return 1;
    }
    bool bOk = true;
    if (!requests.empty()) {
        for (const std::string& strReq : requests) {
            if (!(bOk = Exchange(host, RequestText(strReq))))
                break;
        }
    } else {
        std::string strLine;
        while (bOk && std::getline(std::cin, strLine)) {
            size_t nFirst = strLine.find_first_not_of(" \t\r");
            if (nFirst == std::string::npos || strLine[nFirst] == '#')
                continue;
            bOk = Exchange(host, RequestText(strLine));
        }
    }

    close(host.fdIn);
    int nRaw = 0;
    // The host ends at end of input; one that does not is stopped.
    int64_t nDeadline = NowMs() + 5000;
    pid_t r;
    while ((r = waitpid(host.pid, &nRaw, WNOHANG)) == 0 && NowMs() < nDeadline)
        usleep(10000);
    if (r == 0) {
        kill(host.pid, SIGKILL);
        waitpid(host.pid, &nRaw, 0);
        fprintf(stderr, "ukeyctl: the host did not end at end of input\n");
        bOk = false;
    } else if (r == host.pid && !(WIFEXITED(nRaw) && WEXITSTATUS(nRaw) == 0)) {
        fprintf(stderr, "ukeyctl: the host ended with status %d\n",
                WIFEXITED(nRaw) ? WEXITSTATUS(nRaw) : 128 + WTERMSIG(nRaw));
        bOk = false;
    }
    close(host.fdOut);
    return bOk ? 0 : 1;
}
