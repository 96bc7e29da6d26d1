// The scripts, run in a copy of the checkout with stand-ins on PATH for every command that does real
// work (cmake, ctest, apt-get, ...): each stand-in writes down that it was called, and answers what
// scripts/setup asks. No build, no Wine, nothing installed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <unistd.h>

#include "testbed/artifacts.h"
#include "testbed/process.h"

using namespace testbed;
namespace fs = std::filesystem;

namespace {

const char* const kStandIns[] = {"cmake", "ctest", "cpack", "ninja", "apt-get", "dpkg", "dpkg-query", "sudo",
                                 "id", "clang-tidy", "cppcheck", "wine", "wineserver", "git"};

// What every stand-in does: note the call, answer scripts/setup's questions, and leave apt-get's answer
// to the case (FAKE_APT, a shell fragment). FAKE_INSTALLED=0 makes every package look missing.
const char kStandInScript[] = R"(#!/bin/sh
echo "$(basename "$0") $*" >>"$FAKE_CALLS"
case "$(basename "$0") $*" in
  "dpkg-query "*) [ "$FAKE_INSTALLED" = 0 ] || printf 'install ok installed' ;;
  "dpkg --print-foreign-architectures") echo i386 ;;
  "id -u") echo "${FAKE_UID:-0}" ;;
  "cmake --version") echo "cmake version 3.25.1" ;;
  "apt-get "*) eval "$FAKE_APT" ;;
esac
exit 0
)";

std::vector<std::string> Scripts()
{
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(std::string(SOURCE_DIR) + "/scripts"))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

long Count(const std::string& text, const std::string& what)
{
    long nFound = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++nFound;
    return nFound;
}

// A copy of scripts/ in a checkout folder of its own, the stand-ins, and a TMPDIR: whatever a script
// runs or writes shows in Calls() or Files().
class FakeCheckout {
public:
    explicit FakeCheckout(const std::string& name)
    {
        char szTemplate[] = "/tmp/scripts-test-XXXXXX";
        root = mkdtemp(szTemplate) ? szTemplate : "";
        checkout = root + "/checkout";
        bin = root + "/bin";
        tmp = root + "/tmp";
        calls = root + "/calls.log";
        fs::create_directories(bin);
        fs::create_directories(tmp);
        fs::create_directories(checkout);
        fs::copy(std::string(SOURCE_DIR) + "/scripts", checkout + "/scripts", fs::copy_options::recursive);
        for (const char* pName : kStandIns) {
            WriteFile(bin + "/" + pName, kStandInScript);
            fs::permissions(bin + "/" + pName, fs::perms(0755));
        }
        WriteFile(calls, "");
        // Another user may have to run in it (see RunAsAnotherUser).
        fs::permissions(root, fs::perms(0755));
        fs::permissions(tmp, fs::perms(01777));
        fs::permissions(calls, fs::perms(0666));
        label = name;
    }
    ~FakeCheckout()
    {
        std::error_code ec;
        fs::permissions(checkout, fs::perms(0755), ec);
        fs::remove_all(root, ec);
    }
    FakeCheckout(const FakeCheckout&) = delete;
    FakeCheckout& operator=(const FakeCheckout&) = delete;

    RunResult Run(const std::string& script, const std::vector<std::string>& args,
                  const std::vector<std::pair<std::string, std::string>>& env = {}, bool bAsAnotherUser = false) const
    {
        Command command;
        // Root writes wherever the permission bits say no: a read-only checkout needs another user.
        if (bAsAnotherUser && geteuid() == 0)
            command.argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
        command.argv.push_back(checkout + "/scripts/" + script);
        command.argv.insert(command.argv.end(), args.begin(), args.end());
        command.env = {{"PATH", bin + ":/usr/bin:/bin"}, {"FAKE_CALLS", calls}, {"FAKE_ROOT", root}, {"TMPDIR", tmp},
                       {"FAKE_INSTALLED", "1"}, {"FAKE_APT", ""}};
        for (const auto& kv : env) {
            auto same = [&](const std::pair<std::string, std::string>& e) { return e.first == kv.first; };
            command.env.erase(std::remove_if(command.env.begin(), command.env.end(), same), command.env.end());
            command.env.push_back(kv);
        }
        command.cwd = checkout;
        command.timeoutSeconds = 60;
        return testbed::Run(command);
    }

