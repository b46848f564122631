// UTF-8 to GB18030 conversion, with its two diagnostic lines caught by a
// recording log entry.
#include <gtest/gtest.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "code_convert.h"
#include "loglibfun.h"

namespace {

std::vector<std::string> g_vsLines;

void RecordLogA(const char* pszModule, long long n1, long long n2, const char* pszFormat, ...)
{
    char szLine[1024];
    va_list ap;
    va_start(ap, pszFormat);
    vsnprintf(szLine, sizeof(szLine), pszFormat, ap);
    va_end(ap);
    g_vsLines.push_back(std::string(pszModule) + "|" + std::to_string(n1) + "|" +
                        std::to_string(n2) + "|" + szLine);
}

class Conversion : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_vsLines.clear();
        LogA = RecordLogA;
    }
    void TearDown() override { LogA = LogADoNothing; }
};

struct Case {
    const char* pszName;
    std::string sIn;
    bool bOk;
    std::string sOut;
};

const Case kCases[] = {
    {"empty", "", true, ""},
    {"ascii", "Hello, {\"a\":1}", true, "Hello, {\"a\":1}"},
    {"U+4E2D", "\xE4\xB8\xAD", true, "\xD6\xD0"},
    {"U+0080", "\xC2\x80", true, std::string("\x81\x30\x81\x30", 4)},
    {"U+1F600", "\xF0\x9F\x98\x80", true, "\x94\x39\xFC\x36"},
    {"mixed", "a\xE4\xB8\xAD" "b", true, "a\xD6\xD0" "b"},
    {"lone FF", "\xFF", false, ""},
    {"truncated E4 B8", "\xE4\xB8", false, ""},
    {"bad byte after good text", "ok\xE4\xB8\xAD\xC0", false, ""},
};

TEST_F(Conversion, UTF8ToGB18030Table)
{
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.pszName);
        g_vsLines.clear();
        int nLen = -77;
        char* pOut = UTF8ToGB18030(c.sIn.c_str(), &nLen);
        std::string sFirst = "EXTENSION|0|0|UTF8Len=" + std::to_string(c.sIn.size());
        ASSERT_EQ(g_vsLines.size(), 2u);
        EXPECT_EQ(g_vsLines[0], sFirst);
        if (c.bOk) {
            ASSERT_NE(pOut, nullptr);
            EXPECT_EQ(nLen, static_cast<int>(c.sOut.size()));
            EXPECT_EQ(std::string(pOut, static_cast<size_t>(nLen)), c.sOut);
            EXPECT_EQ(pOut[nLen], '\0');
            EXPECT_EQ(g_vsLines[1], "EXTENSION|0|0|dwGB18030Len=" + std::to_string(c.sOut.size()));
        } else {
            EXPECT_EQ(pOut, nullptr);
            EXPECT_EQ(nLen, -77);
            EXPECT_EQ(g_vsLines[1], "EXTENSION|0|0|dwGB18030Len=-1");
        }
        free(pOut);
    }
}

TEST_F(Conversion, CodeConvertOutputSpace)
{
    const std::string sIn = "\xE4\xB8\xAD\xE4\xB8\xAD";  // two characters, 4 bytes out
    struct Space {
        int nOutLen;
        int nExpected;
    } const kSpaces[] = {{3, -1}, {0, -1}, {4, 4}, {16, 4}};
    for (const Space& s : kSpaces) {
        SCOPED_TRACE(s.nOutLen);
        std::string sOut(static_cast<size_t>(s.nOutLen) + 1, '\x55');
        int r = code_convert("utf-8", "gb18030", sIn.data(), static_cast<int>(sIn.size()),
                             &sOut[0], s.nOutLen);
        EXPECT_EQ(r, s.nExpected);
        if (r >= 0) {
            EXPECT_EQ(sOut.substr(0, 4), "\xD6\xD0\xD6\xD0");
            // The terminator sits right after the output, even when it filled the space.
            EXPECT_EQ(sOut[static_cast<size_t>(r)], '\0');
        }
    }
    EXPECT_TRUE(g_vsLines.empty());
}

TEST_F(Conversion, CodeConvertInputNeedNotBeTerminated)
{
    const char aIn[] = {'a', 'b', 'c', 'X'};
    char szOut[8];
    EXPECT_EQ(code_convert("utf-8", "gb18030", aIn, 3, szOut, 7), 3);
    EXPECT_STREQ(szOut, "abc");
}

TEST_F(Conversion, UnknownCharsetFails)
{
    char szOut[16];
    EXPECT_EQ(code_convert("utf-8", "no-such-charset", "abc", 3, szOut, 15), -1);
    EXPECT_EQ(code_convert("no-such-charset", "gb18030", "abc", 3, szOut, 15), -1);
}

TEST_F(Conversion, UTF8ToGBKTargetsGB18030)
{
    // U+0080 has no GBK form; only GB18030 gives these four bytes.
    char szOut[16];
    EXPECT_EQ(UTF8ToGBK("\xC2\x80", 2, szOut, 15), 4);
    EXPECT_EQ(std::string(szOut, 4), std::string("\x81\x30\x81\x30", 4));
}

}  // namespace
