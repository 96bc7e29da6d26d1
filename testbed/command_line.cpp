#include "testbed/command_line.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <clocale>
#include <getopt.h>
#include <iostream>
#include <langinfo.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace testbed {

namespace {

const int kFirstLongOption = 1000; // getopt_long's value for option i is this plus i

std::string Why()
{
    return std::strerror(errno); // NOLINT(concurrency-mt-unsafe): one thread parses and checks
}

// The nearest folder on the way to path that exists ("." for a relative path with none).
fs::path NearestExisting(const fs::path& path)
{
    fs::path dir = path.parent_path();
    std::error_code ec;
    while (!dir.empty() && !fs::exists(dir, ec))
        dir = dir.parent_path();
    return dir.empty() ? fs::path(".") : dir;
}

bool IsOtherThanRegularFile(const std::string& path)
{
    struct stat st = {};
    return stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
}

// Writes all of bytes and closes fd, each step checked, so that a full disk (ENOSPC) is told as such.
bool WriteAll(int fd, const std::string& bytes, bool bSync)
{
    size_t nDone = 0;
    bool bOk = true;
    while (bOk && nDone < bytes.size()) {
        ssize_t nWritten = write(fd, bytes.data() + nDone, bytes.size() - nDone);
        if (nWritten < 0 && errno == EINTR)
            continue;
        if (nWritten <= 0) {
            if (nWritten == 0)
                errno = EIO;
            bOk = false;
        } else {
            nDone += static_cast<size_t>(nWritten);
        }
    }
    // A file system that allocates late reports a full disk only at the flush.
    if (bOk && bSync && fsync(fd) != 0)
        bOk = false;
    int nSaved = errno;
    if (close(fd) != 0 && bOk)
        return false;
    errno = nSaved;
    return bOk;
}

// "--out DIR", or "--fail-on-leaks[=N]" for an option whose value may be left out.
std::string Spelled(const CommandOption& option)
{
    if (option.valueName.empty())
        return "--" + option.name;
    if (option.pImplicitValue != nullptr)
        return "--" + option.name + "[=" + option.valueName + "]";
    return "--" + option.name + " " + option.valueName;
}

} // namespace

std::string CommandLine::Usage() const
{
    std::string sUsage = "Usage: " + tool + " [--help]";
    for (const CommandOption& option : options)
        sUsage += " [" + Spelled(option) + "]";
    if (pRest)
        sUsage += " [-- ARG...]";
    return sUsage;
}

std::string CommandLine::Help() const
{
    std::string sHelp = Usage() + "\n\n" + summary + "\n\nOptions:\n";
    std::vector<std::pair<std::string, std::string>> rows = {{"-h, --help", "show this help and exit"}};
    for (const CommandOption& option : options)
        rows.push_back({Spelled(option), option.help});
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
        table.push_back({line.options[i].name.c_str(),
                         line.options[i].valueName.empty()            ? no_argument
                         : line.options[i].pImplicitValue != nullptr ? optional_argument
                                                                      : required_argument,
                         nullptr,
                         kFirstLongOption + static_cast<int>(i)});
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
            *pError = sArg + " needs a value. " + line.Usage() + " (--help says more)";
            return ParseResult::Error;
        }
        if (nOption == '?') {
            *pError = "unknown argument '" + sArg + "'. " + line.Usage() + " (--help says more)";
            return ParseResult::Error;
        }
        const CommandOption& option = line.options[static_cast<size_t>(nOption - kFirstLongOption)];
        if (optarg == nullptr) {
            *option.pValue = option.pImplicitValue;
            continue;
        }
        if (*optarg == '\0') {
            *pError = "--" + line.options[static_cast<size_t>(nOption - kFirstLongOption)].name +
                      " needs a value, and was given an empty one. " + line.Usage() + " (--help says more)";
            return ParseResult::Error;
        }
        if (option.pValues != nullptr)
            option.pValues->push_back(optarg);
        else
            *option.pValue = optarg;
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
        *pError = "--compiler takes gcc, clang or clang-cl, not '" + name + "'. " + line.Usage() + " (--help says more)";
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

int UsageError(const std::string& tool, const std::string& message)
{
    std::cout.flush();
    std::cerr << tool << ": " << message << "\n";
    return kUsageExit;
}

