#include <gtest/gtest.h>

#include <string>

#include "Base64.h"

namespace {

// Encodes into a buffer of nCap bytes filled with '#', so bytes written past
// the reported length show up.
int EncodeInto(const std::string& strIn, int nCap, std::string* pOut, int* pnLen)
{
    std::string buf(static_cast<size_t>(nCap) + 4, '#');
    char* p = &buf[0];
    *pnLen = nCap;
    int nRet = _base64_encode(reinterpret_cast<const unsigned char*>(strIn.data()),
                              static_cast<int>(strIn.size()), &p, pnLen);
    *pOut = buf;
    return nRet;
}

struct Vector {
    std::string strIn;
    const char* pszOut;
};

const Vector kVectors[] = {
    {"f", "Zg=="},
    {"fo", "Zm8="},
    {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="},
    {"fooba", "Zm9vYmE="},
    {"foobar", "Zm9vYmFy"},
    {"192.168.1.10", "MTkyLjE2OC4xLjEw"},
    {std::string("\xff\xfe\x00\x80", 4), "//4AgA=="},
};

TEST(Base64, EncodesRfc4648VectorsExactlyAndWritesNothingMore)
{
    for (const Vector& v : kVectors) {
        std::string strOut;
        int nLen = 0;
        ASSERT_EQ(0, EncodeInto(v.strIn, 64, &strOut, &nLen)) << v.pszOut;
        EXPECT_EQ(std::string(v.pszOut), strOut.substr(0, static_cast<size_t>(nLen)));
        EXPECT_EQ('#', strOut[static_cast<size_t>(nLen)]) << "no terminator is written";
    }
}

TEST(Base64, LengthQueryReportsWhatEncodingNeeds)
{
    const struct {
        int nIn;
        int nNeeded;
    } kCases[] = {{1, 4}, {2, 4}, {3, 4}, {4, 8}, {5, 8}, {6, 8}, {7, 12}};
    const unsigned char abData[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    for (const auto& c : kCases) {
        char* pNull = nullptr;
        int nLen = 0;
        ASSERT_EQ(0, _base64_encode(abData, c.nIn, &pNull, &nLen));
        EXPECT_EQ(c.nNeeded, nLen) << c.nIn;
    }
}

TEST(Base64, CapacityMustCoverTheWholeOutput)
{
    std::string strOut;
    int nLen = 0;
    EXPECT_EQ(0, EncodeInto("hello", 8, &strOut, &nLen));
    EXPECT_EQ(8, nLen);

    EXPECT_EQ(-1, EncodeInto("hello", 7, &strOut, &nLen));
    EXPECT_EQ(7, nLen) << "the length stays as the caller set it";
    EXPECT_EQ(std::string(11, '#'), strOut) << "nothing is written when it does not fit";
}

TEST(Base64, EmptyAndNullInput)
{
    char szBuf[4] = {'#', '#', '#', '#'};
    char* p = szBuf;
    int nLen = 4;
    EXPECT_EQ(0, _base64_encode(reinterpret_cast<const unsigned char*>(""), 0, &p, &nLen));
    EXPECT_EQ(0, nLen);
    EXPECT_EQ('#', szBuf[0]);

    nLen = 4;
    EXPECT_EQ(0, _base64_encode(nullptr, 0, &p, &nLen)) << "no bytes: nothing to read";
    EXPECT_EQ(0, nLen);

    nLen = 4;
    EXPECT_EQ(-1, _base64_encode(nullptr, 3, &p, &nLen));
    EXPECT_EQ(4, nLen);
    EXPECT_EQ('#', szBuf[0]);
}

}  // namespace
