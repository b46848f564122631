#include "code_convert.h"

#include <iconv.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include "loglibfun.h"

namespace {

// bZeroFill false: the caller's buffer is known to be zero already (fresh from
// calloc), so its pages are left untouched instead of written with zeros.
int ConvertInto(const char* from, const char* to, const char* in, int inLen, char* out, int outLen,
                bool bZeroFill)
{
    if (inLen < 0 || outLen < 0)
        return -1;
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1))
        return -1;
    if (bZeroFill)
        memset(out, 0, static_cast<size_t>(outLen));
    char* pIn = const_cast<char*>(in);
    size_t nInLeft = static_cast<size_t>(inLen);
    char* pOut = out;
    size_t nOutLeft = static_cast<size_t>(outLen);
    size_t r = iconv(cd, &pIn, &nInLeft, &pOut, &nOutLeft);
    iconv_close(cd);
    if (r == static_cast<size_t>(-1))
        return -1;
    *pOut = '\0';
    return outLen - static_cast<int>(nOutLeft);
}

}  // namespace

int code_convert(const char* from, const char* to, const char* in, int inLen, char* out,
                 int outLen)
{
    return ConvertInto(from, to, in, inLen, out, outLen, true);
}

int UTF8ToGBK(const char* in, int inLen, char* out, int outLen)
{
    return code_convert("utf-8", "gb18030", in, inLen, out, outLen);
}

char* UTF8ToGB18030(const char* str, int* outLen)
{
    size_t n = strlen(str);
    // Four output bytes per input byte must still fit the int lengths.
    if (n > static_cast<size_t>(INT_MAX - 1) / 4)
        return nullptr;
    int nLen = static_cast<int>(n);
    LogA("EXTENSION", 0, 0, "UTF8Len=%d", nLen);
    char* pBuf = static_cast<char*>(calloc(4 * n + 1, 1));
    if (!pBuf)
        return nullptr;
    // What UTF8ToGBK does, without writing zeros over four times the text a
    // second time: for a 60 MiB request that was 240 MiB of page faults.
    int r = ConvertInto("utf-8", "gb18030", str, nLen, pBuf, 4 * nLen, false);
    LogA("EXTENSION", 0, 0, "dwGB18030Len=%d", r);
    if (r < 0) {
        free(pBuf);
        return nullptr;
    }
    *outLen = r;
    return pBuf;
}
