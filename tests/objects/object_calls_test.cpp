// The rule of foundation/files/user_files.h, kept by a check of the compiled
// objects, where no spelling of a call hides it: only the door's objects and
// the few named below, each with its reason, refer to the system's calls
// that remove, rename, link or truncate a file, or to those of the C++ and Qt
// libraries that do.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

namespace kavrin::test {
namespace {

// An object of a library that may refer to a call, and why.
struct AllowedObject {
    const char* library;  // the target's name
    const char* object;   // the member of its archive
    const char* call;     // as calledSymbol names it
    const char* why;
};

// The door: every object of its library.
constexpr const char* kDoorLibrary = "kavrin_foundation_files";

const std::vector<AllowedObject> kAllowedObjects{
    {"kavrin_foundation_common", "rename_no_replace.cpp.o", "renameat2", "the rename that never takes a borne name"},
    {"kavrin_foundation_common", "rename_no_replace.cpp.o", "linkat", "its fallback: a new name, never over one"},
    {"kavrin_foundation_common", "rename_no_replace.cpp.o", "unlinkat", "its fallback drops the old name once the new one holds the file"},
    {"kavrin_foundation_common", "rename_no_replace.cpp.o", "renameat", "its last fallback, where the target was found free"},
    {"kavrin_foundation_run", "aside_journal.cpp.o", "renameat", "the journals of what runs set aside"},
    {"kavrin_foundation_run", "aside_journal.cpp.o", "unlinkat", "the journals of what runs set aside"},
    {"kavrin_foundation_run", "folder_locks.cpp.o", "unlinkat", "the lock files of the folders a run changes"},
    {"kavrin_foundation_run", "leftovers.cpp.o", "std::filesystem::remove_all", "the program's temporaries and leftovers"},
    {"kavrin_foundation_run", "leftovers.cpp.o", "unlink", "leftover temporaries of killed runs"},
    {"kavrin_foundation_run", "leftovers.cpp.o", "unlinkat",
     "a temporary file of the program's, given up in the folder it was made in"},
    {"kavrin_foundation_run", "output_file.cpp.o", "std::filesystem::rename", "results and settings the program writes"},
    {"kavrin_foundation_run", "output_file.cpp.o", "unlink", "a fixdat with nothing left to list"},
    {"kavrin_foundation_settings", "temp_folder.cpp.o", "renameat", "a temporary folder taken aside before it goes"},
    {"kavrin_foundation_settings", "temp_folder.cpp.o", "unlinkat", "the tools' temporary folders and their run locks"},
    {"kavrin_foundation_archives", "archive_bit7z.cpp.o", "std::filesystem::remove_all", "the temporary folder of a copy between archives"},
    {"kavrin_foundation_archives", "streams.cpp.o", "ftruncate", "a 7z archive under its temporary name"},
    {"kavrin_foundation_archives", "zip_writer.cpp.o", "ftruncate", "a zip archive under its temporary name, and its spill file"},
    {"kavrin_foundation_archives", "zip_writer.cpp.o", "unlink", "a spill file the writer made and holds open"},
    {"kavrin_engine", "fix_items.cpp.o", "std::filesystem::remove_all", "a member unpacked into the temporary folder"},
    {"kavrin_engine", "unneeded.cpp.o", "std::filesystem::remove_all", "a member unpacked into the temporary folder"},
    {"kavrin_engine", "rebuilder_write.cpp.o", "std::filesystem::remove_all", "members unpacked into the temporary folder"},
    {"kavrin_gui", "source_command.cpp.o", "std::filesystem::rename", "the datfile a tool exported into the program's cache"},
    {"kavrin_gui", "source_command.cpp.o", "std::filesystem::remove", "a tool's export that failed, in the program's cache"},
    {"kavrin_gui", "datfile_load.cpp.o", "std::filesystem::remove", "a tool's export in the program's cache, out of date"},
    {"kavrin_gui", "profiler_add.cpp.o", "std::filesystem::remove_all", "members unpacked into the temporary folder"},
};

// The call an undefined symbol (as "nm -C" writes it) stands for; empty when
// it is none that changes a file.
std::string calledSymbol(const std::string& symbol) {
    static const std::set<std::string> system{"unlink",    "unlinkat",    "rename", "renameat",   "renameat2",
                                              "remove",    "rmdir",       "link",   "linkat",     "symlink",
                                              "symlinkat", "truncate",    "ftruncate", "truncate64", "ftruncate64",
                                              "creat",     "creat64",     "syscall"};
    if (system.contains(symbol)) return symbol;
    static const std::regex function(
        R"(^(std::filesystem::(remove|remove_all|rename|resize_file|create_hard_link|create_symlink|)"
        R"(create_directory_symlink|copy_symlink|copy_file|copy)|QFile::(remove|rename|link|resize|moveToTrash)|)"
        R"(QFileDevice::resize|QDir::(remove|rename|rmdir|rmpath|removeRecursively))\()");
    static const std::regex type(R"(^(std::basic_o?fstream|QSaveFile)(<|::))");
    std::smatch match;
    if (std::regex_search(symbol, match, function) || std::regex_search(symbol, match, type)) return match.str(1);
    if (symbol.starts_with("std::basic_filebuf<") && symbol.find(">::open(") != std::string::npos)
        return "std::basic_filebuf::open";
    return {};
}

struct ObjectVerdict {
    std::vector<std::string> offenders;
    std::vector<std::string> unmatched;
};

// Judges the lines "<archive>:<object>: U <symbol>" of "nm -A -u -C" run on
// the archive of each library (its target's name -> the archive's path).
ObjectVerdict judgeObjects(const std::map<std::string, std::string>& nmOutput,
                           const std::vector<AllowedObject>& allowed) {
    ObjectVerdict verdict;
    std::set<std::tuple<std::string, std::string, std::string>> seen;
    for (const auto& [libraryName, text] : nmOutput) {
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);) {
            const auto u = line.find(" U ");
            if (u == std::string::npos) continue;
            const std::string place = line.substr(0, line.find_last_not_of(' ', u) + 1);
            const auto colon = place.rfind(':', place.size() - 2);
            std::string object = colon == std::string::npos ? place : place.substr(colon + 1);
            if (object.ends_with(":")) object.pop_back();
            const std::string call = calledSymbol(line.substr(u + 3));
            if (call.empty()) continue;
            seen.emplace(libraryName, object, call);
        }
    }
    for (const auto& [library, object, call] : seen) {
        if (library == kDoorLibrary) continue;
        const bool listed = std::any_of(allowed.begin(), allowed.end(), [&](const AllowedObject& a) {
            return library == a.library && object == a.object && call == a.call;
        });
        if (!listed) verdict.offenders.push_back(library + ":" + object + ": " + call);
    }
    for (const auto& a : allowed)
        if (nmOutput.contains(a.library) && !seen.contains({a.library, a.object, a.call}))
            verdict.unmatched.push_back(std::string(a.library) + ":" + a.object + " refers to no " + a.call);
    return verdict;
}

