#include "cli/command_line.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <istream>
#include <map>
#include <set>
#include <string_view>
#include <utility>

#include "cli/console_sink.h"
#include "foundation/common/strings.h"

namespace kavrin {

namespace {

// A text of the INI file as a message quotes it: its first QuotedLength
// bytes (a line may be megabytes long), cut after a whole character, and
// "..." where the text goes on. Its control characters are escaped where the
// message is printed, as every message's are.
constexpr std::size_t QuotedLength = 80;
std::string iniExcerpt(const std::string& text) {
    if (text.size() <= QuotedLength) return text;
    std::size_t end = 0;
    for (std::uint32_t codePoint = 0; end < QuotedLength;) {
        const std::size_t length = std::max<std::size_t>(1, utf8SequenceAt(text, end, codePoint));
        if (end + length > QuotedLength) break;
        end += length;
    }
    return text.substr(0, end) + "...";
}

// Whether the first line of a file is UTF-16 text: a byte-order mark, or a
// zero byte in every other place and nowhere else (ASCII text so saved).
bool isUtf16Line(const std::string& text) {
    if (text.starts_with("\xFF\xFE") || text.starts_with("\xFE\xFF")) return true;
    if (text.size() < 2) return false;
    for (std::size_t parity : {0, 1}) {
        bool alternates = true;
        for (std::size_t at = 0; alternates && at < text.size(); ++at)
            alternates = (text[at] == '\0') == (at % 2 == parity);
        if (alternates) return true;
    }
    return false;
}

// The INI file of "--config": a section per subcommand ("[scan]",
// "[rebuild]", "[dir2dat]") with "key=value" lines of that subcommand's
// options. Only the section of the subcommand that runs is applied: the one
// typed on the command line, or, with none typed, the one the file holds
// alone. The whole file is read first, so that a misspelt section, a line
// that can't be read, or a misspelt key of the section that runs stops the
// run with the file and line instead of being dropped; the keys of the other
// sections are left alone, as they are for their own runs to judge.
class IniFile : public CLI::ConfigBase {
public:
    IniFile(CLI::App& app, std::vector<CLI::App*> subcommands) : app_(app), subcommands_(std::move(subcommands)) {}

