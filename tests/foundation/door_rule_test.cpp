// The rule of foundation/files/user_files.h, kept by a check of the
// program's own sources: no call removes, renames, links, replaces or writes
// into a file but in the places named below, each with its reason: the
// door's own functions, and the places that change only the program's own
// files (its temporary folders, locks, settings, results, leftovers).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "door_calls.h"

namespace kavrin::test {
namespace {

namespace fs = std::filesystem;

// A place where a call is allowed: the file, the function it stands in and
// the call, as findSourceCalls names them, and what each call there is made
// on (its arguments as written, without blanks): so many calls, no more,
// and none turned on another file.
struct Allowed {
    // Compared whole with Source::file, so it must be the path relative to the source tree with
    // forward slashes, as in "foundation/run/leftovers.cpp". A file that is moved or renamed needs
    // its entries changed too: its calls turn up as offenders under the new path, and the old
    // entries as unmatched.
    const char* file;
    // Written as findSourceCalls reports it: with the class but without namespaces, so a
    // constructor is "SpillFile::SpillFile" and a free function just "stopJournal". Parameters are
    // no part of the name, so overloads in one file share an entry and its count.
    const char* function;
    // The finder's own name for the call, not the spelling in the source: ::open and ::openat are
    // both "open for writing", std::filesystem::remove_all is "fs::remove_all", and the remove of
    // <cstdio> is plain "remove". An entry with the source's spelling would match nothing.
    const char* call;
    // One text for each call in the function, so its size is the number of calls allowed. Two
    // calls with the same arguments need the text twice, as for fs::create_hard_link in
    // transferFile. The order is free. The comparison is exact: a blank that parts two words
    // stays, as in "sizeof value", and renaming a variable in the source means changing the text
    // here.
    std::vector<std::string> on;
    // For the reader of the list only: judge doesn't compare it or put it in its messages.
    const char* why;
};

// Give each file, function and call one entry and put further calls into its `on`. judge takes the
// first entry that fits, so a second one for the same place would add nothing to what is allowed,
// yet still be checked for its own count. An entry for a kCallerBound function called below
// foundation/files/ can't be met, since judge leaves those calls out. The order of the entries
// doesn't matter.
const std::vector<Allowed> kAllowed{
    // The door.
    {"foundation/files/user_files.cpp", "removeAside", "unlinkat", {"at.folder(),aside.c_str(),folder?AT_REMOVEDIR:0"},
     "the door removes the file it set aside"},
    {"foundation/files/user_files.cpp", "replaceUserFile", "unlinkat", {"at.folder(),aside.c_str(),0"},
     "the door drops the file it set aside once the replacement holds the name"},
    {"foundation/files/user_files.cpp", "removeEmptyFolder", "unlinkat", {"at.folder(),at.name().c_str(),AT_REMOVEDIR"},
     "the door removes a folder only while empty, within the folder it opened"},
    {"foundation/files/file_transfer.cpp", "checkArrived", "fs::remove", {"destination,ec"},
     "a copy the transfer made that did not arrive as checked"},
    {"foundation/files/file_transfer.cpp", "transferFile", "fs::create_hard_link",
     {"source,destination", "source,destination"},
     "a new name for a file, never over one"},
    {"foundation/files/file_transfer.cpp", "transferFile", "fs::create_symlink", {"fs::absolute(source),destination"},
     "a link at a free name"},
    {"foundation/files/file_transfer.cpp", "transferFile", "fs::remove", {"destination,ignored"},
     "the transfer's own copy, undone"},
    {"foundation/files/file_transfer.cpp", "placeLink", "fs::create_symlink", {"text,destination", "whole,destination"},
     "a moved link's new text at a free name, tried twice"},
    {"foundation/files/file_transfer.cpp", "placeLink", "fs::remove", {"destination,ec", "destination,ec"},
     "the link it placed that leads elsewhere, undone"},
    {"foundation/files/file_transfer.cpp", "removeMovedLink", "fs::remove", {"destination,ignored"},
     "the set file placed for a link that can't go, undone"},
    {"foundation/files/file_transfer.cpp", "hardLinkToFile", "linkat",
     {"AT_FDCWD,source.c_str(),AT_FDCWD,destination.c_str(),AT_SYMLINK_FOLLOW"},
     "a new name for the file a link leads to"},
    {"foundation/files/file_transfer.cpp", "hardLinkToFile", "fs::remove", {"destination,ignored"},
     "a name the transfer made that did not arrive as checked"},
    {"foundation/files/file_transfer.cpp", "copyArchiveEntries", "fs::remove_all", {"temp", "temp,ignored"},
     "members unpacked into the temporary folder"},
    {"foundation/files/file_transfer.cpp", "copyIntoTemporary", "fchmod", {"out,info.st_mode&07777"},
     "the copy, under its temporary name, takes its source's mode"},
    {"foundation/files/file_transfer.cpp", "copyIntoTemporary", "copy_file_range", {"in,nullptr,out,nullptr,1u<<30,0"},
     "the copy, under its temporary name, written in the kernel"},
    {"foundation/files/user_files.cpp", "touchName", "utimensat",
     {"AT_FDCWD,plainName(path).c_str(),times,AT_SYMLINK_NOFOLLOW"},
     "the door sets a name's own time, never that of what a link leads to"},
    // The rename that never takes a borne name, which the door is built on.
    {"foundation/common/rename_no_replace.cpp", "renameNoReplaceAt", "renameat2",
     {"fromFolder,from,toFolder,to,RENAME_NOREPLACE"},
     "the rename with RENAME_NOREPLACE"},
    {"foundation/common/rename_no_replace.cpp", "renameNoReplaceAt", "linkat", {"fromFolder,from,toFolder,to,0"},
     "its fallback where renameat2 is missing: a new name for the file, never over one"},
    {"foundation/common/rename_no_replace.cpp", "renameNoReplaceAt", "unlinkat", {"fromFolder,from,0", "toFolder,to,0"},
     "its fallback drops the old name only once the new one holds the file, or the new one it made"},
    {"foundation/common/rename_no_replace.cpp", "renameNoReplaceAt", "renameat", {"fromFolder,from,toFolder,to"},
     "its last fallback, only where the target was found free"},
    // The program's own files.
    {"foundation/settings/temp_folder.cpp", "removeContents", "unlinkat",
     {"folder,name.c_str(),0", "folder,name.c_str(),AT_REMOVEDIR"},
     "inside a tool's temporary folder"},
    {"foundation/settings/temp_folder.cpp", "removeAbandonedTempFolders", "unlinkat",
     {"parent,name.c_str(),AT_REMOVEDIR", "folder,kRunLockName,0", "parent,name.c_str(),AT_REMOVEDIR"},
     "the temporary folders and run locks of runs that ended"},
    {"foundation/settings/temp_folder.cpp", "renameRunFolderAway", "renameat",
     {"parent,name.c_str(),parent,doomed.c_str()"},
     "a temporary folder taken aside before it goes"},
    {"foundation/settings/temp_folder.cpp", "removeRunFolder", "unlinkat",
     {"folder,kRunLockName,0", "parent,name.c_str(),AT_REMOVEDIR"},
     "a run's own temporary folder and lock"},
    {"foundation/settings/temp_folder.cpp", "Settings::removeTempFoldersAtStop", "unlinkat",
     {"placeholder.parent,placeholder.name.c_str(),0"},
     "a placeholder of the run's own, still the file it made"},
    {"foundation/run/folder_locks.cpp", "removeUnheldLockFiles", "unlinkat", {"directory,entry->d_name,0"},
     "lock files no run holds"},
    {"foundation/run/folder_locks.cpp", "FolderLocks::dropHeld", "unlinkat", {"directory_,name.c_str(),0"},
     "the lock files of the folders a run changes"},
    {"foundation/run/folder_locks.cpp", "FolderLocks::removeInsideFile", "unlinkat", {"inside.folder,name.c_str(),0"},
     "a lock file inside a folder, still the empty one held"},
    {"foundation/run/folder_locks.cpp", "FolderLocks::lockInside", "fchmod", {"fd,mode"},
     "a lock file made inside a folder, given the mode of the folder's other users"},
    {"foundation/run/folder_locks.cpp", "FolderLocks::lockInside", "open for writing",
     {"directory,name.c_str(),O_RDWR|O_NOFOLLOW|O_NONBLOCK|O_CLOEXEC"},
     "a lock file, opened to be locked"},
    {"foundation/files/run_journal.cpp", "openJournal", "renameat",
     {"journal.directory,fresh.c_str(),journal.directory,named.c_str()"},
     "a journal named once it is locked, in the journals' folder"},
    {"foundation/files/run_journal.cpp", "openJournal", "unlinkat",
     {"journal.directory,fresh.c_str(),0", "journal.directory,named.c_str(),0"},
     "a journal of the run's own that could not be locked, named or put on disk"},
    {"foundation/files/run_journal.cpp", "stopJournal", "unlinkat", {"journal.directory,journal.name.c_str(),0"},
     "the run's own journal at a stop, with nothing aside"},
    {"foundation/files/run_journal.cpp", "endJournalRun", "unlinkat", {"journal.directory,journal.name.c_str(),0"},
     "the run's own journal, with nothing left aside"},
    {"foundation/files/journal_settling.cpp", "forEachBearing", "unlinkat", {"directory,entry->d_name,0"},
     "an unnamed journal of a run that is gone"},
    {"foundation/files/journal_settling.cpp", "keepForWaited", "renameat",
     {"journal.directory,fresh.c_str(),journal.directory,named.c_str()"},
     "a journal kept for the folders it waits for, named once it is whole"},
    {"foundation/files/journal_settling.cpp", "keepForWaited", "unlinkat",
     {"journal.directory,fresh.c_str(),0", "journal.directory,journal.name.c_str(),0"},
     "the journal that could not be written whole, or the one it takes the place of"},
    {"foundation/files/journal_settling.cpp", "InterruptedRunJournals::settle", "unlinkat",
     {"journal.directory,journal.name.c_str(),0"},
     "a journal of an interrupted run, settled"},
    {"foundation/run/leftovers.cpp", "discardTemporary", "fs::remove_all", {"temp,ignored", "*found,ignored"},
     "a temporary of the program's, given up"},
    {"foundation/run/leftovers.cpp", "removeLiveTemporaries", "fs::remove_all", {"path,ec"},
     "the run's temporaries at a stop"},
    {"foundation/run/leftovers.cpp", "removeFromItsFolder", "unlinkat",
     {"folder->second->fd(),fs::path(path).filename().c_str(),0"},
     "a temporary file of the program's, given up in the folder it was made in"},
    {"foundation/run/leftovers.cpp", "leftoverAt", "fs::remove_all", {"entry.path(),ec"},
     "a leftover temporary of a killed run"},
    {"foundation/run/leftovers.cpp", "removeDeadLeftoverFiles", "unlink", {"it->path().c_str()"},
     "leftover temporaries of killed runs"},
    {"foundation/run/output_file.cpp", "writeStream", "open for writing",
     {"path.c_str(),O_WRONLY|O_NOCTTY|O_CLOEXEC|(fifo?O_NONBLOCK:0)"},
     "a FIFO or device named as a result"},
    {"foundation/run/output_file.cpp", "keepAttributes", "fchmod", {"fd,old.st_mode&07777"},
     "a result's temporary takes the mode of the result it replaces"},
    {"foundation/run/output_file.cpp", "writeFile", "fs::rename", {"temporary,file,ec"},
     "results and settings the program writes"},
    {"foundation/run/output_file.cpp", "removeOutputFile", "unlink", {"path.c_str()"},
     "a result of the program's, a fixdat with nothing left"},
    {"foundation/archives/zip/zip_writer.cpp", "SpillFile::SpillFile", "unlink", {"name.c_str()"},
     "a spill file the writer made and holds open"},
    {"foundation/archives/zip/zip_writer.cpp", "SpillFile::truncate", "ftruncate", {"fd_,static_cast<off_t>(size)"},
     "the writer's spill file"},
    {"foundation/archives/zip/zip_writer.cpp", "ZipWriter::copySpilled", "copy_file_range",
     {"spilled.fd(),&inOff,out_.fd(),&outOff,static_cast<std::size_t>(std::min<std::uint64_t>(left,1u<<30)),0"},
     "the writer's spill file into the archive under its temporary name"},
    {"foundation/archives/zip/zip_writer.cpp", "ZipWriter::copyMember", "copy_file_range",
     {"file.fd(),&inOff,out_.fd(),&outOff,static_cast<std::size_t>(std::min<std::uint64_t>(left,1u<<30)),0"},
     "a member copied whole into the archive under its temporary name"},
    {"foundation/archives/zip/zip_writer.cpp", "ZipWriter::addFrom", "ftruncate",
     {"out_.fd(),static_cast<off_t>(dataStart)"},
     "the archive under its temporary name"},
    {"foundation/archives/zip/zip_io.cpp", "OutputFile::setMode", "fchmod", {"fd_,static_cast<mode_t>(mode&07777)"},
     "a file the writer made, under its temporary name"},
    {"foundation/archives/archive_zip.cpp", "extractMember", "futimens", {"out.fd(),times"},
     "a member unpacked, under its temporary name, takes the time the archive holds"},
    {"foundation/archives/sevenzip/writer.cpp", "writeSevenZip", "fchmod", {"fd,old.st_mode&07777"},
     "the archive, under its temporary name, takes the mode of the one it replaces"},
    {"foundation/archives/archive_bit7z.cpp", "FileSink::finish", "futimens", {"f.fd,times"},
     "a member unpacked, under its temporary name, takes the time the archive holds"},
    {"foundation/archives/sevenzip/streams.cpp", "FileOutStream::SetSize", "ftruncate",
     {"fd_,static_cast<off_t>(newSize)"},
     "the archive under its temporary name"},
    {"foundation/archives/archive_bit7z.cpp", "ArchiveBit7z::copyFiles", "fs::remove_all", {"tempFolder,ec"},
     "the temporary folder of a copy between archives"},
    {"scanner/fix_copy.cpp", "Scanner::touchFolders", "fs::last_write_time",
     {"current,fs::file_time_type::clock::now(),ignored"},
     "a given rom or sample folder a fix changed, marked as changed; the names below it go through the door"},
    {"scanner/fix_items.cpp", "Scanner::addFixableMissingDisks", "fs::remove_all", {"file.parent_path(),ec"},
     "a member unpacked into the temporary folder"},
    {"scanner/unneeded.cpp", "Scanner::unpackDiskImage", "fs::remove_all", {"folder,ignored", "folder,ec"},
     "a member unpacked into the temporary folder"},
    {"rebuilder/rebuilder_write.cpp", "Rebuilder::assembleArchive", "fs::remove_all", {"temp,ignored"},
     "members unpacked into the temporary folder"},
    {"foundation/run/output_file.cpp", "FifoWriterHeld::FifoWriterHeld", "open for writing",
     {"path.c_str(),O_WRONLY|O_NOCTTY|O_CLOEXEC|O_NONBLOCK"},
     "a FIFO named as the datfile, held open while the run writes"},
    {"cli/program.cpp", "runProgram", "open for writing",
     {"\"/dev/null\",standard==STDIN_FILENO?O_RDONLY:O_WRONLY"},
     "/dev/null in place of a standard stream the caller closed"},
    {"gui/source/source_command.cpp", "createXmlExport", "fchmod", {"fd,0644"},
     "the datfile a tool exports into the program's cache, under its temporary name"},
    {"gui/source/source_command.cpp", "createXmlExport", "fs::rename", {"temp,target,ec"},
     "the datfile a tool exported into the program's cache"},
    {"gui/source/source_command.cpp", "createXmlExport", "fs::remove", {"temp,ec"},
     "a tool's export that failed, in the program's cache"},
    {"gui/source/source_command.cpp", "runToFile", "open for writing", {"\"/dev/null\",O_RDWR"},
     "/dev/null, the standard input of a tool"},
    {"gui/source/datfile_load.cpp", "loadDatfileSource", "fs::remove", {"source,ec"},
     "a tool's export in the program's cache, out of date"},
    {"gui/profiler/profiler_add.cpp", "AddRun::takeFromArchive", "fs::remove_all", {"temp,ec"},
     "members unpacked into the temporary folder"},
    {"gui/shell/app.cpp", "KavrinUIApp::lockSettings", "open for writing",
     {"lockFile.c_str(),O_RDWR|O_CREAT|O_NOFOLLOW|O_CLOEXEC,0600"},
     "the lock file of the GUI's settings"},
    // The callers of the functions that act on what their caller names.
    {"foundation/common/rename_no_replace.cpp", "renameNoReplace", "renameNoReplaceAt",
     {"AT_FDCWD,from.c_str(),AT_FDCWD,to.c_str(),ec"},
     "the same rename, by path"},
    {"foundation/run/leftovers.cpp", "renameTemporaryInto", "renameNoReplace", {"temp,target,ec"},
     "a listed temporary of the program's given its final name, never over one"},
    {"foundation/run/leftovers.cpp", "renameTemporaryInto", "renameNoReplaceAt",
     {"folder->fd(),from.c_str(),folder->fd(),to.c_str(),ec", "folder->fd(),to.c_str(),folder->fd(),from.c_str(),ignored"},
     "a listed temporary given its final name within the folder it was made in, and that rename undone"},
    {"foundation/archives/archive_bit7z.cpp", "FileSink::finish", "renameNoReplace",
     {"files_[i].temp,destinations_[i],ec"},
     "members unpacked under temporary names, given their own names, never over one"},
    {"foundation/settings/xml_file.cpp", "writeXmlFile", "writeOutputFile",
     {"path,[source](int fd){return writeTo(*source,fd);},reason,unchanged"},
     "an XML document of the program's, written where its output leads"},
    {"foundation/settings/xml_file.cpp", "saveXmlDocument", "writeXmlFile", {"document,path,reason,false,texts"},
     "an XML document of the program's"},
    {"foundation/settings/settings.cpp", "Settings::save", "writeXmlFile", {"document_,path,reason,true"},
     "the program's settings"},
    {"dir2dat/dir2dat_run.cpp", "Dir2Dat::run", "writeXmlFile", {"document,outputPath,reason,false,XmlTexts::Escaped"},
     "the datfile dir2dat writes, at the output the user named"},
    {"scanner/fixdat.cpp", "Fixdat::write", "removeOutputFile", {"file,writeInstead,reason"},
     "a fixdat of the program's with nothing left to list"},
    {"scanner/fix_copy.cpp", "setAsideWantedNames", "renameNoReplace", {"to,aside,ec"},
     "a file at a name a set's file takes steps aside under a free name: nothing replaced, nothing removed"},
    {"scanner/fix_copy.cpp", "Scanner::copyEntries", "renameNoReplace", {"folder,aside,ec"},
     "a file where its set's folder goes steps aside under a free name: nothing replaced, nothing removed"},
    {"scanner/fix_sets.cpp", "moveIntoOwnFolder", "renameNoReplace", {"file,aside,ec", "aside,file,ignored"},
     "a file steps aside under a passing name on its way into its set's folder, and back where that fails"},
    {"gui/profiler/library.cpp", "saveProfilesCache", "writeXmlFile", {"document,file,reason"},
     "the GUI's cache of its profiles"},
    {"gui/profiler/profile_settings.cpp", "writeProfileSettings", "writeXmlFile", {"document,path,reason"},
     "a profile's settings"},
    {"gui/profiler/profile_settings.cpp", "ProfilerUIDlg::openProfile", "writeXmlFile", {"document,path,reason"},
     "a profile's settings"},
    {"gui/profiler/profiler_commands.cpp", "ProfilerUIDlg::importExecutable", "writeXmlFile",
     {"document,target,reason"},
     "a datfile a tool exported, imported into the profiles' library"},
    {"gui/profiler/profiler_add.cpp", "AddRun::place", "renameNoReplace", {"source,destination,ec"},
     "a file added to the profiles' library, moved to a free name, never over one"},
    {"gui/profiler/profiler_folders.cpp", "moveNoReplace", "renameNoReplace", {"from,to,ec"},
     "a profile moved between the library's folders, never over a name"},
    {"gui/profiler/profiler_folders.cpp", "moveWithCompanions", "moveNoReplace",
     {"from,to,ec", "companionFrom,companionTo,ec"},
     "a profile and the files beside it moved between the library's folders, never over a name"},
};

// The program's functions outside the door that turn a listed call on what
// their caller names, and check nothing of it themselves: a no-replace
// rename of any two names, the write or removal of a result at any path,
// and the wrappers of those that pass the name on. Any caller could aim
// them at a user's file, so each call of one is judged as the calls they
// make: only in a listed place, on what it names.
const std::set<std::string> kCallerBound{"renameNoReplace", "renameNoReplaceAt", "writeOutputFile",
                                         "removeOutputFile", "writeXmlFile", "moveNoReplace"};

// One file as judge sees it. The tests below build these by hand, so the rule can be tried on a
// few lines of text without any file on disk.
struct Source {
    // More than a label: the ending decides whether its aliases reach the other files, the
    // beginning whether it counts as the door's folder, and the whole is what Allowed::file is
    // compared with.
    std::string file;  // relative to the source tree
    // The whole file, comments included, because the line numbers in the messages are counted from
    // its start.
    std::string text;
};

// The two directions of the check. The rule holds only when both lists are empty: offenders are
// calls the list doesn't cover, unmatched are entries the sources don't bear out. Both hold
// finished messages, which the tests compare word for word.
struct Verdict {
    // Also takes a call in a listed place whose arguments are not among those listed, even when
    // the number of calls is right.
    std::vector<std::string> offenders;  // calls in no listed place, or more than it allows
    std::vector<std::string> unmatched;  // listed places that no longer make their calls
};

// Gathers the names the headers share, groups the calls of all sources by file, function and call,
// then compares the groups with the list in both directions. It reads nothing from disk and keeps
// nothing between runs. `callerBound` can be replaced so that a test can bring its own wrapper
// functions; it steers both what the finder looks for and what is left out for the door's folder.
Verdict judge(const std::vector<Source>& sources, const std::vector<Allowed>& allowed,
             const std::set<std::string>& callerBound = kCallerBound) {
    // Starts with fs standing for std::filesystem, the default of SharedNames, so fs:: calls are
    // recognised even where no header declares the alias.
    SharedNames shared;
    // Without this the finder would pass over the calls of these functions, and their listed
    // callers would all come out as unmatched with 0 calls.
    shared.callerBound = callerBound;
    // A pass of its own before any calls are looked for: a source may sort ahead of the header
    // whose alias it uses. With "namespace stdfs = std::filesystem;" in a header, stdfs::remove in
    // scanner/fix.cpp is found as fs::remove, whether or not that source includes the header. The
    // aliases a .cpp file declares are not passed on to others; the finder reads them from that
    // file's own text.
    for (const auto& source : sources)
        if (source.file.ends_with(".h") || source.file.ends_with(".hpp")) collectSharedNames(source.text, shared);
    using Place = std::tuple<std::string, std::string, std::string>;
    std::map<Place, std::vector<SourceCall>> made;
    // Works file by file, and since the path is part of the key, functions of the same name in two
    // files stay apart and need an entry each.
    for (const auto& source : sources)
        for (const auto& call : findSourceCalls(source.text, shared)) {
            // The door acts on what it is given, each step judged by its own
            // checks: its calls of those functions are its own.
            if (callerBound.contains(call.call) && source.file.starts_with("foundation/files/")) continue;
            // Only calls that got past the exemption above are counted. The exemption covers the
            // wrappers alone: a direct fs::remove or unlinkat in the door's folder still lands
            // here and needs its entry.
            made[{source.file, call.function, call.call}].push_back(call);
        }
    Verdict verdict;
    // First direction: every place that makes calls must be on the list, with room for all of
    // them.
    for (const auto& [place, calls] : made) {
        // These three refer into the key held by `made`, which is not changed from here on, so the
        // lambdas below can use them without copies.
        const auto& file = std::get<0>(place);
        const auto& function = std::get<1>(place);
        const auto& call = std::get<2>(place);
        // All three parts must agree: the same call in another function of a listed file, or
        // another call in a listed function, finds no entry.
        const auto entry = std::find_if(allowed.begin(), allowed.end(), [&](const Allowed& a) {
            return file == a.file && function == a.function && call == a.call;
        });
        // A place without an entry is allowed 0 calls. Since a place is in `made` only if it has
        // at least one call, the count check below always catches it and leaves the loop round, so
        // `entry` is never followed when it is the end of the list.
        const std::size_t times = entry == allowed.end() ? 0 : entry->on.size();
        // Builds the common start of a message, such as "foundation/run/own.cpp:6: unlinkat in no
        // function" for a table at namespace scope. The tests compare these words exactly, so a
        // change here means changing their expected texts.
        auto where = [&](const SourceCall& c) {
            return file + ":" + std::to_string(c.line) + ": " + call + " in " +
                   (function.empty() ? "no function" : function);
        };
        // With too many calls, each one is reported and not just the surplus, because the count
        // can't tell which is the new one. Two unlinkat calls where one is listed give two
        // messages, both ending in "(2 calls, 1 listed)". A place that isn't listed at all gets no
        // such ending.
        if (calls.size() > times) {
            for (const auto& c : calls)
                verdict.offenders.push_back(where(c) + (times > 0 ? " (" + std::to_string(calls.size()) + " calls, " +
                                                                        std::to_string(times) + " listed)"
                                                                  : ""));
            // The arguments are not compared once the count is exceeded, so no call is reported
            // twice. This also keeps a place without an entry away from the use of `entry` below.
            continue;
        }
        // As many calls as listed: each made on what the list names.
        std::vector<std::string> listed = entry->on;
        // Pairs calls with listed texts regardless of order, using up one text for each call.
        // There may be fewer calls than texts here; the texts left over are not reported in this
        // loop but by the count in the second direction.
        for (const auto& c : calls) {
            // Finds one equal text, not all of them: where "parent,name.c_str(),AT_REMOVEDIR" is
            // listed twice, the first call takes one copy and the second call the other.
            const auto it = std::find(listed.begin(), listed.end(), c.on);
            // Erasing just the matched text keeps one listed call from covering two. With "a" and
            // "b" listed, two calls on "a" leave the second unmatched and reported, although the
            // count is right.
            if (it != listed.end()) listed.erase(it);
            else verdict.offenders.push_back(where(c) + " on (" + c.on + "), not as listed");
        }
    }
    // Second direction: every entry must still be earned by calls in the sources, so that a
    // permission doesn't outlive the code it was given for and cover a later call unnoticed.
    for (const auto& a : allowed) {
        // The key is built from the same three parts and in the same order as in the first pass.
        // It is looked up, not inserted, so a place without calls is no new entry in the map.
        const auto it = made.find({a.file, a.function, a.call});
        // Counts the calls whatever their arguments. A listed call turned on another file
        // therefore gives one message, among the offenders, and isn't reported here as missing as
        // well.
        const std::size_t count = it == made.end() ? 0 : it->second.size();
        // Only a shortfall counts here; a surplus was already reported above. An entry with one
        // text whose call is gone gives "makes 0 calls fs::remove_all, listed 1".
        if (count < a.on.size())
            verdict.unmatched.push_back(std::string(a.file) + ": " + a.function + " makes " + std::to_string(count) +
                                        " calls " + a.call + ", listed " + std::to_string(a.on.size()));
    }
    // The caller must look at both lists. Nothing in judge itself fails a test, which lets the
    // tests below expect offenders.
    return verdict;
}

// Reads the bytes as they are stored, with no translation of line ends. A file that can't be
// opened gives an empty text, which makes no calls, so any places listed for it show up as
// unmatched.
std::string readText(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Chooses by the last extension, dot included and case as written: "door.cpp" is taken,
// "door.cpp.in" and "door.CPP" are not. judge treats .h and .hpp as headers, so a new header
// ending would have to be added in both places.
bool isSource(const fs::path& file) {
    const auto ext = file.extension().string();
    // Build files, resources and documents in the same folders are left out here, as their text is
    // not C or C++.
    return ext == ".cpp" || ext == ".h" || ext == ".c" || ext == ".hpp";
}

// The check of the real program; the other tests try the checker itself on small texts. It reads
// the sources at run time, so a change in them is judged without this file being touched. When it
// fails, either the call goes through the door or its place is added to kAllowed with a reason.
TEST(DoorRule, NoCallOutsideTheDoorChangesAUsersFile) {
    // The macro comes from the build and must name the top of the source tree, since the paths in
    // the list are relative to it.
    const fs::path root = KAVRIN_SOURCE_DIR;
    std::vector<Source> sources;
    // The folders whose code is held to the rule; the tests' own folder isn't among them. A new
    // top-level folder of program code must be added here, or its calls are not looked at.
    for (const char* folder : {"foundation", "model", "scanner", "rebuilder", "dir2dat", "cli", "gui"}) {
        // Iterating a folder that isn't there would throw. Skipping it lets the test go on, but
        // places listed for files in it then come out as unmatched.
        if (!fs::is_directory(root / folder)) continue;
        // Goes down through all subfolders, without following links to directories, which is the
        // iterator's default. Entries that are not regular files are passed over before anything
        // is read.
        for (const auto& entry : fs::recursive_directory_iterator(root / folder))
            if (entry.is_regular_file() && isSource(entry.path()))
                sources.push_back({entry.path().lexically_relative(root).generic_string(), readText(entry.path())});
    }
    // The order in which a directory is walked is unspecified. Sorting gives the headers to
    // collectSharedNames in the same order on each machine, so what they share is gathered the
    // same way.
    std::sort(sources.begin(), sources.end(), [](const Source& a, const Source& b) { return a.file < b.file; });
    // Stops at once when the root is wrong. Going on would report the whole list as unmatched and
    // hide the plain cause.
    ASSERT_GT(sources.size(), 0u) << "no sources below " << root;
    // Uses the default kCallerBound, so the wrappers' callers are judged here along with the
    // direct calls.
    const auto verdict = judge(sources, kAllowed);
    // Compared with an empty list rather than tested for emptiness, so a failure prints the
    // offending places themselves. EXPECT lets the other direction be reported in the same run.
    EXPECT_EQ(verdict.offenders, std::vector<std::string>{})
        << "a user's file is changed only through the door of foundation/files/user_files.h; "
           "a program's own file goes on the list of this test, with its function and the reason";
    // Fails when a listed call was removed, or its function or file renamed: the entry has to
    // follow the source.
    EXPECT_EQ(verdict.unmatched, std::vector<std::string>{}) << "the list names only places that make their calls";
}

// The calls a line makes, however they are spelt, and what only looks like one.
TEST(DoorRule, TheCheckSeesEverySpellingOfACall) {
    // Keeps just the names and drops line, function and arguments, which other tests cover. No
    // shared names are passed, so fs is known from the defaults of SharedNames alone, and no
    // function counts as bound to its caller: that is why renameNoReplace(a, b, ec) is expected to
    // give nothing here.
    auto calls = [](const std::string& text) {
        std::vector<std::string> names;
        // Keeps the order of the text, so a case with two calls also checks which comes first.
        for (const auto& call : findSourceCalls(text)) names.push_back(call.call);
        return names;
    };
    using Calls = std::vector<std::string>;
    // Each case is a text and the names expected from it, in order; an empty list means nothing
    // may be found. Where the text leaves the effect open, a call is expected to count: fopen with
    // a mode in a variable, open with unknown flags, mmap with unknown protection. An open that
    // must create its file (O_CREAT with O_EXCL) or an unnamed one (O_TMPFILE) is expected not to.
    // One line can give two names: flags holding O_TRUNC count as "O_TRUNC", and the open that
    // uses them again.
    const std::vector<std::pair<std::string, Calls>> cases{
        // Removals and renames, qualified as the program writes them.
        {"fs::remove(path, ec);", {"fs::remove"}},
        {"std::filesystem::remove_all(folder);", {"fs::remove_all"}},
        {"if (::rename(a.c_str(), b.c_str()) == 0) {}", {"rename"}},
        {"::unlinkat(fd, name, 0);", {"unlinkat"}},
        {"fs::copy_file(a, b, fs::copy_options::overwrite_existing);", {"copy over"}},
        {"fs::create_hard_link(a, b);", {"fs::create_hard_link"}},
        {"link(a, b);", {"link"}},
        {"return ::rmdir(p.c_str()) == 0;", {"rmdir"}},
        {"const bool ok = [&] { return ::rename(a, b) == 0; }();", {"rename"}},
        {"::renameat2(from, a, to, b, RENAME_EXCHANGE);", {"renameat2"}},
        {"syscall(SYS_unlinkat, fd, name, 0);", {"syscall"}},
        {"auto drop = &::unlink;", {"unlink"}},
        {"std::function<int(const char*)> drop = &unlink;", {"unlink"}},
        // Calls by number, whatever the number: each is listed with its
        // arguments, the number among them.
        {"int ring = static_cast<int>(syscall(SYS_io_uring_setup, 8, &params));", {"syscall"}},
        {"::syscall(number, fd, name, 0);", {"syscall"}},
        {"long n = syscall(__NR_getrandom, buf, 16, 0);", {"syscall"}},
        {"constexpr long drop = SYS_unlinkat;", {"syscall"}},
        {"auto call = &syscall;", {"syscall"}},
        // A call kept to be made later: in a function pointer, a table, an argument.
        {"int (*drop)(int, const char*, int) = unlinkat;", {"unlinkat"}},
        {"int (*drop)(int, const char*, int);\ndrop = ::unlinkat;", {"unlinkat"}},
        {"const Drop table[] = {unlinkat, unlink};", {"unlinkat", "unlink"}},
        {"const std::map<std::string, Drop> byName{{\"at\", &unlinkat}, {\"plain\", unlink}};", {"unlinkat", "unlink"}},
        {"auto drop = folder ? unlinkat : other;", {"unlinkat"}},
        {"Drop pick() { return rename; }", {"rename"}},
        {"std::invoke(unlinkat, fd, name, 0);", {"unlinkat"}},
        {"using namespace std::filesystem;\nauto drop = static_cast<bool (*)(const path&)>(remove);", {"fs::remove"}},
        {"auto drop = &std::remove;", {"remove"}},
        // Writes into a file.
        {"std::ofstream out(path);", {"std::ofstream"}},
        {"std::fstream io(path, std::ios::in | std::ios::out);", {"std::fstream"}},
        {"std::FILE* f = std::fopen(path.c_str(), \"w\");", {"fopen for writing"}},
        {"FILE* f = fopen(path, \"r+b\");", {"fopen for writing"}},
        {"FILE* f = fopen(path, mode);", {"fopen for writing"}},
        {"int fd = ::open(p.c_str(), O_WRONLY | O_TRUNC);", {"open for writing"}},
        {"int fd = open(p.c_str(), O_RDWR);", {"open for writing"}},
        {"const int flags = O_WRONLY | O_TRUNC;\nint fd = ::open(p.c_str(), flags);", {"O_TRUNC", "open for writing"}},
        {"int fd = ::openat(folder, name, flags, 0600);", {"open for writing"}},
        {"int fd = open(p, O_RDONLY | extra);", {"open for writing"}},
        // Writes through a shared mapping: its protection or flags held in
        // a variable may be writable and shared.
        {"int fd = ::open(p.c_str(), flags);\nvoid* m = ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);",
         {"open for writing", "mmap shared for writing"}},
        {"void* m = mmap(nullptr, n, prot, MAP_SHARED, fd, 0);", {"mmap shared for writing"}},
        {"void* m = ::mmap64(nullptr, n, PROT_WRITE, mapping, fd, 0);", {"mmap shared for writing"}},
        // Writes by descriptor other than write(): an open allowed for one
        // file would let them reach it; and an open whose flags are in a struct.
        {"::copy_file_range(in, nullptr, out, nullptr, n, 0);", {"copy_file_range"}},
        {"if (sendfile(out, in, &at, n) < 0) {}", {"sendfile"}},
        {"::sendfile64(out, in, nullptr, n);", {"sendfile64"}},
        {"fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, n);", {"fallocate"}},
        {"::fallocate64(fd, FALLOC_FL_COLLAPSE_RANGE, at, n);", {"fallocate64"}},
        {"splice(pipe[0], nullptr, fd, &at, n, SPLICE_F_MOVE);", {"splice"}},
        {"if (::vmsplice(pipe[1], &pages, 1, SPLICE_F_GIFT) < 0) {}", {"vmsplice"}},
        {"tee(in, out, n, SPLICE_F_NONBLOCK);", {"tee"}},
        {"open_how how{};\nhow.flags = O_RDONLY;\nint fd = openat2(folder, name, &how, sizeof how);", {"open for writing"}},
        {"int fd = static_cast<int>(::syscall(SYS_openat2, folder, name, &how, sizeof how));", {"syscall"}},
        {"int fd = creat(p.c_str(), 0644);", {"creat"}},
        {"::truncate(p.c_str(), 0);", {"truncate"}},
        {"fs::resize_file(p, 0);", {"fs::resize_file"}},
        // Changes of mode and times, by name and by descriptor.
        {"::chmod(p.c_str(), 0644);", {"chmod"}},
        {"fchmod(fd, 0600);", {"fchmod"}},
        {"::fchmodat(folder, name, 0600, AT_SYMLINK_NOFOLLOW);", {"fchmodat"}},
        {"futimens(fd, times);", {"futimens"}},
        {"::utimensat(AT_FDCWD, p.c_str(), times, 0);", {"utimensat"}},
        {"utimes(p, tv);", {"utimes"}},
        {"fs::permissions(p, fs::perms::owner_all);", {"fs::permissions"}},
        {"std::filesystem::permissions(p, perms, fs::perm_options::add, ec);", {"fs::permissions"}},
        {"fs::last_write_time(p, fs::file_time_type::clock::now());", {"fs::last_write_time"}},
        {"std::error_code ec;\nfs::last_write_time(p, when, ec);", {"fs::last_write_time"}},
        {"file.setPermissions(QFileDevice::ReadOwner);", {"QFile::setPermissions"}},
        {"QFile::setPermissions(name, perms);", {"QFile::setPermissions"}},
        // The removal of <cstdio>, beside the algorithm of its name.
        {"std::remove(p.c_str());", {"remove"}},
        {"remove(name);", {"remove"}},
        // Qt's.
        {"QFile::remove(name);", {"QFile::remove"}},
        {"QFile::rename(from, to);", {"QFile::rename"}},
        {"QDir(folder).removeRecursively();", {"QDir::removeRecursively"}},
        {"QDir here; here.rmdir(name);", {}},
        {"QDir::root().rmdir(name);", {}},
        {"file.open(QIODevice::WriteOnly);", {"Qt open for writing"}},
        {"QSaveFile file(name);", {"QSaveFile"}},
        // Names brought in by using, aliases and type aliases.
        {"using namespace std::filesystem;\nvoid f(const path& p) { remove(p); }", {"fs::remove"}},
        {"using namespace std;\nvoid f() { filesystem::rename(a, b); }", {"fs::rename"}},
        {"using namespace std;\nofstream out(p);", {"std::ofstream"}},
        {"using std::filesystem::rename;\nvoid f() { rename(a, b, ec); }", {"fs::rename"}},
        {"namespace stdfs = std::filesystem;\nstdfs::remove_all(p);", {"fs::remove_all"}},
        {"namespace a = std::filesystem;\nnamespace b = a;\nb::remove(p);", {"fs::remove"}},
        {"using Out = std::ofstream;", {"std::ofstream"}},
        {"typedef std::basic_ofstream<char> Out;", {"std::ofstream"}},
        // Spaces and line breaks around "::".
        {"fs:: remove(p);", {"fs::remove"}},
        {"fs ::remove(p);", {"fs::remove"}},
        {"fs::\n    remove(p, ec);", {"fs::remove"}},
        {"std::\nremove(p.c_str());", {"remove"}},
        {"std::filesystem::\n    rename(a, b);", {"fs::rename"}},
        {"std\n::\nfilesystem\n::\nremove_all(p);", {"fs::remove_all"}},
        {"if (:: unlink(p) != 0) {}", {"unlink"}},
        {"#define DROP(p) ::unlink(p)", {"unlink"}},
        // Mentions and calls of other things.
        {"// fs::remove(path) would lose it", {}},
        {"log(\"can't rename(a, b)\");", {}},
        {"/* ::unlink(x) */ keep();", {}},
        {"const char* t = R\"(fs::remove(p); ::unlink(q))\";", {}},
        {"out.rename();", {}},
        {"out->remove(p);", {}},
        {"void OutputFile::rename() {", {}},
        {"bool rename(const path& from, const path& to);", {}},
        {"Archive::rename(a, b);", {}},
        {"names.erase(std::remove(names.begin(), names.end(), x), names.end());", {}},
        {"names.erase(remove(names.begin(), names.end(), x), names.end());", {}},
        {"std::ranges::remove(names, x);", {}},
        {"removeUserFile(path, read);", {}},
        {"renameNoReplace(a, b, ec);", {}},
        {"bool renameTemporary(const fs::path& temp, const std::function<bool()>& rename);", {}},
        {"std::ifstream in(p);", {}},
        {"FILE* f = std::fopen(path, \"rb\");", {}},
        {"int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);", {}},
        {"int fd = ::openat(d, n, O_WRONLY | O_CREAT | O_EXCL, 0600);", {}},
        {"int fd = ::open(folder, O_TMPFILE | O_RDWR, 0600);", {}},
        {"text.remove(0, 1);", {}},
        {"QFile::exists(name);", {}},
        {"const int truncate = 0;", {}},
        {"const auto when = fs::last_write_time(p);", {}},
        {"void f(const fs::path& p, std::error_code& ec) { fs::last_write_time(p, ec); }", {}},
        {"void* m = ::mmap(nullptr, n, PROT_READ, MAP_SHARED, fd, 0);", {}},
        {"void* m = ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);", {}},
        {"void* m = ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);", {}},
        {"auto open = [&](Item* child, int row) { expand(child, row); };\nopen(child, parent, row);", {}},
        {"names.splice(names.end(), more);", {}},
        {"bool link = false;\ntransfer(a, b, link);\nreturn link;", {}},
        {"void f(const RemoveFile& remove) { set(remove); }", {}},
        {"std::optional<Target> link = leadsTo(p);\nif (link) use(*link, link);", {}},
    };
    // Compares whole lists, so a call too many fails just as one missed does. The text is printed
    // because the cases have no names of their own.
    for (const auto& [text, names] : cases) EXPECT_EQ(calls(text), names) << text;
}

// A call is judged where it stands: the function it is in, and how often.
TEST(DoorRule, TheListAllowsAPlaceNotAFile) {
    // A small list in place of kAllowed, so that the cases don't depend on the program's real
    // sources. It has two places in an ordinary file and one in the door's folder, each with a
    // single call.
    const std::vector<Allowed> allowed{
        {"foundation/run/own.cpp", "dropOwn", "fs::remove_all", {"p"}, "test"},
        {"foundation/run/own.cpp", "Own::close", "unlink", {"name_.c_str()"}, "test"},
        {"foundation/files/door.cpp", "removeIt", "unlinkat", {"at,name,0"}, "test"},
    };
    const std::string listed =
        "namespace fs = std::filesystem;\n"
        "void dropOwn(const fs::path& p) {\n"
        "    fs::remove_all(p);\n"
        "}\n"
        "void Own::close() { ::unlink(name_.c_str()); }\n";
    const std::string door = "bool removeIt(int at, const char* name) { return ::unlinkat(at, name, 0) == 0; }\n";
    struct Case {
        // Says what the case tries, and is printed when it fails.
        const char* what;
        // A full set for judge: a listed file left out would make its entries unmatched, so each
        // case gives both files even when it changes only one.
        std::vector<Source> sources;
        // The complete messages in judge's order, which is by path first:
        // foundation/files/door.cpp comes before foundation/run/own.cpp, whichever of them the
        // case gives first.
        std::vector<std::string> offenders;
        // Stays empty where a place makes at least its listed number of calls, even if those calls
        // are offenders for their arguments.
        std::vector<std::string> unmatched;
    };
    const std::vector<Case> cases{
        {"the listed calls", {{"foundation/run/own.cpp", listed}, {"foundation/files/door.cpp", door}}, {}, {}},
        {"a second call in a listed function",
         {{"foundation/run/own.cpp", listed + "void dropOwn(int) {}\n" +
                                         "void more() {}\n"},
          {"foundation/files/door.cpp",
           "bool removeIt(int at, const char* name) {\n"
           "    ::unlinkat(at, name, 0);\n"
           "    return ::unlinkat(at, name, AT_REMOVEDIR) == 0;\n"
           "}\n"}},
         {"foundation/files/door.cpp:2: unlinkat in removeIt (2 calls, 1 listed)",
          "foundation/files/door.cpp:3: unlinkat in removeIt (2 calls, 1 listed)"},
         {}},
        {"a call in another function of a listed file",
         {{"foundation/run/own.cpp", listed + "void other(const fs::path& p) { fs::remove_all(p); }\n"},
          {"foundation/files/door.cpp", door}},
         {"foundation/run/own.cpp:6: fs::remove_all in other"},
         {}},
        {"another call in a listed function",
         {{"foundation/run/own.cpp",
           "void dropOwn(const std::filesystem::path& p) {\n"
           "    std::filesystem::remove_all(p);\n"
           "    std::filesystem::rename(p, p.string() + \"~\");\n"
           "}\n"
           "void Own::close() { ::unlink(name_.c_str()); }\n"},
          {"foundation/files/door.cpp", door}},
         {"foundation/run/own.cpp:3: fs::rename in dropOwn"},
         {}},
        {"a wrapper of another name in the door's folder, called from the scanner",
         {{"foundation/run/own.cpp", listed},
          {"foundation/files/door.cpp", door + "void dropFile(const fs::path& p) { fs::remove(p); }\n"},
          {"scanner/fix.cpp", "void fixIt(const fs::path& p) { dropFile(p); }\n"}},
         {"foundation/files/door.cpp:2: fs::remove in dropFile"},
         {}},
        {"a descriptor open for writing, written into by a copy in the kernel, a hole, a file sent or a pipe spliced",
         {{"foundation/run/own.cpp", listed + "void fill(int lock, int user) {\n"
                                              "    ::copy_file_range(user, nullptr, lock, nullptr, n, 0);\n"
                                              "    ::fallocate(lock, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, n);\n"
                                              "    ::sendfile(lock, user, nullptr, n);\n"
                                              "    ::vmsplice(pipe[1], &pages, 1, 0);\n"
                                              "    ::tee(pipe[0], other[1], n, 0);\n"
                                              "    ::splice(other[0], nullptr, lock, nullptr, n, 0);\n"
                                              "}\n"},
          {"foundation/files/door.cpp", door}},
         {"foundation/run/own.cpp:7: copy_file_range in fill", "foundation/run/own.cpp:8: fallocate in fill",
          "foundation/run/own.cpp:9: sendfile in fill", "foundation/run/own.cpp:12: splice in fill",
          "foundation/run/own.cpp:11: tee in fill", "foundation/run/own.cpp:10: vmsplice in fill"},
         {}},
        {"the door's listed call kept for later, in a pointer or a table elsewhere",
         {{"foundation/run/own.cpp", listed + "const Drop kDrops[] = {unlinkat, nullptr};\n"},
          {"foundation/files/door.cpp", door + "Drop later() { return &unlinkat; }\n"}},
         {"foundation/files/door.cpp:2: unlinkat in later", "foundation/run/own.cpp:6: unlinkat in no function"},
         {}},
        {"a listed place that no longer makes its call",
         {{"foundation/run/own.cpp",
           "void dropOwn(const fs::path& p) {}\n"
           "void Own::close() { ::unlink(name_.c_str()); }\n"},
          {"foundation/files/door.cpp", door}},
         {},
         {"foundation/run/own.cpp: dropOwn makes 0 calls fs::remove_all, listed 1"}},
        {"a listed call turned on another file",
         {{"foundation/run/own.cpp",
           "void dropOwn(const fs::path& p) {\n"
           "    fs::remove_all(p.parent_path());\n"
           "}\n"
           "void Own::close() { ::unlink(name_.c_str()); }\n"},
          {"foundation/files/door.cpp",
           "bool removeIt(int at, const char* name) { return ::unlinkat(at, other, 0) == 0; }\n"}},
         {"foundation/files/door.cpp:1: unlinkat in removeIt on (at,other,0), not as listed",
          "foundation/run/own.cpp:2: fs::remove_all in dropOwn on (p.parent_path()), not as listed"},
         {}},
        {"an alias of a header brings the name into a source",
         {{"foundation/run/own.cpp", listed},
          {"foundation/files/door.cpp", door},
          {"foundation/common/paths.h", "namespace stdfs = std::filesystem;\n"},
          {"scanner/fix.cpp", "void fixIt(const Path& p) {\n    stdfs::remove(p);\n}\n"}},
         {"scanner/fix.cpp:2: fs::remove in fixIt"},
         {}},
    };
    // Both lists are checked for every case, so a message that lands in the wrong one fails twice.
    for (const auto& c : cases) {
        // Leaves `callerBound` at its default; none of the texts uses one of those functions, so
        // it changes nothing here.
        const auto verdict = judge(c.sources, allowed);
        EXPECT_EQ(verdict.offenders, c.offenders) << c.what;
        EXPECT_EQ(verdict.unmatched, c.unmatched) << c.what;
    }
}

// A call by number is listed with the number it is made with, as every
// call is with its arguments: another number in its place, or one held in
// a variable, is none the list allows.
TEST(DoorRule, ACallByNumberIsListedWithItsNumber) {
    // The number is simply the first argument in the listed text, so no separate field is needed
    // for it.
    const std::vector<Allowed> allowed{
        {"foundation/common/seed.cpp", "seed", "syscall", {"SYS_getrandom,&value,sizeof value,0"}, "test"}};
    // Each text makes one syscall in seed, the listed count, so the outcome hangs on the arguments
    // alone. The first differs from the entry just in its blanks and passes. In the third a
    // variable stands where SYS_getrandom is listed: its value isn't looked up, the text differs,
    // and the call is an offender.
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases{
        {"void seed() { ::syscall(SYS_getrandom, &value, sizeof value, 0); }\n", {}},
        {"void seed() { ::syscall(SYS_io_uring_setup, 8, &params); }\n",
         {"foundation/common/seed.cpp:1: syscall in seed on (SYS_io_uring_setup,8,&params), not as listed"}},
        {"void seed() { ::syscall(number, &value, sizeof value, 0); }\n",
         {"foundation/common/seed.cpp:1: syscall in seed on (number,&value,sizeof value,0), not as listed"}},
    };
    // The file name is the same for all cases and equals the listed one; otherwise they would fail
    // for the place and not for the number.
    for (const auto& [text, offenders] : cases) {
        const auto verdict = judge({{"foundation/common/seed.cpp", text}}, allowed);
        EXPECT_EQ(verdict.offenders, offenders) << text;
        // Empty in the failing cases too: the one call is there, if on other arguments, so the
        // entry's count is met.
        EXPECT_EQ(verdict.unmatched, std::vector<std::string>{}) << text;
    }
}

// A function that turns a listed call on what its caller names is called
// only where the list says, on what it names there: a caller of it
// elsewhere, or the listed one turned on another file, fails the check.
TEST(DoorRule, AFunctionActingOnWhatItsCallerNamesIsListedByCaller) {
    // Two entries for one chain: the wrapper may make the rename on its own parameters, and
    // publish may call the wrapper on the names given there. The first alone would let anyone
    // reach renameat through renameIt.
    const std::vector<Allowed> allowed{
        {"foundation/common/rename.cpp", "renameIt", "renameat", {"a,from,b,to"}, "test"},
        {"foundation/run/own.cpp", "publish", "renameIt", {"dir,temp.c_str(),dir,target"}, "test"},
    };
    // Holds a declaration as well as the definition. Neither may be taken for a call of renameIt,
    // or the case with the listed caller would have an offender. The path lies outside
    // foundation/files/, where calls of such functions would be left out.
    const Source wrapper{"foundation/common/rename.cpp",
                         "bool renameIt(int a, const char* from, int b, const char* to);\n"
                         "bool renameIt(int a, const char* from, int b, const char* to) {\n"
                         "    return ::renameat(a, from, b, to) == 0;\n"
                         "}\n"};
    // The one listed use of the wrapper. Its arguments, once the blanks are gone, read
    // "dir,temp.c_str(),dir,target", as in the entry.
    const Source caller{"foundation/run/own.cpp", "void publish() { renameIt(dir, temp.c_str(), dir, target); }\n"};
    struct Case {
        const char* what;
        std::vector<Source> sources;
        // There is no field for unmatched places: in each case both listed places make one call,
        // so that list must be empty throughout.
        std::vector<std::string> offenders;
    };
    // Besides a plain call elsewhere, the cases cover the wrapper called with its namespace in
    // front and its address kept in a pointer; both must be reported as "renameIt". The caller
    // turned on another file has the right place and count, so its message shows the arguments
    // instead.
    const std::vector<Case> cases{
        {"the listed caller", {wrapper, caller}, {}},
        {"a caller elsewhere",
         {wrapper, caller, {"scanner/fix.cpp", "void fixIt() { kavrin::renameIt(dir, rom, dir, other); }\n"}},
         {"scanner/fix.cpp:1: renameIt in fixIt"}},
        {"the listed caller turned on another file",
         {wrapper, {"foundation/run/own.cpp", "void publish() { renameIt(dir, rom, dir, target); }\n"}},
         {"foundation/run/own.cpp:1: renameIt in publish on (dir,rom,dir,target), not as listed"}},
        {"kept in a pointer elsewhere",
         {wrapper, caller, {"scanner/fix.cpp", "void fixIt() {\n    auto later = &renameIt;\n}\n"}},
         {"scanner/fix.cpp:2: renameIt in fixIt"}},
    };
    for (const auto& c : cases) {
        // The third argument takes the place of kCallerBound. Without it renameIt would be an
        // ordinary function to the finder: callers elsewhere would go unnoticed, and the entry for
        // publish would be unmatched.
        const auto verdict = judge(c.sources, allowed, {"renameIt"});
        EXPECT_EQ(verdict.offenders, c.offenders) << c.what;
        // Also shows that the listed calls were really found, and that an empty list of offenders
        // doesn't just mean the finder saw nothing.
        EXPECT_EQ(verdict.unmatched, std::vector<std::string>{}) << c.what;
    }
}

// The function a call stands in, as the list names it.
TEST(DoorRule, TheCheckNamesTheFunctionACallStandsIn) {
    // A text with one unlink and the name expected for its function. Namespaces are left out, a
    // class is kept, also when the body stands inside it. The harder cases have braces or words
    // that could be mistaken for the function's own: a default argument {}, members initialised
    // with fd_{fd}, a return type "struct stat", extern "C". A lambda inside a function counts as
    // that function, while one held by a variable at namespace scope takes the variable's name.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"void dropIt() { ::unlink(p); }", "dropIt"},
        {"namespace kavrin {\nnamespace {\nvoid dropIt() {\n    if (x) { ::unlink(p); }\n}\n}\n}", "dropIt"},
        {"bool Folder::clear(int keep = {}) { return ::unlink(p) == 0; }", "Folder::clear"},
        {"Spill::Spill(int fd) : fd_{fd}, name_(n) { ::unlink(p); }", "Spill::Spill"},
        {"Out::Out(Out&& o) noexcept : a_(o.a_), b_{o.b_} { ::unlink(p); }", "Out::Out"},
        {"Out::~Out() { ::unlink(p); }", "Out::~Out"},
        {"class Spill {\npublic:\n    void drop() { ::unlink(p); }\n};", "Spill::drop"},
        {"struct S final : Base {\n    S() { ::unlink(p); }\n};", "S::S"},
        {"template <typename T = int>\nstd::function<void(int)> make(T t) { return [](int) { ::unlink(p); }; }", "make"},
        {"const auto drop = [](const char* p) { ::unlink(p); };", "drop"},
        {"bool operator==(const A& a, const A& b) { return a.x == b.x; }\nvoid later() { ::unlink(p); }", "later"},
        {"extern \"C\" {\nint hook(const char* p) { return ::unlink(p); }\n}", "hook"},
        {"struct stat statOf(const char* p) { ::unlink(p); return {}; }", "statOf"},
    };
    for (const auto& [text, function] : cases) {
        // The function named doesn't depend on names shared by other files, so the text is
        // searched alone, without going through judge.
        const auto calls = findSourceCalls(text);
        // ASSERT, because the next line reads the first element, which isn't there if nothing was
        // found. It ends the whole test, so later cases are not tried after such a failure.
        ASSERT_EQ(calls.size(), 1u) << text;
        // The names must match to the letter, since judge compares them with Allowed::function in
        // the same way.
        EXPECT_EQ(calls[0].function, function) << text;
    }
}

}  // namespace
}  // namespace kavrin::test