std::string commandOutput(const std::string& command, int& status) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) {
        status = -1;
        return out;
    }
    char buffer[65536];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    status = ::pclose(pipe);
    return out;
}

TEST(ObjectCalls, OnlyTheDoorAndListedObjectsReferToCallsThatChangeFiles) {
    std::map<std::string, std::string> nmOutput;
    std::istringstream libraries(KAVRIN_OBJECT_LIBRARIES);  // "name=path" separated by "|"
    for (std::string item; std::getline(libraries, item, '|');) {
        const auto equals = item.find('=');
        ASSERT_NE(equals, std::string::npos) << item;
        int status = 0;
        nmOutput[item.substr(0, equals)] = commandOutput("nm -A -u -C '" + item.substr(equals + 1) + "'", status);
        ASSERT_EQ(status, 0) << "nm failed on " << item;
    }
    ASSERT_TRUE(nmOutput.contains(kDoorLibrary));
    const auto verdict = judgeObjects(nmOutput, kAllowedObjects);
    EXPECT_EQ(verdict.offenders, std::vector<std::string>{})
        << "a user's file is changed only through the door (foundation/files); "
           "an object that changes the program's own files goes on the list of this test with the reason";
    EXPECT_EQ(verdict.unmatched, std::vector<std::string>{}) << "the list names only objects that refer to their calls";
}

