// bench_restore_hardlinks: the copy out of a snapshot that every restore road
// uses (nuvrestorefiles::CopyOut, one batch) on trees whose files have a
// second name in another directory, as `pg_upgrade --link` leaves a cluster:
//   - 4,000 files of 4 KiB in 40 directories, each with a second name in one
//     of 40 other directories, against the same tree without the second
//     names (target: at most 3x its time);
//   - the same with 10,000 files in 100 + 100 directories, and with 6,000
//     files in 300 + 300 directories (more directories of first names than a
//     batch keeps open), against theirs (target: at most 3x each);
//   - `cp -a` of the linked 4,000, reported.
// Every restore is checked: each second name must come back a link of its
// first. The snapshot is a plain directory standing for a mounted snapshot;
// warm cache, the same sync before each side, the order of the sides rotated
// every round, median with min and max of 5 rounds. NUV_BENCH_DIR is where
// the trees lie (default /tmp). Run as root (owners are kept).
#include "bench/round_stats.h"

#include "nuvdbsnap/platform/restorefiles/snapshot_copy.h"
#include "nuvdbsnap/platform/suite/suite.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
constexpr int kRounds = 5;
constexpr char kLive[] = "/nuvbench/volume";  // the volume's source path: never read

struct Shape {
    char const* name;
    int dirs;     // directories of first names (and as many of second names)
    int perDir;   // files in each
};

