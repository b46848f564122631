// The shapes the command handlers share: member lookup with its -106 rule,
// the buffer and sizing conventions of the key API, and code-to-text.
// Handlers read as the list of what differs; everything repeated lives here.
#ifndef UKEY_CMD_UTIL_H
#define UKEY_CMD_UTIL_H

#include <cjson/cJSON.h>
#include <stdlib.h>

#include <functional>
#include <memory>
#include <string>

enum : int {
    UKEY_OK = 0,
    UKEY_ERR_NOT_AVAILABLE = -101,  // key API or entry not bound
    UKEY_ERR_PARAM = -106,          // required member missing, not a string, or empty
    UKEY_ERR_LENGTH_QUERY = -303,   // signing entry's answer to a length query
    UKEY_ERR_MEMORY = -307,         // working buffer cannot be obtained
    UKEY_ERR_EMPTY_SHOW = -327,     // signing display text empty
    UKEY_ERR_CONVERT = -338,        // text not convertible to GB18030
};

// A result code as the page sees it ("%d").
std::string CodeText(int nCode);

// The text in a key-API buffer: up to its first zero byte, never beyond nCap.
std::string BufText(const char* pBuf, size_t nCap);

// Zero-filled heap buffer released on every path; empty() when calloc failed.
class HeapBuf {
public:
    explicit HeapBuf(size_t nSize) : m_p(static_cast<char*>(calloc(nSize ? nSize : 1, 1))), m_n(nSize) {}
    HeapBuf(const HeapBuf&) = delete;
    HeapBuf& operator=(const HeapBuf&) = delete;
    ~HeapBuf() { free(m_p); }
    bool empty() const { return m_p == nullptr; }
    char* get() const { return m_p; }
    size_t size() const { return m_n; }

private:
    char* m_p;
    size_t m_n;
};

// Member text of a request, or null when absent or not a JSON string.
const char* StrMember(cJSON* pReq, const char* pszKey);
// True when the member exists, whatever its type.
bool HasMember(cJSON* pReq, const char* pszKey);
// Required string member: 0 and *ppsz set, or -106 (also for "" when bNonEmpty).
int RequireStr(cJSON* pReq, const char* pszKey, bool bNonEmpty, const char** ppsz);

// Buffer convention: a zero-filled buffer of nSize bytes and its size, one call.
// Text on 0, the code otherwise. The caller has checked the entry is bound.
std::string ReadFixedBuf(int nSize, const std::function<int(char*, int*)>& fnCall);
// Same, with the buffer taken from the heap: -307 when it cannot be obtained.
std::string ReadHeapBuf(int nSize, const std::function<int(char*, int*)>& fnCall);
// Sizing convention: a size query with a null buffer and 1024, then one fetch.
std::string ReadSized(const std::function<int(char*, int*)>& fnCall);
// Number convention: an int preset to 0; its value on 0, the code otherwise.
std::string ReadNumber(const std::function<int(int*)>& fnCall);

#endif