// The check itself, on lines as nm writes them.
TEST(ObjectCalls, TheCheckReadsWhatEachObjectRefersTo) {
    const std::vector<AllowedObject> allowed{{"kavrin_engine", "fix_items.cpp.o", "std::filesystem::remove_all", "test"}};
    const std::string listed =
        "/b/libkavrin_engine.a:fix_items.cpp.o:                 U std::filesystem::remove_all(std::filesystem::__cxx11::path const&)\n";
    struct Case {
        const char* what;
        std::map<std::string, std::string> nm;
        std::vector<std::string> offenders;
        std::vector<std::string> unmatched;
    };
    const std::vector<Case> cases{
        {"the listed reference", {{"kavrin_engine", listed}}, {}, {}},
        {"the door's objects",
         {{"kavrin_engine", listed},
          {"kavrin_foundation_files", "/b/libkavrin_foundation_files.a:user_files.cpp.o:    U unlinkat\n"}},
         {},
         {}},
        {"an unlisted system call",
         {{"kavrin_engine", listed + "/b/libkavrin_engine.a:fix_sets.cpp.o:                 U unlink\n"}},
         {"kavrin_engine:fix_sets.cpp.o: unlink"},
         {}},
        {"the listed call from another object",
         {{"kavrin_engine", listed + "/b/libkavrin_engine.a:scanner.cpp.o:    U std::filesystem::remove_all(std::filesystem::__cxx11::path const&, std::error_code&)\n"}},
         {"kavrin_engine:scanner.cpp.o: std::filesystem::remove_all"},
         {}},
        {"another call from the listed object",
         {{"kavrin_engine", listed + "/b/libkavrin_engine.a:fix_items.cpp.o:    U std::filesystem::rename(std::filesystem::__cxx11::path const&, std::filesystem::__cxx11::path const&)\n"}},
         {"kavrin_engine:fix_items.cpp.o: std::filesystem::rename"},
         {}},
        {"writes and Qt's removals",
         {{"kavrin_engine", listed},
          {"kavrin_gui",
           "/b/libkavrin_gui.a:page.cpp.o:    U std::basic_ofstream<char, std::char_traits<char> >::basic_ofstream(char const*, std::_Ios_Openmode)\n"
           "/b/libkavrin_gui.a:page.cpp.o:    U QDir::removeRecursively()\n"
           "/b/libkavrin_gui.a:page.cpp.o:    U QFile::remove(QString const&)\n"
           "/b/libkavrin_gui.a:page.cpp.o:    U truncate\n"
           "/b/libkavrin_gui.a:page.cpp.o:    U QFile::exists(QString const&)\n"
           "/b/libkavrin_gui.a:page.cpp.o:    U std::filesystem::remove_all_helper\n"}},
         {"kavrin_gui:page.cpp.o: QDir::removeRecursively", "kavrin_gui:page.cpp.o: QFile::remove",
          "kavrin_gui:page.cpp.o: std::basic_ofstream", "kavrin_gui:page.cpp.o: truncate"},
         {}},
        {"a listed object that no longer refers to its call",
         {{"kavrin_engine", "/b/libkavrin_engine.a:fix_items.cpp.o:    U std::filesystem::status(std::filesystem::__cxx11::path const&)\n"}},
         {},
         {"kavrin_engine:fix_items.cpp.o refers to no std::filesystem::remove_all"}},
    };
    for (const auto& c : cases) {
        const auto verdict = judgeObjects(c.nm, allowed);
        EXPECT_EQ(verdict.offenders, c.offenders) << c.what;
        EXPECT_EQ(verdict.unmatched, c.unmatched) << c.what;
    }
}

}  // namespace
}  // namespace kavrin::test
