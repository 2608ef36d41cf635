#include "door_calls.h"

#include <algorithm>
#include <cctype>
#include <cstddef>

namespace kavrin::test {
namespace {

struct Token {
    enum Kind { Ident, Punct, Literal, Number } kind = Punct;
    std::string text;  // a literal's contents, without quotes
    int line = 1;
    bool directive = false;  // in a preprocessor line
};

bool identStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || (c & 0x80); }
bool identChar(char c) { return identStart(c) || std::isdigit(static_cast<unsigned char>(c)); }

// The tokens of a source text; comments dropped, literals kept whole.
std::vector<Token> tokenize(const std::string& s) {
    std::vector<Token> out;
    int line = 1;
    bool directive = false;
    bool lineStart = true;  // only blanks so far on this line
    std::size_t i = 0;
    auto push = [&](Token::Kind kind, std::string text, int at) {
        out.push_back({kind, std::move(text), at, directive});
        lineStart = false;
    };
    while (i < s.size()) {
        const char c = s[i];
        const char next = i + 1 < s.size() ? s[i + 1] : '\0';
        if (c == '\n') {
            ++line;
            directive = false;
            lineStart = true;
            ++i;
        } else if (c == '\\' && next == '\n') {
            ++line;  // a continued line, within a directive too
            i += 2;
        } else if (std::isspace(static_cast<unsigned char>(c))) {
            ++i;
        } else if (c == '/' && next == '/') {
            while (i < s.size() && s[i] != '\n') {
                if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == '\n') ++line, ++i;
                ++i;
            }
        } else if (c == '/' && next == '*') {
            const auto end = s.find("*/", i + 2);
            const std::size_t stop = end == std::string::npos ? s.size() : end + 2;
            line += static_cast<int>(std::count(s.begin() + static_cast<std::ptrdiff_t>(i),
                                                s.begin() + static_cast<std::ptrdiff_t>(stop), '\n'));
            i = stop;
        } else if (c == '#' && lineStart) {
            directive = true;
            push(Token::Punct, "#", line);
            ++i;
        } else if (identStart(c)) {
            std::size_t j = i;
            while (j < s.size() && identChar(s[j])) ++j;
            std::string word = s.substr(i, j - i);
            const bool prefix = word == "u8" || word == "u" || word == "U" || word == "L";
            const bool raw = word == "R" || word == "u8R" || word == "uR" || word == "UR" || word == "LR";
            if (j < s.size() && s[j] == '"' && raw) {
                const auto open = s.find('(', j);
                if (open == std::string::npos) return out;
                const std::string end = ")" + s.substr(j + 1, open - j - 1) + "\"";
                auto close = s.find(end, open + 1);
                if (close == std::string::npos) close = s.size();
                const int at = line;
                line += static_cast<int>(std::count(s.begin() + static_cast<std::ptrdiff_t>(i),
                                                    s.begin() + static_cast<std::ptrdiff_t>(close), '\n'));
                push(Token::Literal, s.substr(open + 1, close - open - 1), at);
                i = std::min(s.size(), close + end.size());
            } else if (j < s.size() && (s[j] == '"' || s[j] == '\'') && prefix) {
                i = j;  // the literal follows
            } else {
                push(Token::Ident, std::move(word), line);
                i = j;
            }
        } else if (c == '"' || c == '\'') {
            std::string text;
            std::size_t j = i + 1;
            while (j < s.size() && s[j] != c && s[j] != '\n') {
                if (s[j] == '\\' && j + 1 < s.size()) {
                    if (s[j + 1] == '\n') ++line;
                    text += s[j];
                    ++j;
                }
                text += s[j];
                ++j;
            }
            push(Token::Literal, std::move(text), line);
            i = j < s.size() && s[j] == c ? j + 1 : j;
        } else if (std::isdigit(static_cast<unsigned char>(c)) ||
                   (c == '.' && std::isdigit(static_cast<unsigned char>(next)))) {
            std::size_t j = i + 1;
            while (j < s.size()) {
                const char d = s[j];
                if (identChar(d) || d == '.' || (d == '\'' && j + 1 < s.size() && identChar(s[j + 1]))) {
                    ++j;
                } else if ((d == '+' || d == '-') && std::string("eEpP").find(s[j - 1]) != std::string::npos) {
                    ++j;
                } else {
                    break;
                }
            }
            push(Token::Number, s.substr(i, j - i), line);
            i = j;
        } else if (c == ':' && next == ':') {
            push(Token::Punct, "::", line);
            i += 2;
        } else if (c == '-' && next == '>') {
            push(Token::Punct, "->", line);
            i += 2;
        } else {
            push(Token::Punct, std::string(1, c), line);
            ++i;
        }
    }
    return out;
}

