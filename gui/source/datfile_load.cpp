#include "gui/source/datfile_load.h"

#include <algorithm>
#include <thread>

#include "foundation/common/absolute_path.h"
#include "foundation/common/strings.h"
#include "foundation/run/progress.h"
#include "foundation/settings/settings.h"
#include "foundation/settings/xml_file.h"
#include "gui/source/source_command.h"
#include "model/datfile.h"
#include "model/datfile_open.h"
#include "model/view_builder.h"

namespace fs = std::filesystem;

namespace kavrin {

bool loadDatfileSource(DatfileCache& cache, const DatfileLoadContext& context, std::string& source, bool& changed,
                       int state, const std::shared_ptr<ProgressBar>& progress) {
    const Logger& logger = context.logger;
    const fs::path& programFolder = context.programFolder;
    const std::string given = source;
    bool freshExport = false;
    auto resolve = [&] {
        source = given;
        const SourceCommand command = parseSourceCommand(source);
        std::error_code ec;
        if (!command.executable.empty() && fs::is_regular_file(addLongPathPrefix(command.executable), ec)) {
            progress->setMarquee(true, "exporting XML");
            ExportRun run{programFolder, context.cancel.get(), context.exportTimeLimit};
            const fs::path exported = createXmlExport(command, logger, freshExport, run);
            progress->setMarquee(false, {});
            // No usable export: the text stays and fails to load as a datfile.
            if (!exported.empty()) source = pathText(exported);
        } else if (!command.executable.empty()) {
            source = pathText(fs::absolute(programFolder / source, ec));
        } else {
            source = pathText(makeAbsolute(source, programFolder, ec));
        }
        progress->setMarquee(true, "loading XML");
        source = pathText(addLongPathPrefix(source));
    };
    const bool wholeNeeded = isXPathFilter(trimWhiteSpace(context.filter));
    std::vector<DocumentPtr> parts;
    auto parse = [&] {
        cache.documents.clear();
        cache.datFile.reset();
        parts.clear();
        auto document = std::make_shared<pugi::xml_document>();
        std::string reason;
        // Said before the parse: a large datfile takes a while.
        logger->info("loading {}", source);
        // As the console reads it: a machine list in parts side by side, on
        // as many threads as the console's "auto", without what no machine
        // reads.
        const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
        const bool ok = wholeNeeded ? loadXmlFile(*document, fs::path(source), reason)
                                    : loadLeanDatFile(document, parts, fs::path(source), threads, reason,
                                                      std::size_t{4} << 20, nullptr, context.cancel.get());
        cache.documents.push_back(document);
        cache.whole = wholeNeeded;
        if (!ok && context.cancel && context.cancel->isCancelled()) return false;
        if (!ok) {
            if (const std::string packed = packedDatFileError(fs::path(source), source); !packed.empty())
                logger->error("{}", packed);
            else
                logger->error("can't parse {} due to {}", source, reason);
        }
        return ok;
    };
    auto forget = [&] {
        cache.cachedDatfilePath.clear();
        cache.datfileState = -1;
        cache.datFile.reset();
        progress->setMarquee(false, {});
        return false;
    };
    resolve();
    bool parsed = true;
    // Read again unless what was read can serve: a stop after an earlier
    // read left no datfile of it.
    const bool reread = source != cache.cachedDatfilePath || !cache.datFile || (wholeNeeded && !cache.whole);
    if (reread) {
        parsed = parse();
    } else {
        logger->info("{} already loaded", source);
    }
    changed = state != cache.datfileState || reread;
    if (!parsed) return forget();
    if (context.cancel && context.cancel->isCancelled()) {
        progress->setMarquee(false, {});
        return true;
    }
    const std::string root = cache.documents.front()->document_element().name();
    HashFileMap hashFiles;
    if (root == "softwarelists") {
        const SourceCommand command = parseSourceCommand(given);
        std::vector<fs::path> folders;
        if (!command.executable.empty())
            folders.push_back(fs::absolute(programFolder / command.executable).parent_path() / "hash");
        folders.push_back(context.settings ? context.settings->resolveHashFolder() : fs::path());
        std::string signature;
        hashFiles = collectHashFiles(folders, logger, signature);
        if (!freshExport && signature != cache.slHash && !cache.slHash.empty()) {
            logger->info("hash folder change detected, reloading data");
            if (!command.executable.empty()) {
                std::error_code ec;
                fs::remove(source, ec);
                if (ec) logger->error("can't remove {}", source);
            }
            changed = true;
            resolve();
            parsed = parse();
            hashFiles = collectHashFiles(folders, logger, signature);
        }
        cache.slHash = signature;
        if (!parsed) return forget();
    }
    // Made anew on the documents read before (another state): the machines
    // read in parts go on in the parts the last one kept.
    if (changed && !reread && cache.datFile) parts = cache.datFile->getMachineParts();
    if (changed) {
        cache.datFile = makeDatFile(cache.documents.front(), std::move(hashFiles), std::move(parts));
        cache.datFile->load(state != 0, logger);
    }
    // Any XML parses: an HTML page or an empty list would make every set unneeded.
    if (refuseEmptyDatFile(*cache.datFile, source, logger)) return forget();
    cache.cachedDatfilePath = source;
    cache.datfileState = state;
    progress->setMarquee(false, {});
    return true;
}

}  // namespace kavrin
