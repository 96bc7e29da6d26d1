// The workflows cannot run here: they are read as GitHub reads them, and the Windows one is checked
// against the presets it builds.
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

using nlohmann::json;

namespace {

// What GitHub would refuse, or what would fetch more than the repository: one sentence each.
std::vector<std::string> StepProblems(const YAML::Node& workflow)
{
    const YAML::Node jobs = workflow["jobs"];
    if (!jobs || !jobs.IsMap() || jobs.size() == 0)
        return {"no jobs"};
    std::vector<std::string> problems;
    for (const auto& job : jobs) {
        const std::string sJob = job.first.as<std::string>();
        if (!job.second["runs-on"])
            problems.push_back(sJob + ": no runs-on");
        const YAML::Node steps = job.second["steps"];
        if (!steps || !steps.IsSequence() || steps.size() == 0) {
            problems.push_back(sJob + ": no steps");
            continue;
        }
        for (const YAML::Node& step : steps) {
            const bool bRun = static_cast<bool>(step["run"]);
            const bool bUses = static_cast<bool>(step["uses"]);
            if (bRun == bUses)
                problems.push_back(sJob + ": a step needs either run or uses");
            if (bUses && step["uses"].as<std::string>().rfind("actions/", 0) != 0)
                problems.push_back(sJob + ": " + step["uses"].as<std::string>() + " is not one of GitHub's own actions");
        }
    }
    return problems;
}

std::string RunText(const YAML::Node& job)
{
    std::string sText;
    for (const YAML::Node& step : job["steps"]) {
        if (step["run"])
            sText += step["run"].as<std::string>() + "\n";
    }
    return sText;
}

// The first preset whose key has the value; null when there is none.
json Named(const json& presets, const std::string& key, const std::string& value)
{
    for (const json& preset : presets) {
        if (preset.contains(key) && preset.at(key) == value)
            return preset;
    }
    return nullptr;
}

// A configure preset's value for key (or, with cacheVariable, of that cache variable, which CMake
// merges one by one), its own or the first that its "inherits" chain gives (CMake's order); null when
// none has one.
json Resolved(const json& presets, const json& preset, const std::string& key, const std::string& cacheVariable = "")
{
    if (!preset.is_object())
        return nullptr;
    if (cacheVariable.empty() && preset.contains(key))
        return preset.at(key);
    if (!cacheVariable.empty() && preset.contains("cacheVariables") && preset.at("cacheVariables").contains(cacheVariable))
        return preset.at("cacheVariables").at(cacheVariable);
    if (!preset.contains("inherits"))
        return nullptr;
    json parents = preset.at("inherits");
    if (parents.is_string())
        parents = json::array({parents});
    for (const json& parent : parents) {
        json value = Resolved(presets, Named(presets, "name", parent.get<std::string>()), key, cacheVariable);
        if (!value.is_null())
            return value;
    }
    return nullptr;
}

// The regular expression that the step's PowerShell assigns to $name ('...'), or empty.
std::string PowerShellPattern(const std::string& run, const std::string& name)
{
    const std::string sAssign = "$" + name + " = '";
    const size_t at = run.find(sAssign);
    if (at == std::string::npos)
        return "";
    const size_t from = at + sAssign.size();
    return run.substr(from, run.find('\'', from) - from);
}

YAML::Node Workflow()
{
    return YAML::LoadFile(WORKFLOW_FILE);
}

json Presets()
{
    std::ifstream presetsFile(PRESETS_FILE);
    return json::parse(presetsFile);
}

} // namespace

