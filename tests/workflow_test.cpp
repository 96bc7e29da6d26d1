// The workflows cannot run here: they are read as GitHub reads them, and the Windows one is checked
// against the presets it builds.
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <fstream>
#include <nlohmann/json.hpp>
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

YAML::Node Workflow()
{
    return YAML::LoadFile(WORKFLOW_FILE);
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

TEST(WindowsWorkflow, BuildsTheVisualStudioPresetsAndChecksTheirExecutables)
{
    const YAML::Node job = Workflow()["jobs"]["visual-studio"];
    ASSERT_TRUE(job.IsMap()) << "no visual-studio job";
    EXPECT_EQ(job["runs-on"].as<std::string>().rfind("windows-", 0), 0u);
    std::ifstream presetsFile(PRESETS_FILE);
    const json presets = json::parse(presetsFile);
    const std::string sRun = RunText(job);

    struct Case {
        const char* env;
        const char* preset;
        const char* program;
    } const kCases[] = {{"QUENLITH_EXE", "msvc-win32", "quenlith"}, {"TARROWBY_EXE", "msvc-x64", "tarrowby"}};
    for (const Case& programCase : kCases) {
        SCOPED_TRACE(programCase.preset);
        const json configure = Named(presets["configurePresets"], "name", programCase.preset);
        const json build = Named(presets["buildPresets"], "configurePreset", programCase.preset);
        ASSERT_TRUE(configure.is_object() && build.is_object()) << "CMakePresets.json has no such configure and build preset";
        EXPECT_EQ(configure.at("generator").get<std::string>().rfind("Visual Studio", 0), 0u);
        std::string sDir = configure.at("binaryDir").get<std::string>();
        const std::string sTop = "${sourceDir}/";
        ASSERT_EQ(sDir.rfind(sTop, 0), 0u) << sDir;
        sDir.erase(0, sTop.size());
        // Visual Studio puts a target's executable in its folder's tree, under the configuration.
        const std::string sConfiguration = build.at("configuration").get<std::string>();
        std::string sExe = sDir;
        sExe.append("/").append(programCase.program).append("/").append(sConfiguration);
        sExe.append("/").append(programCase.program).append(".exe");
        EXPECT_EQ(job["env"][programCase.env].as<std::string>(), sExe);
        EXPECT_NE(sRun.find(std::string("'") + programCase.preset + "'"), std::string::npos) << "not built";
        EXPECT_NE(sRun.find(std::string("$env:") + programCase.env), std::string::npos) << "not checked";
    }
    for (const char* pTool : {"dumpbin /nologo /headers", "dumpbin /nologo /imports"})
        EXPECT_NE(sRun.find(pTool), std::string::npos) << pTool;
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
