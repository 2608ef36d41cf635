#pragma once
// Finds, in C++ source text, the calls that take a file's name away, put a
// file over one, write into a file (a shared mapping too) or change its mode
// or times: however they are spelt (qualified or
// not, through a namespace alias, a using declaration or directive, a type
// alias, with spaces or line breaks around "::"), and the function each one
// stands in. Comments and the contents of strings are no calls.
#include <map>
#include <set>
#include <string>
#include <vector>

namespace kavrin::test {

struct SourceCall {
    int line = 0;
    std::string call;      // what it does, e.g. "fs::remove", "unlinkat", "std::ofstream"
    std::string function;  // the function it stands in ("Class::name"), empty outside one
    std::string on;        // what it is called on: its arguments as written, without blanks
};

// What one file brings into the names of every file: the namespace aliases
// and using directives of the headers.
struct SharedNames {
    std::map<std::string, std::string> aliases{{"fs", "std::filesystem"}};
    std::set<std::string> usedNamespaces;
    // The program's functions that turn a call of the list on what their
    // caller names (a path, a folder's descriptor): each call of one, or a
    // use as a value, is found as a call of its own name.
    std::set<std::string> callerBound;
};

// Adds the namespace aliases and using directives of `text` to `shared`.
void collectSharedNames(const std::string& text, SharedNames& shared);

// The calls in `text`, in the order they stand.
std::vector<SourceCall> findSourceCalls(const std::string& text, const SharedNames& shared = {});

}  // namespace kavrin::test
