// What the page asks before a transaction: the token's identity, its keys and
// certificate, and two answers from the host alone.
#include <string.h>

#include "cmd_util.h"
#include "handlers.h"
#include "hostio.h"
#include "qelmapifun.h"

namespace {

// A request text copied to the heap for the key API; -307 when memory is short.
int CopyMember(cJSON* pReq, const char* pszKey, std::unique_ptr<HeapBuf>* ppCopy)
{
    const char* psz = nullptr;
    int nRet = RequireStr(pReq, pszKey, false, &psz);
    if (nRet != UKEY_OK)
        return nRet;
    size_t n = strlen(psz);
    ppCopy->reset(new HeapBuf(n + 1));
    if ((*ppCopy)->empty())
        return UKEY_ERR_MEMORY;
    memcpy((*ppCopy)->get(), psz, n);
    return UKEY_OK;
}

}  // namespace

std::string doGetMediaID()
{
    if (!KTAPI_GetDevSN)
        return CodeText(UKEY_ERR_NOT_AVAILABLE);
    Log2File("KTAPI_GetDevSN = %p", reinterpret_cast<void*>(KTAPI_GetDevSN));
    int nRet = 0;
    std::string strResp = ReadFixedBuf(1024, [&nRet](char* pBuf, int* pnLen) {
        return nRet = KTAPI_GetDevSN(pBuf, pnLen);
    });
    Log2File("KTAPI_GetDevSN return %d", nRet);
    return strResp;
}

std::string doGetDriverVersion()
{
    if (!KTAPI_GetDriverVer)
        return CodeText(UKEY_ERR_NOT_AVAILABLE);
    Log2File("KTAPI_GetDriverVer = %p", reinterpret_cast<void*>(KTAPI_GetDriverVer));
    int nRet = 0;
    std::string strResp = ReadFixedBuf(1024, [&nRet](char* pBuf, int* pnLen) {
        return nRet = KTAPI_GetDriverVer(pBuf, pnLen);
    });
    Log2File("KTAPI_GetDriverVer return %d", nRet);
    return strResp;
}

std::string doGMGetAdminKeyInfo(cJSON* /*pReq*/)
{
    if (!KTAPI_GMGetAdminKeyInfo)
        return CodeText(UKEY_ERR_NOT_AVAILABLE);
    return ReadFixedBuf(2048, KTAPI_GMGetAdminKeyInfo);
}

std::string doGetPublicKeyC()
{
    if (!KTAPI_GetPublicKeyC)
        return CodeText(UKEY_ERR_NOT_AVAILABLE);
    return ReadFixedBuf(2048, KTAPI_GetPublicKeyC);
}

std::string doGMGetCertDN()
{
    if (!KTAPI_GMGetCertDN)
        return CodeText(UKEY_ERR_NOT_AVAILABLE);
    return ReadFixedBuf(2080, KTAPI_GMGetCertDN);
}

std::string doGMGetPublicKey(cJSON* pReq)
{
    // Only its presence is required; a value that is no string goes on as null.
    if (!HasMember(pReq, "ReadType"))
        return CodeText(UKEY_ERR_PARAM);
    if (!KTAPI_GMGetPubkeyInfo)
        return CodeText(UKEY_ERR_NOT_AVAILABLE);
    const char* pszReadType = StrMember(pReq, "ReadType");
    return ReadFixedBuf(8192, [pszReadType](char* pBuf, int* pnLen) {
        return KTAPI_GMGetPubkeyInfo(pszReadType, pBuf, pnLen);
    });
}

std::string doGMGetPublicKeyC(cJSON* pReq)
{
    std::unique_ptr<HeapBuf> pKeyType, pDnOrID, pSerRand;
    int nRet = CopyMember(pReq, "KeyType", &pKeyType);
    if (nRet == UKEY_OK)
        nRet = CopyMember(pReq, "dnOrID", &pDnOrID);
    if (nRet == UKEY_OK)
        nRet = CopyMember(pReq, "Base64SerRand", &pSerRand);
    if (nRet != UKEY_OK)
        return CodeText(nRet);
    if (!KTAPI_GMGetPubkeyInfoC)
        return CodeText(UKEY_ERR_NOT_AVAILABLE);
    return ReadFixedBuf(2048, [&](char* pBuf, int* pnLen) {
        return KTAPI_GMGetPubkeyInfoC(pKeyType->get(), pDnOrID->get(), pSerRand->get(), pBuf, pnLen);
    });
}

std::string doGetCSPInfo(cJSON* /*pReq*/)
{
    if (!KTAPI_GetCSPInfo)
        return CodeText(UKEY_ERR_NOT_AVAILABLE);
    return ReadFixedBuf(256, KTAPI_GetCSPInfo);
}

std::string doGetPublicKeyNum()
{
    if (!KTAPI_GetPublicKeyNum)
        return CodeText(UKEY_ERR_NOT_AVAILABLE);
    return ReadNumber(KTAPI_GetPublicKeyNum);
}

std::string doGetVersion()
{
    return "1.0.0.0";
}

std::string doisExtensionOK()
{
    return "0";
}