    std::string Calls() const { return ReadFile(calls); }

    // Everything in the checkout and in TMPDIR, scripts/ aside.
    std::vector<std::string> Files() const
    {
        std::vector<std::string> files;
        for (const std::string& dir : {checkout, tmp}) {
            for (const fs::directory_entry& entry : fs::recursive_directory_iterator(dir)) {
                std::string sPath = entry.path().string();
                if (sPath.rfind(checkout + "/scripts", 0) != 0)
                    files.push_back(sPath);
            }
        }
        return files;
    }

    std::string root;
    std::string checkout;
    std::string bin;
    std::string tmp;
    std::string calls;
    std::string label;
};

} // namespace

// In a fresh clone, --help built everything, wrote the zips, ran the analysis, or (as root) would install.
TEST(Scripts, HelpPrintsTheUsageAndDoesNothingElse)
{
    std::vector<std::string> scripts = Scripts();
    ASSERT_GE(scripts.size(), 7u) << "scripts/ was not found at " << SOURCE_DIR;
    for (const std::string& script : scripts) {
        const std::vector<std::string> kArgLists[] = {{"--help"}, {"-h"}, {"--json", "x.json", "--help"}};
        for (const std::vector<std::string>& args : kArgLists) {
            SCOPED_TRACE(script + " " + args.back() + (args.size() > 1 ? " after other arguments" : ""));
            FakeCheckout copy("help");
            // Everything missing: a set-up that went on would try to install.
            RunResult run = copy.Run(script, args, {{"FAKE_INSTALLED", "0"}});
            EXPECT_EQ(run.exitCode, 0) << run.err;
            EXPECT_EQ(run.out.rfind("Usage: scripts/" + script, 0), 0u) << run.out;
            EXPECT_EQ(run.err, "");
            EXPECT_EQ(copy.Calls(), "") << "commands run for --help";
            EXPECT_EQ(copy.Files(), std::vector<std::string>()) << "files written for --help";
        }
    }
}

// The scripts' help must not fall behind the commands they run: every option of the demo and the
// benchmark is in it.
TEST(Scripts, TheDemosAndTheBenchmarksHelpListTheirCommandsOptions)
{
    FakeCheckout copy("options");
    const std::pair<const char*, const char*> kPairs[] = {{"demo", DEMO_EXE}, {"bench", BENCH_EXE}};
    for (const auto& pair : kPairs) {
        SCOPED_TRACE(pair.first);
        std::string sScriptHelp = copy.Run(pair.first, {"--help"}).out;
        std::string sOwnHelp;
        ASSERT_TRUE(RunQuiet({pair.second, "--help"}, {}, &sOwnHelp));
        size_t nOptions = 0;
        for (size_t at = sOwnHelp.find("\n  --"); at != std::string::npos; at = sOwnHelp.find("\n  --", at + 1)) {
            std::string sOption = sOwnHelp.substr(at + 3, sOwnHelp.find(' ', at + 3) - at - 3);
            EXPECT_NE(sScriptHelp.find("  " + sOption + " "), std::string::npos) << sOption << " not in:\n" << sScriptHelp;
            ++nOptions;
        }
        EXPECT_GE(nOptions, 3u) << sOwnHelp;
    }
}

// Their first line says whose builds they run: the download's unless --compiler says otherwise.
TEST(Scripts, TheDemoAndTheBenchmarkSayWhoseBuildsFirst)
{
    FakeCheckout copy("first-line");
    struct Case {
        std::vector<std::string> args;
        const char* said;
    } const kCases[] = {
        {{}, "the clang-cl builds (the download's)"},
        {{"--compiler", "gcc"}, "the gcc builds (not the download's)"},
        {{"--out", "x", "--compiler=clang"}, "the clang builds (not the download's)"},
    };
    for (const char* pScript : {"demo", "bench"}) {
        for (const Case& lineCase : kCases) {
            SCOPED_TRACE(std::string(pScript) + " " + lineCase.said);
            std::string sOut = copy.Run(pScript, lineCase.args).out;
            std::string sFirst = sOut.substr(0, sOut.find('\n'));
            EXPECT_EQ(sFirst.rfind(std::string("scripts/") + pScript + ": ", 0), 0u) << sOut;
            EXPECT_NE(sFirst.find(lineCase.said), std::string::npos) << sOut;
        }
    }
}

