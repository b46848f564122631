// Recording fakes for the 37 key-API entries, for handler tests in-process.
// Every call is recorded with its arguments as the handler passed them; what
// an entry answers, writes and stores is scripted per entry.
#ifndef UKEY_TEST_FAKE_KTAPI_H
#define UKEY_TEST_FAKE_KTAPI_H

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace fake {

struct KtapiCall {
    std::string strEntry;                          // "KTAPI_GetDevSN"
    std::vector<std::optional<std::string>> texts; // text arguments in order, nullopt for null
    std::vector<int> ints;                         // int arguments in order
    bool bHasBuf = false;     // the entry takes an output buffer
    bool bBufNull = false;    // ... and it came as null
    bool bBufZeroed = false;  // its first nLenIn bytes were all zero on entry
    bool bHasIntPtr = false;  // the entry takes an int* (buffer size, or the number)
    bool bIntPtrNull = false;
    int nLenIn = 0;           // what that int held on entry
};

struct KtapiScript {
    std::deque<int> results;          // answered in turn; 0 once used up
    std::optional<std::string> text;  // written into a non-null buffer, whatever the result,
                                      // cut to the size held on entry, terminator included
    std::optional<int> size;          // stored through the size pointer when the buffer is null
    std::optional<int> number;        // stored through the int* of an entry without buffer
    // Takes over after recording: its answer is the entry's result; nothing else is scripted.
    std::function<int(const KtapiCall& call, char* pBuf, int* pn)> custom;
};

// All calls since the last reset, in order.
extern std::vector<KtapiCall> g_calls;
// The calls to one entry ("GetDevSN" or "KTAPI_GetDevSN").
std::vector<KtapiCall> CallsTo(const std::string& strEntry);
std::string CallNames();  // "KTAPI_A,KTAPI_B", for messages

// The script of one entry ("GetDevSN" or "KTAPI_GetDevSN"); aborts on an unknown name.
KtapiScript& Script(const std::string& strEntry);
// Forget calls and scripts.
void ResetFakes();
// All 37 entry pointers to the fakes.
void InstallFakes();
void NullEntry(const std::string& strEntry);
void NullAllEntries();

// Log lines "<module>: <text>" as LogA received them, while the recorder is installed.
extern std::vector<std::string> g_logLines;
void InstallLogRecorder();
bool HasLogLine(const std::string& strLine);

// Resets the recorder and the scripts, installs the fakes and the log recorder,
// and marks the key API bound so DoCmd dispatches; restores all of it afterwards.
class FakeKtapiTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

private:
    std::vector<void*> m_savedEntries;
    void* m_pSavedLogA = nullptr;
    short m_bSavedInitialized = 0;
};

}  // namespace fake

#endif
