// The rule of foundation/files/user_files.h, kept by a check of the compiled
// objects, where no spelling of a call hides it: only the objects named
// below, the door's among them, each with its call and reason, refer to the
// system's calls that remove, rename, link or truncate a file, change its
// mode or times, map it or write into it by descriptor other than by write()
// (a copy in the kernel, a file sent, a pipe spliced, a hole punched, an open
// whose flags are in a struct), or to those of the C++ and Qt libraries that
// do. An object refers to a call it only keeps in a pointer or a table just
// as to one it makes; it refers to syscall() whatever number it passes, so
// an object that makes a call by number is listed as one making any (none is).
// It reads the libraries of its own build, the sanitizer's in scripts/test.sh
// and CI: the sanitizers' hooks of those calls live in their runtime, so an
// object still names the call itself. Where a stream's open is inlined (an
// optimised build, a template of the stream's), it shows only as the file
// buffer's, a read's as a write's, and the stream's type tells them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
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

const std::vector<AllowedObject> kAllowedObjects{
    // The door.
    {"kavrin_foundation_files", "user_files.cpp.o", "unlinkat", "what the door set aside, and an empty folder"},
    {"kavrin_foundation_files", "user_files.cpp.o", "utimensat", "a name's own time, never what a link leads to"},
    {"kavrin_foundation_files", "run_journal.cpp.o", "renameat", "the run's journal, named once locked and whole"},
    {"kavrin_foundation_files", "run_journal.cpp.o", "unlinkat", "the run's own journal"},
    {"kavrin_foundation_files", "journal_settling.cpp.o", "renameat", "a journal kept for its folders, named once whole"},
    {"kavrin_foundation_files", "journal_settling.cpp.o", "unlinkat", "the journals of interrupted runs"},
    {"kavrin_foundation_files", "file_transfer.cpp.o", "linkat", "a new name for the file a link leads to"},
    {"kavrin_foundation_files", "file_transfer.cpp.o", "fchmod", "a copy, under its temporary name, takes its source's mode"},
    {"kavrin_foundation_files", "file_transfer.cpp.o", "copy_file_range", "a copy, under its temporary name, written in the kernel"},
    {"kavrin_foundation_files", "file_transfer.cpp.o", "std::filesystem::copy", "a folder's entries into the temporary folder of its copy"},
    {"kavrin_foundation_files", "file_transfer.cpp.o", "std::filesystem::create_hard_link", "a new name for a file, never over one"},
    {"kavrin_foundation_files", "file_transfer.cpp.o", "std::filesystem::create_symlink", "a link at a free name"},
    {"kavrin_foundation_files", "file_transfer.cpp.o", "std::filesystem::remove", "a copy or link the transfer made, undone"},
    {"kavrin_foundation_files", "file_transfer.cpp.o", "std::filesystem::remove_all", "members unpacked into the temporary folder"},
    {"kavrin_foundation_common", "huge_pages.cpp.o", "mmap", "anonymous memory, of no file"},
    {"kavrin_foundation_common", "rename_no_replace.cpp.o", "renameat2", "the rename that never takes a borne name"},
    {"kavrin_foundation_common", "rename_no_replace.cpp.o", "linkat", "its fallback: a new name, never over one"},
    {"kavrin_foundation_common", "rename_no_replace.cpp.o", "unlinkat", "its fallback drops the old name once the new one holds the file"},
    {"kavrin_foundation_common", "rename_no_replace.cpp.o", "renameat", "its last fallback, where the target was found free"},
    {"kavrin_foundation_run", "folder_locks.cpp.o", "unlinkat", "the lock files of the folders a run changes"},
    {"kavrin_foundation_run", "folder_locks.cpp.o", "fchmod", "a lock file inside a folder, given the mode its other users need"},
    {"kavrin_foundation_run", "leftovers.cpp.o", "std::filesystem::remove_all", "the program's temporaries and leftovers"},
    {"kavrin_foundation_run", "leftovers.cpp.o", "unlink", "leftover temporaries of killed runs"},
    {"kavrin_foundation_run", "leftovers.cpp.o", "unlinkat",
     "a temporary file of the program's, given up in the folder it was made in"},
    {"kavrin_foundation_run", "output_file.cpp.o", "std::filesystem::rename", "results and settings the program writes"},
    {"kavrin_foundation_run", "output_file.cpp.o", "unlink", "a fixdat with nothing left to list"},
    {"kavrin_foundation_run", "output_file.cpp.o", "fchmod", "a result's temporary takes the mode of the one it replaces"},
    {"kavrin_foundation_settings", "temp_folder.cpp.o", "renameat", "a temporary folder taken aside before it goes"},
    {"kavrin_foundation_settings", "temp_folder.cpp.o", "unlinkat", "the tools' temporary folders and their run locks"},
    {"kavrin_foundation_archives", "archive_bit7z.cpp.o", "std::filesystem::remove_all", "the temporary folder of a copy between archives"},
    {"kavrin_foundation_archives", "streams.cpp.o", "ftruncate", "a 7z archive under its temporary name"},
    {"kavrin_foundation_archives", "writer.cpp.o", "fchmod", "a 7z archive, under its temporary name, takes the mode of the one it replaces"},
    {"kavrin_foundation_archives", "zip_io.cpp.o", "fchmod", "a file the zip writer made, under its temporary name"},
    {"kavrin_foundation_archives", "archive_zip.cpp.o", "futimens", "a member unpacked, under its temporary name, takes its time"},
    {"kavrin_foundation_archives", "archive_bit7z.cpp.o", "futimens", "a member unpacked, under its temporary name, takes its time"},
    {"kavrin_foundation_archives", "zip_writer.cpp.o", "ftruncate", "a zip archive under its temporary name, and its spill file"},
    {"kavrin_foundation_archives", "zip_writer.cpp.o", "unlink", "a spill file the writer made and holds open"},
    {"kavrin_foundation_archives", "zip_writer.cpp.o", "copy_file_range",
     "a spill file or a member copied whole into a zip archive under its temporary name"},
    {"kavrin_engine", "fix_items.cpp.o", "std::filesystem::remove_all", "a member unpacked into the temporary folder"},
    {"kavrin_engine", "fix_copy.cpp.o", "std::filesystem::last_write_time", "a given folder a fix changed, marked as changed"},
    {"kavrin_engine", "unneeded.cpp.o", "std::filesystem::remove_all", "a member unpacked into the temporary folder"},
    {"kavrin_engine", "rebuilder_write.cpp.o", "std::filesystem::remove_all", "members unpacked into the temporary folder"},
    {"kavrin_gui", "source_command.cpp.o", "std::filesystem::rename", "the datfile a tool exported into the program's cache"},
    {"kavrin_gui", "source_command.cpp.o", "std::filesystem::remove", "a tool's export that failed, in the program's cache"},
    {"kavrin_gui", "source_command.cpp.o", "fchmod", "the datfile a tool exports, under its temporary name in the program's cache"},
    {"kavrin_gui", "datfile_load.cpp.o", "std::filesystem::remove", "a tool's export in the program's cache, out of date"},
    {"kavrin_gui", "profiler_add.cpp.o", "std::filesystem::remove_all", "members unpacked into the temporary folder"},
};

