#include "KTQELMExtension.h"

#include <cjson/cJSON.h>
#include <ctype.h>
#include <string.h>
#include <strings.h>

#include "cmd_util.h"
#include "handlers.h"
#include "hostio.h"
#include "libdir.h"
#include "loglibfun.h"
#include "qelmapifun.h"

std::string g_leftresult;
size_t g_nLeftPos = 0;
unsigned long long g_leftsize = 0;
short bInitialized = 0;

namespace {

typedef std::string (*PFN_Handler)(cJSON* pReq);

template <std::string (*Fn)()>
std::string NoReq(cJSON*)
{
    return Fn();
}

struct CmdEntry {
    const char* pszName;
    PFN_Handler pfnHandler;  // null: served by DoCmd itself
};

// Tested in this order; the names are distinct, so the order changes nothing else.
const CmdEntry g_aCmds[] = {
    {"GetMediaID", NoReq<doGetMediaID>},
    {"GetDriverVersion", NoReq<doGetDriverVersion>},
    {"GMGetAdminKeyInfo", doGMGetAdminKeyInfo},
    {"GetPublicKeyC", NoReq<doGetPublicKeyC>},
    {"GMCreatePKCS10", doGMCreatePKCS10},
    {"GMWritePKCS7", doGMWritePKCS7},
    {"SetAdminKey", doSetAdminKey},
    {"PrtRandomPIN", doPrtRandomPIN},
    {"BankInitUsbkey", NoReq<doBankInitUsbkey>},
    {"GMQELMVerify", doGMQELMVerify},
    {"GMQELMGetXMLMsg", NoReq<doGMQELMGetXMLMsg>},
    {"GMQELMGetKeyMsg", NoReq<doGMQELMGetKeyMsg>},
    {"GMBankInitGetRand", NoReq<doGMBankInitGetRand>},
    {"GMBankInitSec", doGMBankInitSec},
    {"GMGetCertDN", NoReq<doGMGetCertDN>},
    {"GMGetPublicKey", doGMGetPublicKey},
    {"GMGetPublicKeyC", doGMGetPublicKeyC},
    {"GMDelTempKey", doGMDelTempKey},
    {"GetVersion", NoReq<doGetVersion>},
    {"CustInitCard", NoReq<doCustInitCard>},
    {"ChangePin", NoReq<doChangePin>},
    {"GetCharsetList", NoReq<doGetCharsetList>},
    {"SetCharset", doSetCharset},
    {"GetLanguageList", NoReq<doGetLanguageList>},
    {"SetLanguage", doSetLanguage},
    {"SetWarningMsg", doSetWarningMsg},
    {"GMUsbKeySign", doGMUsbKeySign},
    {"GMUsbKeySignFile", doGMUsbKeySignFile},
    {"GMWritePKCS7_Enc", doGMWritePKCS7_Enc},
    {"GMGetTemKey", NoReq<doGMGetTemKey>},
    {"GMBankEncGetRand", NoReq<doGMBankEncGetRand>},
    {"GMGetPKCS7", NoReq<doGMGetPKCS7>},
    {"GMJudgeAndDelOlderDN", NoReq<doGMJudgeAndDelOlderDN>},
    {"NSChooseFile", NoReq<doNSChooseFile>},
    {"NSChooseFileExt", NoReq<doNSChooseFileExt>},
    {"NSFileToTokenExt", doNSFileToTokenExt},
    {"GMUsbKeySignFileExt", doGMUsbKeySignFileExt},
    {"GetSignFileContent", doGetSignFileContent},
    {"GetCSPInfo", doGetCSPInfo},
    {"GetPublicKeyNum", NoReq<doGetPublicKeyNum>},
    {"isExtensionOK", NoReq<doisExtensionOK>},
    {"GMWriteLogfile", doGMWriteLogfile},
    {"SetIPType", doSetIPType},
    {"GetClientInfo", doGetClientInfo},
    {"GetDataPackage", nullptr},
};

// Fixed parts of the printed envelope: {"CmdType":,"Resp":} and, for a package,
// {"leftsize":,"content":}.
const size_t kEnvelopeFixed = 20;
const size_t kPackageFixed = 24;

size_t Digits(unsigned long long n)
{
    size_t nDigits = 1;
    while (n >= 10) {
        n /= 10;
        ++nDigits;
    }
    return nDigits;
}

bool IsContinuation(unsigned char c)
{
    return (c & 0xC0) == 0x80;
}

// Length of the UTF-8 sequence a lead byte opens; 1 for anything else.
size_t SeqLen(unsigned char c)
{
    if (c >= 0xC0 && c < 0xE0)
        return 2;
    if (c >= 0xE0 && c < 0xF0)
        return 3;
    if (c >= 0xF0 && c < 0xF8)
        return 4;
    return 1;
}

const CmdEntry* FindCmd(const char* pszName)
{
    for (const CmdEntry& entry : g_aCmds) {
        if (strcmp(entry.pszName, pszName) == 0)
            return &entry;
    }
    return nullptr;
}

// The text a request is answered with: a handler's own, or for "GetDataPackage"
// the held-back remainder, which is used where it lies.
struct ReplyText {
    std::string strOwn;
    bool bPending = false;
    const char* data() const { return bPending ? g_leftresult.c_str() + g_nLeftPos : strOwn.c_str(); }
    size_t size() const { return bPending ? g_leftresult.size() - g_nLeftPos : strOwn.size(); }
};

bool AddString(cJSON* pObj, const char* pszKey, const char* pszValue)
{
    cJSON* pItem = cJSON_CreateString(pszValue);
    if (!pItem)
        return false;
    if (!cJSON_AddItemToObject(pObj, pszKey, pItem)) {
        cJSON_Delete(pItem);
        return false;
    }
    return true;
}

// Adds {"leftsize":nLeft,"content":<nLen bytes of g_leftresult at nStart>} as "Resp".
bool AddPackage(cJSON* pResp, unsigned long long nLeft, size_t nStart, size_t nLen)
{
    cJSON* pPack = cJSON_CreateObject();
    if (!pPack)
        return false;
    if (!cJSON_AddItemToObject(pResp, "Resp", pPack)) {
        cJSON_Delete(pPack);
        return false;
    }
    cJSON* pLeft = cJSON_CreateNumber(static_cast<double>(nLeft));
    if (!pLeft)
        return false;
    if (!cJSON_AddItemToObject(pPack, "leftsize", pLeft)) {
        cJSON_Delete(pLeft);
        return false;
    }
    // cJSON copies up to a terminator: lend it one at the cut instead of
    // copying the package out first.
    char* pText = &g_leftresult[0];
    char cSaved = pText[nStart + nLen];
    pText[nStart + nLen] = '\0';
    bool bOk = AddString(pPack, "content", pText + nStart);
    pText[nStart + nLen] = cSaved;
    return bOk;
}

bool AddResp(cJSON* pResp, const std::string& strName, ReplyText& text, bool bPackages)
{
    size_t n = text.size();
    if (n == 0)
        return AddString(pResp, "Resp", "");
    LogA("EXTENSION", 0, 0, "strResult.length=%zu", n);
    if (!bPackages)
        return AddString(pResp, "Resp", text.data());

    size_t nName = JsonEscapedSize(strName.data(), strName.size()) + 2;
    if (n <= static_cast<size_t>(MAX_PACKAGE_SIZE)) {
        size_t nText = JsonEscapedSize(text.data(), n) + 2;
        if (!text.bPending && kEnvelopeFixed + nName + nText <= MAX_FRAME_SIZE)
            return AddString(pResp, "Resp", text.data());
        if (text.bPending && kEnvelopeFixed + nName + kPackageFixed + 1 + nText <= MAX_FRAME_SIZE) {
            LogA("EXTENSION", 0, 0, "final pack: g_leftsize=%llu, g_leftresult.length=%zu", g_leftsize,
                 n);
            return AddPackage(pResp, 0, g_nLeftPos, n);
        }
    }

    // "leftsize" has at most as many digits as the whole length.
    size_t nFixed = kEnvelopeFixed + nName + kPackageFixed + Digits(n) + 2;
    size_t nBudget = nFixed < MAX_FRAME_SIZE ? MAX_FRAME_SIZE - nFixed : 0;
    size_t nCut = CutPackage(text.data(), n, nBudget);
    if (!text.bPending) {
        g_leftresult = std::move(text.strOwn);
        g_nLeftPos = 0;
    }
    size_t nStart = g_nLeftPos;
    g_nLeftPos += nCut;
    g_leftsize = n - nCut;
    LogA("EXTENSION", 0, 0, "g_leftsize=%llu, g_leftresult.length=%zu", g_leftsize,
         g_leftresult.size() - g_nLeftPos);
    return AddPackage(pResp, g_leftsize, nStart, nCut);
}

std::string PrintAndDelete(cJSON* pObj)
{
    std::string strOut;
    char* pszPrinted = cJSON_PrintUnformatted(pObj);
    if (pszPrinted) {
        strOut = pszPrinted;
        cJSON_free(pszPrinted);
    }
    cJSON_Delete(pObj);
    return strOut;
}

std::string Envelope(const std::string& strName, ReplyText& text, bool bPackages)
{
    cJSON* pResp = cJSON_CreateObject();
    if (!pResp)
        return std::string();
    if (!AddString(pResp, "CmdType", strName.c_str()) || !AddResp(pResp, strName, text, bPackages)) {
        cJSON_Delete(pResp);
        return std::string();
    }
    return PrintAndDelete(pResp);
}

std::string RunCmd(const std::string& request, bool bPackages)
{
    cJSON* pReq = cJSON_Parse(request.c_str());
    if (!pReq)
        return std::string();
    cJSON* pType = cJSON_IsObject(pReq) ? cJSON_GetObjectItem(pReq, "CmdType") : nullptr;
    if (!cJSON_IsString(pType) || pType->valuestring[0] == '\0') {
        cJSON_Delete(pReq);
        return std::string();
    }
    std::string strName = pType->valuestring;

    if (!bInitialized) {
        if (!LoadLib_qelmapi(nullptr, g_szLibDir)) {
            LogA("EXTENSION", 0, 0, "Extension LoadLib_KTKAPI failed");
            cJSON_Delete(pReq);
            return doRespDriverNotInstall(strName);
        }
        bInitialized = 1;
    }

    ReplyText text;
    const CmdEntry* pCmd = FindCmd(strName.c_str());
    if (!pCmd) {
        Log2File("unknown cmd %s", strName.c_str());
    } else if (!pCmd->pfnHandler) {
        text.bPending = true;
    } else {
        Log2File("do%s()", strName.c_str());
        text.strOwn = pCmd->pfnHandler(pReq);
        Log2File("do%s() finish", strName.c_str());
    }
    cJSON_Delete(pReq);
    return Envelope(strName, text, bPackages);
}

}  // namespace

