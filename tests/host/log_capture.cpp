#include "log_capture.h"

#include <stdarg.h>
#include <stdio.h>

#include "loglibfun.h"

namespace {

std::vector<LogLine> g_lines;
PFN_LogA g_pfnSaved = nullptr;

void CatchLogA(const char* pszModule, long long, long long, const char* pszFormat, ...)
{
    va_list args;
    va_start(args, pszFormat);
    va_list copy;
    va_copy(copy, args);
    int n = vsnprintf(nullptr, 0, pszFormat, copy);
    va_end(copy);
    std::string strText(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0)
        vsnprintf(&strText[0], strText.size() + 1, pszFormat, args);
    va_end(args);
    g_lines.push_back({pszModule ? pszModule : "", strText});
}

}  // namespace

LogCapture::LogCapture()
{
    g_lines.clear();
    g_pfnSaved = LogA;
    LogA = CatchLogA;
}

LogCapture::~LogCapture()
{
    LogA = g_pfnSaved;
    g_lines.clear();
}

const std::vector<LogLine>& LogCapture::Lines() const
{
    return g_lines;
}

std::string LogCapture::Joined() const
{
    std::string s;
    for (const LogLine& l : g_lines)
        s += l.strModule + ": " + l.strText + "\n";
    return s;
}

bool LogCapture::Has(const std::string& strText) const
{
    for (const LogLine& l : g_lines)
        if (l.strText == strText)
            return true;
    return false;
}

bool LogCapture::HasPrefix(const std::string& strPrefix) const
{
    for (const LogLine& l : g_lines)
        if (l.strText.compare(0, strPrefix.size(), strPrefix) == 0)
            return true;
    return false;
}

void LogCapture::Clear()
{
    g_lines.clear();
}
