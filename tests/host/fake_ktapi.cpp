#include "fake_ktapi.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "KTQELMExtension.h"
#include "loglibfun.h"
#include "qelmapifun.h"

namespace fake {

std::vector<KtapiCall> g_calls;
std::vector<std::string> g_logLines;

namespace {

#define FAKE_INDEX(name, params) kIndex_##name,
enum { KTAPI_ENTRY_LIST(FAKE_INDEX) kIndexCount };
#undef FAKE_INDEX
static_assert(kIndexCount == KTAPI_ENTRY_COUNT, "entry list and count disagree");

#define FAKE_SLOT(name, params) reinterpret_cast<void**>(&KTAPI_##name),
void** const g_apSlots[KTAPI_ENTRY_COUNT] = {KTAPI_ENTRY_LIST(FAKE_SLOT)};
#undef FAKE_SLOT

KtapiScript g_aScripts[KTAPI_ENTRY_COUNT];

int IndexOf(const std::string& strEntry)
{
    std::string strFull = strEntry.compare(0, 6, "KTAPI_") == 0 ? strEntry : "KTAPI_" + strEntry;
    for (int i = 0; i < KTAPI_ENTRY_COUNT; ++i) {
        if (strFull == g_aszKtapiNames[i])
            return i;
    }
    fprintf(stderr, "fake_ktapi: no entry named %s\n", strEntry.c_str());
    abort();
}

// Collects one call's arguments by their types, then plays the entry's script.
class Recorder {
public:
    explicit Recorder(int nIndex) : m_nIndex(nIndex) { m_call.strEntry = g_aszKtapiNames[nIndex]; }
    void Arg(const char* psz) { m_call.texts.push_back(psz ? std::optional<std::string>(psz) : std::nullopt); }
    void Arg(char* pBuf)
    {
        m_call.bHasBuf = true;
        m_call.bBufNull = pBuf == nullptr;
        m_pBuf = pBuf;
    }
    void Arg(int n) { m_call.ints.push_back(n); }
    void Arg(int* pn)
    {
        m_call.bHasIntPtr = true;
        m_call.bIntPtrNull = pn == nullptr;
        m_pn = pn;
    }

    int Finish()
    {
        if (m_pn)
            m_call.nLenIn = *m_pn;
        if (m_pBuf && m_pn && m_call.nLenIn > 0) {
            size_t n = static_cast<size_t>(m_call.nLenIn);
            m_call.bBufZeroed = std::all_of(m_pBuf, m_pBuf + n, [](char c) { return c == 0; });
        }
        g_calls.push_back(m_call);
        KtapiScript& script = g_aScripts[m_nIndex];
        if (script.custom)
            return script.custom(m_call, m_pBuf, m_pn);
        int nRet = 0;
        if (!script.results.empty()) {
            nRet = script.results.front();
            script.results.pop_front();
        }
        if (m_pBuf && script.text && m_call.nLenIn > 0) {
            size_t nCap = static_cast<size_t>(m_call.nLenIn) - 1;
            size_t n = std::min(nCap, script.text->size());
            memcpy(m_pBuf, script.text->data(), n);
            m_pBuf[n] = '\0';
        }
        if (m_call.bHasBuf && !m_pBuf && m_pn && script.size)
            *m_pn = *script.size;
        if (!m_call.bHasBuf && m_pn && script.number)
            *m_pn = *script.number;
        return nRet;
    }

private:
    int m_nIndex;
    KtapiCall m_call;
    char* m_pBuf = nullptr;
    int* m_pn = nullptr;
};

template <int I, class Sig>
struct Fake;

template <int I, class... A>
struct Fake<I, int (*)(A...)> {
    static int Call(A... args)
    {
        Recorder rec(I);
        (rec.Arg(args), ...);
        return rec.Finish();
    }
};

void RecordLogA(const char* pszModule, long long, long long, const char* pszFormat, ...)
{
    char szLine[65536];
    va_list args;
    va_start(args, pszFormat);
    vsnprintf(szLine, sizeof(szLine), pszFormat, args);
    va_end(args);
    g_logLines.push_back(std::string(pszModule ? pszModule : "(null)") + ": " + szLine);
}

}  // namespace

std::vector<KtapiCall> CallsTo(const std::string& strEntry)
{
    std::string strName = g_aszKtapiNames[IndexOf(strEntry)];
    std::vector<KtapiCall> calls;
    for (const KtapiCall& call : g_calls) {
        if (call.strEntry == strName)
            calls.push_back(call);
    }
    return calls;
}

std::string CallNames()
{
    std::string strNames;
    for (const KtapiCall& call : g_calls)
        strNames += (strNames.empty() ? "" : ",") + call.strEntry;
    return strNames;
}

KtapiScript& Script(const std::string& strEntry)
{
    return g_aScripts[IndexOf(strEntry)];
}

void ResetFakes()
{
    g_calls.clear();
    for (KtapiScript& script : g_aScripts)
        script = KtapiScript();
}

void InstallFakes()
{
#define FAKE_INSTALL(name, params) KTAPI_##name = &Fake<kIndex_##name, PFN_KTAPI_##name>::Call;
    KTAPI_ENTRY_LIST(FAKE_INSTALL)
#undef FAKE_INSTALL
}

void NullEntry(const std::string& strEntry)
{
    *g_apSlots[IndexOf(strEntry)] = nullptr;
}

void NullAllEntries()
{
    for (void** pSlot : g_apSlots)
        *pSlot = nullptr;
}

void InstallLogRecorder()
{
    g_logLines.clear();
    LogA = RecordLogA;
}

bool HasLogLine(const std::string& strLine)
{
    return std::find(g_logLines.begin(), g_logLines.end(), strLine) != g_logLines.end();
}

void FakeKtapiTest::SetUp()
{
    m_savedEntries.clear();
    for (void** pSlot : g_apSlots)
        m_savedEntries.push_back(*pSlot);
    m_pSavedLogA = reinterpret_cast<void*>(LogA);
    m_bSavedInitialized = bInitialized;
    ResetFakes();
    InstallFakes();
    InstallLogRecorder();
    bInitialized = 1;
}

void FakeKtapiTest::TearDown()
{
    for (size_t i = 0; i < m_savedEntries.size(); ++i)
        *g_apSlots[i] = m_savedEntries[i];
    LogA = reinterpret_cast<PFN_LogA>(m_pSavedLogA);
    bInitialized = m_bSavedInitialized;
    g_logLines.clear();
}

}  // namespace fake