std::string DoCmd(std::string request)
{
    return RunCmd(request, true);
}

std::string DoCmdWhole(std::string request)
{
    return RunCmd(request, false);
}

std::string EnvelopeFor(const std::string& strCmdType, std::string strText, bool bPackages)
{
    ReplyText text;
    text.strOwn = std::move(strText);
    return Envelope(strCmdType, text, bPackages);
}

std::string doRespDriverNotInstall(std::string strCmdType)
{
    cJSON* pResp = cJSON_CreateObject();
    if (!pResp)
        return std::string();
    if (!AddString(pResp, "CmdType", strCmdType.c_str()) ||
        !AddString(pResp, "Resp", CodeText(UKEY_ERR_NOT_AVAILABLE).c_str())) {
        cJSON_Delete(pResp);
        return std::string();
    }
    return PrintAndDelete(pResp);
}

size_t JsonEscapedSize(const char* p, size_t n)
{
    size_t nOut = n;
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(p[i]);
        if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t')
            nOut += 1;
        else if (c < 0x20)
            nOut += 5;
    }
    return nOut;
}

size_t CutPackage(const char* p, size_t n, size_t nBudget)
{
    const unsigned char* pb = reinterpret_cast<const unsigned char*>(p);
    size_t nMax = n < static_cast<size_t>(MAX_PACKAGE_SIZE) ? n : static_cast<size_t>(MAX_PACKAGE_SIZE);
    size_t nPrinted = 0;
    size_t nCut = 0;
    for (; nCut < nMax; ++nCut) {
        unsigned char c = pb[nCut];
        size_t nWidth = 1;
        if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t')
            nWidth = 2;
        else if (c < 0x20)
            nWidth = 6;
        if (nPrinted + nWidth > nBudget)
            break;
        nPrinted += nWidth;
    }
    // A cut inside a character moves back to its lead byte; stray continuation
    // bytes of broken text are cut where they are.
    if (nCut < n && IsContinuation(pb[nCut])) {
        for (size_t k = 1; k <= 3 && k <= nCut; ++k) {
            unsigned char c = pb[nCut - k];
            if (IsContinuation(c))
                continue;
            if (SeqLen(c) > k)
                nCut -= k;
            break;
        }
    }
    if (nCut == 0 && n > 0) {
        nCut = 1;
        while (nCut < n && nCut < SeqLen(pb[0]) && IsContinuation(pb[nCut]))
            ++nCut;
    }
    return nCut;
}

