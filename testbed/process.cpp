#include "testbed/process.h"

#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <signal.h>
#include <sstream>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace testbed {

namespace {

std::string MakeTempFile(int* pFd)
{
    const char* pTmp = getenv("TMPDIR");
    std::string sTemplate = std::string(pTmp && *pTmp ? pTmp : "/tmp") + "/testbed-XXXXXX";
    std::vector<char> buffer(sTemplate.begin(), sTemplate.end());
    buffer.push_back('\0');
    *pFd = mkstemp(buffer.data());
    return *pFd >= 0 ? std::string(buffer.data()) : std::string();
}

// Only async-signal-safe calls between fork and exec.
[[noreturn]] void ExecChild(const Command& command, const std::vector<char*>& argv, int fdOut, int fdErr)
{
    setpgid(0, 0);
    int fdIn = open("/dev/null", O_RDONLY);
    if (fdIn >= 0)
        dup2(fdIn, 0);
    if (command.stdoutMode == StdoutMode::Closed)
        close(1);
    else
        dup2(fdOut, 1);
    dup2(fdErr, 2);
    if (!command.cwd.empty() && chdir(command.cwd.c_str()) != 0)
        _exit(126);
    execvp(argv[0], argv.data());
    _exit(127);
}

} // namespace

RunResult Run(const Command& command)
{
    RunResult result;
    if (command.argv.empty()) {
        result.startError = "empty command";
        return result;
    }

    int fdOut = -1;
    std::string sOutPath;
    if (command.stdoutMode == StdoutMode::Capture)
        sOutPath = MakeTempFile(&fdOut);
    else if (command.stdoutMode == StdoutMode::File)
        fdOut = open(command.stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int fdErr = -1;
    std::string sErrPath;
    if (command.stderrPath.empty())
        sErrPath = MakeTempFile(&fdErr);
    else
        fdErr = open(command.stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fdErr < 0 || (command.stdoutMode != StdoutMode::Closed && fdOut < 0)) {
        result.startError = std::string("cannot create an output file: ") + strerror(errno);
        return result;
    }

    // The environment is prepared before fork: the child may only exec.
    std::vector<std::string> envStrings;
    for (char** ppEnv = environ; *ppEnv; ++ppEnv) {
        std::string sEntry = *ppEnv;
        std::string sName = sEntry.substr(0, sEntry.find('='));
        bool bDrop = false;
        for (const auto& name : command.unsetEnv)
            bDrop = bDrop || name == sName;
        for (const auto& kv : command.env)
            bDrop = bDrop || kv.first == sName;
        if (!bDrop)
            envStrings.push_back(sEntry);
    }
    for (const auto& kv : command.env)
        envStrings.push_back(kv.first + "=" + kv.second);
    std::vector<char*> envp;
    envp.reserve(envStrings.size() + 1);
    for (auto& s : envStrings)
        envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argStrings = command.argv;
    std::vector<char*> argv;
    argv.reserve(argStrings.size() + 1);
    for (auto& s : argStrings)
        argv.push_back(s.data());
    argv.push_back(nullptr);

    auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        environ = envp.data();
        ExecChild(command, argv, fdOut, fdErr);
    }
    if (fdOut >= 0)
        close(fdOut);
    close(fdErr);
    if (pid < 0) {
        result.startError = std::string("fork failed: ") + strerror(errno);
        return result;
    }
    result.started = true;

    int status = 0;
    for (;;) {
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid)
            break;
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (seconds > command.timeoutSeconds) {
            kill(-pid, SIGKILL);
            waitpid(pid, &status, 0);
            result.timedOut = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!result.timedOut && WIFEXITED(status))
        result.exitCode = WEXITSTATUS(status);
    if (!result.timedOut && WIFEXITED(status) && result.exitCode == 127)
        result.startError = "cannot run " + command.argv[0] + " (not found?)";

    if (!sOutPath.empty()) {
        result.out = ReadFile(sOutPath);
        unlink(sOutPath.c_str());
    }
    if (!sErrPath.empty()) {
        result.err = ReadFile(sErrPath);
        unlink(sErrPath.c_str());
    }
    return result;
}

std::string Describe(const RunResult& result)
{
    if (!result.started)
        return result.startError;
    if (result.timedOut)
        return "it did not finish in time";
    std::string sText = result.out + result.err;
    return "exit code " + std::to_string(result.exitCode) + (sText.empty() ? "" : ": " + sText);
}

bool RunQuiet(const std::vector<std::string>& argv, const std::vector<std::pair<std::string, std::string>>& env,
              std::string* pOutput)
{
    Command command;
    command.argv = argv;
    command.env = env;
    RunResult result = Run(command);
    if (pOutput)
        *pOutput = result.out + result.err + result.startError;
    return result.started && result.exitCode == 0;
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

bool WriteFile(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    return static_cast<bool>(out);
}

bool IsExecutableOnPath(const std::string& name)
{
    const char* pPath = getenv("PATH");
    std::stringstream dirs(pPath ? pPath : "");
    std::string sDir;
    while (std::getline(dirs, sDir, ':')) {
        if (!sDir.empty() && access(sDir.append("/").append(name).c_str(), X_OK) == 0)
            return true;
    }
    return false;
}

} // namespace testbed
