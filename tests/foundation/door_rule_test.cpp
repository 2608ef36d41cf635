// The rule of foundation/files/user_files.h, kept by a check of the
// program's own sources: outside foundation/files/ no call removes, renames,
// links or replaces a file, unless the file is one of the program's own
// (its temporary folders, locks, settings, results, leftovers), each such
// place named below with the reason.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace kavrin::test {
namespace {

namespace fs = std::filesystem;

// The program's own files: where a call named here changes them, and why
// they are no user's.
struct OwnFiles {
    const char* file;  // relative to the source tree
    const char* call;  // as reported below
    const char* why;
};

const std::vector<OwnFiles> kOwnFiles{
    {"foundation/common/rename_no_replace.cpp", "renameat2",
     "the rename that never takes a borne name, which the door is built on"},
    {"foundation/common/rename_no_replace.cpp", "linkat",
     "its fallback where renameat2 is missing: a new name for the file, never over one"},
    {"foundation/common/rename_no_replace.cpp", "unlinkat",
     "its fallback drops the old name only once the new one holds the file, or the new one it made"},
    {"foundation/common/rename_no_replace.cpp", "renameat",
     "its last fallback, only where the target was found free"},
    {"foundation/settings/temp_folder.cpp", "unlinkat", "the tools' temporary folders and their run locks"},
    {"foundation/settings/temp_folder.cpp", "renameat", "a temporary folder taken aside before it goes"},
    {"foundation/run/folder_locks.cpp", "unlinkat", "the lock files of the folders a run changes"},
    {"foundation/run/aside_journal.cpp", "unlinkat", "the journals of what runs set aside, in the user's lock folder"},
    {"foundation/run/aside_journal.cpp", "renameat", "a journal named once it is locked, in the user's lock folder"},
    {"foundation/run/leftovers.cpp", "remove_all", "the program's temporaries and leftovers of killed runs"},
    {"foundation/run/leftovers.cpp", "unlink", "the program's temporaries and leftovers of killed runs"},
    {"foundation/run/output_file.cpp", "fs::rename", "results and settings the program writes"},
    {"foundation/run/output_file.cpp", "unlink", "a result of the program's, a fixdat with nothing left to list"},
    {"foundation/archives/zip/zip_writer.cpp", "unlink", "a spill file the writer made and holds open"},
    // Where no door was handed in: the engine hands it to every archive it
    // writes (see replace_file.h); the archive layer's own tests write so.
    {"foundation/archives/zip/zip_io.cpp", "rename", "an archive written over where no door was handed in"},
    {"foundation/archives/sevenzip/writer.cpp", "rename", "an archive written over where no door was handed in"},
    {"foundation/archives/archive_bit7z.cpp", "remove_all", "the temporary folder of a copy between archives"},
    {"scanner/fix_items.cpp", "remove_all", "a member unpacked into the temporary folder"},
    {"scanner/unneeded.cpp", "remove_all", "a member unpacked into the temporary folder"},
    {"rebuilder/rebuilder_write.cpp", "remove_all", "members unpacked into the temporary folder"},
    {"gui/source/source_command.cpp", "fs::rename", "the datfile a tool exported into the program's cache"},
    {"gui/source/source_command.cpp", "fs::remove", "a tool's export that failed, in the program's cache"},
    {"gui/source/datfile_load.cpp", "fs::remove", "a tool's export in the program's cache, out of date"},
    {"gui/profiler/profiler_add.cpp", "remove_all", "members unpacked into the temporary folder"},
};

// The calls that take a name away or put a file over one.
struct Call {
    const char* name;
    const char* word;  // in every line it can be in: the pattern is tried there only
    std::regex pattern;
    bool in(const std::string& line) const {
        return line.find(word) != std::string::npos && std::regex_search(line, pattern);
    }
};

const std::vector<Call>& calls() {
    // Not after a letter, a digit, "_", ".", "->" or "::" of another scope.
    const std::string free = R"((?:^|[^\w.>:])(?:::)?)";
    static const std::vector<Call> all{
        {"fs::remove", "remove", std::regex(R"((fs|filesystem)::remove\s*\()")},
        {"remove_all", "remove_all", std::regex(R"(\bremove_all\s*\()")},
        {"fs::rename", "rename", std::regex(R"((fs|filesystem)::rename\s*\()")},
        {"hard link", "create_hard_link", std::regex(R"(\bcreate_hard_link\s*\()")},
        {"symbolic link", "symlink", std::regex(R"(\b(create_symlink|create_directory_symlink|copy_symlink)\s*\()")},
        {"copy over", "_existing", std::regex(R"(\b(overwrite_existing|update_existing)\b)")},
        {"std::rename", "rename", std::regex(R"(\bstd::rename\s*\()")},
        {"std::remove", "remove", std::regex(R"(\bstd::remove\s*\([^,()]*\))")},
        {"::remove", "remove", std::regex(R"((?:^|[^\w.>:])::remove\s*\()")},
        {"rename", "rename", std::regex(free + R"(rename\s*\(\s*[^\s)])")},
        {"renameat", "renameat", std::regex(free + R"(renameat\s*\()")},
        {"renameat2", "renameat2", std::regex(free + R"(renameat2\s*\()")},
        {"unlink", "unlink", std::regex(free + R"(unlink\s*\()")},
        {"unlinkat", "unlinkat", std::regex(free + R"(unlinkat\s*\()")},
        {"link", "link", std::regex(free + R"(link\s*\(\s*[^\s)])")},
        {"linkat", "linkat", std::regex(free + R"(linkat\s*\()")},
        {"symlink", "symlink", std::regex(free + R"(symlink(at)?\s*\()")},
        {"rmdir", "rmdir", std::regex(free + R"(rmdir\s*\()")},
    };
    return all;
}

// The code of a source file with comments, strings and characters blanked,
// line breaks kept: a call named in a comment or a message is none.
std::string codeOf(const std::string& text) {
    std::string code = text;
    enum { Code, Line, Block, String, Char, Raw } state = Code;
    std::string rawEnd;
    for (std::size_t i = 0; i < code.size(); ++i) {
        const char c = text[i];
        const char next = i + 1 < text.size() ? text[i + 1] : '\0';
        switch (state) {
            case Code:
                if (c == '/' && next == '/') state = Line;
                else if (c == '/' && next == '*') state = Block;
                else if (c == 'R' && next == '"' && (i == 0 || !std::isalnum(static_cast<unsigned char>(text[i - 1])))) {
                    const auto open = text.find('(', i);
                    rawEnd = ")" + text.substr(i + 2, open - i - 2) + "\"";
                    state = Raw;
                    i = open;
                    continue;
                } else if (c == '"') state = String;
                else if (c == '\'' && !(i > 0 && std::isxdigit(static_cast<unsigned char>(text[i - 1])))) state = Char;
                else continue;
                code[i] = ' ';
                break;
            case Line:
                if (c == '\n') state = Code;
                else code[i] = ' ';
                break;
            case Block:
                if (c == '*' && next == '/') {
                    code[i] = code[i + 1] = ' ';
                    ++i;
                    state = Code;
                } else if (c != '\n') {
                    code[i] = ' ';
                }
                break;
            case String:
            case Char:
                if (c == '\\') {
                    code[i] = ' ';
                    if (next != '\n') code[++i] = ' ';
                } else if ((state == String && c == '"') || (state == Char && c == '\'')) {
                    code[i] = ' ';
                    state = Code;
                } else if (c != '\n') {
                    code[i] = ' ';
                }
                break;
            case Raw:
                if (text.compare(i, rawEnd.size(), rawEnd) == 0) {
                    for (std::size_t k = 0; k < rawEnd.size(); ++k) code[i + k] = ' ';
                    i += rawEnd.size() - 1;
                    state = Code;
                } else if (c != '\n') {
                    code[i] = ' ';
                }
                break;
        }
    }
    return code;
}

std::string readText(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool isSource(const fs::path& file) {
    const auto ext = file.extension().string();
    return ext == ".cpp" || ext == ".h" || ext == ".c" || ext == ".hpp";
}

TEST(DoorRule, NoCallOutsideTheDoorChangesAUsersFile) {
    const fs::path root = KAVRIN_SOURCE_DIR;
    std::vector<std::string> offenders;
    std::set<std::pair<std::string, std::string>> seen;
    std::size_t files = 0;
    for (const char* folder : {"foundation", "model", "scanner", "rebuilder", "dir2dat", "cli", "gui"}) {
        if (!fs::is_directory(root / folder)) continue;
        for (const auto& entry : fs::recursive_directory_iterator(root / folder)) {
            if (!entry.is_regular_file() || !isSource(entry.path())) continue;
            const std::string relative = entry.path().lexically_relative(root).generic_string();
            if (relative.starts_with("foundation/files/")) continue;
            ++files;
            std::istringstream lines(codeOf(readText(entry.path())));
            std::string line;
            for (int number = 1; std::getline(lines, line); ++number) {
                for (const auto& call : calls()) {
                    if (!call.in(line)) continue;
                    const bool own = std::any_of(kOwnFiles.begin(), kOwnFiles.end(), [&](const OwnFiles& own) {
                        return relative == own.file && std::string(call.name) == own.call;
                    });
                    seen.emplace(relative, call.name);
                    if (!own) offenders.push_back(relative + ":" + std::to_string(number) + ": " + call.name);
                }
            }
        }
    }
    ASSERT_GT(files, 0u) << "no sources below " << root;
    EXPECT_EQ(offenders, std::vector<std::string>{})
        << "a user's file is changed only through the door of foundation/files/user_files.h; "
           "a program's own file goes on the list of this test with the reason";
    // The list names only places that still make such a call.
    for (const auto& own : kOwnFiles)
        EXPECT_TRUE(seen.contains({own.file, own.call})) << own.file << " makes no call " << own.call << " any more";
}

// The check itself: what it takes for a call, and what it passes over.
TEST(DoorRule, TheCheckSeesCallsNotTheirMentions) {
    auto found = [](const std::string& text) {
        std::vector<std::string> names;
        std::istringstream lines(codeOf(text));
        for (std::string line; std::getline(lines, line);)
            for (const auto& call : calls())
                if (call.in(line)) names.push_back(call.name);
        return names;
    };
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases{
        {"fs::remove(path, ec);", {"fs::remove"}},
        {"std::filesystem::remove_all(folder);", {"remove_all"}},
        {"if (::rename(a.c_str(), b.c_str()) == 0) {}", {"rename"}},
        {"::unlinkat(fd, name, 0);", {"unlinkat"}},
        {"fs::copy_file(a, b, fs::copy_options::overwrite_existing);", {"copy over"}},
        {"fs::create_hard_link(a, b);", {"hard link"}},
        {"link(a, b);", {"link"}},
        {"// fs::remove(path) would lose it", {}},
        {"log(\"can't rename(a, b)\");", {}},
        {"/* ::unlink(x) */ keep();", {}},
        {"out.rename();", {}},
        {"void OutputFile::rename() {", {}},
        {"names.erase(std::remove(names.begin(), names.end(), x), names.end());", {}},
        {"removeUserFile(path, read);", {}},
        {"renameNoReplace(a, b, ec);", {}},
    };
    for (const auto& [text, names] : cases) EXPECT_EQ(found(text), names) << text;
}

}  // namespace
}  // namespace kavrin::test