bool MaskForLog(const std::string& strRequest, std::string* pOut)
{
    // Without a backslash the key can only be spelled out, in any letter case.
    if (strRequest.find('\\') == std::string::npos) {
        static const char kKey[] = "adminkey";
        const size_t nKey = sizeof(kKey) - 1;
        bool bFound = false;
        for (size_t i = 0; i + nKey <= strRequest.size() && !bFound; ++i) {
            size_t j = 0;
            while (j < nKey && tolower(static_cast<unsigned char>(strRequest[i + j])) == kKey[j])
                ++j;
            bFound = j == nKey;
        }
        if (!bFound)
            return false;
    }
    // Broken text may still carry the key, and cannot be taken apart.
    cJSON* pReq = cJSON_Parse(strRequest.c_str());
    if (!pReq) {
        *pOut = "(not JSON; not logged, it may hold the AdminKey)";
        return true;
    }
    bool bMasked = false;
    if (cJSON_IsObject(pReq)) {
        for (cJSON* pItem = pReq->child; pItem && !bMasked; pItem = pItem->next)
            bMasked = pItem->string && strcasecmp(pItem->string, "AdminKey") == 0;
    }
    if (bMasked) {
        // A copy member by member, so duplicates of the key are all caught.
        cJSON* pCopy = cJSON_CreateObject();
        bool bOk = pCopy != nullptr;
        for (cJSON* pItem = pReq->child; pItem && bOk; pItem = pItem->next) {
            bool bSecret = strcasecmp(pItem->string, "AdminKey") == 0;
            cJSON* pValue = bSecret ? cJSON_CreateString("******") : cJSON_Duplicate(pItem, 1);
            bOk = pValue && cJSON_AddItemToObject(pCopy, pItem->string, pValue);
            if (!bOk)
                cJSON_Delete(pValue);
        }
        char* pszPrinted = bOk ? cJSON_PrintUnformatted(pCopy) : nullptr;
        *pOut = pszPrinted ? pszPrinted : "(request not logged)";
        cJSON_free(pszPrinted);
        cJSON_Delete(pCopy);
    }
    cJSON_Delete(pReq);
    return bMasked;
}

bool IsOneShotCmdLine(int argc, char** argv)
{
    if (argc < 3)
        return false;
    if (argc == 3) {
        size_t nArg1 = strlen(argv[1]);
        bool bManifest = nArg1 >= 5 && strcmp(argv[1] + nArg1 - 5, ".json") == 0;
        if (bManifest) {
            cJSON* pArg2 = cJSON_Parse(argv[2]);
            bool bRequest = cJSON_IsObject(pArg2);
            cJSON_Delete(pArg2);
            return bRequest;
        }
    }
    return true;
}
