// ukeyhost against the echo host, measured side by side in one run. Absolute
// times on a shared machine wander; the ratio of two runs made together does not.
#include <cjson/cJSON.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "proc.h"

namespace {

const int kTimeoutMs = 120000;

std::string g_strHost = UKEY_BENCH_HOST;
std::string g_strHostNoLog = UKEY_BENCH_HOST_NOLOG;
std::string g_strEcho = UKEY_BENCH_ECHO;
std::string g_strWork = UKEY_BENCH_WORK;
bool g_bQuick = false;
bool g_bPin = true;
std::string g_strOnly;  // one section only: small, long, large or startup

bool Run(const char* pszSection)
{
    return g_strOnly.empty() || g_strOnly == pszSection;
}

double Now()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

double Median(std::vector<double> v)
{
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string JsonStr(const std::string& s)
{
    std::string o = "\"";
    for (unsigned char c : s) {
        switch (c) {
        case '"': o += "\\\""; break;
        case '\\': o += "\\\\"; break;
        case '\n': o += "\\n"; break;
        case '\r': o += "\\r"; break;
        case '\t': o += "\\t"; break;
        default:
            if (c < 0x20) {
                char b[8];
                snprintf(b, sizeof b, "\\u%04x", c);
                o += b;
            } else {
                o += (char)c;
            }
        }
    }
    return o + "\"";
}

std::string Req(const std::string& cmd, const std::vector<std::pair<std::string, std::string>>& members = {})
{
    std::string s = "{\"CmdType\":" + JsonStr(cmd);
    for (const auto& m : members) s += "," + JsonStr(m.first) + ":" + JsonStr(m.second);
    return s + "}";
}

// The "Resp" string of a reply, or "" when it is not a string.
std::string RespText(const std::string& reply)
{
    std::string out;
    cJSON* p = cJSON_Parse(reply.c_str());
    cJSON* r = p ? cJSON_GetObjectItem(p, "Resp") : nullptr;
    if (r && cJSON_IsString(r)) out = r->valuestring;
    cJSON_Delete(p);
    return out;
}

// "leftsize" read off the envelope's head without parsing the megabyte behind it;
// -1 when "Resp" is a plain string (the whole text in one frame).
long long HeadLeftsize(const std::string& reply)
{
    size_t n = std::min<size_t>(reply.size(), 256);
    std::string head = reply.substr(0, n);
    size_t at = head.find("\"leftsize\":");
    if (at == std::string::npos) return -1;
    return atoll(head.c_str() + at + 11);
}

// Text a bank page would have signed: markup, quotes, line ends and Chinese.
std::string SampleText(size_t nBytes)
{
    static const std::string kChunk =
        "<item name=\"转账\" amount=\"1024.00\" currency=\"CNY\">收款人：张三；账号 6222 0000 1234 5678</item>\n";
    std::string s;
    s.reserve(nBytes);
    while (s.size() + kChunk.size() <= nBytes) s += kChunk;
    while (s.size() < nBytes) s += 'x';
    return s;
}

struct Row {
    std::string strWhat;
    std::string strHost, strEcho, strRatio, strTarget, strMet;
};
std::vector<Row> g_rows;
int g_nTargets = 0, g_nMet = 0;
std::vector<std::string> g_notes;

std::string Fmt(const char* fmt, double v)
{
    char b[64];
    snprintf(b, sizeof b, fmt, v);
    return b;
}

std::vector<std::string> g_missed;

void AddRatioRow(const std::string& what, const std::string& host, const std::string& echo, double ratio,
                 double target)
{
    if (target > 0 && ratio > target) g_missed.push_back(what + " " + Fmt("%.2fx", ratio) + Fmt(" (<= %.1fx)", target));
    Row r{what, host, echo, Fmt("%.2fx", ratio), target > 0 ? Fmt("<= %.1fx", target) : "-", "-"};
    if (target > 0) {
        ++g_nTargets;
        bool ok = ratio <= target;
        g_nMet += ok;
        r.strMet = ok ? "yes" : "NO";
    }
    g_rows.push_back(r);
}

void AddNaRow(const std::string& what, const std::string& why)
{
    g_rows.push_back(Row{what, "n/a", "n/a", "-", "-", "n/a"});
    g_notes.push_back(what + ": " + why);
}

std::vector<std::string> HostEnv()
{
    return {"KTLOG_FILE=" + g_strWork + "/ktlog.log", "KTTOKEN_STATE_DIR=" + g_strWork + "/token"};
}

bool Ask(BenchChild* pc, const std::string& req, std::string* pReply)
{
    return WriteFrame(pc, req) && ReadFrame(pc, pReply, kTimeoutMs);
}

// ---- small requests, one at a time -------------------------------------------------
void BenchSmall(const std::string& cmd, int nCount, int nRounds, bool bLog)
{
    BenchChild host, echo;
    std::string req = Req(cmd), reply;
    std::string what = cmd + " x" + std::to_string(nCount) + (bLog ? ", logged" : ", log library absent");
    if (!SpawnChild(&host, {bLog ? g_strHost : g_strHostNoLog}, HostEnv()) || !Ask(&host, req, &reply)) {
        FinishChild(&host, nullptr, 2000);
        return AddNaRow(what, "host gave no reply");
    }
    std::string resp = RespText(reply);
    if (resp.empty() || resp[0] == '-') {
        FinishChild(&host, nullptr, 2000);
        return AddNaRow(what, "host answered " + reply);
    }
    SpawnChild(&echo, {g_strEcho, "fixed", reply}, {});
    std::string r2;
    for (int i = 0; i < 200; ++i) {
        Ask(&host, req, &r2);
        Ask(&echo, req, &r2);
    }
    std::string frame = Frame(req);
    // Short slices in turn, host then echo host, so a burst of load from other
    // work on the machine falls on both; the ratio is the median of the slices'.
    const int kSlices = 10 * nRounds;
    int nPerSlice = nCount / kSlices > 0 ? nCount / kSlices : 1;
    std::vector<double> ratios;
    double tHost = 0, tEcho = 0;
    bool bOk = true;
    for (int slice = 0; slice < kSlices && bOk; ++slice) {
        double t[2];
        int k = 0;
        for (BenchChild* pc : {&host, &echo}) {
            double t0 = Now();
            for (int i = 0; i < nPerSlice && bOk; ++i) {
                bOk = WriteAll(pc->fdIn, frame.data(), frame.size()) && ReadFrame(pc, &r2, kTimeoutMs) &&
                      r2.size() == reply.size();
            }
            t[k++] = Now() - t0;
        }
        ratios.push_back(t[0] / t[1]);
        tHost += t[0];
        tEcho += t[1];
    }
    FinishChild(&host, nullptr, 5000);
    FinishChild(&echo, nullptr, 5000);
    if (!bOk) return AddNaRow(what, "a reply went missing or changed size");
    double nDone = (double)nPerSlice * kSlices;
    AddRatioRow(what, Fmt("%.0f req/s", nDone / tHost), Fmt("%.0f req/s", nDone / tEcho), Median(ratios),
                bLog ? 0 : 1.2);
}

// ---- long results through "GetDataPackage" -----------------------------------------
struct Fetch {
    std::vector<std::string> frames;
    bool bOk = false;
};

// One fetch of the whole content: the first request, then packages until leftsize 0.
double g_tFirstReply = 0;  // of the last fetch: request to first package

bool FetchAll(BenchChild* pc, const std::string& first, std::vector<std::string>* pFrames, size_t nMax)
{
    double t0 = Now();
    static const std::string kNext = Frame(Req("GetDataPackage"));
    std::string f = Frame(first), reply;
    if (!WriteAll(pc->fdIn, f.data(), f.size())) return false;
    for (size_t i = 0; i < nMax; ++i) {
        if (!ReadFrame(pc, &reply, kTimeoutMs)) return false;
        if (i == 0) g_tFirstReply = Now() - t0;
        long long left = HeadLeftsize(reply);
        if (pFrames) pFrames->push_back(reply);
        if (left <= 0) return true;
        if (!WriteAll(pc->fdIn, kNext.data(), kNext.size())) return false;
    }
    return false;
}

std::string JoinContent(const std::vector<std::string>& frames, bool* pbFramesOk)
{
    std::string all;
    *pbFramesOk = true;
    for (const auto& fr : frames) {
        if (fr.size() > 1048576) *pbFramesOk = false;
        cJSON* p = cJSON_Parse(fr.c_str());
        cJSON* r = p ? cJSON_GetObjectItem(p, "Resp") : nullptr;
        cJSON* c = r && cJSON_IsObject(r) ? cJSON_GetObjectItem(r, "content") : r;
        if (c && cJSON_IsString(c))
            all += c->valuestring;
        else
            *pbFramesOk = false;
        cJSON_Delete(p);
    }
    return all;
}

struct LongResult {
    size_t nBytes;
    double tHost, tEcho;
    long nHostRssKb;
};

bool WriteFile(const std::string& path, const std::string& data)
{
    std::ofstream o(path, std::ios::binary);
    o.write(data.data(), (std::streamsize)data.size());
    return (bool)o;
}

// bPlain: letters and blanks only, nothing JSON escapes; otherwise SampleText.
bool BenchLong(size_t nBytes, int nRounds, LongResult* pOut, bool bLog, bool bPlain)
{
    std::string label = std::to_string(nBytes >> 20) + " MiB " + (bPlain ? "plain " : "") +
                        "content via GetDataPackage" + (bLog ? ", logged" : "");
    std::string content = bPlain ? std::string() : SampleText(nBytes);
    for (size_t i = 0; bPlain && i < nBytes; ++i) content.push_back(i % 61 == 60 ? ' ' : (char)('a' + i % 26));
    std::string path = g_strWork + "/content.txt";
    if (!WriteFile(path, content)) {
        AddNaRow(label, "cannot write " + path);
        return false;
    }
    BenchChild host;
    std::string reply;
    if (!SpawnChild(&host, {bLog ? g_strHost : g_strHostNoLog}, HostEnv())) {
        AddNaRow(label, "cannot start host");
        return false;
    }
    auto fail = [&](const std::string& why) {
        FinishChild(&host, nullptr, 5000);
        AddNaRow(label, why);
        return false;
    };
    if (!Ask(&host, Req("GMGetCertDN"), &reply)) return fail("no reply to GMGetCertDN");
    std::string dn = RespText(reply);
    if (!Ask(&host, Req("NSFileToTokenExt", {{"path", path}}), &reply)) return fail("no reply");
    std::string fileTok = RespText(reply);
    if (!Ask(&host,
             Req("GMUsbKeySignFileExt", {{"SignerDN", dn},
                                         {"HashName", "SM3"},
                                         {"xmlMsg", "file signature"},
                                         {"keyMsg", "签名文件"},
                                         {"chooseFileToken", fileTok}}),
             &reply))
        return fail("no reply to GMUsbKeySignFileExt");
    std::string p7Tok = RespText(reply);
    if (p7Tok.empty() || p7Tok[0] == '-')
        return fail("signing the file answered " + reply.substr(0, 200) + " (dn " + dn + ", token " +
                    fileTok.substr(0, 100) + ")");
    std::string first = Req("GetSignFileContent", {{"FileToken", p7Tok},
                                                  {"MaxLength", std::to_string(nBytes)},
                                                  {"FileOffset", "0"}});
    size_t nMax = nBytes / 100000 + 16;
    std::vector<std::string> frames;
    if (!FetchAll(&host, first, &frames, nMax)) return fail("fetch broke off");
    bool bFramesOk = false;
    std::string joined = JoinContent(frames, &bFramesOk);
    if (joined != content)
        return fail("joined packages differ from the file (" + std::to_string(joined.size()) + " of " +
                    std::to_string(content.size()) + " bytes)");
    if (!bFramesOk) g_notes.push_back(label + ": a frame exceeded 1048576 bytes or did not parse");
    std::string replayPath = g_strWork + "/replay.bin";
    {
        std::string all;
        for (const auto& fr : frames) all += Frame(fr);
        if (!WriteFile(replayPath, all)) return fail("cannot write replay file");
    }
    size_t nFrames = frames.size();
    frames.clear();
    BenchChild echo;
    SpawnChild(&echo, {g_strEcho, "replay", replayPath}, {});
    if (!FetchAll(&echo, first, nullptr, nMax)) {
        FinishChild(&echo, nullptr, 5000);
        return fail("echo host replay broke off");
    }
    std::vector<double> th, te, thFirst, teFirst;
    bool bOk = true;
    for (int round = 0; round < nRounds && bOk; ++round) {
        double t0 = Now();
        bOk = FetchAll(&host, first, nullptr, nMax);
        th.push_back(Now() - t0);
        thFirst.push_back(g_tFirstReply);
        t0 = Now();
        bOk = bOk && FetchAll(&echo, first, nullptr, nMax);
        te.push_back(Now() - t0);
        teFirst.push_back(g_tFirstReply);
    }
    long nHostKb = PeakRssKb(host.pid), nEchoKb = PeakRssKb(echo.pid);
    FinishChild(&host, nullptr, 10000);
    FinishChild(&echo, nullptr, 10000);
    unlink(replayPath.c_str());
    if (!bOk) {
        AddNaRow(label, "a timed fetch broke off");
        return false;
    }
    pOut->nBytes = nBytes;
    pOut->tHost = Median(th);
    pOut->tEcho = Median(te);
    pOut->nHostRssKb = nHostKb;
    AddRatioRow(label + " (" + std::to_string(nFrames) + " frames)", Fmt("%.3f s", pOut->tHost),
                Fmt("%.3f s", pOut->tEcho), pOut->tHost / pOut->tEcho, bLog || bPlain ? 0 : 1.5);
    g_rows.push_back(Row{"  of which the first reply (content read from the token)",
                         Fmt("%.3f s", Median(thFirst)), Fmt("%.3f s", Median(teFirst)),
                         Fmt("%.2fx", Median(thFirst) / Median(teFirst)), "-", "-"});
    g_rows.push_back(Row{"  peak RSS / content size", Fmt("%.0f MiB", nHostKb / 1024.0),
                         Fmt("%.0f MiB", nEchoKb / 1024.0), Fmt("%.2fx", nHostKb * 1024.0 / nBytes), "-", "-"});
    return true;
}

// ---- large requests ----------------------------------------------------------------
void BenchLarge(size_t nFrameBytes, int nRounds, const std::string& dn, bool bLog)
{
    std::string label = std::to_string(nFrameBytes >> 20) + " MiB GMUsbKeySign request" + (bLog ? ", logged" : "");
    std::string head = "{\"CmdType\":\"GMUsbKeySign\",\"deSignerDN\":" + JsonStr(dn) +
                       ",\"HashName\":\"SM3\",\"keyMsg\":\"确认签名\",\"xmlMsg\":";
    // Grow the text until its escaped form fills the frame.
    std::string text = SampleText(nFrameBytes * 9 / 10);
    std::string req = head + JsonStr(text) + "}";
    while (req.size() > nFrameBytes) {
        text.resize(text.size() - (req.size() - nFrameBytes) / 2 - 1);
        while (!text.empty() && ((unsigned char)text.back() & 0xC0) == 0x80) text.pop_back();
        if (!text.empty() && (unsigned char)text.back() >= 0xC0) text.pop_back();
        req = head + JsonStr(text) + "}";
    }
    std::string frame = Frame(req);

    struct Variant {
        std::string strName;
        std::vector<std::string> env;
    };
    // With the signing entry answering at once, what is left is read + parse + convert.
    std::vector<Variant> variants = {
        {"read+parse+convert", {"KTTOKEN_FAIL=GMUsbKeySign:-1"}},
        {"with signing", {}},
    };
    for (auto& v : variants) {
        std::vector<std::string> env = HostEnv();
        env.insert(env.end(), v.env.begin(), v.env.end());
        BenchChild host, echo;
        std::string reply, r2;
        std::string what = label + ", " + v.strName;
        if (!SpawnChild(&host, {bLog ? g_strHost : g_strHostNoLog}, env) ||
            !(WriteAll(host.fdIn, frame.data(), frame.size()) && ReadFrame(&host, &reply, kTimeoutMs))) {
            FinishChild(&host, nullptr, 5000);
            AddNaRow(what, "host gave no reply");
            continue;
        }
        std::string resp = RespText(reply);
        if (v.strName == "with signing" && (resp.empty() || resp[0] == '-'))
            g_notes.push_back(what + ": host answered " + reply.substr(0, 120));
        if (v.strName != "with signing" && resp != "-1")
            g_notes.push_back(what + ": signing entry not short-circuited, answered " + reply.substr(0, 120));
        SpawnChild(&echo, {g_strEcho, "fixed", reply}, {});
        WriteAll(echo.fdIn, frame.data(), frame.size());
        ReadFrame(&echo, &r2, kTimeoutMs);
        std::vector<double> th, te;
        bool bOk = true;
        for (int round = 0; round < nRounds && bOk; ++round) {
            double t0 = Now();
            bOk = WriteAll(host.fdIn, frame.data(), frame.size()) && ReadFrame(&host, &r2, kTimeoutMs);
            th.push_back(Now() - t0);
            t0 = Now();
            bOk = bOk && WriteAll(echo.fdIn, frame.data(), frame.size()) && ReadFrame(&echo, &r2, kTimeoutMs);
            te.push_back(Now() - t0);
        }
        long nHostKb = PeakRssKb(host.pid), nEchoKb = PeakRssKb(echo.pid);
        FinishChild(&host, nullptr, 10000);
        FinishChild(&echo, nullptr, 10000);
        if (!bOk) {
            AddNaRow(what, "a timed request went unanswered");
            continue;
        }
        double h = Median(th), e = Median(te);
        AddRatioRow(what, Fmt("%.3f s", h), Fmt("%.3f s", e), h / e, v.strName == "with signing" || bLog ? 0 : 3.0);
        g_rows.push_back(Row{"  peak RSS / request size", Fmt("%.0f MiB", nHostKb / 1024.0),
                             Fmt("%.0f MiB", nEchoKb / 1024.0), Fmt("%.2fx", nHostKb * 1024.0 / nFrameBytes), "-",
                             "-"});
    }
}

// ---- start-up ----------------------------------------------------------------------
void BenchStartup(int nCount)
{
    std::string req = Req("isExtensionOK"), reply;
    std::vector<double> th, te;
    for (int i = 0; i < nCount; ++i) {
        for (int k = 0; k < 2; ++k) {
            BenchChild c;
            double t0 = Now();
            bool bOk = k == 0 ? SpawnChild(&c, {g_strHost}, HostEnv())
                              : SpawnChild(&c, {g_strEcho, "fixed", reply}, {});
            bOk = bOk && Ask(&c, req, &reply);
            double t = Now() - t0;
            int st = FinishChild(&c, nullptr, 5000);
            if (!bOk || st != 0) return AddNaRow("start-up to first reply", "a start failed");
            (k == 0 ? th : te).push_back(t);
        }
    }
    double h = Median(th), e = Median(te);
    AddRatioRow("start-up to first reply (median of " + std::to_string(nCount) + ")", Fmt("%.2f ms", h * 1e3),
                Fmt("%.2f ms", e * 1e3), h / e, 0);
}

void PrintTable()
{
    const char* hdr[] = {"measure", "ukeyhost", "echo host", "ratio", "target", "met"};
    size_t w[6] = {0};
    auto cells = [](const Row& r) {
        return std::vector<std::string>{r.strWhat, r.strHost, r.strEcho, r.strRatio, r.strTarget, r.strMet};
    };
    for (int i = 0; i < 6; ++i) w[i] = strlen(hdr[i]);
    for (const auto& r : g_rows) {
        auto c = cells(r);
        for (int i = 0; i < 6; ++i) w[i] = std::max(w[i], c[i].size());
    }
    auto line = [&](const std::vector<std::string>& c) {
        printf("|");
        for (int i = 0; i < 6; ++i) printf(" %-*s |", (int)w[i], c[i].c_str());
        printf("\n");
    };
    line({hdr[0], hdr[1], hdr[2], hdr[3], hdr[4], hdr[5]});
    std::vector<std::string> sep;
    for (int i = 0; i < 6; ++i) sep.push_back(std::string(w[i], '-'));
    line(sep);
    for (const auto& r : g_rows) line(cells(r));
}

}  // namespace

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--quick") g_bQuick = true;
        else if (a == "--host" && i + 1 < argc) g_strHost = argv[++i];
        else if (a == "--echo" && i + 1 < argc) g_strEcho = argv[++i];
        else if (a == "--work" && i + 1 < argc) g_strWork = argv[++i];
        else if (a == "--only" && i + 1 < argc) g_strOnly = argv[++i];
        else if (a == "--no-pin") g_bPin = false;
        else {
            fprintf(stderr, "usage: %s [--quick] [--host PATH] [--echo PATH] [--work DIR] [--only small|long|large|startup] [--no-pin]\n", argv[0]);
            return 2;
        }
    }
    // The driver on one CPU and every child on another, the same two for the
    // host and the echo host: the scheduler's placement, which otherwise moves
    // small round trips by a factor of two from run to run, is then the same.
    std::string strPinned = "not pinned";
    if (g_bPin) {
        cpu_set_t set;
        std::vector<int> cpus;
        if (sched_getaffinity(0, sizeof set, &set) == 0)
            for (int c = 0; c < CPU_SETSIZE; ++c)
                if (CPU_ISSET(c, &set)) cpus.push_back(c);
        if (cpus.size() >= 2 && PinTo(cpus[cpus.size() - 1])) {
            g_nChildCpu = cpus[cpus.size() - 2];
            strPinned = "driver on CPU " + std::to_string(cpus.back()) + ", hosts on CPU " +
                        std::to_string(g_nChildCpu);
        }
    }
    mkdir(g_strWork.c_str(), 0700);
    g_strChildStderr = g_strWork + "/stderr.log";
    unlink((g_strWork + "/ktlog.log").c_str());
    int nSmall = g_bQuick ? 2000 : 20000;
    int nRounds = 3;

    for (bool bLog : {false, true}) {
        if (!Run("small")) break;
        BenchSmall("isExtensionOK", nSmall, nRounds, bLog);
        BenchSmall("GetMediaID", nSmall, nRounds, bLog);
    }

    std::vector<LongResult> longs;
    std::vector<size_t> longSizes = {1u << 20, 10u << 20};
    if (!g_bQuick) longSizes.push_back(100u << 20);
    if (!Run("long")) longSizes.clear();
    for (size_t n : longSizes) {
        LongResult lr;
        if (BenchLong(n, nRounds, &lr, false, false)) longs.push_back(lr);
    }
    // Linear: time per byte must not grow with the size.
    for (size_t i = 1; i < longs.size(); ++i) {
        double grow = (longs[i].tHost / longs[i].nBytes) / (longs[i - 1].tHost / longs[i - 1].nBytes);
        AddRatioRow("  host time per byte, " + std::to_string(longs[i].nBytes >> 20) + " MiB against " +
                        std::to_string(longs[i - 1].nBytes >> 20) + " MiB",
                    Fmt("%.2f ns/B", longs[i].tHost / longs[i].nBytes * 1e9),
                    Fmt("%.2f ns/B", longs[i].tEcho / longs[i].nBytes * 1e9), grow, 1.5);
    }
    // Beside them: the same with the log library, and text with nothing to escape.
    if (Run("long")) {
        LongResult lr;
        BenchLong(10u << 20, nRounds, &lr, true, false);
        BenchLong(10u << 20, nRounds, &lr, false, true);
    }
    unlink((g_strWork + "/content.txt").c_str());

    std::string dn;
    {
        BenchChild c;
        std::string reply;
        if (SpawnChild(&c, {g_strHost}, HostEnv()) && Ask(&c, Req("GMGetCertDN"), &reply)) dn = RespText(reply);
        FinishChild(&c, nullptr, 5000);
    }
    std::vector<size_t> largeSizes = {1u << 20, 10u << 20};
    if (!g_bQuick) largeSizes.push_back(60u << 20);
    if (!Run("large")) largeSizes.clear();
    for (size_t n : largeSizes) BenchLarge(n, nRounds, dn, false);
    if (!largeSizes.empty()) BenchLarge(10u << 20, nRounds, dn, true);

    if (Run("startup")) BenchStartup(g_bQuick ? 20 : 100);

    struct utsname u;
    uname(&u);
    long nCpu = sysconf(_SC_NPROCESSORS_ONLN);
    std::string cpu = "unknown CPU";
    {
        std::ifstream f("/proc/cpuinfo");
        std::string l;
        while (std::getline(f, l))
            if (l.rfind("model name", 0) == 0) {
                cpu = l.substr(l.find(':') + 2);
                break;
            }
    }
    char date[64];
    time_t t = time(nullptr);
    strftime(date, sizeof date, "%Y-%m-%d %H:%M UTC", gmtime(&t));
    printf("ukeyhost against the echo host, %s, %s, %ld CPUs, Linux %s, %s\n\n", date, cpu.c_str(), nCpu,
           u.release, strPinned.c_str());
    PrintTable();
    for (const auto& n : g_notes) printf("note: %s\n", n.c_str());
    printf("\nsummary: %d of %d targets met", g_nMet, g_nTargets);
    if (!g_missed.empty()) {
        printf("; missed:");
        for (size_t i = 0; i < g_missed.size(); ++i) printf("%s %s", i ? ";" : "", g_missed[i].c_str());
    }
    printf("\n");
    return 0;
}
