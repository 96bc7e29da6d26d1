#include "testbed/command_line.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <getopt.h>
#include <iostream>
#include <unistd.h>

namespace fs = std::filesystem;

namespace testbed {

namespace {

const int kFirstLongOption = 1000; // getopt_long's value for option i is this plus i

std::string Why()
{
    return std::strerror(errno); // NOLINT(concurrency-mt-unsafe): one thread parses and checks
}

bool CreateParent(const std::string& path, std::string* pError)
{
    fs::path parent = fs::path(path).parent_path();
    if (parent.empty())
        return true;
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) {
        *pError = "cannot create the folder " + parent.string() + " (" + ec.message() + ")";
        return false;
    }
    return true;
}

} // namespace

std::string CommandLine::Usage() const
{
    std::string sUsage = "Usage: " + tool + " [--help]";
    for (const CommandOption& option : options)
        sUsage += " [--" + option.name + " " + option.valueName + "]";
    if (pRest)
        sUsage += " [-- ARG...]";
    return sUsage;
}

std::string CommandLine::Help() const
{
    std::string sHelp = Usage() + "\n\n" + summary + "\n\nOptions:\n";
    std::vector<std::pair<std::string, std::string>> rows = {{"-h, --help", "show this help and exit"}};
    for (const CommandOption& option : options)
        rows.push_back({"--" + option.name + " " + option.valueName, option.help});
    for (const auto& row : rows)
        sHelp += "  " + row.first + std::string(row.first.size() < 18 ? 18 - row.first.size() : 1, ' ') + row.second + "\n";
    if (!notes.empty())
        sHelp += "\n" + notes + "\n";
    return sHelp;
}

ParseResult ParseCommandLine(const CommandLine& line, int argc, char** argv, std::string* pError)
{
    std::vector<option> table;
    table.push_back({"help", no_argument, nullptr, 'h'});
    for (size_t i = 0; i < line.options.size(); ++i)
        table.push_back({line.options[i].name.c_str(), required_argument, nullptr, kFirstLongOption + static_cast<int>(i)});
    table.push_back({nullptr, 0, nullptr, 0});

    // '+': stop at the first word that is no option, which is then an error; ':': a missing value is
    // told apart from an unknown option.
    opterr = 0;
    optind = 1;
    int nLongIndex = 0;
    for (;;) {
        int nOption = getopt_long(argc, argv, "+:h", table.data(), &nLongIndex);
        if (nOption == -1)
            break;
        std::string sArg = argv[optind - 1];
        if (nOption == 'h')
            return ParseResult::Help;
        if (nOption == ':') {
            *pError = sArg + " needs a value. " + line.Usage();
            return ParseResult::Error;
        }
        if (nOption == '?') {
            *pError = "unknown argument '" + sArg + "'. " + line.Usage() + " (--help says more)";
            return ParseResult::Error;
        }
        *line.options[static_cast<size_t>(nOption - kFirstLongOption)].pValue = optarg;
    }
    if (line.pRest && optind > 1 && optind <= argc && std::string(argv[optind - 1]) == "--") {
        line.pRest->assign(argv + optind, argv + argc);
        return ParseResult::Run;
    }
    if (optind < argc) {
        *pError = "unknown argument '" + std::string(argv[optind]) + "'. " + line.Usage() + " (--help says more)";
        return ParseResult::Error;
    }
    return ParseResult::Run;
}

std::string WhoseBuilds(const std::string& compiler)
{
    if (compiler == kShippedCompiler)
        return "the download's (--compiler gcc or clang for the others)";
    return std::string("not the download's (those are ") + kShippedCompiler + "'s)";
}

bool UseCompiler(const std::string& name, const CommandLine& line, std::string* pError)
{
    if (name != "gcc" && name != "clang" && name != "clang-cl") {
        *pError = "--compiler takes gcc, clang or clang-cl, not '" + name + "'. " + line.Usage();
        return false;
    }
    // Before any thread starts: the environment is read by FindArtifacts and inherited by every run.
    setenv("TESTBED_COMPILER", name.c_str(), 1); // NOLINT(concurrency-mt-unsafe)
    return true;
}

int Fail(const std::string& tool, const std::string& message)
{
    std::cout.flush();
    std::cerr << "\n" << tool << ": " << message << "\n";
    return 1;
}

bool CheckWritableFolder(const std::string& dir, std::string* pError)
{
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) {
        *pError = "cannot create the folder " + dir + " (" + ec.message() + ")";
        return false;
    }
    return CheckWritableFile(dir + "/.write-check-" + std::to_string(getpid()), pError);
}

bool CheckWritableFile(const std::string& path, std::string* pError)
{
    if (!CreateParent(path, pError))
        return false;
    bool bExisted = access(path.c_str(), F_OK) == 0;
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
        *pError = "cannot write " + path + " (" + Why() + ")";
        return false;
    }
    close(fd);
    if (!bExisted)
        unlink(path.c_str());
    return true;
}

} // namespace testbed
