#include <filesystem>
#include <system_error>

#include "dir2dat/dir2dat.h"
#include "foundation/archives/archive.h"
#include "foundation/common/absolute_path.h"
#include "foundation/common/folder_identity.h"
#include "foundation/common/strings.h"
#include "foundation/run/output_file.h"
#include "foundation/run/stop_signals.h"
#include "foundation/settings/settings.h"
#include "model/datfile.h"

namespace kavrin {

namespace fs = std::filesystem;

Dir2Dat::Dir2Dat(std::shared_ptr<Settings> settings)
    : containerTypes{ArchiveType::Chd, ArchiveType::Zip, ArchiveType::Rar, ArchiveType::SevenZip},
      progressBar(std::make_shared<ProgressNIL>()),
      cancelHandler(std::make_shared<CancelHandlerNIL>()),
      logger(makeNullLogger()),
      settings_(std::move(settings)) {}

Dir2Dat::~Dir2Dat() { clearStopHandler(this); }

void Dir2Dat::setLogger(Logger value) { logger = std::move(value); }
void Dir2Dat::setProgressBar(std::shared_ptr<ProgressBar> bar) { progressBar = std::move(bar); }
void Dir2Dat::setThreads(const std::string& text) { threads = text; }
void Dir2Dat::setMatchDatFile(const fs::path& path) { matchDatFilePath = path; }
void Dir2Dat::setHeaderName(const std::string& text) { headerName = text; }
void Dir2Dat::setHeaderDescription(const std::string& text) { headerDescription = text; }
void Dir2Dat::setHeaderVersion(const std::string& text) { headerVersion = text; }
void Dir2Dat::setHeaderAuthor(const std::string& text) { headerAuthor = text; }
void Dir2Dat::setHeaderComment(const std::string& text) { headerComment = text; }
void Dir2Dat::setHeaderCategory(const std::string& text) { headerCategory = text; }
void Dir2Dat::setHeaderDate(const std::string& text) { headerDate = text; }
void Dir2Dat::setHeaderEmail(const std::string& text) { headerEmail = text; }
void Dir2Dat::setHeaderHomepage(const std::string& text) { headerHomepage = text; }
void Dir2Dat::setHeaderUrl(const std::string& text) { headerUrl = text; }

bool Dir2Dat::setPaths(const std::string& input, const std::string& output, const fs::path& startFolder) {
    try {
        if (!matchDatFilePath.empty()) matchDatFilePath = makeAbsolute(matchDatFilePath, startFolder);
        if (!input.empty()) inputPath = makeAbsolute(input, startFolder);
        if (output.empty()) {
            logger->error("dir2dat destination is missing");
            return false;
        }
        outputPath = makeAbsolute(output, startFolder);
        // Else the check below would name an empty path.
        if (input.empty()) {
            logger->error("dir2dat source is missing");
            return false;
        }

        // An input that can't be read would be written as an empty datfile.
        if (const std::string problem = folderReadProblem(inputPath); !problem.empty()) {
            logger->error("dir2dat source {} {}", pathText(inputPath), problem);
            return false;
        }
        if (fs::is_directory(fs::status(outputPath))) {
            logger->error("dir2dat destination {} is a folder", pathText(outputPath));
            return false;
        }
        // A name that ends with "/" names a folder, whether there is one yet or not.
        if (output.back() == '/') {
            logger->error("dir2dat destination {}/ names a folder, not a file", pathText(outputPath));
            return false;
        }
        // The datfile is written beside the output and renamed into place,
        // so its folder must exist; it is not created on a guess.
        const fs::path outputFolder = outputPath.parent_path();
        if (const auto status = fs::status(outputFolder); !fs::is_directory(status)) {
            logger->error("dir2dat destination folder {} {}", pathText(outputFolder),
                          fs::exists(status) ? "is not a folder" : "does not exist");
            return false;
        }
        // The run reads every file of its input: its datfile written over
        // one of them would take that file's place, and one written there
        // anew would be read as a set by the next run, which would then
        // refuse the same command. So the answer is one whether the file is
        // there yet or not. A link is judged by what it leads to, a
        // descriptor by the file it is open on.
        if (outputIsInputFile()) {
            logger->error("dir2dat destination {} is a file of dir2dat source {}", pathText(outputPath),
                          pathText(inputPath));
            return false;
        }
        // The run reads the match datfile; writing over it would lose it,
        // under any of its names.
        if (!matchDatFilePath.empty() && samePlace(outputPath, matchDatFilePath)) {
            logger->error("dir2dat destination {} is the match datfile", pathText(outputPath));
            return false;
        }
    } catch (const fs::filesystem_error& error) {
        logger->error("{}", absolutePathError(error));
        return false;
    }
    return true;
}

bool Dir2Dat::outputIsInputFile() const {
    // The walk reads the files right in the input, or in every folder below
    // it as well.
    if (!outputMeetsRunFiles(outputPath, {{inputPath, recursive}}).empty()) return true;
    std::error_code ec;
    const auto status = fs::status(outputPath, ec);
    if (!fs::exists(status) || fs::is_directory(status)) return false;
    // A file of the input bound on the output's name (a bind mount) is no
    // link: it shows the input's file all the same.
    const FolderSnapshot folders;
    return folders.inside(outputPath, inputPath) && !folders.inside(outputPath.parent_path(), inputPath);
}

void Dir2Dat::stopOnSignal() {
    logger->info("dir2dat stopped, cleaning up...");
    logger->flush();
    cleanup();
}

void Dir2Dat::cleanup() {
    progressBar->setMarquee(false, "");
}

}  // namespace kavrin
