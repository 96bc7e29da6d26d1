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
// to the case (FAKE_APT, a shell fragment). FAKE_INSTALLED=0 makes every package look missing,
// FAKE_MISSING=PACKAGE that one.
const char kStandInScript[] = R"(#!/bin/sh
echo "$(basename "$0") $*" >>"$FAKE_CALLS"
case "$(basename "$0") $*" in
  "dpkg-query "*) [ "$FAKE_INSTALLED" = 0 ] || [ "${*##* }" = "${FAKE_MISSING:-}" ] || printf 'install ok installed' ;;
  "dpkg --print-foreign-architectures") echo i386 ;;
  "id -u") echo "${FAKE_UID:-0}" ;;
  "cmake --version") echo "cmake version 3.25.1" ;;
  "apt-get "*) eval "$FAKE_APT" ;;
  "wget "*) exit 4 ;;
  "cmake -DCONFIG="*) eval "${FAKE_MAKE_DOWNLOAD:-}" ;;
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
        command.cwd = runFrom.empty() ? checkout : runFrom;
        command.timeoutSeconds = 60;
        return testbed::Run(command);
    }

    std::string Calls() const { return ReadFile(calls); }

    // One more command played by a stand-in, for the scripts that need it past their first checks.
    void AddStandIn(const std::string& name) const
    {
        WriteFile(bin + "/" + name, kStandInScript);
        fs::permissions(bin + "/" + name, fs::perms(0755));
    }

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
    std::string runFrom; // the folder the scripts are started in, when not the checkout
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
        {{"--json", "x.json", "--compiler=clang"}, "the clang builds (not the download's)"},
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
        // Set-up too: it may install packages as root before the checkout turns out read-only.
        for (const char* pWork : {"cmake --preset", "cmake --build", "ctest", "cpack", "clang-tidy", "apt-get", "dpkg-query"})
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

// LeakSanitizer's runtime is the benchmark's alone: only scripts/bench installs it, and where it cannot
// the benchmark says what is missing and runs without it.
TEST(Setup, OnlyTheBenchmarkInstallsLeakSanitizerAndGoesOnWithoutIt)
{
    FakeCheckout copy("lsan");
    fs::create_directories(copy.checkout + "/build/linux/bench");
    WriteFile(copy.checkout + "/build/linux/bench/bench", "#!/bin/sh\necho \"bench ran\" >>\"$FAKE_CALLS\"\n");
    fs::permissions(copy.checkout + "/build/linux/bench/bench", fs::perms(0755));
    const char kUnknown[] = "case \"$*\" in *install*) echo 'E: Unable to locate package libclang-rt-dev'; exit 100 ;; esac";
    RunResult run = copy.Run("bench", {}, {{"FAKE_MISSING", "libclang-rt-dev"}, {"FAKE_APT", kUnknown}});
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_NE(run.err.find("E: Unable to locate package libclang-rt-dev"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("the benchmark goes on without LeakSanitizer's figures"), std::string::npos) << run.err;
    EXPECT_NE(copy.Calls().find("bench ran"), std::string::npos) << copy.Calls();

    // As root it is installed, by the benchmark's set-up only.
    FakeCheckout rooted("lsan-root");
    EXPECT_EQ(rooted.Run("setup", {"--benchmark"}, {{"FAKE_MISSING", "libclang-rt-dev"}}).exitCode, 0);
    EXPECT_NE(rooted.Calls().find("install -y --no-install-recommends libclang-rt-dev\n"), std::string::npos)
        << rooted.Calls();
    FakeCheckout plain("lsan-setup");
    RunResult setup = plain.Run("setup", {}, {{"FAKE_MISSING", "libclang-rt-dev"}});
    EXPECT_NE(setup.out.find("everything is installed"), std::string::npos) << setup.out << setup.err;
    EXPECT_EQ(plain.Calls().find("libclang-rt-dev"), std::string::npos) << plain.Calls();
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
        {"an unknown option", {"--bogus", "13"}, {}, "unknown option '--bogus'", ""},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.label);
        FakeCheckout copy("debian-test");
        RunResult run = copy.Run("debian-test", c.args, c.env);
        EXPECT_EQ(run.exitCode, std::string(c.label) == "not root" ? 1 : 2);
        EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
        EXPECT_EQ(copy.Calls(), c.calls) << "commands run before the check";
        EXPECT_EQ(copy.Files(), std::vector<std::string>());
    }
}

