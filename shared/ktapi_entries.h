// The key API's 37 entries, in the order the binding looks them up.
// One list feeds the entry pointer types, the pointers themselves, the binding
// table and the software token's exported prototypes, so they cannot drift apart.
#ifndef UKEY_KTAPI_ENTRIES_H
#define UKEY_KTAPI_ENTRIES_H

#define KTAPI_ENTRY_LIST(X)                                                                 \
    X(GetDevSN, (char* pszBuf, int* pnLen))                                                 \
    X(GetDriverVer, (char* pszBuf, int* pnLen))                                             \
    X(GMGetCertDN, (char* pszBuf, int* pnLen))                                              \
    X(GMGetPubkeyInfo, (const char* pszReadType, char* pszBuf, int* pnLen))                 \
    X(GMGetPubkeyInfoC, (const char* pszKeyType, const char* pszDnOrID,                     \
                         const char* pszBase64SerRand, char* pszBuf, int* pnLen))           \
    X(GetPublicKeyC, (char* pszBuf, int* pnLen))                                            \
    X(GMGetAdminKeyInfo, (char* pszBuf, int* pnLen))                                        \
    X(GMDelTempKey, (const char* pszCertDN, int nCertDNLen, const char* pszPublicKeyId))    \
    X(CustInitCard, (const char* pszPin, int nPinLen))                                      \
    X(ChangePIN, (const char* pszOldPin, const char* pszNewPin, int nOldLen, int nNewLen))  \
    X(GetCharset, (char* pszBuf, int* pnLen))                                               \
    X(SetCharset, (const char* pszCharset))                                                 \
    X(GetDevLanguageList, (char* pszBuf, int* pnLen))                                       \
    X(SetDevLanguage, (const char* pszLanguage))                                            \
    X(SetWarningTips, (const char* pszWarning))                                             \
    X(GMUsbKeySign, (const char* szCertDN, const char* szHashName, const char* pszPlainText, \
                     int nPlainTextLen, const char* psznewVal, const char* pszKeyShowData,  \
                     const char* pszFileP7, char* szSigniture, int* pnSignatureLen))        \
    X(GMCreatePKCS10, (const char* pszCertReq, char* pszBuf, int* pnLen))                   \
    X(GMCreatePKCS10Ex, (const char* pszCertReq, const char* pszKeyType, char* pszBuf,      \
                         int* pnLen))                                                       \
    X(GMWritePKCS7_Enc, (const char* pszCertP7, const char* pszEncData,                     \
                         const char* pszServRand))                                          \
    X(GMGetTemKey, (char* pszBuf, int* pnLen))                                              \
    X(GMBankGetRand, (char* pszBuf, int* pnLen))                                            \
    X(GMGetPKCS7, (char* pszBuf, int* pnLen))                                               \
    X(GMJudgeAndDelOlderDN, (int* pnResult))                                                \
    X(SetAdminKey, (const char* pszAdminKey))                                               \
    X(GMQELMVerify, (const char* pszSignMsg))                                               \
    X(GMQELMGetXMLMsg, (char* pszBuf, int* pnLen))                                          \
    X(GMQELMGetKeyMsg, (char* pszBuf, int* pnLen))                                          \
    X(GMBankInitSec, (const char* pszInitData, const char* pszInitPin))                     \
    X(ChooseFileExt, (char* pszBuf, int* pnLen))                                            \
    X(FileToTokenExt, (const char* pszPath, char* pszBuf, int* pnLen))                      \
    X(GMUsbKeySignFileExt, (const char* szSignerDN, const char* szHashName,                 \
                            const char* pszPlainText, int nPlainTextLen,                    \
                            const char* pszKeyShowData, const char* pszFileToken,           \
                            char* pszBuf, int* pnLen))                                      \
    X(GetSignFileContent, (const char* pstrP7FileToken, int nMaxLen, int nOffset,           \
                           char* pszBuf, int* pnLen))                                       \
    X(ChooseFile, (char* pszBuf, int* pnLen))                                               \
    X(GetPublicKeyNum, (int* pnNum))                                                        \
    X(DelExpiredCert, (int* pnDeleted))                                                     \
    X(GetCSPInfo, (char* pszBuf, int* pnLen))                                               \
    X(PrtRandomPIN, (const char* pszMediaID, const char* pszGroupName,                      \
                     const char* pszCertID, const char* pszDate))

#define KTAPI_ENTRY_COUNT 37

#endif
