// Running one handler on a request text, for the handler tests.
#ifndef UKEY_TEST_CMD_TEST_UTIL_H
#define UKEY_TEST_CMD_TEST_UTIL_H

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

typedef std::string (*PFN_Cmd)(cJSON* pReq);

template <std::string (*Fn)()>
std::string NoReq(cJSON*)
{
    return Fn();
}

// Parses strRequest, runs the handler, deletes the request.
inline std::string RunCmd(PFN_Cmd pfn, const std::string& strRequest)
{
    cJSON* pReq = cJSON_Parse(strRequest.c_str());
    EXPECT_NE(nullptr, pReq) << strRequest;
    std::string strResp = pfn(pReq);
    cJSON_Delete(pReq);
    return strResp;
}

typedef std::vector<std::optional<std::string>> Texts;
const std::optional<std::string> kNull = std::nullopt;

// A JSON string literal of any bytes, for requests built in code.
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