// A new machine has no debootstrap: the round installs it (and its few tools) through the set-up's apt
// steps, and where it is still not there afterwards, says so before it touches anything.
TEST(DebianTest, InstallsWhatItNeedsThroughSetUp)
{
    // The stand-ins' PATH has no /usr/sbin, where Debian keeps debootstrap.
    FakeCheckout copy("debian-test-install");
    RunResult run = copy.Run("debian-test", {"13"}, {{"DEBIAN_TEST_CACHE", "/nonexistent/cache"}, {"FAKE_INSTALLED", "0"}});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.out.find("debootstrap is missing; installing"), std::string::npos) << run.out;
    EXPECT_NE(copy.Calls().find("apt-get -q -o DPkg::Lock::Timeout=600 install -y --no-install-recommends debootstrap "
                                "util-linux git wget\n"),
              std::string::npos)
        << copy.Calls();
    EXPECT_EQ(copy.Calls().find("i386"), std::string::npos) << "the host needs no Wine for the round";
    EXPECT_NE(run.err.find("debootstrap is still missing; install it with: apt-get install -y debootstrap"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(copy.Files(), std::vector<std::string>());
}

// The mirror comes from the host's apt sources, whichever form they have: a fresh Debian of debootstrap's
// has only a one-line sources.list, and a grep that finds no deb822 file must not end the round unsaid.
TEST(DebianTest, TakesTheMirrorFromEitherFormOfAptSources)
{
    struct Case {
        const char* label;
        const char* file;
        const char* text;
    } const kCases[] = {
        {"one-line sources.list", "sources.list", "deb http://mirror.example/debian bookworm main\n"
                                                  "deb http://security.example/debian-security bookworm-security main\n"},
        {"deb822 only", "sources.list.d/debian.sources",
         "Types: deb\nURIs: http://mirror.example/debian\nSuites: trixie\nComponents: main\n"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.label);
        FakeCheckout copy("debian-test-mirror");
        for (const char* pTool : {"debootstrap", "unshare", "setpriv", "flock", "wget"})
            copy.AddStandIn(pTool);
        fs::create_directories(copy.root + "/apt/sources.list.d");
        WriteFile(copy.root + "/apt/" + c.file, c.text);
        RunResult run = copy.Run("debian-test", {"13"},
                                 {{"DEBIAN_TEST_CACHE", copy.root + "/cache"}, {"DEBIAN_TEST_APT_DIR", copy.root + "/apt"}});
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_NE(run.err.find("cannot reach the package mirror http://mirror.example/debian "), std::string::npos)
            << run.err;
        EXPECT_FALSE(fs::exists(copy.root + "/cache/bare-trixie")) << "no chroot without a mirror";
    }
}

// Every script's and program's --help in one layout: the usage line, what it does, an "Options:"
// heading with -h, --help.
TEST(Scripts, EveryHelpHasOneLayout)
{
    FakeCheckout copy("help-layout");
    std::vector<std::pair<std::string, std::string>> helps;
    for (const std::string& script : Scripts()) {
        helps.push_back({"scripts/" + script, copy.Run(script, {"--help"}).out});
    }
    for (const char* pProgram : {DEMO_EXE, BENCH_EXE}) {
        std::string sHelp;
        RunQuiet({pProgram, "--help"}, {}, &sHelp);
        helps.push_back({fs::path(pProgram).filename().string(), sHelp});
    }
    for (const auto& help : helps) {
        SCOPED_TRACE(help.first);
        EXPECT_EQ(help.second.rfind("Usage: " + help.first, 0), 0u) << help.second;
        size_t nBlank = help.second.find("\n\n");
        ASSERT_NE(nBlank, std::string::npos) << help.second;
        EXPECT_NE(help.second[nBlank + 2], ' ') << "no description after the usage line:\n" << help.second;
        EXPECT_NE(help.second.find("\n\nOptions:\n  -h, --help "), std::string::npos) << help.second;
    }
}

// A mistyped option cost a set-up and a build (demo, bench), or ran every suite and passed (test: ctest
// ignores what it does not know), or became a build's name (build-linux). Each is refused at once, in
// one line with the usage, and exit 2.
TEST(Scripts, ABadCommandLineIsRefusedBeforeAnyWork)
{
    struct Case {
        const char* script;
        std::vector<std::string> args;
        const char* said;
    } const kCases[] = {
        {"demo", {"--bogus"}, "unknown argument '--bogus'"},
        {"demo", {"extra"}, "unknown argument 'extra'"},
        {"demo", {"--out"}, "--out needs a value"},
        {"demo", {"--out="}, "--out needs a value"},
        {"demo", {"--json", ""}, "--json needs a value"},
        {"demo", {"--compiler", "bogus"}, "--compiler takes gcc, clang or clang-cl, not 'bogus'"},
        {"demo", {"--", "an argument"}, "the words after -- are for --program FILE, which is not given"},
        {"demo", {"--timeout"}, "--timeout needs a value"},
        {"demo", {"--fail-on-leaks"}, "--fail-on-leaks is for --program FILE, which is not given"},
        {"demo", {"--program", "x.exe", "--fail-on-leaks=0"}, "--fail-on-leaks=N takes an exit status from 1 to 255, not '0'"},
        {"bench", {"--rounds", "0"}, "--rounds takes a whole number from 1 to 1000"},
        {"bench", {"--rounds=12x"}, "--rounds takes a whole number from 1 to 1000"},
        {"bench", {"--json="}, "--json needs a value"},
        {"bench", {"--chart", "x.svg"}, "unknown argument '--chart'"},
        {"test", {"--bogus"}, "'--bogus' is no ctest option"},
        {"test", {"-r", "quenlith"}, "'-r' is no ctest option"},
        {"test", {"-R"}, "-R needs a value"},
        {"test", {"-j", "many"}, "-j takes a number"},
        {"test", {"--repeat", "3"}, "--repeat takes until-fail:N"},
        {"build-linux", {"--bogus"}, "unknown argument '--bogus'"},
        {"build-linux", {"demo", "demo", "more"}, "unknown argument 'more'"},
        {"package", {"--bogus"}, "unknown argument '--bogus'"},
        {"package", {"--sign"}, "--sign needs a value"},
        {"package", {"--sign", "missing.pfx"}, "missing.pfx (given to --sign) does not exist"},
        {"package", {"--timestamp="}, "--timestamp needs a value"},
        {"setup", {"--yes"}, "unknown argument '--yes'"},
        {"analyze", {"--all"}, "unknown argument '--all'"},
    };
    for (const Case& badCase : kCases) {
        SCOPED_TRACE(std::string(badCase.script) + " " + (badCase.args.empty() ? "" : badCase.args[0]));
        FakeCheckout copy("bad-args");
        RunResult run = copy.Run(badCase.script, badCase.args, {{"FAKE_INSTALLED", "0"}});
        EXPECT_EQ(run.exitCode, 2) << run.err;
        EXPECT_EQ(run.err.rfind(std::string(badCase.script) + ": ", 0), 0u) << run.err;
        EXPECT_NE(run.err.find(badCase.said), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("Usage: scripts/" + std::string(badCase.script)), std::string::npos) << run.err;
        EXPECT_EQ(Count(run.err, "\n"), 1) << "one line: " << run.err;
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(copy.Calls(), "") << "commands run before the refusal";
        EXPECT_EQ(copy.Files(), std::vector<std::string>()) << "files written before the refusal";
    }
}

// What ctest knows goes on to it as given; a test filter is not lost on the way.
TEST(Scripts, TestPassesCtestsOwnOptionsOn)
{
    const std::vector<std::string> kOptionLists[] = {
        {"-R", "gcc\\.robustness", "-j4", "--output-on-failure"},
        {"-E", "^clang\\.", "-LE", "slow", "-j", "2", "--repeat", "until-fail:3", "-V"},
        {"-L", "gcc", "--timeout", "600", "--stop-on-failure", "-N"},
    };
    for (const std::vector<std::string>& options : kOptionLists) {
        std::string sJoined;
        for (const std::string& option : options)
            sJoined += " " + option;
        SCOPED_TRACE(sJoined);
        FakeCheckout copy("ctest-options");
        RunResult run = copy.Run("test", options);
        EXPECT_EQ(run.exitCode, 0) << run.err;
        EXPECT_NE(copy.Calls().find("\nctest --preset linux" + sJoined + "\n"), std::string::npos) << copy.Calls();
    }
}

// Relative paths landed in the checkout: the wrappers went there before passing them on. Started from
// another folder, each program runs in that folder (so its relative paths are the user's), and a
// script's own path option is made absolute from there.
TEST(Scripts, PathsAreTakenFromTheFolderTheCommandWasStartedIn)
{
    // Stand-ins for the built programs: each notes where it runs and what it was given.
    const char kProgram[] = "#!/bin/sh\necho \"$(basename \"$0\") in $PWD: $*\" >>\"$FAKE_CALLS\"\n";
    struct Case {
        const char* script;
        std::vector<std::string> args;
        std::string expected; // in the calls, after the user's folder is put for @
    } const kCases[] = {
        {"demo", {"--out", "myout", "--json=j/demo.json"}, "demo in @: --out CHECKOUT/build/demo --out myout --json=j/demo.json"},
        {"bench", {"--json", "b.json"}, "bench in @: --json CHECKOUT/build/linux/bench.json --json b.json"},
        {"package", {"--sign", "key.pfx"}, "-DSIGN_PFX=@/key.pfx"},
    };
    for (const Case& pathCase : kCases) {
        SCOPED_TRACE(pathCase.script);
        FakeCheckout copy("paths");
        copy.runFrom = copy.root + "/elsewhere";
        fs::create_directories(copy.runFrom + "/j");
        WriteFile(copy.runFrom + "/key.pfx", "");
        for (const char* pBuilt : {"/build/linux/demo/demo", "/build/linux/bench/bench"}) {
            fs::create_directories(fs::path(copy.checkout + pBuilt).parent_path());
            WriteFile(copy.checkout + pBuilt, kProgram);
            fs::permissions(copy.checkout + pBuilt, fs::perms(0755));
        }
        RunResult run = copy.Run(pathCase.script, pathCase.args, {{"PACKAGE_SIGN_PASSWORD", ""}});
        std::string sExpected = pathCase.expected;
        sExpected.replace(sExpected.find('@'), 1, copy.runFrom);
        size_t nCheckout = sExpected.find("CHECKOUT");
        if (nCheckout != std::string::npos)
            sExpected.replace(nCheckout, 8, copy.checkout);
        EXPECT_NE(copy.Calls().find(sExpected), std::string::npos) << copy.Calls() << run.err;
        for (const char* pName : {"myout", "j", "b.json"})
            EXPECT_FALSE(fs::exists(copy.checkout + "/" + pName)) << pName << " made in the checkout";
    }
}

// dist/ was updated file by file: new zips beside old sums, a raw cp: or mkdir: error. It is replaced
// whole, or left as it was, and nothing of the attempt stays beside it.
TEST(Package, DistIsReplacedWholeOrLeftAsItWas)
{
    const char kMakes[] = "mkdir -p build/linux/download/out && echo new >build/linux/download/out/q.zip && "
                          "echo new-sums >build/linux/download/out/SHA256SUMS";
    struct Case {
        const char* label;
        std::string makeDownload; // what the stand-in make-download does
        bool distIsAFile;
        int exitCode;
        const char* said;
        std::vector<std::string> dist; // what dist/ holds afterwards, name=contents
    } const kCases[] = {
        {"made", kMakes, false, 0, "dist/SHA256SUMS holds the zips' sums", {"SHA256SUMS=new-sums\n", "q.zip=new\n"}},
        // A sums file that cannot be copied (a folder in its place): the old dist/ stays as it was.
        {"sums that cannot be copied",
         "mkdir -p build/linux/download/out/SHA256SUMS && echo new >build/linux/download/out/q.zip", false, 1,
         "dist/ is left as it was", {"SHA256SUMS=old-sums\n", "old.zip=old\n"}},
        {"dist is a file", kMakes, true, 1, "dist is a file, where the download goes", {}},
    };
    for (const Case& distCase : kCases) {
        SCOPED_TRACE(distCase.label);
        FakeCheckout copy("dist");
        std::string sDist = copy.checkout + "/dist";
        if (distCase.distIsAFile) {
            WriteFile(sDist, "a file");
        } else {
            fs::create_directories(sDist);
            WriteFile(sDist + "/old.zip", "old\n");
            WriteFile(sDist + "/SHA256SUMS", "old-sums\n");
        }
        RunResult run = copy.Run("package", {}, {{"FAKE_MAKE_DOWNLOAD", distCase.makeDownload}});
        EXPECT_EQ(run.exitCode, distCase.exitCode) << run.out << run.err;
        EXPECT_NE((run.out + run.err).find(distCase.said), std::string::npos) << run.out << run.err;
        if (distCase.distIsAFile) {
            EXPECT_EQ(ReadFile(sDist), "a file");
            EXPECT_EQ(copy.Calls().find("dpkg-query"), std::string::npos) << "set up before the check:\n" << copy.Calls();
        } else {
            std::vector<std::string> held;
            for (const fs::directory_entry& entry : fs::directory_iterator(sDist))
                held.push_back(entry.path().filename().string() + "=" + ReadFile(entry.path().string()));
            std::sort(held.begin(), held.end());
            EXPECT_EQ(held, distCase.dist);
        }
        for (const fs::directory_entry& entry : fs::directory_iterator(copy.checkout))
            EXPECT_EQ(entry.path().filename().string().rfind(".dist-", 0), std::string::npos) << entry.path() << " left";
    }
}

// Bullets where the locale shows them, ASCII elsewhere; and a line while configuring, which takes a
// few silent seconds in a fresh clone.
TEST(Scripts, TheBuildSaysItConfiguresInTheLocalesCharacters)
{
    struct Case {
        const char* locale;
        const char* configuring;
    } const kCases[] = {{"C.UTF-8", "\xE2\x80\xA2 configuring"}, {"C", "* configuring"}};
    for (const Case& localeCase : kCases) {
        SCOPED_TRACE(localeCase.locale);
        FakeCheckout copy("locale");
        RunResult run = copy.Run("build-linux", {}, {{"LC_ALL", localeCase.locale}});
        EXPECT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(run.out.rfind(localeCase.configuring, 0), 0u) << run.out;
        if (std::string(localeCase.locale) == "C") {
            EXPECT_EQ(std::count_if(run.out.begin(), run.out.end(), [](char c) { return (c & 0x80) != 0; }), 0)
                << run.out;
        }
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
