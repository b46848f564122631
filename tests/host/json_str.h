// Request texts built in code: any bytes as a JSON string literal.
#ifndef UKEY_TEST_JSON_STR_H
#define UKEY_TEST_JSON_STR_H

#include <cjson/cJSON.h>

#include <string>

inline std::string JsonStr(const std::string& s)
{
    cJSON* p = cJSON_CreateString(s.c_str());
    char* psz = cJSON_PrintUnformatted(p);
    std::string strOut = psz;
    cJSON_free(psz);
    cJSON_Delete(p);
    return strOut;
}

#endif