// A read-only checkout stopped at a bare "mkdir: cannot create directory 'build'".
TEST(Scripts, AReadOnlyCheckoutStopsWithWhatToDo)
{
    for (const char* pScript : {"test", "analyze", "build-linux", "demo", "bench", "package"}) {
        SCOPED_TRACE(pScript);
        FakeCheckout copy("read-only");
        fs::permissions(copy.checkout, fs::perms(0555));
        RunResult run = copy.Run(pScript, {}, {}, true);
        EXPECT_NE(run.exitCode, 0);
        EXPECT_NE(run.err.find("cannot create or write " + copy.checkout + "/build"), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("clone the repository into a folder you can write to"), std::string::npos) << run.err;
        for (const char* pWork : {"cmake --preset", "cmake --build", "ctest", "cpack", "clang-tidy", "apt-get"})
            EXPECT_EQ(("\n" + copy.Calls()).find(std::string("\n") + pWork), std::string::npos) << pWork << " was run:\n"
                                                                                            << copy.Calls();
    }
}

// With every package missing, set-up goes to apt-get (the stand-in), whose answer each case sets.
TEST(Setup, WaitsForAptsLockAndAdvisesOnlyWhatApt)
{
    const char kHeld[] = "Could not get lock /var/lib/dpkg/lock-frontend. It is held by process 4242 (apt-get)";
    struct Case {
        const char* label;
        std::string apt; // the stand-in apt-get's shell fragment
        int exitCode;
        long toldWaits;     // how often set-up says it waits for the lock
        long updates;       // apt-get update calls
        const char* said;   // what must reach the user of what apt said
        const char* advice; // set-up's advice, or null for none
    } const kCases[] = {
        {"dpkg's lock held, then freed",
         std::string("case \"$*\" in *install*) for i in 1 2; do echo 'Waiting for cache lock: ") + kHeld +
             "...'; sleep 1; done ;; esac",
         0, 1, 1, "held by process 4242 (apt-get)", nullptr},
        {"the lists' lock held once (update does not wait by itself)",
         "case \"$*\" in *update*) [ -e \"$FAKE_ROOT/refused\" ] || { : >\"$FAKE_ROOT/refused\"; "
         "echo 'E: Could not get lock /var/lib/apt/lists/lock. It is held by process 4242 (apt-get)'; exit 100; } ;; esac",
         0, 1, 2, "held by process 4242 (apt-get)", nullptr},
        {"dpkg's lock never freed",
         std::string("case \"$*\" in *install*) echo 'Waiting for cache lock: ") + kHeld +
             "...'; echo 'E: Unable to acquire the dpkg frontend lock (/var/lib/dpkg/lock-frontend), is another "
             "process using it?'; exit 100 ;; esac",
         1, 1, 1, "Unable to acquire the dpkg frontend lock", "kept apt's lock for 3 s"},
        {"no network",
         "case \"$*\" in *update*) echo 'Err:1 http://deb.debian.org/debian bookworm InRelease'; "
         "echo \"W: Failed to fetch http://deb.debian.org/debian/dists/bookworm/InRelease  Temporary failure resolving "
         "'deb.debian.org'\"; echo 'E: Some index files failed to download.'; exit 100 ;; esac",
         1, 0, 1, "Temporary failure resolving 'deb.debian.org'", "Check the package sources"},
        {"a package apt does not know",
         "case \"$*\" in *install*) echo 'E: Unable to locate package wine32:i386'; exit 100 ;; esac", 1, 0, 1,
         "E: Unable to locate package wine32:i386", "this release may not have it"},
        {"dpkg interrupted",
         "case \"$*\" in *install*) echo \"E: dpkg was interrupted, you must manually run 'dpkg --configure -a' to "
         "correct the problem.\"; exit 100 ;; esac",
         1, 0, 1, "E: dpkg was interrupted", "mend what apt said above"},
    };
    for (const Case& aptCase : kCases) {
        SCOPED_TRACE(aptCase.label);
        FakeCheckout copy("setup");
        RunResult run = copy.Run("setup", {}, {{"FAKE_INSTALLED", "0"}, {"FAKE_APT", aptCase.apt},
                                               {"SETUP_APT_LOCK_WAIT", "3"}});
        std::string sCalls = copy.Calls();
        EXPECT_EQ(run.exitCode, aptCase.exitCode) << run.out << run.err;
        EXPECT_EQ(Count(run.out, "waiting up to 3 s"), aptCase.toldWaits) << run.out;
        EXPECT_NE((run.out + run.err).find(aptCase.said), std::string::npos) << run.out << run.err;
        EXPECT_EQ(Count(sCalls, "apt-get -q -o DPkg::Lock::Timeout=3 update"), aptCase.updates) << sCalls;
        if (aptCase.exitCode == 0) {
            EXPECT_EQ(Count(sCalls, "apt-get -q -o DPkg::Lock::Timeout=3 install -y --no-install-recommends"), 1) << sCalls;
        }
        if (aptCase.advice) {
            EXPECT_NE(run.err.find(aptCase.advice), std::string::npos) << run.err;
            EXPECT_NE(run.err.find("then run scripts/setup again"), std::string::npos) << run.err;
        }
        if (!aptCase.advice || std::string(aptCase.advice) != "Check the package sources") {
            EXPECT_EQ(run.err.find("network"), std::string::npos) << "the network blamed for: " << run.err;
        }
    }
}

