/*
 * Builds the agent-side test scene and reads the call journal. The free functions declare volumes
 * and settings through the catalogue and the registry, and split journal rows into per-call
 * arguments. JobScene::SetUp declares the focus client and a data file, and DeclareApp adds a
 * subclient, an application and a job, which it exports as JZ_JOB_ID. DeclareApp must follow SetUp
 * because it uses the client id, and JobResultsDir means something only after DeclareApp has set
 * the job id.
 */
#include "support/job_scene.h"

#include "support/files.h"

#include "nuvdbsnap/platform/appmgr/declare.h"
#include "nuvdbsnap/platform/base/platform_info.h"
#include "nuvdbsnap/platform/base/registry.h"
#include "nuvdbsnap/platform/jobmgr/jobstore.h"
#include "nuvdbsnap/platform/suite/catalogue.h"
#include "nuvdbsnap/platform/suite/suite.h"

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sys/stat.h>

namespace nuvtest {

void DeclareVolume(std::string const& path, std::string const& device, std::string const& fsType,
                   std::string const& options) {
    CFzError e = nuvsuite::Catalogue::Instance().Exec(
        "INSERT OR REPLACE INTO sm_volumes (path, device, fstype, options) VALUES (?, ?, ?, ?)",
        {path, device, fsType, options});
    // ASSERT_FALSE returns only from this helper; the test that called it goes on unless it checks
    // for a fatal failure.
    ASSERT_FALSE(e.IsError()) << e.AsString();
}

void InstallBaseHomeProgram(char const* program) {
    std::string const target = nuvsuite::StatePath("basehome") + "/" + program;
    std::ifstream in(std::string(NUV_OUT_DIR) + "/bin/basehome/" + program, std::ios::binary);
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    out << in.rdbuf();
    // Closing flushes the copy before chmod; otherwise the streams would close only when the
    // function ends.
    out.close();
    chmod(target.c_str(), 0755);
}

void SetSetting(std::string const& section, std::string const& key, std::string const& value) {
    CFzError e = JZRegistry::setValue(JZRegistry::kDefaultInstance, section, key, value);
    ASSERT_FALSE(e.IsError()) << e.AsString();
}

std::vector<std::string> CallsOfRow(std::string const& args) {
    // A row of a batch by call name: "calls=N [a1] [a2] ...".
    size_t digits = 6;
    // Starts just past "calls=" and stops at the first non-digit; without that prefix the loop
    // never runs and digits stays 6.
    while (args.compare(0, 6, "calls=") == 0 && digits < args.size() && std::isdigit(static_cast<unsigned char>(args[digits])))
        ++digits;
    // Anything else, such as a bare count or a row with no closing bracket, is one call whose
    // arguments are the whole row.
    if (digits == 6 || args.compare(digits, 2, " [") != 0 || args.back() != ']') return {args};
    // For example, in "calls=3 [a] [b c] [d]" the digits end at 7 and n is 3; the loop cuts "a"
    // and "b c" at each "] [", and the last part "d" drops the final bracket.
    size_t const n = std::stoul(args.substr(6, digits - 6));
    std::vector<std::string> calls;
    size_t at = digits + 2;
    // i + 1 < n leaves the last call for after the loop, so a count of 0 or 1 gives one call.
    for (size_t i = 0; i + 1 < n; ++i) {
        size_t const end = args.find("] [", at);
        // With fewer separators than the count says, the row is read as one call.
        if (end == std::string::npos) return {args};
        calls.push_back(args.substr(at, end - at));
        at = end + 3;
    }
    calls.push_back(args.substr(at, args.size() - 1 - at));
    return calls;
}

std::vector<std::string> JournalArgs(std::string const& service, std::string const& call) {
    std::vector<std::string> args;
    for (auto const& e : nuvsuite::ReadJournal(service, call))
        for (std::string& one : CallsOfRow(e.args)) args.push_back(std::move(one));
    return args;
}

std::vector<std::string> JournalCalls(std::vector<std::string> const& services) {
    std::vector<std::string> calls;
    for (auto const& e : nuvsuite::ReadJournal()) {
        for (auto const& s : services)
            if (e.service == s)
                for (size_t i = CallsOfRow(e.args).size(); i > 0; --i) calls.push_back(e.service + "." + e.call);
    }
    return calls;
}

std::vector<std::string> SplitAt(std::string const& text, char separator) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : text) {
        if (c == separator) {
            out.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    // The last part is pushed even when empty, so "a,b," gives {a, b, ""} and "" gives {""}.
    out.push_back(cur);
    return out;
}

void JobScene::SetUp() {
    m_clientName = JZPI_Focus::getFocusClientName(true);
    nuvappmgr::ClientDecl client;
    client.name = m_clientName;
    ASSERT_FALSE(nuvappmgr::DeclareClient(client, &m_clientId).IsError());
    m_data = MakeDir(m_root.base() + "/data");
    WriteFile(m_data + "/table.dat", "rows of the first table\n");
}

void JobScene::DeclareApp(int appType, bool blockLevel, bool metadata) {
    nuvappmgr::SubclientDecl sub;
    sub.name = "default";
    sub.blockLevel = blockLevel;
    sub.metadata = metadata;
    ASSERT_FALSE(nuvappmgr::DeclareSubclient(sub, &m_subclientId).IsError());
    nuvappmgr::ApplicationDecl app;
    app.clientId = m_clientId;
    app.appType = appType;
    app.subclientId = m_subclientId;
    ASSERT_FALSE(nuvappmgr::DeclareApplication(app, &m_appId).IsError());
    m_appType = appType;
    // Takes the application's id from m_appId just declared; the engine helpers hand this object
    // to the snapshot utility.
    m_application.reset(new ApplicationId(nuvsuite::kLocalBrannoxId, m_appId));
    nuvjobmgr::JobInfo job;
    CFzError e = nuvjobmgr::NewJob(static_cast<int64_t>(m_appId), 1, &job);
    ASSERT_FALSE(e.IsError()) << e.AsString();
    m_jobId = job.id;
    m_jobToken = job.token;
    // Makes the job the process's job context; overwrite is set, so a second DeclareApp replaces
    // it, and children started later inherit it.
    setenv("JZ_JOB_ID", std::to_string(m_jobId).c_str(), 1);
}

std::string JobScene::JobResultsDir() const {
    // Built from the state root and the job id alone; the directory is not created here.
    return m_root.path() + "/jobresults/JZ_JobResults/2/0/" + std::to_string(m_jobId);
}

}  // namespace nuvtest
