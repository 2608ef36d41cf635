// Cost of matching users' expressions: a machine filter and an unneeded mask
// matched against every machine name and every rom name of the full MAME
// -listxml, with std::regex (the former engine) and with UserRegex (PCRE2,
// bounded, JIT). Both see the same names and must agree on every one.
//
//   bench_user_regex [listxml file]     (default: runs /usr/games/mame -listxml)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <pugixml.hpp>

#include "bench/listxml_source.h"
#include "foundation/common/user_regex.h"

namespace {

using Clock = std::chrono::steady_clock;

template <typename Match>
std::pair<double, std::size_t> timed(const std::vector<std::string>& names, Match match) {
    auto start = Clock::now();
    std::size_t hits = 0;
    for (int round = 0; round < 3; ++round)
        for (const auto& name : names) hits += match(name);
    return {std::chrono::duration<double>(Clock::now() - start).count() / 3, hits / 3};
}

}  // namespace

int main(int argc, char** argv) {
    auto file = kavrin::bench::listXmlSource(argc, argv, "user_regex");
    if (file.empty()) return 1;
    pugi::xml_document document;
    if (!document.load_file(file.c_str())) {
        std::fprintf(stderr, "can't parse %s\n", file.string().c_str());
        return 1;
    }
    std::vector<std::string> machines, members;
    for (auto machine : document.document_element().children("machine")) {
        machines.emplace_back(machine.attribute("name").as_string());
        for (auto rom : machine.children("rom")) members.emplace_back(rom.attribute("name").as_string());
    }
    std::printf("%s: %zu machine names, %zu rom names\n", file.string().c_str(), machines.size(), members.size());

    struct Case {
        const char* what;
        const char* expression;
        const std::vector<std::string>* names;
    };
    const Case cases[] = {
        {"filter", "(sf|mk|pacm|galag).*", &machines},
        {"filter", ".*[0-9]{2}[a-z]?", &machines},
        {"unneeded mask", R"(^.*\\(CHD|SL)$)", &members},
        {"unneeded mask", R"(.*\.(nfo|txt|DS_Store|u[0-9]+))", &members},
    };
    std::printf("%-14s %-34s %9s %12s %12s %7s\n", "matched as", "expression", "names", "std::regex s", "PCRE2 s",
                "ratio");
    for (const auto& c : cases) {
        std::regex before(c.expression, std::regex::ECMAScript);
        kavrin::UserRegex after(c.expression);
        auto [beforeSeconds, beforeHits] =
            timed(*c.names, [&](const std::string& name) { return std::regex_match(name, before); });
        auto [afterSeconds, afterHits] = timed(*c.names, [&](const std::string& name) { return after.fullMatch(name); });
        std::printf("%-14s %-34s %9zu %12.4f %12.4f %7.2f%s\n", c.what, c.expression, c.names->size(), beforeSeconds,
                    afterSeconds, afterSeconds / beforeSeconds,
                    beforeHits == afterHits ? "" : "  (the engines disagree!)");
    }
    return 0;
}