bool is(const std::vector<Token>& t, std::size_t i, const char* text) { return i < t.size() && t[i].text == text && t[i].kind == Token::Punct; }
bool ident(const std::vector<Token>& t, std::size_t i) { return i < t.size() && t[i].kind == Token::Ident; }

// The words after which a name is used, not declared.
const std::set<std::string> kNotAType{"return", "throw", "else", "do", "case", "co_return", "co_await",
                                      "co_yield", "and", "or", "not", "new", "delete", "sizeof"};

// A name of one or more parts joined by "::"; `global` when it begins with one.
struct Chain {
    std::vector<std::string> parts;
    bool global = false;
    std::size_t begin = 0, end = 0;  // its tokens
    std::string joined() const {
        std::string text;
        for (const auto& part : parts) text += (text.empty() ? "" : "::") + part;
        return text;
    }
};

// The name that starts at token `i`, if one does (it is none where "::"
// follows another name or a template's arguments).
bool chainAt(const std::vector<Token>& t, std::size_t i, Chain& chain) {
    const bool afterScope = i > 0 && is(t, i - 1, "::");
    if (afterScope) return false;
    std::size_t j = i;
    chain = {};
    chain.begin = i;
    if (is(t, j, "::")) {
        if (i > 0 && ((ident(t, i - 1) && !kNotAType.contains(t[i - 1].text)) || is(t, i - 1, ">"))) return false;
        if (!ident(t, j + 1)) return false;
        chain.global = true;
        ++j;
    }
    if (!ident(t, j)) return false;
    chain.parts.push_back(t[j].text);
    ++j;
    while (is(t, j, "::") && ident(t, j + 1)) {
        chain.parts.push_back(t[j + 1].text);
        j += 2;
    }
    chain.end = j;
    return true;
}

// The token after the one that closes the bracket at `open`.
std::size_t pastClose(const std::vector<Token>& t, std::size_t open) {
    int depth = 0;
    for (std::size_t j = open; j < t.size(); ++j) {
        if (t[j].kind != Token::Punct) continue;
        const auto& p = t[j].text;
        if (p == "(" || p == "[" || p == "{") ++depth;
        else if (p == ")" || p == "]" || p == "}") {
            if (--depth == 0) return j + 1;
        }
    }
    return t.size();
}

// The arguments of the call whose "(" is at `open`: each a range of tokens.
std::vector<std::pair<std::size_t, std::size_t>> argumentsOf(const std::vector<Token>& t, std::size_t open) {
    std::vector<std::pair<std::size_t, std::size_t>> args;
    const std::size_t close = pastClose(t, open) - 1;
    if (close <= open + 1) return args;
    int depth = 0;
    std::size_t start = open + 1;
    for (std::size_t j = open + 1; j < close; ++j) {
        if (t[j].kind != Token::Punct) continue;
        const auto& p = t[j].text;
        if (p == "(" || p == "[" || p == "{") ++depth;
        else if (p == ")" || p == "]" || p == "}") --depth;
        else if (p == "," && depth == 0) {
            args.emplace_back(start, j);
            start = j + 1;
        }
    }
    args.emplace_back(start, close);
    return args;
}

// The names a file brings in: aliases, using declarations and directives.
struct FileNames {
    std::map<std::string, std::string> aliases;   // namespace aliases
    std::map<std::string, std::string> declared;  // a using declaration or type alias: name -> what it names
    std::set<std::string> usedNamespaces;