// What a file stream's open reads from, where its stream is a std::ifstream.
constexpr const char* kFileBufferOpen = "std::basic_filebuf::open";
constexpr const char* kReadStream = "std::basic_ifstream";

// The call an undefined symbol (as "nm -C" writes it) stands for; empty when
// it is none that changes a file. A type's virtual tables stand for it.
std::string calledSymbol(std::string symbol) {
    static const std::set<std::string> system{
        "unlink",    "unlinkat",  "rename",   "renameat", "renameat2", "remove",    "rmdir",      "link",
        "linkat",    "symlink",   "symlinkat", "truncate", "ftruncate", "truncate64", "ftruncate64", "creat",
        "creat64",   "syscall",   "chmod",    "fchmod",   "fchmodat",  "lchmod",    "futimens",   "utimensat",
        "utimes",    "lutimes",   "futimes",  "futimesat", "utime",    "mmap",      "mmap64",
        "copy_file_range", "sendfile", "sendfile64", "fallocate", "fallocate64", "openat2",
        "splice", "vmsplice", "tee"};
    if (system.contains(symbol)) return symbol;
    for (const char* table : {"vtable for ", "VTT for ", "construction vtable for ", "typeinfo for "})
        if (symbol.starts_with(table)) symbol.erase(0, std::string(table).size());
    static const std::regex function(
        R"(^(std::filesystem::(remove|remove_all|rename|resize_file|create_hard_link|create_symlink|)"
        R"(create_directory_symlink|copy_symlink|copy_file|copy|permissions)|)"
        R"(QFile::(remove|rename|link|resize|moveToTrash|setPermissions)|)"
        R"(QFileDevice::(resize|setPermissions|setFileTime)|QDir::(remove|rename|rmdir|rmpath|removeRecursively))\()");
    static const std::regex type(R"(^(std::basic_o?fstream|std::basic_ifstream|QSaveFile)(<|::))");
    std::smatch match;
    if (std::regex_search(symbol, match, function) || std::regex_search(symbol, match, type)) return match.str(1);
    // Read with a name alone or with an error code; given a time, set.
    if (symbol.starts_with("std::filesystem::last_write_time(") && symbol.find("time_point") != std::string::npos)
        return "std::filesystem::last_write_time";
    if (symbol.starts_with("std::basic_filebuf<") && symbol.find(">::open(") != std::string::npos)
        return kFileBufferOpen;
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
    // A file buffer opened by an object that reads through a std::ifstream
    // is that stream's read (its open inlined); a std::ifstream is no call.
    // A buffer opened for writing directly is the source check's to see.
    std::set<std::pair<std::string, std::string>> reading;
    for (const auto& [library, object, call] : seen)
        if (call == kReadStream) reading.emplace(library, object);
    std::erase_if(seen, [&](const auto& reference) {
        const auto& [library, object, call] = reference;
        return call == kReadStream || (call == kFileBufferOpen && reading.contains({library, object}));
    });
    for (const auto& reference : seen) {
        const auto& library = std::get<0>(reference);
        const auto& object = std::get<1>(reference);
        const auto& call = std::get<2>(reference);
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

TEST(ObjectCalls, OnlyListedObjectsReferToCallsThatChangeFiles) {
    namespace fs = std::filesystem;
    const fs::path build = KAVRIN_OBJECT_BINARY_DIR;
    std::map<std::string, std::string> nmOutput;
    std::istringstream libraries(KAVRIN_OBJECT_LIBRARIES);  // "name=path in the build" separated by "|"
    for (std::string item; std::getline(libraries, item, '|');) {
        const auto equals = item.find('=');
        ASSERT_NE(equals, std::string::npos) << item;
        const fs::path archive = build / item.substr(equals + 1);
        ASSERT_TRUE(fs::is_regular_file(archive)) << archive << " is not built";
        int status = 0;
        nmOutput[item.substr(0, equals)] = commandOutput("nm -A -u -C '" + archive.string() + "'", status);
        ASSERT_EQ(status, 0) << "nm failed on " << archive;
    }
    ASSERT_TRUE(nmOutput.contains("kavrin_foundation_files"));
    const auto verdict = judgeObjects(nmOutput, kAllowedObjects);
    EXPECT_EQ(verdict.offenders, std::vector<std::string>{})
        << "a user's file is changed only through the door (foundation/files), by the calls listed there; "
           "an object that changes the program's own files goes on the list of this test with the reason";
    EXPECT_EQ(verdict.unmatched, std::vector<std::string>{}) << "the list names only objects that refer to their calls";
}

// The check itself, on lines as nm writes them.
TEST(ObjectCalls, TheCheckReadsWhatEachObjectRefersTo) {
    const std::vector<AllowedObject> allowed{{"kavrin_engine", "fix_items.cpp.o", "std::filesystem::remove_all", "test"},
                                             {"kavrin_foundation_files", "user_files.cpp.o", "unlinkat", "test"}};
    const std::string listed =
        "/b/libkavrin_engine.a:fix_items.cpp.o:                 U std::filesystem::remove_all(std::filesystem::__cxx11::path const&)\n";
    // A line of nm for an object of the engine's library.
    auto engine = [](const std::string& object, const std::string& symbol) {
        return "/b/libkavrin_engine.a:" + object + ":    U " + symbol + "\n";
    };
    auto stream = [](const std::string& kind) { return "std::basic_" + kind + "<char, std::char_traits<char> >"; };
    const std::string bufferOpen = stream("filebuf") + "::open(char const*, std::_Ios_Openmode)";
    const std::string path = "std::filesystem::__cxx11::path const&";
    struct Case {
        const char* what;
        std::map<std::string, std::string> nm;
        std::vector<std::string> offenders;
        std::vector<std::string> unmatched;
    };
    const std::vector<Case> cases{
        {"the listed reference", {{"kavrin_engine", listed}}, {}, {}},
        {"the door's listed call",
         {{"kavrin_engine", listed},
          {"kavrin_foundation_files", "/b/libkavrin_foundation_files.a:user_files.cpp.o:    U unlinkat\n"}},
         {},
         {}},
        {"the door's objects are checked as any other",
         {{"kavrin_engine", listed},
          {"kavrin_foundation_files",
           "/b/libkavrin_foundation_files.a:user_files.cpp.o:    U unlinkat\n"
           "/b/libkavrin_foundation_files.a:user_files.cpp.o:    U fchmod\n"
           "/b/libkavrin_foundation_files.a:backup.cpp.o:    U unlinkat\n"}},
         {"kavrin_foundation_files:backup.cpp.o: unlinkat", "kavrin_foundation_files:user_files.cpp.o: fchmod"},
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
        // Optimised, a stream's open is the file buffer's: a std::ifstream's is a read.
        {"an ifstream's read, its open inlined",
         {{"kavrin_engine", listed + engine("datfile.cpp.o", bufferOpen) +
                                engine("datfile.cpp.o", "VTT for " + stream("ifstream")) +
                                engine("datfile.cpp.o", "vtable for " + stream("ifstream"))}},
         {},
         {}},
        {"a file buffer opened without an ifstream",
         {{"kavrin_engine", listed + engine("fix_sets.cpp.o", bufferOpen) +
                                engine("datfile.cpp.o", "vtable for " + stream("ifstream"))}},
         {"kavrin_engine:fix_sets.cpp.o: std::basic_filebuf::open"},
         {}},
        {"an ofstream's write, inlined beside an ifstream's read",
         {{"kavrin_engine", listed + engine("fix_sets.cpp.o", bufferOpen) +
                                engine("fix_sets.cpp.o", "vtable for " + stream("ifstream")) +
                                engine("fix_sets.cpp.o", "VTT for " + stream("ofstream")) +
                                engine("io.cpp.o", "vtable for " + stream("fstream"))}},
         {"kavrin_engine:fix_sets.cpp.o: std::basic_ofstream", "kavrin_engine:io.cpp.o: std::basic_fstream"},
         {}},
        {"changes of mode and times, and mappings",
         {{"kavrin_engine",
           listed + engine("fix_copy.cpp.o", "fchmod") + engine("fix_copy.cpp.o", "futimens") +
               engine("fix_copy.cpp.o", "utimensat") + engine("fix_copy.cpp.o", "chmod") +
               engine("fix_copy.cpp.o", "mmap") +
               engine("fix_copy.cpp.o", "std::filesystem::permissions(" + path +
                                            ", std::filesystem::perms, std::filesystem::perm_options, "
                                            "std::error_code&)") +
               engine("fix_copy.cpp.o", "std::filesystem::last_write_time(" + path +
                                            ", std::chrono::time_point<std::filesystem::__file_clock, "
                                            "std::chrono::duration<long, std::ratio<1l, 1000000000l> > >)") +
               engine("scanner.cpp.o", "std::filesystem::last_write_time(" + path + ")") +
               engine("scanner.cpp.o", "std::filesystem::last_write_time(" + path + ", std::error_code&)")}},
         {"kavrin_engine:fix_copy.cpp.o: chmod", "kavrin_engine:fix_copy.cpp.o: fchmod",
          "kavrin_engine:fix_copy.cpp.o: futimens", "kavrin_engine:fix_copy.cpp.o: mmap",
          "kavrin_engine:fix_copy.cpp.o: std::filesystem::last_write_time",
          "kavrin_engine:fix_copy.cpp.o: std::filesystem::permissions", "kavrin_engine:fix_copy.cpp.o: utimensat"},
         {}},
        {"writes by descriptor other than write(), an open whose flags are in a struct, a call by number",
         {{"kavrin_engine", listed + engine("fix_copy.cpp.o", "copy_file_range") + engine("fix_copy.cpp.o", "sendfile") +
                                engine("fix_copy.cpp.o", "sendfile64") + engine("fix_copy.cpp.o", "fallocate") +
                                engine("fix_copy.cpp.o", "fallocate64") + engine("fix_copy.cpp.o", "openat2") +
                                engine("fix_copy.cpp.o", "posix_fallocate") + engine("fix_copy.cpp.o", "write") +
                                engine("fix_copy.cpp.o", "splice") + engine("fix_copy.cpp.o", "vmsplice") +
                                engine("fix_copy.cpp.o", "tee") + engine("fix_copy.cpp.o", "pipe2") +
                                engine("scanner.cpp.o", "syscall")}},
         {"kavrin_engine:fix_copy.cpp.o: copy_file_range", "kavrin_engine:fix_copy.cpp.o: fallocate",
          "kavrin_engine:fix_copy.cpp.o: fallocate64", "kavrin_engine:fix_copy.cpp.o: openat2",
          "kavrin_engine:fix_copy.cpp.o: sendfile", "kavrin_engine:fix_copy.cpp.o: sendfile64",
          "kavrin_engine:fix_copy.cpp.o: splice", "kavrin_engine:fix_copy.cpp.o: tee",
          "kavrin_engine:fix_copy.cpp.o: vmsplice", "kavrin_engine:scanner.cpp.o: syscall"},
         {}},
        // The sanitizers' instrumentation names its own runtime, never the
        // call: the call is still named beside it.
        {"an object built with the sanitizers",
         {{"kavrin_engine", listed + engine("fix_copy.cpp.o", "__asan_report_load8") +
                                engine("fix_copy.cpp.o", "__asan_memcpy") +
                                engine("fix_copy.cpp.o", "__ubsan_handle_type_mismatch_v1") +
                                engine("fix_copy.cpp.o", "unlinkat")}},
         {"kavrin_engine:fix_copy.cpp.o: unlinkat"},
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