TEST(Setup, RefusesAnUnknownArgumentBeforeAnything)
{
    FakeCheckout copy("setup-args");
    RunResult run = copy.Run("setup", {"--yes"}, {{"FAKE_INSTALLED", "0"}});
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_NE(run.err.find("unknown argument '--yes'"), std::string::npos) << run.err;
    EXPECT_EQ(copy.Calls(), "");
}

// What the Debian round cannot do without says so before it touches anything: no chroot, no cache.
TEST(DebianTest, SaysWhatIsMissingBeforeAnything)
{
    struct Case {
        const char* label;
        std::vector<std::string> args;
        std::vector<std::pair<std::string, std::string>> env;
        const char* said;
        const char* calls; // the stand-ins' log: only the question who runs it
    } const kCases[] = {
        {"no release", {}, {}, "which Debian release?", ""},
        {"an unknown release", {"11"}, {}, "unknown release '11': give 12 (bookworm) or 13 (trixie)", ""},
        {"not root", {"13"}, {{"FAKE_UID", "1000"}}, "needs root", "id -u\n"},
        // The stand-ins' PATH has no /usr/sbin, where Debian keeps debootstrap.
        {"no debootstrap", {"13"}, {{"DEBIAN_TEST_CACHE", "/nonexistent/cache"}}, "debootstrap is missing; install it",
         "id -u\n"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.label);
        FakeCheckout copy("debian-test");
        RunResult run = copy.Run("debian-test", c.args, c.env);
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
        EXPECT_EQ(copy.Calls(), c.calls) << "commands run before the check";
        EXPECT_EQ(copy.Files(), std::vector<std::string>());
    }
}

// scripts/package's signing options: a time stamp without a signature does nothing, so it is a usage
// error before any work; a signature without a time stamp is made, with a warning in plain words that
// it lapses with the certificate.
TEST(Package, SigningOptionsTimeStampWithoutSignatureIsRefusedAndSignatureWithoutOneWarned)
{
    FakeCheckout copy("package-signing");
    const std::string sPfx = copy.root + "/key.pfx";
    WriteFile(sPfx, "");
    struct Case {
        std::vector<std::string> args;
        bool refused;
        const char* said;
    } const kCases[] = {
        {{"--timestamp", "http://timestamp.example"}, true, "give both, or neither"},
        {{"--sign", sPfx}, false, "stops trusting these signatures when the"},
    };
    for (const Case& optionCase : kCases) {
        SCOPED_TRACE(optionCase.args[0]);
        WriteFile(copy.calls, "");
        RunResult run = copy.Run("package", optionCase.args, {{"PACKAGE_SIGN_PASSWORD", "x"}});
        EXPECT_NE(run.err.find(optionCase.said), std::string::npos) << run.err;
        if (optionCase.refused) {
            EXPECT_EQ(run.exitCode, 2) << run.err;
            EXPECT_EQ(copy.Calls(), "") << "work was done before the options were checked";
        }
    }
}
