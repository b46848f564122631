// File tokens and signed (P7) files of the software token.
#ifndef KTTOKEN_FILES_H
#define KTTOKEN_FILES_H

#include <string>

#include <openssl/evp.h>

// Signs the file at sInPath and writes a PKCS#7 SignedData holding its bytes
// to sOutPath, which must not exist yet.
int WriteSignedFile(const std::string& sInPath, const EVP_MD* pMd, const std::string& sOutPath);

// The path a file token ("KTFILE:...") stands for, or pszText itself when it
// is not a file token.
std::string PathOf(const char* pszText);

#endif