    std::string expand(std::vector<std::string> parts) const {
        for (int round = 0; round < 8 && !parts.empty(); ++round) {
            auto it = aliases.find(parts.front());
            if (it == aliases.end()) break;
            std::vector<std::string> head;
            std::size_t from = 0;
            const std::string& text = it->second;
            while (from <= text.size()) {
                const auto to = text.find("::", from);
                head.push_back(text.substr(from, to == std::string::npos ? std::string::npos : to - from));
                if (to == std::string::npos) break;
                from = to + 2;
            }
            parts.erase(parts.begin());
            parts.insert(parts.begin(), head.begin(), head.end());
        }
        std::string text;
        for (const auto& part : parts) text += (text.empty() ? "" : "::") + part;
        if (text.starts_with("std::experimental::filesystem"))
            text = "std::filesystem" + text.substr(std::string("std::experimental::filesystem").size());
        if (text.starts_with("filesystem::") && usedNamespaces.contains("std")) text = "std::" + text;
        return text;
    }
};

// Notes in `declaredAt` the tokens of the names a using or typedef declares
// (they are no uses of what they name).
void readNames(const std::vector<Token>& t, FileNames& names, std::set<std::size_t>* declaredAt = nullptr) {
    auto declare = [&](std::size_t at, const std::string& meaning) {
        names.declared[t[at].text] = meaning;
        if (declaredAt) declaredAt->insert(at);
    };
    Chain chain;
    for (std::size_t i = 0; i + 1 < t.size(); ++i) {
        if (!ident(t, i)) continue;
        if (t[i].text == "namespace" && ident(t, i + 1) && is(t, i + 2, "=") && chainAt(t, i + 3, chain)) {
            names.aliases[t[i + 1].text] = names.expand(chain.parts);
        } else if (t[i].text == "using" && ident(t, i + 1) && t[i + 1].text == "namespace" && chainAt(t, i + 2, chain)) {
            names.usedNamespaces.insert(names.expand(chain.parts));
        } else if (t[i].text == "using" && ident(t, i + 1) && is(t, i + 2, "=") && chainAt(t, i + 3, chain)) {
            declare(i + 1, names.expand(chain.parts));
        } else if (t[i].text == "using" && chainAt(t, i + 1, chain) && chain.parts.size() > 1 && is(t, chain.end, ";")) {
            names.declared[chain.parts.back()] = names.expand(chain.parts);
            if (declaredAt) declaredAt->insert(chain.begin);
        } else if (t[i].text == "typedef" && chainAt(t, i + 1, chain)) {
            std::size_t j = chain.end;
            if (is(t, j, "<")) j = std::find_if(t.begin() + static_cast<std::ptrdiff_t>(j), t.end(),
                                                [](const Token& k) { return k.text == ">"; }) - t.begin() + 1;
            if (ident(t, j) && is(t, j + 1, ";")) declare(j, names.expand(chain.parts));
        }
    }
}

const std::set<std::string> kFilesystemCalls{"remove", "remove_all", "rename", "resize_file", "create_hard_link",
                                            "create_symlink", "create_directory_symlink", "copy_symlink"};
const std::set<std::string> kStreams{"ofstream", "wofstream", "basic_ofstream", "fstream", "wfstream",
                                     "basic_fstream", "filebuf", "wfilebuf", "basic_filebuf"};
// The system's calls, with the counts of arguments they take: those that
// remove, rename, link or cut a file, those that change its mode or times,
// and those that write into a file by its descriptor other than by write():
// copies in the kernel (a pipe's pages spliced into it too) and the
// allocation that punches holes, which an open allowed for one file would
// let reach it unseen.
const std::map<std::string, std::set<std::size_t>> kSystemCalls{
    {"rename", {2}},   {"renameat", {4}},  {"renameat2", {5}},   {"unlink", {1}},     {"unlinkat", {3}},
    {"link", {2}},     {"linkat", {5}},    {"symlink", {2}},     {"symlinkat", {3}},  {"rmdir", {1}},
    {"remove", {1}},   {"truncate", {2}},  {"ftruncate", {2}},   {"truncate64", {2}}, {"ftruncate64", {2}},
    {"creat", {2}},    {"creat64", {2}},   {"chmod", {2}},       {"fchmod", {2}},     {"fchmodat", {3, 4}},
    {"lchmod", {2}},   {"futimens", {2}},  {"utimensat", {4}},   {"utimes", {2}},     {"lutimes", {2}},
    {"futimes", {2}},  {"futimesat", {3}}, {"utime", {2}},       {"copy_file_range", {6}},
    {"sendfile", {4}}, {"sendfile64", {4}}, {"fallocate", {4}},  {"fallocate64", {4}},
    {"splice", {6}},   {"vmsplice", {4}},  {"tee", {4}},
};
// Mappings of a file: written through where shared and writable.
const std::set<std::string> kMaps{"mmap", "mmap64"};
// openat2 takes its flags in a struct: they are never written out in the call.
const std::set<std::string> kOpens{"open", "openat", "open64", "openat64", "__open", "__openat", "openat2"};
const std::set<std::string> kFileOpens{"fopen", "freopen", "fopen64", "freopen64"};
const std::set<std::string> kQtFileCalls{"QFile::remove", "QFile::rename", "QFile::link", "QFile::resize",
                                         "QFile::moveToTrash", "QFileDevice::resize", "QDir::remove",
                                         "QDir::rename", "QDir::rmdir", "QDir::rmpath", "QDir::removeRecursively",
                                         "QFile::setPermissions", "QFileDevice::setPermissions",
                                         "QFileDevice::setFileTime"};
