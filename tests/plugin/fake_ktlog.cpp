// Recording log library: each LogA line is kept as "<module>: <text>".
#include <stdarg.h>
#include <stdio.h>
#include <wchar.h>

#include <string>
#include <vector>

namespace {
std::vector<std::string> g_lines;
}

extern "C" std::vector<std::string>* FakeLog_Lines() { return &g_lines; }

extern "C" void LogA(const char* pszModule, long long, long long, const char* pszFormat, ...)
{
    va_list ap;
    va_start(ap, pszFormat);
    va_list ap2;
    va_copy(ap2, ap);
    int n = vsnprintf(nullptr, 0, pszFormat, ap);
    va_end(ap);
    std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0)
        vsnprintf(&text[0], text.size() + 1, pszFormat, ap2);
    va_end(ap2);
    g_lines.push_back(std::string(pszModule ? pszModule : "") + ": " + text);
}

extern "C" void LogW(const wchar_t*, long long, long long, const wchar_t*, ...)
{
    g_lines.push_back("<LogW>");
}
