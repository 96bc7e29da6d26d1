// Runs a compiler with every path under the source folder made relative to the folder it runs in:
// relative_compile SOURCE_DIR COMPILER ARGS... (CMake's compiler launcher for the clang-cl builds).
// clang 14 writes its whole command line into the CodeView build record, and so into the PDB and,
// through the PDB's hash, into the image; with relative paths (and -ffile-compilation-dir=.) both are
// the same wherever the tree lies, as long as the build folder sits at the same place in it.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// sArg with each occurrence of sFrom that ends at a path boundary replaced by sTo.
std::string Replace(const std::string& sArg, const std::string& sFrom, const std::string& sTo)
{
    std::string sOut;
    size_t from = 0;
    for (size_t at; (at = sArg.find(sFrom, from)) != std::string::npos; from = at + sFrom.size()) {
        const size_t end = at + sFrom.size();
        const bool bBoundary = end == sArg.size() || sArg[end] == '/' || sArg[end] == '=';
        sOut += sArg.substr(from, at - from) + (bBoundary ? sTo : sFrom);
    }
    return sOut + sArg.substr(from);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3 || std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0) {
        std::printf("usage: relative_compile SOURCE_DIR COMPILER ARGS...\n"
                    "Runs COMPILER with the paths under SOURCE_DIR relative to the current folder.\n");
        return argc < 3 ? 2 : 0;
    }
    std::error_code ec;
    const fs::path source = fs::weakly_canonical(argv[1], ec);
    const fs::path relative = ec ? fs::path() : fs::relative(source, fs::current_path(), ec);
    if (ec || relative.empty()) {
        std::fprintf(stderr, "relative_compile: cannot relate %s to the build folder (%s); check the "
                             "source folder given by the build.\n", argv[1], ec.message().c_str());
        return 2;
    }
    std::vector<std::string> args;
    args.reserve(static_cast<size_t>(argc));
    for (int i = 2; i < argc; ++i)
        args.push_back(Replace(argv[i], source.string(), relative.string()));
    std::vector<char*> pArgs;
    pArgs.reserve(args.size() + 1);
    for (std::string& sArg : args)
        pArgs.push_back(sArg.data());
    pArgs.push_back(nullptr);
    execvp(pArgs[0], pArgs.data());
    std::fprintf(stderr, "relative_compile: cannot run %s: %s\n", pArgs[0], std::strerror(errno));
    return 127;
}
