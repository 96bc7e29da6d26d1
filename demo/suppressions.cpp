#include "suppressions.h"

#include <fstream>

using namespace testbed;

namespace {

struct DefaultRule {
    const char* pattern;
};
// Each at the leak's own call site only (SuppressionRule::bCallSiteOnly).
const DefaultRule kDefaultRules[] = {
    {"duplicate_ppstrings"}, // MinGW-w64's crtexe.c: argv and envp copied for main
    {"__do_global_ctors"},   // a block of the runtime's own static constructors (libstdc++'s exception pool)
};

std::string Trimmed(const std::string& text)
{
    const size_t nFirst = text.find_first_not_of(" \t\r");
    if (nFirst == std::string::npos)
        return std::string();
    return text.substr(nFirst, text.find_last_not_of(" \t\r") - nFirst + 1);
}

// Whether the pattern's characters from nPattern on match text's from nText on, to its end when bEnd.
bool MatchesFrom(const std::string& pattern, size_t nPattern, const std::string& text, size_t nText, bool bEnd)
{
    for (;;) {
        if (nPattern == pattern.size())
            return !bEnd || nText == text.size();
        if (pattern[nPattern] == '*') {
            for (size_t nAt = nText; nAt <= text.size(); ++nAt) {
                if (MatchesFrom(pattern, nPattern + 1, text, nAt, bEnd))
                    return true;
            }
            return false;
        }
        if (nText == text.size() || pattern[nPattern] != text[nText])
            return false;
        ++nPattern;
        ++nText;
    }
}

bool FrameMatches(const SuppressionRule& rule, const Frame& frame)
{
    for (const std::string* pName : {&frame.module, &frame.function, &frame.file}) {
        if (!pName->empty() && PatternMatches(rule.pattern, *pName))
            return true;
    }
    return false;
}

} // namespace

bool PatternMatches(const std::string& pattern, const std::string& text)
{
    std::string sPattern = pattern;
    const bool bStart = !sPattern.empty() && sPattern.front() == '^';
    if (bStart)
        sPattern.erase(0, 1);
    const bool bEnd = !sPattern.empty() && sPattern.back() == '$';
    if (bEnd)
        sPattern.pop_back();
    if (bStart)
        return MatchesFrom(sPattern, 0, text, 0, bEnd);
    for (size_t nAt = 0; nAt <= text.size(); ++nAt) {
        if (MatchesFrom(sPattern, 0, text, nAt, bEnd))
            return true;
    }
    return false;
}

bool Suppressions::AddFile(const std::string& path, std::string* pError)
{
    std::ifstream in(path);
    if (!in) {
        *pError = "cannot read the suppressions file " + path + ": give a file of leak:PATTERN lines";
        return false;
    }
    std::string sLine;
    for (unsigned nLine = 1; std::getline(in, sLine); ++nLine) {
        const std::string sRule = Trimmed(sLine.substr(0, sLine.find('#')));
        if (sRule.empty())
            continue;
        const std::string sWhere = path + ":" + std::to_string(nLine);
        if (sRule.rfind("leak:", 0) != 0) {
            *pError = sWhere;
            pError->append(": '").append(sRule).append("' is no suppression: each line is leak:PATTERN (LeakSanitizer's "
                                                       "form), a # comment, or blank");
            return false;
        }
        const std::string sPattern = Trimmed(sRule.substr(5));
        if (sPattern.empty() || sPattern == "^" || sPattern == "$" || sPattern == "^$") {
            *pError = sWhere + ": leak: needs a pattern (a module, function or source file name, * for any run of "
                      "characters)";
            return false;
        }
        rules.push_back({sPattern, sWhere, false, 0, 0});
    }
    return true;
}

void Suppressions::AddDefaults()
{
    for (const DefaultRule& rule : kDefaultRules)
        rules.push_back({rule.pattern, "default", true, 0, 0});
}

int Suppressions::Match(const std::vector<Frame>& frames, size_t nSite) const
{
    for (size_t nRule = 0; nRule < rules.size(); ++nRule) {
        const SuppressionRule& rule = rules[nRule];
        if (rule.bCallSiteOnly) {
            if (nSite < frames.size() && FrameMatches(rule, frames[nSite]))
                return static_cast<int>(nRule);
            continue;
        }
        for (const Frame& frame : frames) {
            if (FrameMatches(rule, frame))
                return static_cast<int>(nRule);
        }
    }
    return -1;
}