const std::set<std::string> kQtDevices{"QIODevice", "QIODeviceBase", "QFile", "QFileDevice", "QSaveFile"};
const std::set<std::string> kQtWriteModes{"WriteOnly", "ReadWrite", "Append", "Truncate"};

bool isSystemCallNumber(const std::string& name) {
    for (const char* prefix : {"SYS_", "__NR_"}) {
        if (!name.starts_with(prefix)) continue;
        const std::string call = name.substr(std::string(prefix).size());
        return kSystemCalls.contains(call) || kOpens.contains(call);
    }
    return false;
}

// Whether the tokens in [from, to) name one of `flags`.
bool hasAny(const std::vector<Token>& t, std::size_t from, std::size_t to, std::initializer_list<const char*> flags) {
    for (std::size_t j = from; j < to; ++j)
        for (const char* flag : flags)
            if (t[j].kind == Token::Ident && t[j].text == flag) return true;
    return false;
}

// Whether the tokens in [from, to) are flags written out: every name in
// them begins with `prefix` (a name of another kind, a variable or a call,
// may hold any flag).
bool spelt(const std::vector<Token>& t, std::size_t from, std::size_t to, const char* prefix) {
    for (std::size_t j = from; j < to; ++j)
        if (t[j].kind == Token::Ident && !t[j].text.starts_with(prefix)) return false;
    return from < to;
}

// Whether the name in tokens [begin, end), not called, stands as a value:
// given as it is or by its address to a pointer, a table's entry, an
// argument or a return ("= unlinkat;", "{unlinkat,", "(&unlinkat)").
// `address` tells whether "&" stands before it.
bool asValue(const std::vector<Token>& t, std::size_t begin, std::size_t end, bool& address) {
    if (begin == 0) return false;
    std::size_t before = begin - 1;
    address = is(t, before, "&");
    if (address) {
        if (before == 0) return false;
        --before;
    }
    const bool opens = is(t, before, "=") || is(t, before, "(") || is(t, before, ",") || is(t, before, "{") ||
                       is(t, before, "?") || is(t, before, ":") || (ident(t, before) && t[before].text == "return");
    const bool closes = is(t, end, ";") || is(t, end, ",") || is(t, end, ")") || is(t, end, "}") || is(t, end, ":");
    return opens && closes;
}

// The names the text declares as variables or parameters, after their type
// ("bool link = false", "const RemoveFile& remove,"): given as a value, such
// a name is that, not the system's call.
std::set<std::string> declaredNames(const std::vector<Token>& t) {
    std::set<std::string> names;
    for (std::size_t i = 1; i + 1 < t.size(); ++i) {
        if (!ident(t, i)) continue;
        std::size_t j = i - 1;
        while (j > 0 && (is(t, j, "&") || is(t, j, "*"))) --j;
        const bool afterType = (ident(t, j) && !kNotAType.contains(t[j].text)) || is(t, j, ">");
        const bool ends = is(t, i + 1, "=") || is(t, i + 1, ";") || is(t, i + 1, ",") || is(t, i + 1, ")") ||
                          is(t, i + 1, "{") || is(t, i + 1, "[");
        if (afterType && ends) names.insert(t[i].text);
    }
    return names;
}

// The names the text declares as error codes: `std::error_code ec`, a
// parameter `std::error_code& ec` too.
std::set<std::string> errorCodeNames(const std::vector<Token>& t) {
    std::set<std::string> names;
    for (std::size_t i = 0; i + 1 < t.size(); ++i) {
        if (t[i].kind != Token::Ident || t[i].text != "error_code") continue;
        std::size_t j = i + 1;
        while (is(t, j, "&") || (ident(t, j) && t[j].text == "const")) ++j;
        if (ident(t, j)) names.insert(t[j].text);
    }
    return names;
}