TEST(WindowsWorkflow, ParsesAndEveryStepIsACommandOrOneOfGitHubsOwnActions)
{
    YAML::Node workflow;
    ASSERT_NO_THROW(workflow = Workflow()) << WORKFLOW_FILE << " does not parse";
    EXPECT_EQ(StepProblems(workflow), std::vector<std::string>{});

    // The check itself, on small broken workflows.
    struct Case {
        const char* label;
        const char* yaml;
        const char* problem;
    } const kCases[] = {
        {"no jobs", "on: push\n", "no jobs"},
        {"no runner", "jobs: {a: {steps: [{run: x}]}}", "a: no runs-on"},
        {"no steps", "jobs: {a: {runs-on: x}}", "a: no steps"},
        {"run and uses", "jobs: {a: {runs-on: x, steps: [{run: x, uses: actions/checkout@v4}]}}",
         "a: a step needs either run or uses"},
        {"foreign action", "jobs: {a: {runs-on: x, steps: [{uses: someone/setup@v1}]}}",
         "a: someone/setup@v1 is not one of GitHub's own actions"},
    };
    for (const Case& brokenCase : kCases) {
        SCOPED_TRACE(brokenCase.label);
        EXPECT_EQ(StepProblems(YAML::Load(brokenCase.yaml)), std::vector<std::string>{brokenCase.problem});
    }
}

// The Visual Studio presets are the clang-cl presets' family: the same generator (Ninja, so that the
// link runs from the top of the tree as it does here), the same build type and tree layout, differing
// in the compiler and the host. The workflow builds them and checks the executables where Ninja puts
// them.
TEST(WindowsWorkflow, BuildsTheVisualStudioPresetsOfTheClangClFamilyAndChecksTheirExecutables)
{
    const YAML::Node job = Workflow()["jobs"]["visual-studio"];
    ASSERT_TRUE(job.IsMap()) << "no visual-studio job";
    EXPECT_EQ(job["runs-on"].as<std::string>().rfind("windows-", 0), 0u);
    const json presets = Presets();
    const json& configures = presets["configurePresets"];
    const std::string sRun = RunText(job);

    struct Case {
        const char* env;
        const char* preset;
        const char* sibling; // the clang-cl preset of the same program
        const char* program;
    } const kCases[] = {{"QUENLITH_EXE", "msvc-win32", "clang-cl-i686", "quenlith"},
                        {"TARROWBY_EXE", "msvc-x64", "clang-cl-x86_64", "tarrowby"}};
    for (const Case& programCase : kCases) {
        SCOPED_TRACE(programCase.preset);
        const json configure = Named(configures, "name", programCase.preset);
        const json sibling = Named(configures, "name", programCase.sibling);
        const json build = Named(presets["buildPresets"], "configurePreset", programCase.preset);
        ASSERT_TRUE(configure.is_object() && sibling.is_object() && build.is_object())
            << "CMakePresets.json has no such configure and build preset, or no " << programCase.sibling;
        EXPECT_EQ(Resolved(configures, configure, "generator"), "Ninja");
        for (const char* pKey : {"generator", "binaryDir"})
            EXPECT_EQ(Resolved(configures, configure, pKey), Resolved(configures, sibling, pKey)) << pKey;
        const json buildType = Resolved(configures, configure, "", "CMAKE_BUILD_TYPE");
        EXPECT_EQ(buildType, "Release");
        EXPECT_EQ(buildType, Resolved(configures, sibling, "", "CMAKE_BUILD_TYPE"));
        EXPECT_FALSE(build.contains("configuration")) << "Ninja builds one configuration, the preset's build type";

        std::string sDir = Resolved(configures, configure, "binaryDir").get<std::string>();
        const std::string sTop = "${sourceDir}/";
        ASSERT_EQ(sDir.rfind(sTop, 0), 0u) << sDir;
        sDir.erase(0, sTop.size());
        const size_t at = sDir.find("${presetName}");
        if (at != std::string::npos)
            sDir.replace(at, std::string("${presetName}").size(), programCase.preset);
        // Ninja puts a target's executable in its folder's tree.
        const std::string sExe = sDir + "/" + programCase.program + "/" + programCase.program + ".exe";
        EXPECT_EQ(job["env"][programCase.env].as<std::string>(), sExe);
        EXPECT_NE(sRun.find(std::string("'") + programCase.preset + "'"), std::string::npos) << "not built";
        EXPECT_NE(sRun.find(std::string("$env:") + programCase.env), std::string::npos) << "not checked";
    }
    for (const char* pTool : {"dumpbin /nologo /headers", "dumpbin /nologo /imports", "dumpbin /nologo /loadconfig",
                              "llvm-pdbutil.exe\" dump -summary", "Enter-VsDevShell"})
        EXPECT_NE(sRun.find(pTool), std::string::npos) << pTool;
}

