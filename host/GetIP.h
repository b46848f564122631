// The client's network identity: IPv4, IPv6 and MAC address of up to three
// active interfaces, reported as tag=Base64 pairs joined by "&".
#ifndef UKEY_GETIP_H
#define UKEY_GETIP_H

#include <ifaddrs.h>

#include <map>
#include <string>
#include <vector>

struct ClientInfo {
    std::string ipv4addr;
    std::string ipv6addr;
    std::string macaddr;
};

enum { MASK_IPV4 = 1, MASK_IPV6 = 2 };

// What "GetClientInfo" reports: 1 IPv4, 2 IPv6, 3 both (MAC always).
extern int g_IPType;

extern const char* const ipv4tag[3];
extern const char* const ipv6tag[3];
extern const char* const mactag[3];

// Where the interface list comes from; tests put lists of their own here.
extern int (*g_pfnGetIfAddrs)(struct ifaddrs** ppList);
extern void (*g_pfnFreeIfAddrs)(struct ifaddrs* pList);

// Names in the order they first appear, and one record per name. Always 0.
int GetAllInfos(std::vector<std::string>& queue, std::map<std::string, ClientInfo>& infos);
// The report for the given MASK_ bits. Always 0.
int GetClientInfoStr(int flags, std::string& out);

#endif
