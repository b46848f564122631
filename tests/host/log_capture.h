// Catches the lines the code under test hands to LogA, in order.
#ifndef UKEY_TEST_LOG_CAPTURE_H
#define UKEY_TEST_LOG_CAPTURE_H

#include <string>
#include <vector>

struct LogLine {
    std::string strModule;
    std::string strText;
};

// Points LogA at the catcher for its lifetime, and back afterwards.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    const std::vector<LogLine>& Lines() const;
    // The texts of all lines, one per line, for readable failures.
    std::string Joined() const;
    // True when some line's text is exactly strText.
    bool Has(const std::string& strText) const;
    // True when some line's text begins with strPrefix.
    bool HasPrefix(const std::string& strPrefix) const;
    void Clear();
};

#endif
