// pgsnapagent: the sample PostgreSQL agent. Runs one snap-backup job of the
// job manager through the job driver:
//
//   pgsnapagent -j JOB -a BRANNOX:APP -t LEVEL [-jt TOKEN] [-d HOST] [-idxkk HOST]
//               -pgsock SOCKET_DIR -pgport PORT
//
// After a successful job it finds the job's files on its mounted snapshot and
// prints what it found.
//
// Exit status 0 when the job succeeded, 1 when it failed, 2 when it could not start.
//
// Started without arguments (by the event manager, over the network layer) it
// answers one readiness request instead: the request names the instance (1/1)
// and its database user (2/5); the response lists the instance's status.
#include "pg_snap_backup.h"

#include "nuvdbsnap/agentutil.h"
#include "nuvdbsnap/platform/msg/messages.h"
#include "nuvdbsnap/platform/network/network.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

// The last `most` lines this process wrote to the log ("[tag] text"), read
// from the log's last 64 KiB: what a start that failed said.
std::vector<std::string> OwnLogLines(size_t most) {
    std::vector<std::string> lines;
    if (g_ptrLogWriter == nullptr) return lines;
    std::ifstream in(g_ptrLogWriter->path(), std::ios::binary);
    if (!in) return lines;
    in.seekg(0, std::ios::end);
    std::streamoff const size = in.tellg();
    in.seekg(size > 65536 ? size - 65536 : 0);
    std::string const pid = " " + std::to_string(::getpid()) + " ";
    for (std::string line; std::getline(in, line);) {
        // "date time pid thread job level [tag] text"
        size_t const at = line.find(pid), tag = line.find(" [");
        if (at == std::string::npos || tag == std::string::npos || at > tag) continue;
        lines.push_back(line.substr(tag + 1));
        if (lines.size() > most) lines.erase(lines.begin());
    }
    return lines;
}

int AnswerReadinessRequest(int argc, char** argv) {
    EvEvent ev;
    DBAgentReadinessCheck check(&ev, 125, "", new CJzNetwork);
    std::string xml;
    if (check.RecvDBReadinessXMLRequest(argc, argv, xml) != 0) return 2;
    CNMessageBase request(22, 218);
    if (xml.empty() || request.unserialize(xml) != 0) return 2;
    Nuv::DBBaseInstanceStatus status;
    (void)check.CheckDBAgentReadiness(status, request.getstring(2), "", request.getstring(1), "", "");
    Nuv::CheckDBAgentReadinessResp response;
    response.getlistobject<Nuv::DBBaseInstanceStatus>(1, 1, true)->push_back(status);
    return check.SendDBReadinessXMLResponse(response) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 1) return AnswerReadinessRequest(argc, argv);
    int result = 2;
    {
        PgSnapBackup agent;
        if (agent.Initialize(argc, argv, nullptr, nullptr) != 0) {
            std::vector<std::string> const said = OwnLogLines(4);
            std::fprintf(stderr, "pgsnapagent: the job could not start%s%s%s\n",
                         g_ptrLogWriter != nullptr ? "; the log " : " (see the log)",
                         g_ptrLogWriter != nullptr ? g_ptrLogWriter->path().c_str() : "",
                         said.empty() ? "" : " says:");
            for (std::string const& line : said) std::fprintf(stderr, "pgsnapagent:   %s\n", line.c_str());
            (void)agent.ExitHere(1);
            return 2;
        }
        result = agent.RunSnapBackup();
        if (result == 0 && !agent.labelSaved()) result = 1;
        if (result == 0) {
            // The first half of a restore: the job's files on its mounted snapshot.
            SnapshotFileCheck check;
            int const checked = agent.CheckSnapshotFiles(check);
            std::printf("pgsnapagent: %zu indexed files of the job, %zu found on the mounted snapshot, %zu missing; "
                        "%zu regular files read whole there (%llu bytes), %zu unreadable%s\n",
                        check.files, check.found, check.missing, check.regular,
                        static_cast<unsigned long long>(check.bytes), check.unreadable,
                        checked == 0 && check.files != 0 && check.found == check.files && check.regular != 0
                            ? "; every indexed file was found on the mounted snapshot and every regular file "
                              "read whole there"
                            : "");
            if (checked != 0) result = 1;
        }
        (void)agent.ExitHere(result);
        std::printf("pgsnapagent: job %s; data directory %s; backup label in %s\n", result == 0 ? "succeeded" : "failed",
                    agent.dataDirectory().c_str(), agent.ResultsDirectory().c_str());
        if (!agent.verification().empty())
            std::printf("pgsnapagent: snapshot verification: %s\n", agent.verification().c_str());
    }
    return result == 0 ? 0 : 1;
}