// The arguments of the call whose "(" is at `open`, as written, without blanks
// (one between two words).
std::string argumentText(const std::vector<Token>& t, std::size_t open) {
    std::string text;
    const std::size_t close = pastClose(t, open) - 1;
    for (std::size_t j = open + 1; j < close && j < t.size(); ++j) {
        const bool word = t[j].kind == Token::Ident || t[j].kind == Token::Number;
        const bool lastWord = j > open + 1 && (t[j - 1].kind == Token::Ident || t[j - 1].kind == Token::Number);
        if (word && lastWord) text += ' ';
        text += t[j].kind == Token::Literal ? "\"" + t[j].text + "\"" : t[j].text;
    }
    return text;
}

// The enclosing function of every token, from the braces of the text.
std::vector<std::string> functionsOf(const std::vector<Token>& t) {
    std::vector<std::string> owner(t.size());
    struct Scope {
        enum Kind { Namespace, Class, Function, Other } kind;
        std::string name;
    };
    std::vector<Scope> scopes;
    auto inFunction = [&] {
        return std::any_of(scopes.begin(), scopes.end(), [](const Scope& s) { return s.kind == Scope::Function; });
    };
    auto currentFunction = [&]() -> std::string {
        for (const auto& s : scopes)
            if (s.kind == Scope::Function) return s.name;
        return {};
    };
    auto className = [&] {
        std::string name;
        for (const auto& s : scopes)
            if (s.kind == Scope::Class) name += s.name + "::";
        return name;
    };
    std::vector<std::size_t> heads;  // the code tokens of the current head
    // A brace that is part of a head, not a scope: its tokens join the head;
    // the answer is its last token.
    auto braceInHead = [&](std::size_t open) {
        const std::size_t close = pastClose(t, open);
        for (std::size_t k = open; k < close; ++k) {
            owner[k] = owner[open];
            heads.push_back(k);
        }
        return close - 1;
    };
    for (std::size_t i = 0; i < t.size(); ++i) {
        owner[i] = currentFunction();
        if (t[i].directive) continue;
        const auto& p = t[i].text;
        const bool punct = t[i].kind == Token::Punct;
        if (punct && (p == ";" || p == "}")) {
            if (p == "}" && !scopes.empty()) scopes.pop_back();
            heads.clear();
            continue;
        }
        if (!(punct && p == "{")) {
            heads.push_back(i);
            continue;
        }
        if (inFunction()) {
            scopes.push_back({Scope::Other, {}});
            heads.clear();
            continue;
        }
        // A brace outside every function: what the head before it declares.
        // One inside parentheses (a default argument) is part of the head.
        int open = 0;
        for (std::size_t k : heads) open += t[k].text == "(" ? 1 : t[k].text == ")" ? -1 : 0;
        if (open > 0) {
            i = braceInHead(i);
            continue;
        }
        std::size_t firstParen = heads.size(), closeParen = heads.size(), equals = heads.size();
        int angle = 0;
        for (std::size_t k = 0; k < heads.size(); ++k) {
            const auto& tk = t[heads[k]];
            if (tk.kind != Token::Punct) continue;
            if (tk.text == "<") ++angle;
            else if (tk.text == ">" && angle > 0) --angle;
            else if (tk.text == "(" && angle == 0 && firstParen == heads.size()) {
                firstParen = k;
                int depth = 0;
                for (std::size_t m = k; m < heads.size(); ++m) {
                    if (t[heads[m]].text == "(") ++depth;
                    else if (t[heads[m]].text == ")" && --depth == 0) {
                        closeParen = m;
                        break;
                    }
                }
            } else if (tk.text == "=" && angle == 0 && equals == heads.size() && firstParen == heads.size() && k > 0 &&
                       t[heads[k - 1]].text != "operator" && t[heads[k - 1]].kind != Token::Punct &&
                       !(k + 1 < heads.size() && t[heads[k + 1]].text == "=")) {
                equals = k;
            }
        }
        auto word = [&](const char* w) {
            return std::any_of(heads.begin(), heads.begin() + static_cast<std::ptrdiff_t>(std::min(firstParen, heads.size())),
                               [&](std::size_t k) { return t[k].kind == Token::Ident && t[k].text == w; });
        };
        if (word("namespace") || (word("extern") && firstParen == heads.size())) {
            scopes.push_back({Scope::Namespace, {}});
        } else if (equals < heads.size()) {
            // An initializer: what is in it belongs to the name it sets.
            const std::size_t k = equals > 0 ? equals - 1 : 0;
            scopes.push_back({Scope::Function, className() + (ident(t, heads[k]) ? t[heads[k]].text : "")});
        } else if (firstParen == heads.size() && (word("class") || word("struct") || word("union") || word("enum"))) {
            std::string name;
            for (std::size_t k = 0; k + 1 < heads.size(); ++k) {
                const auto& w = t[heads[k]].text;
                if ((w == "class" || w == "struct" || w == "union") && ident(t, heads[k + 1])) {
                    name = t[heads[k + 1]].text;
                    for (std::size_t m = k + 1; m < heads.size() && ident(t, heads[m]); ++m)
                        if (t[heads[m]].text != "final" && t[heads[m]].text != "alignas") name = t[heads[m]].text;
                    break;
                }
            }
            scopes.push_back({Scope::Class, name});
        } else if (firstParen < heads.size()) {
            // A constructor's member initializer in braces is no body.
            const bool initializers =
                closeParen < heads.size() && std::any_of(heads.begin() + static_cast<std::ptrdiff_t>(closeParen), heads.end(),
                                                         [&](std::size_t k) { return t[k].text == ":"; });
            const auto& before = t[heads.back()];
            if (initializers && (before.kind == Token::Ident || before.text == ">")) {
                i = braceInHead(i);
                continue;
            }
            std::string name;
            std::size_t k = firstParen;
            if (k > 0 && ident(t, heads[k - 1])) {
                name = t[heads[k - 1]].text;
                std::size_t m = k - 1;
                if (m >= 1 && t[heads[m - 1]].text == "~") name = "~" + name, --m;
                for (; m >= 2 && t[heads[m - 1]].text == "::" && ident(t, heads[m - 2]); m -= 2)
                    name = t[heads[m - 2]].text + "::" + name;
            } else {
                for (std::size_t m = 0; m < k; ++m)
                    if (t[heads[m]].text == "operator") {
                        name = "operator";
                        for (std::size_t n = m + 1; n < k; ++n) name += t[heads[n]].text;
                    }
            }
            scopes.push_back({Scope::Function, className() + name});
        } else {
            scopes.push_back({Scope::Other, {}});
        }
        heads.clear();
    }
    return owner;
}

}  // namespace

