// Where the token keeps its state. Without KTTOKEN_STATE_DIR the state lives
// in the process. With it, the state file there is the token's memory: every
// change is written at once and a change made by another process is read
// before the next entry looks at the state, as with one device that several
// programs share.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "soft_token.h"

namespace {

struct FileId {
    dev_t nDev = 0;
    ino_t nIno = 0;
    struct timespec tMtime = {0, 0};
    bool operator==(const FileId& o) const
    {
        return nDev == o.nDev && nIno == o.nIno && tMtime.tv_sec == o.tMtime.tv_sec &&
               tMtime.tv_nsec == o.tMtime.tv_nsec;
    }
};

FileId g_loaded;

std::string StateFile()
{
    const char* pszDir = getenv("KTTOKEN_STATE_DIR");
    if (IsEmpty(pszDir))
        return std::string();
    return std::string(pszDir) + "/token.state";
}

bool Identify(const std::string& sPath, FileId* pId)
{
    struct stat st;
    if (stat(sPath.c_str(), &st) != 0)
        return false;
    pId->nDev = st.st_dev;
    pId->nIno = st.st_ino;
    pId->tMtime = st.st_mtim;
    return true;
}

// One "<name> <Base64 value>" line per field ("-" for an empty value);
// certificates repeat "p7".
std::string Encode(const SoftToken& t)
{
    std::string sOut;
    auto Put = [&](const char* pszName, const std::string& sValue) {
        sOut += pszName;
        sOut += ' ';
        sOut += sValue.empty() ? std::string("-")
                               : Base64Encode(reinterpret_cast<const unsigned char*>(sValue.data()),
                                              sValue.size());
        sOut += '\n';
    };
    Put("charset", t.sCharset);
    Put("language", t.sLanguage);
    Put("warning", t.sWarning);
    Put("pin", t.sPin);
    Put("adminkey", t.sAdminKey);
    Put("certdn", t.sCertDN);
    Put("pendingdn", t.sPendingDN);
    Put("signedmsg", t.sSignedMsg);
    Put("tempkey", t.bTempKey ? "1" : "0");
    Put("bankinit", t.bBankInit ? "1" : "0");
    for (const std::string& s : t.vsPKCS7)
        Put("p7", s);
    return sOut;
}

void Decode(const std::string& sText, SoftToken* pToken)
{
    SoftToken t;
    std::istringstream in(sText);
    std::string sName, sB64;
    while (in >> sName >> sB64) {
        std::vector<unsigned char> v;
        std::string sValue;
        if (sB64 != "-" && Base64Decode(sB64, &v))
            sValue.assign(v.begin(), v.end());
        if (sName == "charset") t.sCharset = sValue;
        else if (sName == "language") t.sLanguage = sValue;
        else if (sName == "warning") t.sWarning = sValue;
        else if (sName == "pin") t.sPin = sValue;
        else if (sName == "adminkey") t.sAdminKey = sValue;
        else if (sName == "certdn") t.sCertDN = sValue;
        else if (sName == "pendingdn") t.sPendingDN = sValue;
        else if (sName == "signedmsg") t.sSignedMsg = sValue;
        else if (sName == "tempkey") t.bTempKey = sValue == "1";
        else if (sName == "bankinit") t.bBankInit = sValue == "1";
        else if (sName == "p7") t.vsPKCS7.push_back(sValue);
    }
    *pToken = t;
}

}  // namespace

void MakeDirs(const std::string& sDir)
{
    for (size_t i = 1; i <= sDir.size(); ++i)
        if (i == sDir.size() || sDir[i] == '/')
            mkdir(sDir.substr(0, i).c_str(), 0700);
}

SoftToken& Token()
{
    static SoftToken s_token;
    std::string sPath = StateFile();
    FileId id;
    if (!sPath.empty() && Identify(sPath, &id) && !(id == g_loaded)) {
        std::ifstream in(sPath, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        Decode(ss.str(), &s_token);
        g_loaded = id;
    }
    return s_token;
}

void SaveToken()
{
    std::string sPath = StateFile();
    if (sPath.empty())
        return;
    // Made here, not on every read: a missing directory holds no state anyway,
    // and the mkdir calls were most of a small request's cost.
    MakeDirs(getenv("KTTOKEN_STATE_DIR"));
    // Written aside and renamed, so a reader never sees half a state.
    std::string sTemp = sPath + "." + std::to_string(getpid()) + ".tmp";
    int fd = open(sTemp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    std::string sText = Encode(Token());
    bool bOk = write(fd, sText.data(), sText.size()) == static_cast<ssize_t>(sText.size());
    bOk = close(fd) == 0 && bOk;
    if (bOk && rename(sTemp.c_str(), sPath.c_str()) == 0)
        Identify(sPath, &g_loaded);
    else
        unlink(sTemp.c_str());
}
