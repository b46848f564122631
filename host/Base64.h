// Standard Base64 (RFC 4648, section 4) into a caller's buffer.
#ifndef UKEY_BASE64_H
#define UKEY_BASE64_H

// *outLen holds the capacity on entry and the characters written on return;
// a null *out asks for the length only. 0, or -1 (null data, too small).
// No line breaks and no terminating zero are written.
int _base64_encode(const void* data, int len, char** out, int* outLen);

#endif