void collectSharedNames(const std::string& text, SharedNames& shared) {
    FileNames names;
    names.aliases = shared.aliases;
    readNames(tokenize(text), names);
    for (const auto& [alias, target] : names.aliases) shared.aliases[alias] = target;
    shared.usedNamespaces.insert(names.usedNamespaces.begin(), names.usedNamespaces.end());
}

std::vector<SourceCall> findSourceCalls(const std::string& text, const SharedNames& shared) {
    const auto t = tokenize(text);
    FileNames names;
    names.aliases = shared.aliases;
    names.usedNamespaces = shared.usedNamespaces;
    std::set<std::size_t> declaredAt;
    readNames(t, names, &declaredAt);
    const auto functions = functionsOf(t);
    const auto errorCodes = errorCodeNames(t);
    // Names the text gives to a lambda or a variable ("auto open = ..."):
    // called unqualified, they are those, not the system's calls.
    std::set<std::string> ownNames;
    for (std::size_t i = 0; i + 2 < t.size(); ++i) {
        if (!ident(t, i) || t[i].text != "auto") continue;
        std::size_t j = i + 1;
        while (is(t, j, "&") || is(t, j, "*")) ++j;
        if (ident(t, j) && is(t, j + 1, "=")) ownNames.insert(t[j].text);
    }
    const auto variables = declaredNames(t);

    struct Found {
        std::size_t at;
        std::string call, on;
        bool operator<(const Found& o) const { return at < o.at; }
    };
    std::vector<Found> found;
    std::vector<bool> inOpen(t.size(), false);               // the arguments of an open judged as a whole
    Chain chain;
    for (std::size_t i = 0; i < t.size(); ++i) {
        if (!chainAt(t, i, chain) || declaredAt.contains(i)) continue;
        const std::size_t next = chain.end;
        const bool called = is(t, next, "(");
        const bool member = i > 0 && (is(t, i - 1, ".") || is(t, i - 1, "->"));
        const std::string& last = chain.parts.back();
        auto note = [&](std::string call) {
            found.push_back({i, std::move(call), called ? argumentText(t, next) : ""});
        };
        const std::size_t arity = called ? argumentsOf(t, next).size() : 0;

        if (last == "overwrite_existing" || last == "update_existing") {
            if (!member) note("copy over");
            continue;
        }
        if (isSystemCallNumber(last)) {
            // As the number a call of syscall() is given, that call is noted.
            const bool numberOfCall = i >= 2 && is(t, i - 1, "(") && ident(t, i - 2) && t[i - 2].text == "syscall" &&
                                      (is(t, next, ",") || is(t, next, ")"));
            if (!numberOfCall) note("syscall");
            continue;
        }
        if (!member && shared.callerBound.contains(last) &&
            (chain.parts.size() == 1 || (chain.parts.size() == 2 && chain.parts[0] == "kavrin"))) {
            const bool named = chain.parts.size() == 1 && !chain.global;
            const bool declared = named && i > 0 && ((ident(t, i - 1) && !kNotAType.contains(t[i - 1].text)) || is(t, i - 1, "~"));
            bool address = false;
            if (!declared && (called || asValue(t, i, next, address))) note(last);
            continue;
        }
        if (member) {
            if (last == "removeRecursively") note("QDir::removeRecursively");
            else if (last == "moveToTrash") note("QFile::moveToTrash");
            else if (last == "setPermissions" && called) note("QFile::setPermissions");
            else if (last == "setFileTime" && called) note("QFileDevice::setFileTime");
            continue;
        }

        // What the name stands for: one or more candidates, most explicit first.
        std::vector<std::string> meanings;
        const bool unqualified = chain.parts.size() == 1 && !chain.global;
        if (unqualified && ownNames.contains(last)) continue;
        if (chain.global && chain.parts.size() == 1) {
            meanings.push_back("::" + last);
        } else if (!unqualified) {
            meanings.push_back(names.expand(chain.parts));
        } else {
            if (auto it = names.declared.find(last); it != names.declared.end()) meanings.push_back(it->second);
            for (const auto& space : names.usedNamespaces) meanings.push_back(space + "::" + last);
            meanings.push_back("::" + last);
        }
        // A name declared here, after its type, is no call.
        const bool declaration = unqualified && i > 0 &&
                                 ((ident(t, i - 1) && !kNotAType.contains(t[i - 1].text)) || is(t, i - 1, "~"));
        // A function taken as a value, to be called later through a pointer
        // or a table: a name of the text's own variables given so is that.
        bool address = false;
        const bool value = !called && !declaration && asValue(t, i, next, address) &&
                           (address || !unqualified || !variables.contains(last));

        for (const auto& meaning : meanings) {
            std::string call;
            if (meaning.starts_with("std::filesystem::") &&
                kFilesystemCalls.contains(meaning.substr(std::string("std::filesystem::").size()))) {
                const std::string name = meaning.substr(std::string("std::filesystem::").size());
                const std::size_t most = name.starts_with("remove") ? 2 : 3;
                if (!unqualified || value || (called && !declaration && arity <= most)) call = "fs::" + name;
            } else if (meaning == "std::filesystem::permissions") {
                if (!unqualified || (called && !declaration && arity >= 2)) call = "fs::permissions";
            } else if (meaning == "std::filesystem::last_write_time") {
                // Read with a name alone, or with an error code beside it;
                // given a time, it sets it.
                const auto args = called ? argumentsOf(t, next) : std::vector<std::pair<std::size_t, std::size_t>>{};
                const bool errorCode = args.size() == 2 && args[1].second == args[1].first + 1 &&
                                       errorCodes.contains(t[args[1].first].text);
                if (called && !declaration && args.size() >= 2 && !errorCode) call = "fs::last_write_time";
            } else if (meaning.starts_with("std::") && kStreams.contains(meaning.substr(5))) {
                call = meaning.find("ofstream") != std::string::npos ? "std::ofstream"
                       : meaning.find("filebuf") != std::string::npos ? "std::filebuf"
                                                                      : "std::fstream";
            } else if (kQtFileCalls.contains(meaning)) {
                call = meaning;
            } else if (meaning == "QSaveFile" || meaning == "::QSaveFile") {
                call = "QSaveFile";
            } else if (chain.parts.size() >= 2 && kQtDevices.contains(chain.parts[0]) &&
                       kQtWriteModes.contains(last)) {
                call = "Qt open for writing";
            } else if (meaning == "std::remove" || meaning == "::remove") {
                // The algorithm of that name takes a range; the file's takes one name.
                if ((called && !declaration && arity == 1) || value) call = "remove";
            } else if (meaning == "::syscall") {
                // Any number: a call by number is listed with its arguments,
                // the number among them, as every other call is.
                if (called ? !declaration : (!unqualified || value)) call = "syscall";
            } else if ((meaning.starts_with("::") || meaning.starts_with("std::")) &&
                       (kSystemCalls.contains(meaning.substr(meaning.find("::") + 2)))) {
                const std::string name = meaning.substr(meaning.find("::") + 2);
                if (!unqualified || value) call = name;
                else if (called && !declaration && kSystemCalls.at(name).contains(arity)) call = name;
            } else if ((meaning.starts_with("::") || meaning.starts_with("std::")) &&
                       kOpens.contains(meaning.substr(meaning.find("::") + 2)) && called && !declaration) {
                const std::size_t close = pastClose(t, next);
                for (std::size_t k = next; k < close; ++k) inOpen[k] = true;
                // The flags follow the name (and, for openat, the folder):
                // flags held in a variable may write.
                const auto args = argumentsOf(t, next);
                const std::size_t flagsAt = meaning.find("openat") != std::string::npos ? 2 : 1;
                const bool unspelt =
                    args.size() > flagsAt && !spelt(t, args[flagsAt].first, args[flagsAt].second, "O_");
                if (unspelt || (hasAny(t, next, close, {"O_WRONLY", "O_RDWR", "O_APPEND", "O_TRUNC"}) &&
                                !hasAny(t, next, close, {"O_EXCL", "O_TMPFILE"})))
                    call = "open for writing";
            } else if ((meaning.starts_with("::") || meaning.starts_with("std::")) &&
                       kMaps.contains(meaning.substr(meaning.find("::") + 2)) && called && !declaration) {
                // Written through, into the file, where writable and shared; a
                // protection or flags held in a variable may be both. Memory
                // of no file is no file.
                const auto args = argumentsOf(t, next);
                if (args.size() == 6) {
                    const auto& prot = args[2];
                    const auto& flags = args[3];
                    const bool writable = hasAny(t, prot.first, prot.second, {"PROT_WRITE"}) ||
                                          !spelt(t, prot.first, prot.second, "PROT_");
                    const bool shared = hasAny(t, flags.first, flags.second, {"MAP_SHARED", "MAP_SHARED_VALIDATE"}) ||
                                        !spelt(t, flags.first, flags.second, "MAP_");
                    const bool anonymous = hasAny(t, flags.first, flags.second, {"MAP_ANONYMOUS", "MAP_ANON"});
                    if (writable && shared && !anonymous) call = "mmap shared for writing";
                }
            } else if ((meaning.starts_with("::") || meaning.starts_with("std::")) &&
                       kFileOpens.contains(meaning.substr(meaning.find("::") + 2)) && called && !declaration) {
                const auto args = argumentsOf(t, next);
                bool writes = true;  // a mode that is not written out may write
                if (args.size() >= 2 && args[1].second == args[1].first + 1 && t[args[1].first].kind == Token::Literal)
                    writes = t[args[1].first].text.find_first_of("wa+") != std::string::npos;
                if (writes) call = "fopen for writing";
            }
            if (!call.empty()) {
                note(call);
                break;
            }
        }
    }
    for (std::size_t i = 0; i < t.size(); ++i)
        if (t[i].kind == Token::Ident && t[i].text == "O_TRUNC" && !inOpen[i]) found.push_back({i, "O_TRUNC", ""});
    std::stable_sort(found.begin(), found.end());

    std::vector<SourceCall> calls;
    for (const auto& f : found) calls.push_back({t[f.at].line, f.call, functions[f.at], f.on});
    return calls;
}

}  // namespace kavrin::test
