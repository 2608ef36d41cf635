#pragma once
// The datfile source of the Scanner and Rebuilder pages: a text that is an
// XML path or an emulator with its export parameter, and the cache of the
// emulators' exports in the folder "exports" beside the program.
#include <chrono>
#include <filesystem>
#include <string>

#include "foundation/common/logging.h"
#include "foundation/run/progress.h"

namespace kavrin {

struct SourceCommand {
    std::string executable;  // as written (may be relative); empty: the text is an XML path
    std::string parameter;   // "-listxml" when the text gives none
};

// The executable part and a trailing "-word" parameter; an executable has
// the extension ".exe" or none.
SourceCommand parseSourceCommand(const std::string& text);

// Only these parameters are ever run: "-listxml" and "-listsoftware".
bool isExportParameter(const std::string& parameter);
// The root element a sound export of the parameter has.
std::string expectedExportRoot(const std::string& parameter);
// Name of the first element of an XML file (after declarations, comments and
// a document type with its internal subset); empty when none is found.
std::string xmlRootOf(const std::filesystem::path& file);

// Where the export of the command lies: <programFolder>/exports/<CRC-32 of
// the executable's content><parameter>.xml. Empty (after logging) when the
// executable cannot be read.
std::filesystem::path exportFileOf(const SourceCommand& command, const std::filesystem::path& programFolder,
                                   const Logger& logger);

struct ExportRun {
    std::filesystem::path programFolder;
    const CancelHandler* cancel = nullptr;
    std::chrono::milliseconds timeLimit{std::chrono::minutes(15)};
};

// The export of the command, made when it does not exist: the emulator (a
// regular file the user may execute, started without a shell, with its own
// folder as working folder) writes to a temporary file, which becomes the
// export only when the emulator ended with 0 and the root element is the
// parameter's. A stop request or the time limit ends the emulator. Empty
// path when there is no usable export. freshExport: this call made it.
std::filesystem::path createXmlExport(const SourceCommand& command, const Logger& logger, bool& freshExport,
                                      const ExportRun& run);

}  // namespace kavrin