bool MakeTree(std::string const& root, Shape const& shape, bool linked) {
    std::string const block(4096, 'd');
    std::error_code ec;
    fs::create_directories(root, ec);
    for (int d = 0; d < shape.dirs; ++d) {
        std::string const first = root + "/first" + std::to_string(d);
        std::string const second = root + "/second" + std::to_string(d);
        if (::mkdir(first.c_str(), 0700) != 0 || (linked && ::mkdir(second.c_str(), 0700) != 0)) return false;
    }
    for (int d = 0; d < shape.dirs; ++d) {
        std::string const first = root + "/first" + std::to_string(d);
        for (int f = 0; f < shape.perDir; ++f) {
            std::string const name = "/" + std::to_string(16384 + d * shape.perDir + f);
            int const fd = ::open((first + name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd < 0 || ::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) return false;
            ::close(fd);
            // The second name in another directory than the first's.
            std::string const other = root + "/second" + std::to_string((d + 1) % shape.dirs);
            if (linked && ::link((first + name).c_str(), (other + name).c_str()) != 0) return false;
        }
    }
    return true;
}

// True when every second name of the restored tree is one inode with its first.
bool AllLinked(std::string const& root, Shape const& shape) {
    for (int d = 0; d < shape.dirs; ++d)
        for (int f = 0; f < shape.perDir; ++f) {
            std::string const name = "/" + std::to_string(16384 + d * shape.perDir + f);
            struct stat a, b;
            std::string const other = root + "/second" + std::to_string((d + 1) % shape.dirs);
            if (::lstat((root + "/first" + std::to_string(d) + name).c_str(), &a) != 0 ||
                ::lstat((other + name).c_str(), &b) != 0 || a.st_ino != b.st_ino || a.st_nlink != 2)
                return false;
        }
    return true;
}

double Seconds(std::function<bool()> const& body, bool* ok) {
    ::sync();
    auto const start = std::chrono::steady_clock::now();
    if (!body()) *ok = false;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

bool Restore(std::string const& snapshot, std::string const& tree, std::string const& dest) {
    std::vector<nuvrestorefiles::MountedVolume> const volumes{{kLive, snapshot}};
    nuvrestorefiles::CopySession session;
    nuvrestorefiles::CopyCounts counts;
    CFzError e = nuvrestorefiles::CopyOut(volumes, std::string(kLive) + "/" + tree, dest, &counts, &session);
    CFzError f = session.finish();
    if (e.IsError() || f.IsError()) {
        std::fprintf(stderr, "restore_hardlinks: %s %s\n", e.AsString().c_str(), f.AsString().c_str());
        return false;
    }
    return true;
}

}  // namespace

int main() {
    char const* where = std::getenv("NUV_BENCH_DIR");
    std::string templ = std::string(where != nullptr ? where : "/tmp") + "/nuv-hardlinks-bench-XXXXXX";
    if (::mkdtemp(templ.data()) == nullptr) return 1;
    std::string const base = templ;
    ::setenv("JZ_SUITE_ROOT", (base + "/state").c_str(), 1);
    ::setenv("JZREG", (base + "/state/registry").c_str(), 1);
    ::setenv("JZ_LOG_FILE", (base + "/bench.log").c_str(), 1);
    CFzError made = nuvsuite::MakeStateRoot(nullptr);  // as `jzsuite init` makes it
    if (made.IsError()) {
        std::fprintf(stderr, "restore_hardlinks: cannot make the state root: %s\n", made.AsString().c_str());
        std::error_code ec;
        fs::remove_all(base, ec);
        return 1;
    }
    std::string const snapshot = base + "/snapshot";
    bool ok = true;
    Shape const shapes[] = {{"4,000 files in 40 + 40 directories", 40, 100},
                            {"10,000 files in 100 + 100 directories", 100, 100},
                            {"6,000 files in 300 + 300 directories", 300, 20}};
    for (Shape const& shape : shapes) {
        std::string const tag = std::to_string(shape.dirs);
        if (!MakeTree(snapshot + "/linked" + tag, shape, true) || !MakeTree(snapshot + "/plain" + tag, shape, false)) {
            std::fprintf(stderr, "restore_hardlinks: cannot make the trees: %s\n", std::strerror(errno));
            return 1;
        }
        std::vector<double> linked, plain, cp;
        bool const withCp = shape.dirs == 40;
        bool ran = true;  // every restore of the shape went through, each link came back
        for (int round = 0; round < kRounds; ++round) {
            std::vector<std::function<void()>> sides;
            std::string const dest = base + "/restored";
            sides.push_back([&] {
                linked.push_back(Seconds([&] { return Restore(snapshot, "linked" + tag, dest); }, &ran));
                if (!AllLinked(dest, shape)) {
                    std::fprintf(stderr, "restore_hardlinks: a second name came back a copy (%s)\n", shape.name);
                    ran = false;
                }
            });
            sides.push_back([&] { plain.push_back(Seconds([&] { return Restore(snapshot, "plain" + tag, dest); }, &ran)); });
            if (withCp)
                sides.push_back([&] {
                    std::string const command = "cp -a '" + snapshot + "/linked" + tag + "' '" + dest + "'";
                    cp.push_back(Seconds([&] { return std::system(command.c_str()) == 0; }, &ran));
                });
            for (size_t i = 0; i < sides.size(); ++i) {
                sides[(i + static_cast<size_t>(round)) % sides.size()]();
                std::error_code ec;
                fs::remove_all(dest, ec);
            }
        }
        if (!ran) {  // a failed road has no figure
            std::printf("%s: a restore failed: no figure\n", shape.name);
            ok = false;
            continue;
        }
        nuvbench::Stat const l = nuvbench::Summary(linked), p = nuvbench::Summary(plain);
        double const ratio = l.median / p.median;
        std::printf(
            "%s: with second names %.3f s (%.3f-%.3f), without %.3f s (%.3f-%.3f): %.2fx (target at most 3x: %s) [load "
            "%.1f]\n",
            shape.name, l.median, l.min, l.max, p.median, p.min, p.max, ratio, nuvbench::Target(ratio <= 3.0),
            nuvbench::Load());
        if (withCp) {
            nuvbench::Stat const c = nuvbench::Summary(cp);
            std::printf("  cp -a of the tree with second names: %.3f s (%.3f-%.3f) [load %.1f]\n", c.median, c.min,
                        c.max, nuvbench::Load());
        }
    }
    std::error_code ec;
    fs::remove_all(base, ec);
    return nuvbench::ExitStatus(ok);
}