    std::vector<CLI::ConfigItem> from_config(std::istream& input) const override {
        const std::string file = fileName();
        auto fail = [&](int line, const std::string& what) -> CLI::ConfigError {
            return CLI::ConfigError(file + ":" + std::to_string(line) + ": " + what);
        };

        struct Entry {
            std::string key;
            int line;
            bool valueGiven;  // "key=value", not a bare "key"
            std::vector<std::string> values;
        };
        std::map<CLI::App*, std::vector<Entry>> sections;
        std::map<CLI::App*, int> sectionLines;  // the line that opens each section
        std::vector<CLI::App*> named;  // sections in the order the file names them
        CLI::App* section = nullptr;
        std::string text;
        for (int lineNumber = 1; std::getline(input, text); ++lineNumber) {
            // Windows editors start a UTF-8 file with a byte-order mark.
            if (lineNumber == 1 && text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
            // Notepad's "Unicode" is UTF-16: every other byte of its text is 0.
            if (lineNumber == 1 && isUtf16Line(text))
                throw fail(lineNumber, "the file is saved as UTF-16; save it as UTF-8 (the editor's encoding "
                                       "choice, or 'iconv -f UTF-16 -t UTF-8')");
            // A program, an archive or an image given for the INI file.
            if (text.find('\0') != std::string::npos)
                throw fail(lineNumber, "the file is no text (it holds zero bytes): give an INI file, with key=value "
                                       "lines below [scan], [rebuild] or [dir2dat]");
            CLI::detail::trim(text);
            if (text.empty() || text.front() == ';' || text.front() == '#') continue;
            if (text.front() == '[') {
                if (text.back() != ']') throw fail(lineNumber, "can't read '" + iniExcerpt(text) + "'");
                const std::string name = CLI::detail::trim_copy(text.substr(1, text.size() - 2));
                section = subcommandNamed(name);
                if (section == nullptr)
                    throw fail(lineNumber, "unknown section [" + iniExcerpt(name) + "]: the sections are [scan], [rebuild] and "
                                           "[dir2dat]");
                // Given twice, one of the two would be taken without a word.
                if (const auto opened = sectionLines.find(section); opened != sectionLines.end())
                    throw fail(lineNumber, "section [" + iniExcerpt(name) + "] is given twice (first at line " +
                                               std::to_string(opened->second) + ")");
                sectionLines[section] = lineNumber;
                named.push_back(section);
                sections[section];
                continue;
            }
            const auto equals = text.find('=');
            const std::string key = CLI::detail::trim_copy(text.substr(0, equals));
            if (key.empty()) throw fail(lineNumber, "can't read '" + iniExcerpt(text) + "'");
            if (section == nullptr)
                throw fail(lineNumber, "'" + iniExcerpt(key) + "' stands before any section: put it below [scan], [rebuild] or "
                                       "[dir2dat]");
            Entry entry{key, lineNumber, equals != std::string::npos, {}};
            if (equals == std::string::npos) {
                entry.values.push_back("true");
            } else {
                std::string value = CLI::detail::trim_copy(text.substr(equals + 1));
                const int first = lineNumber;
                if (!value.empty() && value.front() == '[') {
                    // A list may go on over several lines up to its "]".
                    while (value.back() != ']' || value.size() == 1) {
                        std::string more;
                        if (!std::getline(input, more)) throw fail(first, "the list of '" + iniExcerpt(key) + "' is not closed");
                        ++lineNumber;
                        value += CLI::detail::trim_copy(more);
                    }
                    if (!readList(value.substr(1, value.size() - 2), entry.values))
                        throw fail(first, "can't read the list of '" + iniExcerpt(key) + "'");
                } else {
                    std::string one;
                    if (!readValue(value, one)) throw fail(first, "can't read the value of '" + iniExcerpt(key) + "'");
                    entry.values.push_back(std::move(one));
                }
            }
            sections[section].push_back(std::move(entry));
        }

        // The subcommand typed wins; else the one section the file holds.
        CLI::App* chosen = nullptr;
        for (CLI::App* subcommand : subcommands_)
            if (subcommand->parsed() > 0) chosen = subcommand;
        const bool typed = chosen != nullptr;
        if (!typed) {
            if (named.size() > 1) {
                std::string names;
                for (CLI::App* s : named) names += (names.empty() ? "[" : ", [") + s->get_name() + "]";
                throw CLI::ConfigError(file + " holds " + names + ": type the subcommand to run, e.g. '" +
                                       ProgramName + " --config " + file + " " + named.front()->get_name() + "'");
            }
            if (named.empty()) return {};
            chosen = named.front();
        }

        // The keys of the section that runs, in the file's order.
        std::vector<const CLI::Option*> seen;
        for (const Entry& entry : sections[chosen]) {
            const CLI::Option* option = optionNamed(*chosen, entry.key);  // a long and a short name are one option
            if (option == nullptr)
                throw fail(entry.line, "unknown key '" + iniExcerpt(entry.key) + "' in section [" + chosen->get_name() + "]");
            if (const auto same = std::find(seen.begin(), seen.end(), option); same != seen.end())
                throw fail(entry.line, "'" + iniExcerpt(entry.key) + "' is given twice in section [" + chosen->get_name() +
                                           "] (first at line " +
                                           std::to_string(sections[chosen][same - seen.begin()].line) + ")");
            if (!entry.valueGiven && option->get_expected_min() != 0)
                throw fail(entry.line, "'" + iniExcerpt(entry.key) + "' needs a value");
            seen.push_back(option);
        }

        std::vector<CLI::ConfigItem> items;
        auto item = [&](const std::string& name, std::vector<std::string> values) {
            CLI::ConfigItem one;
            one.parents = {chosen->get_name()};
            one.name = name;
            one.inputs = std::move(values);
            items.push_back(std::move(one));
        };
        // A section the command line did not open is opened and closed as
        // the library does for its own sections.
        if (!typed) item("++", {});
        for (auto& entry : sections[chosen]) item(entry.key, std::move(entry.values));
        if (!typed) item("--", {});
        return items;
    }

private:
    std::string fileName() const {
        const CLI::Option* config = app_.get_config_ptr();
        if (config == nullptr || config->results().empty()) return "the INI file";
        return config->results().front();
    }

    CLI::App* subcommandNamed(const std::string& name) const {
        for (CLI::App* subcommand : subcommands_)
            if (subcommand->get_name() == name) return subcommand;
        return nullptr;
    }

    // As the command line names it: its long name, or its one-letter name.
    static const CLI::Option* optionNamed(CLI::App& subcommand, const std::string& key) {
        const CLI::Option* option = subcommand.get_option_no_throw("--" + key);
        if (option == nullptr && key.size() == 1) option = subcommand.get_option_no_throw("-" + key);
        if (option == subcommand.get_help_ptr()) return nullptr;
        return option;
    }

    // A value: quoted ("..." or '...', a comment may follow) or the rest of
    // the line as it stands (a pattern's "#" included).
    static bool readValue(const std::string& text, std::string& value) {
        if (text.empty() || (text.front() != '"' && text.front() != '\'')) {
            value = text;
            return true;
        }
        const auto close = text.find(text.front(), 1);
        if (close == std::string::npos) return false;
        const std::string rest = CLI::detail::trim_copy(text.substr(close + 1));
        if (!rest.empty() && rest.front() != ';' && rest.front() != '#') return false;
        value = text.substr(1, close - 1);
        return true;
    }

    // The items of a list between its brackets, split at commas outside quotes.
    static bool readList(const std::string& text, std::vector<std::string>& values) {
        if (CLI::detail::trim_copy(text).empty()) return true;
        std::string part;
        char quote = 0;
        auto take = [&]() {
            std::string value;
            if (!readValue(CLI::detail::trim_copy(part), value)) return false;
            values.push_back(std::move(value));
            part.clear();
            return true;
        };
        for (char c : text) {
            if (quote != 0) {
                if (c == quote) quote = 0;
            } else if (c == '"' || c == '\'') {
                quote = c;
            } else if (c == ',') {
                if (!take()) return false;
                continue;
            }
            part += c;
        }
        return quote == 0 && take();
    }

    CLI::App& app_;
    std::vector<CLI::App*> subcommands_;
};

// Why the INI file `file` can't be read; empty when it can. Only a regular
// file (or a link to one) is opened: a FIFO that nothing writes would hold
// the run for ever, and a folder or a device holds no INI text.
std::string configFileProblem(const std::string& file) {
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0)
        return errno == ENOENT ? "does not exist" : std::string("can't be read due to ") + std::strerror(errno);
    if (S_ISDIR(info.st_mode)) return "is a folder, not an INI file";
    if (!S_ISREG(info.st_mode)) {
        const char* what = S_ISFIFO(info.st_mode) ? "a FIFO" : S_ISSOCK(info.st_mode) ? "a socket" : "a device";
        return std::string("is ") + what + ", not an INI file: give a regular file (or a link to one)";
    }
    const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return std::string("can't be read due to ") + std::strerror(errno);
    ::close(fd);
    return {};
}

// The INI file is looked at before the library opens it: what can't be read
// is told in the program's words, with the library's code for an unreadable
// file (103), and nothing waits.
const CLI::Validator ConfigReadable(
    [](std::string& file) -> std::string {
        // An empty path is refused by the run, as every empty path is.
        if (file.empty()) return {};
        if (const std::string problem = configFileProblem(file); !problem.empty())
            throw CLI::FileError("--config " + file + " " + problem);
        return {};
    },
    "", "ConfigReadable");

// An empty text ("--threads \"\"", an unset variable in a script) would be
// taken as 0 without a word; it is told as any text that is no number.
constexpr std::string_view EmptyNumber = "a number is needed, not an empty text";
const CLI::Validator NumberGiven(
    [](std::string& value) { return value.empty() ? std::string(EmptyNumber) : std::string(); }, "", "NumberGiven");

const std::vector<std::string> LogLevels{"err", "warn", "info", "trace"};
const std::vector<std::string> MergeModes{"split", "full", "standalone", "nonmerged"};
const std::vector<std::string> CompressionLevels{"store", "fast", "normal", "best"};
const std::vector<std::string> CompressionMethods{"deflate", "zstd"};

const char* const XmlHelp =
    "Your data basis xml file. Can be a MAME -listxml, -listsoftware or a MAME hash xml file.";
const char* const ModeHelp =
    "Your preferred (merge) mode. Can be 'split' (default), 'full', 'standalone' or 'nonmerged'.";
const char* const LogLevelHelp = "Your preferred loglevel. Can be 'info' (default), 'err', 'warn' or 'trace'.";
const char* const CompressionLevelHelp =
    "Your preferred compression level. Can be 'best' (default), 'normal', 'fast' or 'store'.";
const char* const CompressionMethodHelp =
    "Your preferred zip compression method. Can be 'deflate' (default) or 'zstd'.";
const char* const BackupPathHelp = "Your backup path.";

void declareDir2Dat(CLI::App& cmd, Dir2DatOptions& o) {
    // Required as the scan's and the rebuild's paths are, but a --profile
    // may give them, which only the run can read.
    cmd.add_option("-i,--input", o.input, "Your dir2dat input path. REQUIRED, here or in the --profile.");
    cmd.add_option("-o,--output", o.output, "Your dir2dat output file. REQUIRED, here or in the --profile.");
    cmd.add_option("-p,--profile", o.profile, "A profile name from settings.xml which is used for options.");
    cmd.add_option("-m,--match", o.match,
                   "A datfile pathname which can be used to match year, description and manufacturer information");
    // Read as the scan's and the rebuild's: a negative number is refused;
    // -1 stays the mark of a count not given.
    cmd.add_option_function<unsigned int>(
           "--threads", [&o](const unsigned int& threads) { o.threads = static_cast<int>(threads); },
           "The maximum number of threads used for dir2dat. Not specifing this option or using 0 will "
           "automatically determine a good value. Avoid high values when you rebuild lots of decompressed "
           "machines due to file seek overhead which slows down the process.")
        ->check(NumberGiven);
    cmd.add_option("-l,--loglevel", o.logLevel, LogLevelHelp)->check(CLI::IsMember(LogLevels));
    cmd.add_flag("-r,--recursive", o.recursive, "Run through dir2dat input and all of its subfolders.");
    cmd.add_flag("--lo,--lowercase", o.lowercase, "Lowercase all names/descriptions.");
    cmd.add_flag("--as,--addSha1", o.addSha1, "Add SHA1 values to rom elements.");
    cmd.add_flag("--ad,--addMd5", o.addMd5, "Add MD5 values to rom elements.");
    cmd.add_flag("--ay,--addYear", o.addYear, "Add empty year elements.");
    cmd.add_flag("--am,--addManufacturer", o.addManufacturer, "Add empty manufacturer elements.");
    cmd.add_flag("--af,--addManufacturerFromFolder", o.addManufacturerFromFolder,
                 "Use current foldername for manufacturer element.");
    cmd.add_flag("--sb,--subfolderMode", o.subfolderMode,
                 "Subfolder in archives are reused in rom/disk elements. Subfolders below rootlevel are kept as one "
                 "machine element each.");
    cmd.add_flag("--rm,--removeExtension", o.removeExtension, "Removes file extension from the name/description.");
    cmd.add_flag("--a0,--add0ForEmpty", o.add0ForEmpty, "Add a 0 byte rom element for empty folders.");
    // The misspelt name is kept: scripts and INI files use it; the right
    // spelling is taken as well.
    cmd.add_flag("--sf,--singeFileMode,--singleFileMode", o.singleFileMode,
                 "Put each found non-archive file in a new machine element.");
    cmd.add_flag("--ah,--addHeader", o.addHeader, "Add a header element to the datfile.");
    cmd.add_flag("--ai,--archiveById", o.archiveById,
                 "Enables reading archive content where the archive is not .7z/.rar/.zip but uses same format, e.g. "
                 ".jar.");
    cmd.add_flag("--ka,--keepArchivesAsFiles", o.keepArchivesAsFiles, "Keep archives as single rom elements");
    cmd.add_flag("--kc,--keepCHDsAsFiles", o.keepCHDsAsFiles, "Keep chds as single rom elements");
    cmd.add_flag("--sl,--softlistXML", o.softlistXML, "Use softlist format when exporting datfile.");
    cmd.add_option("--hn,--hdrName", o.hdrName, "DirFile Header Name");
    cmd.add_option("--hd,--hdrDescription", o.hdrDescription, "DirFile Header Description");
    cmd.add_option("--hg,--hdrCategory", o.hdrCategory, "DirFile Header Category");
    cmd.add_option("--hv,--hdrVersion", o.hdrVersion, "DirFile Header Version");
    cmd.add_option("--ht,--hdrDate", o.hdrDate, "DirFile Header Date");
    cmd.add_option("--ha,--hdrAuthor", o.hdrAuthor, "DirFile Header Author");
    cmd.add_option("--he,--hdrEmail", o.hdrEmail, "DirFile Header Email");
    cmd.add_option("--hh,--hdrHomepage", o.hdrHomepage, "DirFile Header Homepage");
    cmd.add_option("--hu,--hdrUrl", o.hdrUrl, "DirFile Header Url");
    cmd.add_option("--hc,--hdrComment", o.hdrComment, "DirFile Header Comment");
}

void declareScan(CLI::App& cmd, ScanOptions& o) {
    cmd.add_option("-x,--xml", o.xml, XmlHelp)->required();
    cmd.add_option("-m,--mode", o.mode, ModeHelp)->check(CLI::IsMember(MergeModes));
    cmd.add_option("-l,--loglevel", o.logLevel, LogLevelHelp)->check(CLI::IsMember(LogLevels));
    cmd.add_option("-p,--pattern", o.pattern,
                   "A pattern which is put between a rom path and the setname.\nYou can also use the following "
                   "placeholders: #BIOS#, #YEAR#, #SOFTLIST#, #MANUFACTURER#, #TYPE#, #FIRSTCHAR#, #BIOSSPLIT#.");
    cmd.add_option("--cl,--compressionlevel", o.compressionLevel, CompressionLevelHelp)
        ->check(CLI::IsMember(CompressionLevels));
    cmd.add_option("--cm,--compressionmethod", o.compressionMethod, CompressionMethodHelp)
        ->check(CLI::IsMember(CompressionMethods));
    cmd.add_option("-f,--filter", o.filter,
                   "Filter the scan to a sub set of machines in your input datfile specified by a regular "
                   "expression, or by an xpath expression prefixed with 'xp:'.");
    cmd.add_flag("-s,--sha1", o.sha1, "Enables sha1 hash check when checking file hashes");
    cmd.add_flag("-n,--new", o.newScan, "Always do a new scan, do not reuse stored previous scan information.");
    cmd.add_flag("--fix", o.fix, "Fix issues when possible.");
    cmd.add_option("--rp,--rompath", o.romPaths, "Your rom path(s).")->required();
    cmd.add_option("--sp,--samplepath", o.samplePaths, "Your sample path(s).");
    cmd.add_option("--ap,--addpath", o.addPaths, "Your add path(s).");
    cmd.add_option("--bp,--backuppath", o.backupPath, BackupPathHelp)->required();
    cmd.add_option("--fm,--filtermode", o.filterMode,
                   "Your preferred filter mode. Can be 'soft' (default) or 'hard'. Hard mode marks not filtered "
                   "files as unneeded.")
        ->check(CLI::IsMember({"soft", "hard"}));
    cmd.add_option("--um,--unneededmask", o.unneededMask,
                   "Found unneeded files matching this expression are ignored. A regular expression that a "
                   "file's whole path (an archive member's name) must match, e.g. '.*\\.txt' or "
                   "'.*/readme\\.txt'; one that is not valid stops the scan before any change.");
    cmd.add_flag("--ba,--backupasaddpath", o.backupAsAddPath, "Backupfolder is handled like an addpath.");
    cmd.add_flag("--ar,--addpathremove", o.addPathRemove, "Found files from addpaths will be removed in the addpath.");
    cmd.add_option("--threads", o.threads,
                   "The maximum number of threads used for scanning. Not specifing this option or using 0 will "
                   "automatically determine a good value. Avoid high values when you scan lots of decompressed "
                   "machines due to file seek overhead which slows down the process.")
        ->check(NumberGiven);
    cmd.add_option("--chdversion", o.chdVersion, "Required chd version. Default is 5, -1 turns check off.")
        ->check(NumberGiven);
    cmd.add_flag("--chdversionbaddumps", o.chdVersionBadDumps, "Enable chd version checking on bad dump chds.");
}

void declareRebuild(CLI::App& cmd, RebuildOptions& o) {
    cmd.add_option("-x,--xml", o.xml, XmlHelp)->required();
    cmd.add_option("-i,--input", o.input, "Your rebuilder input paths.")->required();
    cmd.add_option("-o,--output", o.output, "Your rebuilder output path.")->required();
    cmd.add_option("-m,--mode", o.mode, ModeHelp)->check(CLI::IsMember(MergeModes));
    cmd.add_option("-l,--loglevel", o.logLevel, LogLevelHelp)->check(CLI::IsMember(LogLevels));
    cmd.add_option("-p,--pattern", o.pattern,
                   "A pattern which is put between the rebuilder destination path and the setname.\nYou can also "
                   "use the following placeholders: #BIOS#, #YEAR#, #SOFTLIST#, #MANUFACTURER#, #TYPE#, "
                   "#FIRSTCHAR#, #BIOSSPLIT#.");
    cmd.add_option("-c,--compress", o.compress,
                   "Your preferred compression type for the destination. Can be 'zip' (default), '7z' for sevenZip "
                   "compression, 'rezip' for always recompress zip files or 'none' for decompressed files.")
        ->check(CLI::IsMember({"rezip", "zip", "7z", "none"}));
    // The misspelt name is kept: scripts and INI files use it; the scan's
    // spelling is taken as well.
    cmd.add_option("--cl,--compressiolevel,--compressionlevel", o.compressionLevel, CompressionLevelHelp)
        ->check(CLI::IsMember(CompressionLevels));
    cmd.add_option("--cm,--compressionmethod", o.compressionMethod, CompressionMethodHelp)
        ->check(CLI::IsMember(CompressionMethods));
    cmd.add_option("-f,--filter", o.filter,
                   "Filter the rebuild to a sub set of machines in your input datfile specified by a regular "
                   "expression, or by an xpath expression prefixed with 'xp:'.");
    cmd.add_option("-s,--sha1", o.sha1,
                   "Enables sha1 hash check for 'input' matches (default), 'output' existance or 'both'.")
        ->check(CLI::IsMember({"none", "input", "output", "both"}));
    cmd.add_flag("-d,--delete", o.deleteSources,
                 "Delete rebuilt files in your source folder. This also includes empty subfolders.");
    cmd.add_flag("-r,--recursive", o.recursive, "Run through rebuilder input paths and all of their subfolders.");
    cmd.add_option("-u,--uselinks", o.useLinks,
                   "Generate links instead of copying files. Can be 'none' (default), 'hard' or 'sym'")
        ->check(CLI::IsMember({"none", "hard", "sym"}));
    cmd.add_option("--bp,--backuppath", o.backupPath, BackupPathHelp)->required();
    cmd.add_option("--threads", o.threads,
                   "The maximum number of threads used for rebuilding. Not specifing this option or using 0 will "
                   "automatically determine a good value. Avoid high values when you rebuild lots of decompressed "
                   "machines due to file seek overhead which slows down the process.")
        ->check(NumberGiven);
}

// The edit distance of two names, a swap of two neighbours counting as one
// step ("verison" is one step from "version").
std::size_t nameDistance(const std::string& a, const std::string& b) {
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        for (std::size_t j = 1; j <= b.size(); ++j) {
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    }
    return d[a.size()][b.size()];
}

// The name of `names` nearest to `name`, within two steps and a third of
// its length; empty when none is that near. Names whose lengths differ by
// more than the best distance so far are passed over unmeasured, so that a
// long word costs nothing.
std::string nearestName(const std::string& name, const std::vector<std::string>& names) {
    std::string best;
    std::size_t bestDistance = 3;
    for (const std::string& candidate : names) {
        const std::size_t lengthGap =
            name.size() > candidate.size() ? name.size() - candidate.size() : candidate.size() - name.size();
        if (lengthGap >= bestDistance) continue;
        const std::size_t distance = nameDistance(name, candidate);
        if (distance < bestDistance && distance * 3 <= name.size()) {
            bestDistance = distance;
            best = candidate;
        }
    }
    return best;
}

// The option of the given commands whose name is nearest to the unknown
// one, as it is typed ("--rompath"); empty when none is near enough.
std::string nearestOption(const std::string& unknown, const std::vector<const CLI::App*>& commands) {
    const std::size_t start = unknown.find_first_not_of('-');
    if (start == std::string::npos) return {};  // dashes alone name nothing
    std::string name = unknown.substr(start);
    name = name.substr(0, name.find('='));
    if (name.size() < 2) return {};  // one letter is near every other
    std::vector<std::string> names;
    for (const CLI::App* command : commands)
        for (const CLI::Option* option : command->get_options())
            for (const auto& longName : option->get_lnames()) names.push_back(longName);
    const std::string nearest = nearestName(name, names);
    return nearest.empty() ? nearest : "--" + nearest;
}

// A word that begins with a typographic dash or two (as a word processor
// or a web page turns "--" into), as typed with the dashes of a command line;
// empty when it begins otherwise.
std::string withPlainDashes(const std::string& word) {
    static const std::string dashes[] = {"\xE2\x80\x94", "\xE2\x80\x93", "\xE2\x88\x92"};  // em, en, minus
    std::string rest = word;
    std::size_t count = 0;
    for (bool found = true; found;) {
        found = false;
        for (const auto& dash : dashes) {
            if (rest.starts_with(dash)) {
                rest.erase(0, dash.size());
                ++count;
                found = true;
            }
        }
        while (rest.starts_with("-")) {
            rest.erase(0, 1);
            ++count;
        }
    }
    if (count == 0 || rest.size() == word.size() - count) return {};
    return (rest.size() > 1 ? "--" : "-") + rest;
}

// An option as the user knows it: its last long name ("--backuppath").
std::string optionName(const CLI::Option& option) {
    return option.get_lnames().empty() ? option.get_name() : "--" + option.get_lnames().back();
}

// A value given with "=" ("--bp=--fix"): the name typed and the value.
using BoundValue = std::pair<std::string, std::string>;

// The option that takes a value whose value is itself one of the options
// (as "--bp --fix" takes "--fix" for the folder's name): the option's name
// and the value; empty when there is none. A value bound with "=" is the
// value, whatever it looks like.
std::pair<std::string, std::string> optionTakenForValue(const std::vector<const CLI::App*>& commands,
                                                        std::vector<BoundValue> bound) {
    for (const CLI::App* command : commands) {
        if (command->get_parent() != nullptr && command->parsed() == 0) continue;
        for (const CLI::Option* option : command->get_options()) {
            if (option->get_expected_min() == 0 || option->count() == 0) continue;
            for (const std::string& value : option->results()) {
                if (value.size() < 2 || value.front() != '-') continue;
                const auto boundHere = std::find_if(bound.begin(), bound.end(), [&](const BoundValue& given) {
                    return given.second == value && option->check_name(given.first);
                });
                if (boundHere != bound.end()) {
                    bound.erase(boundHere);
                    continue;
                }
                const std::string name = value.substr(0, value.find('='));
                for (const CLI::App* other : commands) {
                    if (other->get_parent() != nullptr && other->parsed() == 0) continue;
                    if (other->get_option_no_throw(name) != nullptr) return {optionName(*option), value};
                }
            }
        }
    }
    return {};
}

// What the library could not use, word by word: a misspelt subcommand with
// the nearest one, each unknown option with the nearest known one, each
// stray word; empty when there is nothing to name.
std::string unusedWordsMessage(const std::vector<std::string>& unused, const std::vector<std::string>& afterMark,
                               const std::vector<const CLI::App*>& commands, const std::string& where) {
    std::string message;
    auto add = [&](const std::string& part) { message += (message.empty() ? "" : "; ") + part; };
    std::multiset<std::string> arguments(afterMark.begin(), afterMark.end());
    const bool subcommandGiven = commands.size() > 1;
    bool valueOfUnknown = false;  // a plain word after an unknown option is taken for its value
    for (std::size_t index = 0; index < unused.size(); ++index) {
        const std::string& word = unused[index];
        if (const auto argument = arguments.find(word); argument != arguments.end()) {
            arguments.erase(argument);
            add("unexpected argument '" + word + "'" + where + " (the words after '--' are no options)");
            valueOfUnknown = false;
            continue;
        }
        if (!subcommandGiven && index == 0 && !word.starts_with("-") && withPlainDashes(word).empty()) {
            // What follows was meant for the subcommand: it is not told.
            const std::string lower = toLower(word);
            const std::string nearest = nearestName(lower, {"scan", "rebuild", "dir2dat"});
            std::string text = "unknown subcommand '" + word + "'";
            if (!nearest.empty())
                text += " (did you mean '" + nearest + "'?)";
            else if (lower == "help")
                text += " (did you mean '--help'?)";
            else
                text += " (the subcommands are scan, rebuild and dir2dat)";
            return text;
        }
        if (const std::string plain = withPlainDashes(word); !plain.empty() && !word.starts_with("-")) {
            const std::string nearest = nearestOption(plain, commands);
            add("unexpected argument '" + word + "'" + where + " (typed with a typographic dash: did you mean '" +
                (nearest.empty() ? plain : nearest) + "'?)");
            valueOfUnknown = true;
            continue;
        }
        if (word.size() >= 2 && word.front() == '-') {
            std::string text = "unknown option '" + word + "'" + where;
            const std::string nearest = nearestOption(word, commands);
            if (nearest == word.substr(0, word.find('=')))
                text += " (it goes after the subcommand's name)";
            else if (!nearest.empty())
                text += " (did you mean '" + nearest + "'?)";
            add(text);
            valueOfUnknown = true;
            continue;
        }
        if (valueOfUnknown) continue;
        const bool help = toLower(word) == "help";
        add("unexpected argument '" + word + "'" + where + (help ? " (did you mean '--help'?)" : ""));
    }
    return message;
}

// The option of the given commands that the library names `name` ("--bp").
const CLI::Option* optionCalled(const std::string& name, const std::vector<const CLI::App*>& commands) {
    for (const CLI::App* command : commands)
        for (const CLI::Option* option : command->get_options())
            if (option->check_name(name)) return option;
    return nullptr;
}

// "a, b or c" of the library's "{a,b,c}".
std::string choicesText(const std::string& set) {
    std::vector<std::string> choices;
    std::string rest = set;
    for (std::size_t comma; (comma = rest.find(',')) != std::string::npos; rest.erase(0, comma + 1))
        choices.push_back(rest.substr(0, comma));
    choices.push_back(rest);
    std::string text;
    for (std::size_t i = 0; i < choices.size(); ++i)
        text += (i == 0 ? "'" : i + 1 == choices.size() ? " or '" : ", '") + choices[i] + "'";
    return text;
}

// A value the library refused, told in the program's words: a text that is
// no number, or a negative thread count ("Could not convert: --threads =
// -1"), a value none of its choices ("--compress: rar not in
// {rezip,zip,7z,none}"), an option given more often than it takes values
// ("--xml: At Most 1 required but received 2"). Empty where the library's
// words are others.
std::string refusedValueMessage(const std::string& what, int code, const std::vector<const CLI::App*>& commands) {
    if (code == static_cast<int>(CLI::ExitCodes::ConversionError)) {
        constexpr std::string_view prefix = "Could not convert: ";
        const auto equals = what.find(" = ");
        if (!what.starts_with(prefix) || equals == std::string::npos) return {};
        const CLI::Option* option = optionCalled(what.substr(prefix.size(), equals - prefix.size()), commands);
        if (option == nullptr) return {};
        const std::string name = optionName(*option);
        const std::string value = what.substr(equals + 3);
        if (name == "--threads")
            return "--threads is given '" + value +
                   "', which is no count of threads: give 0 (as many as suit the machine) or a number above it";
        return name + " is given '" + value + "', which is no whole number";
    }
    const auto colon = what.find(": ");
    if (colon == std::string::npos) return {};
    const CLI::Option* option = optionCalled(what.substr(0, colon), commands);
    if (option == nullptr) return {};
    const std::string name = optionName(*option);
    const std::string rest = what.substr(colon + 2);
    if (code == static_cast<int>(CLI::ExitCodes::ValidationError)) {
        const auto choices = rest.rfind(" not in {");
        if (choices == std::string::npos || !rest.ends_with("}")) return {};
        return name + " is given '" + rest.substr(0, choices) + "', which is none of its choices: " +
               choicesText(rest.substr(choices + 9, rest.size() - choices - 10));
    }
    if (code == static_cast<int>(CLI::ExitCodes::ArgumentMismatch) && rest.starts_with("At Most ")) {
        const int most = option->get_expected_max();
        std::string given;
        for (const auto& value : option->results()) given += (given.empty() ? "'" : ", '") + value + "'";
        const std::size_t count = option->results().size();
        return name + " is given " + (count == 2 ? std::string("twice") : std::to_string(count) + " times") + " (" +
               given + "): it takes " + (most == 1 ? std::string("one value") : std::to_string(most) + " at most");
    }
    return {};
}

}  // namespace

CommandLine::CommandLine()
    : app_(std::string(ProgramName) + " " + ProgramVersion +
               " - a little tool to scan or rebuild MAME machine sets\n"
               "(scan checks and fixes sets, rebuild builds sets from loose sources, dir2dat writes a datfile)",
           "") {
    app_.set_help_flag("-h,--help", "Print this help message and exit");
    app_.set_version_flag("--version", std::string(ProgramName) + " " + ProgramVersion, "Print the version and exit");
    dir2dat_ = app_.add_subcommand("dir2dat", "defines a dir2dat operation")->configurable();
    scan_ = app_.add_subcommand("scan", "defines a scan operation")->configurable();
    rebuild_ = app_.add_subcommand("rebuild", "defines a rebuild operation")->configurable();
    // A refusal quotes what the user typed or an INI file holds, which may
    // be someone else's: escaped as the log escapes it, it can't forge a
    // line or steer the terminal.
    app_.failure_message([](const CLI::App* app, const CLI::Error& error) {
        const std::string what = error.what();
        const std::string message = CLI::FailureMessage::simple(app, error);
        return escapeControlCharacters(what) + message.substr(std::min(what.size(), message.size()));
    });
    app_.set_config("--config", "", "Read an ini file")->check(ConfigReadable);
    app_.config_formatter(std::make_shared<IniFile>(app_, std::vector<CLI::App*>{scan_, rebuild_, dir2dat_}));
    declareDir2Dat(*dir2dat_, dir2dat);
    declareScan(*scan_, scan);
    declareRebuild(*rebuild_, rebuild);
    app_.require_subcommand(1);
    // Options of the program as a whole ("--config") are taken after the
    // subcommand too.
    for (CLI::App* subcommand : {scan_, rebuild_, dir2dat_}) subcommand->fallthrough();
}

std::string CommandLine::emptyConfig() const {
    const CLI::Option* config = app_.get_config_ptr();
    if (config == nullptr || config->count() == 0) return {};
    for (const auto& value : config->results())
        if (value.empty()) return "--config";
    return {};
}

std::string CommandLine::missingOptionsMessage() const {
    bool subcommandGiven = false;
    for (const CLI::App* subcommand : {scan_, rebuild_, dir2dat_}) {
        if (subcommand->parsed() == 0) continue;
        subcommandGiven = true;
        std::vector<std::string> missing;
        for (const CLI::Option* option : subcommand->get_options())
            if (option->get_required() && option->count() == 0) missing.push_back(optionName(*option));
        if (!missing.empty()) return kavrin::missingOptionsMessage(subcommand->get_name(), missing);
    }
    if (subcommandGiven) return {};
    return std::string(ProgramName) + " needs a subcommand: scan, rebuild or dir2dat ('" + ProgramName +
           " --help' tells what each does)";
}

std::string missingOptionsMessage(const std::string& subcommand, const std::vector<std::string>& options) {
    // What each path is, as the help would have told.
    const std::map<std::string, const char*> what{
        {"--xml", "the datfile"},
        {"--rompath", "the folders of the sets"},
        {"--backuppath", "the folder that keeps what a change replaces or removes"},
        {"--input", subcommand == "dir2dat" ? "the folder to describe" : "the folders of the sources"},
        {"--output", subcommand == "dir2dat" ? "the datfile to write" : "the folder the sets are built in"},
    };
    std::string text = subcommand + " needs ";
    for (std::size_t i = 0; i < options.size(); ++i) {
        if (i > 0) text += i + 1 == options.size() ? " and " : ", ";
        text += options[i];
        if (const auto known = what.find(options[i]); known != what.end())
            text += std::string(" (") + known->second + ")";
    }
    return text;
}

std::string CommandLine::emptyPathOption() const {
    if (std::string config = emptyConfig(); !config.empty()) return config;
    struct PathOptions {
        const CLI::App* subcommand;
        std::vector<const char*> names;
    };
    const PathOptions all[] = {
        {scan_, {"--xml", "--rompath", "--samplepath", "--addpath", "--backuppath"}},
        {rebuild_, {"--xml", "--input", "--output", "--backuppath"}},
        {dir2dat_, {"--input", "--output", "--match"}},
    };
    for (const auto& [subcommand, names] : all) {
        if (subcommand->parsed() == 0) continue;
        for (const char* name : names) {
            const CLI::Option* option = subcommand->get_option_no_throw(name);
            if (option == nullptr || option->count() == 0) continue;
            for (const auto& value : option->results())
                if (value.empty()) return name;
        }
    }
    return {};
}

void CommandLine::parse(int argc, const char* const* argv) {
    // "--threads=" is "--threads" given an empty text, as "--threads ''":
    // the library would take the next word for its value.
    std::vector<std::string> words;
    std::vector<std::string> afterMark;  // the words after "--": arguments, whatever they look like
    std::vector<BoundValue> bound;       // the values given with "="
    bool markSeen = false;
    for (int i = 0; i < argc; ++i) {
        std::string word = argv[i];
        if (markSeen) {
            afterMark.push_back(word);
        } else if (word == "--") {
            markSeen = true;
        } else if (i > 0 && word.size() > 3 && word.starts_with("--") && word.find('=') == word.size() - 1) {
            words.push_back(word.substr(0, word.size() - 1));
            words.emplace_back();
            continue;
        } else if (const auto equals = word.find('='); i > 0 && word.starts_with("--") && equals != std::string::npos) {
            bound.emplace_back(word.substr(0, equals), word.substr(equals + 1));
        }
        words.push_back(std::move(word));
    }
    std::vector<const char*> pointers;
    for (const auto& word : words) pointers.push_back(word.c_str());

    std::vector<const CLI::App*> commands{&app_};
    std::string where;
    auto noteSubcommand = [&] {
        for (const CLI::App* subcommand : {scan_, rebuild_, dir2dat_}) {
            if (subcommand->parsed() == 0) continue;
            commands.push_back(subcommand);
            where = " for " + subcommand->get_name();
        }
    };
    // An option's value that is another option: the value is missing.
    auto refuseOptionTakenForValue = [&] {
        const auto [option, value] = optionTakenForValue(commands, bound);
        if (option.empty()) return;
        throw CLI::ArgumentMismatch(option + " is given no value: '" + value + "' is an option" + where +
                                        " (a path of that name is given as ./" + value + ")",
                                    static_cast<int>(CLI::ExitCodes::ArgumentMismatch));
    };
    try {
        app_.parse(static_cast<int>(pointers.size()), pointers.data());
    } catch (const CLI::ParseError& error) {
        noteSubcommand();
        refuseOptionTakenForValue();
        const int code = error.get_exit_code();
        // An empty text for a number is no number.
        if (code == static_cast<int>(CLI::ExitCodes::ValidationError) &&
            std::string_view(error.what()).find(EmptyNumber) != std::string_view::npos)
            throw CLI::ConversionError(error.what(), static_cast<int>(CLI::ExitCodes::ConversionError));
        if (const std::string own = refusedValueMessage(error.what(), code, commands); !own.empty()) {
            if (code == static_cast<int>(CLI::ExitCodes::ConversionError)) throw CLI::ConversionError(own, code);
            if (code == static_cast<int>(CLI::ExitCodes::ValidationError)) throw CLI::ValidationError(own, code);
            throw CLI::ArgumentMismatch(own, code);
        }
        // The last word an option that takes a value ("--bp" last).
        if (code == static_cast<int>(CLI::ExitCodes::ArgumentMismatch)) {
            const std::string what = error.what();
            const auto colon = what.find(": ");
            if (colon != std::string::npos && what.ends_with(" missing"))
                for (const CLI::App* command : commands)
                    for (const CLI::Option* option : command->get_options())
                        if (option->check_name(what.substr(0, colon)))
                            throw CLI::ArgumentMismatch(optionName(*option) + " is given no value", code);
            throw;
        }
        if (code != static_cast<int>(CLI::ExitCodes::RequiredError) &&
            code != static_cast<int>(CLI::ExitCodes::ExtrasError))
            throw;
        // A word that is not known is the fault to report, not the required
        // option that its value was meant for ("--romspath /roms" would say
        // "--rompath is required").
        if (const std::string message = unusedWordsMessage(app_.remaining(true), afterMark, commands, where);
            !message.empty())
            throw CLI::ExtrasError(message, static_cast<int>(CLI::ExitCodes::ExtrasError));
        if (code == static_cast<int>(CLI::ExitCodes::ExtrasError)) throw;
        // Without the INI file that was to give them, the missing options
        // are not the fault: the empty path is, told as every other one.
        if (!emptyConfig().empty()) return;
        const std::string missing = missingOptionsMessage();
        if (missing.empty()) throw;
        throw CLI::RequiredError(missing, code);
    }
    noteSubcommand();
    refuseOptionTakenForValue();
}

int CommandLine::exit(const CLI::Error& error) { return app_.exit(error, std::cout, refusalStream()); }

}  // namespace kavrin
