/*
 * Turns a source text into an emulator command and runs that command to get an XML export.
 * parseSourceCommand splits the text, exportFileOf names the export after the program's CRC, and
 * createXmlExport returns an export already there or makes one through runToFile. New output goes
 * to a temporary file and takes its final name only after a clean exit, a sync and a root element
 * check, so a broken run leaves nothing to be reused.
 */
#include "gui/source/source_command.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <regex>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "foundation/archives/archive_entry_file.h"
#include "foundation/common/strings.h"
#include "foundation/run/output_file.h"
#include "foundation/run/stop_signals.h"

namespace fs = std::filesystem;

namespace kavrin {

SourceCommand parseSourceCommand(const std::string& text) {
    // Group 1 is the program, group 3 a last word starting with "-": "/opt/emu -listsoftware"
    // gives "/opt/emu" and "-listsoftware". Without such a word the whole text is the program and
    // the parameter becomes -listxml.
    static const std::regex command(R"re(([^"*<>|]*[^\\/:"*?<>|]+)(\s+(-\w+)$))re");
    std::smatch match;
    const bool found = std::regex_search(text, match, command);
    std::string executable = found && match[1].length() > 0 ? match[1].str() : text;
    const std::string extension = fs::path(executable).extension().string();
    // An extension other than ".exe" means a file to load, not a command: "list.xml" returns an
    // empty executable, which callers test for.
    if (extension != ".exe" && !extension.empty()) return {};
    return {executable, found && match[3].length() > 0 ? match[3].str() : std::string("-listxml")};
}

bool isExportParameter(const std::string& parameter) {
    return parameter == "-listxml" || parameter == "-listsoftware";
}

std::string expectedExportRoot(const std::string& parameter) {
    return parameter == "-listsoftware" ? "softwarelists" : "mame";
}

// Skips declarations, comments and the document type without parsing the XML. Returns an empty
// string if the file cannot be read or no element starts in its first MiB.
std::string xmlRootOf(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::string head(1 << 20, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<std::size_t>(in.gcount()));
    std::size_t at = 0;
    while ((at = head.find('<', at)) != std::string::npos) {
        if (head.compare(at, 2, "<?") == 0) {
            at = head.find("?>", at);
        } else if (head.compare(at, 4, "<!--") == 0) {
            at = head.find("-->", at);
        } else if (head.compare(at, 2, "<!") == 0) {
            // A document type, with its internal subset in brackets.
            int depth = 0;
            // A '>' inside the brackets does not end the document type: in "<!DOCTYPE a [<!ELEMENT
            // b (c)>]>" the first is met at depth 1 and passed over, the last at depth 0.
            for (++at; at < head.size(); ++at) {
                if (head[at] == '[') ++depth;
                if (head[at] == ']') --depth;
                if (head[at] == '>' && depth <= 0) break;
            }
        } else {
            // The name ends at white space, '>' or '/', so "<mame build=...>" and "<mame/>" both
            // give "mame".
            std::size_t end = at + 1;
            while (end < head.size() && !std::isspace(static_cast<unsigned char>(head[end])) && head[end] != '>' &&
                   head[end] != '/')
                ++end;
            return head.substr(at + 1, end - at - 1);
        }
        // Must come before the increment: npos + 1 wraps to 0 and the search would start over
        // without end.
        if (at == std::string::npos) break;
        ++at;
    }
    return {};
}

fs::path exportFileOf(const SourceCommand& command, const fs::path& programFolder, const Logger& logger) {
    std::error_code ec;
    const fs::path executable = fs::absolute(command.executable, ec);
    if (ec) return {};
    ArchiveEntryFile entry(addLongPathPrefix(executable), logger);
    const std::string crc = entry.getCrcText();
    if (crc.empty()) {
        logger->error("can't read {} for its export name", pathText(executable));
        return {};
    }
    // The CRC in the name gives a program with another CRC its own export, and the parameter keeps
    // the two kinds of list apart.
    return addLongPathPrefix(programFolder / "exports" / (crc + command.parameter + ".xml"));
}

namespace {

// Runs the program with one argument, its standard output into fd; the exit
// status, or -1 with the reason when it could not run to its end.
int runToFile(const fs::path& program, const std::string& argument, const fs::path& workingFolder, int fd,
              const ExportRun& run, std::string& reason) {
    // The strings and argv are made before the fork, because the child of a threaded process may
    // not allocate memory reliably.
    const std::string programText = program.string();
    const std::string folderText = workingFolder.string();
    std::vector<char*> argv{const_cast<char*>(programText.c_str()), const_cast<char*>(argument.c_str()), nullptr};
    const pid_t pid = ::fork();
    if (pid < 0) {
        reason = std::strerror(errno);
        return -1;
    }
    if (pid == 0) {
        // The emulator takes Ctrl-C and SIGTERM as usual, not as this
        // program's threads do.
        restoreStartSignalMask();
        // The child gets no input and its messages are dropped, so only standard output reaches
        // the export.
        const int nothing = ::open("/dev/null", O_RDWR);
        if (nothing >= 0) {
            ::dup2(nothing, 0);
            ::dup2(nothing, 2);
        }
        ::dup2(fd, 1);
        // _exit skips the exit handlers and buffers copied from the parent. The parent sees 126 or
        // 127 as an ordinary exit code.
        if (::chdir(folderText.c_str()) != 0) ::_exit(126);
        ::execv(programText.c_str(), argv.data());
        ::_exit(127);
    }
    const auto start = std::chrono::steady_clock::now();
    int status = 0;
    bool stopped = false;
    while (true) {
        // WNOHANG returns at once, so the loop can look at the cancel handler and the clock about
        // every 20 ms.
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (done < 0 && errno != EINTR) {
            reason = std::strerror(errno);
            return -1;
        }
        const bool cancelled = run.cancel && run.cancel->isCancelled();
        const bool late = std::chrono::steady_clock::now() - start > run.timeLimit;
        // Kills once, then keeps looping until waitpid has collected the child, so no zombie is
        // left.
        if ((cancelled || late) && !stopped) {
            reason = cancelled ? "it was stopped" : "it took longer than the time limit";
            ::kill(pid, SIGKILL);
            stopped = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // A stop counts even if the child managed to exit with 0 just before the kill.
    if (stopped) return -1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    reason = "it ended by signal " + std::to_string(WTERMSIG(status));
    return -1;
}

}  // namespace

// Returns the export's path, or an empty path after a failure. freshExport is true only when this
// call made the file, so a caller can tell a new export from a reused one.
fs::path createXmlExport(const SourceCommand& command, const Logger& logger, bool& freshExport, const ExportRun& run) {
    freshExport = false;
    const std::string commandLine = command.executable + " " + command.parameter;
    if (!isExportParameter(command.parameter)) {
        logger->error("can't run {}: only -listxml and -listsoftware are run", commandLine);
        return {};
    }
    std::error_code ec;
    const fs::path executable = fs::absolute(command.executable, ec);
    if (ec || !fs::is_regular_file(executable, ec) || ::access(executable.c_str(), X_OK) != 0) {
        logger->error("can't run {}: not an executable file", commandLine);
        return {};
    }
    const fs::path exportFile = exportFileOf(command, run.programFolder, logger);
    if (exportFile.empty()) return {};
    fs::create_directories(exportFile.parent_path(), ec);
    // A file of this name is taken without being read again.
    if (fs::exists(exportFile, ec)) {
        logger->info("using already existing xml export");
        return exportFile;
    }

    logger->info("creating xml export");
    // An export kept through a link is written where the link leads, and
    // the link stays.
    fs::path target = exportFile;
    std::string refusal;
    if (OutputPlace place; findOutputPlace(exportFile, place, refusal) && place.kind == OutputPlace::Kind::File)
        target = place.path;
    // The temporary file lies beside the target, so the rename stays on one file system and
    // replaces the target in one step.
    std::string pattern = target.string() + ".XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    // mkstemp writes the chosen name into its argument, which needs a writable buffer ending in a
    // zero.
    name.push_back('\0');
    const int fd = ::mkstemp(name.data());
    if (fd < 0) {
        logger->error("can't run {} due to {}", commandLine, std::strerror(errno));
        return {};
    }
    ::fchmod(fd, 0644);
    const fs::path temp(name.data());
    std::string reason;
    const int code = runToFile(executable, command.parameter, executable.parent_path(), fd, run, reason);
    // Synced before the rename, so the final name does not come to stand for data that never
    // reached the disk.
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    if (code == 0 && synced) {
        const std::string root = xmlRootOf(temp);
        // Exit code 0 is not enough: a program that prints something else and ends well is refused
        // here.
        if (root == expectedExportRoot(command.parameter)) {
            fs::rename(temp, target, ec);
            if (!ec) {
                freshExport = true;
                // Returns the name asked for, not the link's target, so callers see the same path
                // as on a later reuse.
                return exportFile;
            }
            reason = ec.message();
        } else {
            reason = "its output is not a " + expectedExportRoot(command.parameter) + " datfile";
        }
    } else if (code > 0) {
        reason = "it ended with exit code " + std::to_string(code);
    } else if (reason.empty()) {
        // Reached when the program ended with 0 but the sync failed; runToFile gives a reason with
        // every -1.
        reason = "its output could not be written";
    }
    // Each failure after mkstemp ends here, so the temporary file is not left behind.
    fs::remove(temp, ec);
    logger->error("can't run {}: {}", commandLine, reason);
    return {};
}

}  // namespace kavrin