// With the hybrid CRT a Visual Studio build imports what the shipped clang-cl build does: KERNEL32
// and the Universal CRT's API sets (and tarrowby the detector, allowed by name). The workflow's
// pattern, read as PowerShell's -match reads it (case-insensitive), allows those and nothing else.
TEST(WindowsWorkflow, TheAllowedImportsAreKernel32AndTheUcrtApiSetsOnly)
{
    const std::string sPattern = PowerShellPattern(RunText(Workflow()["jobs"]["visual-studio"]), "systemDlls");
    ASSERT_FALSE(sPattern.empty()) << "no $systemDlls = '...' in the visual-studio job";
    const std::regex allowed(sPattern, std::regex::ECMAScript | std::regex::icase);
    struct Case {
        const char* dll;
        bool allowed;
    } const kCases[] = {
        {"KERNEL32.dll", true},       {"api-ms-win-crt-runtime-l1-1-0.dll", true},
        {"api-ms-win-crt-heap-l1-1-0.dll", true}, {"VCRUNTIME140.dll", false},
        {"VCRUNTIME140_1.dll", false}, {"MSVCP140.dll", false},
        {"ucrtbase.dll", false},      {"msvcrt.dll", false},
        {"vld_x64.dll", false},       {"api-ms-win-core-synch-l1-2-0.dll", false},
    };
    for (const Case& dllCase : kCases)
        EXPECT_EQ(std::regex_search(dllCase.dll, allowed), dllCase.allowed) << dllCase.dll << " against " << sPattern;
}

// The frames are checked by the helper that image_test runs on Linux, on quenlith's traced functions.
TEST(WindowsWorkflow, ChecksQuenlithsFramesWithTheLinuxSuitesHelper)
{
    const std::string sRun = RunText(Workflow()["jobs"]["visual-studio"]);
    const std::string sHelper = "cmake/frame-check.cmake";
    EXPECT_NE(sRun.find("-P " + sHelper), std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(std::string(SOURCE_DIR) + "/" + sHelper));
    EXPECT_NE(sRun.find("'main;Func1;SendLogText'"), std::string::npos);
}

// The Linux workflow: scripts/test on each release the project is made for, in a container of it.
TEST(LinuxWorkflow, RunsTheTestBedInAContainerOfEachRelease)
{
    YAML::Node workflow;
    ASSERT_NO_THROW(workflow = YAML::LoadFile(LINUX_WORKFLOW_FILE)) << LINUX_WORKFLOW_FILE << " does not parse";
    EXPECT_EQ(StepProblems(workflow), std::vector<std::string>{});
    const YAML::Node job = workflow["jobs"]["linux"];
    ASSERT_TRUE(job.IsMap()) << "no linux job";
    std::vector<std::string> containers;
    for (const YAML::Node& container : job["strategy"]["matrix"]["container"])
        containers.push_back(container.as<std::string>());
    EXPECT_EQ(containers, (std::vector<std::string>{"debian:12", "debian:13", "ubuntu:24.04"}));
    EXPECT_EQ(job["container"].as<std::string>(), "${{ matrix.container }}");
    EXPECT_FALSE(job["strategy"]["fail-fast"].as<bool>()) << "one release's failure would hide the others'";
    const std::string sRun = RunText(job);
    // A bare image has no git for the checkout, nor the certificates to reach the repository.
    const size_t nGit = sRun.find("install -y --no-install-recommends git ca-certificates");
    EXPECT_NE(nGit, std::string::npos) << sRun;
    EXPECT_GT(sRun.find("scripts/test"), nGit) << "scripts/test must come after the set-up of the checkout";
    EXPECT_LE(job["timeout-minutes"].as<int>(), 90);
}