bool Utf8Output()
{
    // The program's own locale stays "C"; only the user's character set is asked for.
    std::string sWas = setlocale(LC_CTYPE, nullptr);
    bool bUtf8 = setlocale(LC_CTYPE, "") != nullptr && std::string(nl_langinfo(CODESET)) == "UTF-8";
    setlocale(LC_CTYPE, sWas.c_str());
    return bUtf8;
}

bool CheckWritableFile(const std::string& path, std::string* pError)
{
    std::error_code ec;
    if (fs::is_directory(path, ec)) {
        *pError = "cannot write " + path + ": it is a folder";
        return false;
    }
    if (fs::exists(path, ec)) {
        int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        if (fd < 0) {
            *pError = "cannot write " + path + " (" + Why() + ")";
            return false;
        }
        close(fd);
        if (IsOtherThanRegularFile(path))
            return true; // written in place
    }
    // The file is written beside itself and renamed: its folder (or the nearest that exists) must take one.
    fs::path parent = fs::path(path).parent_path();
    fs::path existing = NearestExisting(path);
    std::string sWhere = parent.empty() || existing == parent ? "cannot write " + path
                                                              : "cannot create the folder " + parent.string();
    if (!fs::is_directory(existing, ec)) {
        *pError = sWhere + " (" + existing.string() + " is not a folder)";
        return false;
    }
    std::string sProbe = (existing / ".write-check-XXXXXX").string();
    int fd = mkstemp(sProbe.data());
    if (fd < 0) {
        *pError = sWhere + " (" + existing.string() + ": " + Why() + ")";
        return false;
    }
    close(fd);
    unlink(sProbe.c_str());
    return true;
}

OutputFiles::~OutputFiles()
{
    Discard();
}

bool OutputFiles::Add(const std::string& path, const std::string& bytes, std::string* pError)
{
    auto failed = [&](const std::string& sWhy) {
        *pError = "cannot write " + path + " (" + sWhy + ")";
        Discard();
        return false;
    };
    if (IsOtherThanRegularFile(path)) {
        int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        if (fd < 0 || !WriteAll(fd, bytes, false))
            return failed(Why());
        return true;
    }
    // The folders that are missing, made one by one so that a failure later removes exactly them.
    std::vector<fs::path> missing;
    std::error_code ec;
    for (fs::path dir = fs::path(path).parent_path(); !dir.empty() && !fs::exists(dir, ec); dir = dir.parent_path())
        missing.insert(missing.begin(), dir);
    for (const fs::path& dir : missing) {
        if (mkdir(dir.c_str(), 0777) != 0)
            return failed("cannot create the folder " + dir.string() + ": " + Why());
        m_madeFolders.push_back(dir.string());
    }
    fs::path target(path);
    std::string sTemp = (target.parent_path() / ("." + target.filename().string() + ".part-XXXXXX")).string();
    int fd = mkstemp(sTemp.data());
    if (fd < 0)
        return failed(Why());
    m_pending.push_back({sTemp, path});
    // mkstemp's file is private; the output gets what a plain create would give.
    mode_t nMask = umask(0);
    umask(nMask);
    if (fchmod(fd, 0666 & ~nMask) != 0) {
        std::string sWhy = Why();
        close(fd);
        return failed(sWhy);
    }
    if (!WriteAll(fd, bytes, true))
        return failed(Why());
    return true;
}

bool OutputFiles::Commit(std::string* pError)
{
    for (size_t i = 0; i < m_pending.size(); ++i) {
        if (rename(m_pending[i].first.c_str(), m_pending[i].second.c_str()) != 0) {
            *pError = "cannot write " + m_pending[i].second + " (" + Why() + ")";
            // What was renamed already is whole; the rest goes.
            m_pending.erase(m_pending.begin(), m_pending.begin() + static_cast<long>(i));
            m_madeFolders.clear();
            Discard();
            return false;
        }
    }
    m_pending.clear();
    m_madeFolders.clear();
    return true;
}

void OutputFiles::Discard()
{
    for (const auto& pending : m_pending)
        unlink(pending.first.c_str());
    m_pending.clear();
    for (auto it = m_madeFolders.rbegin(); it != m_madeFolders.rend(); ++it)
        rmdir(it->c_str());
    m_madeFolders.clear();
}

} // namespace testbed
