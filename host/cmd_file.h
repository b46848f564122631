// Text helpers of the file commands, kept apart so they can be tested alone.
#ifndef UKEY_CMD_FILE_H
#define UKEY_CMD_FILE_H

#include <string>

// The text without its leading and trailing runs of non-printable bytes
// (isprint in the C locale: 0x20 to 0x7E); the inside is left alone.
std::string trim(const std::string& text);
// Every character a decimal digit; false for null, true for "".
bool IsNumberIntegerString(const char* text);

#endif
