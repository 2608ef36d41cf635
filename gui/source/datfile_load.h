#pragma once
// The datfile a tool page keeps between its runs: the source text (an XML
// path or an emulator command) is exported when needed, parsed once and
// loaded again only when it changed.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <pugixml.hpp>

#include "foundation/common/logging.h"

namespace kavrin {

class CancelHandler;
class DatFile;
class ProgressBar;
class Settings;

// The page's cached datfile; state -1 none or failed, else the state of the
// last load (the Scanner loads with or without samples).
struct DatfileCache {
    std::string cachedDatfilePath;
    int datfileState = -1;
    std::shared_ptr<DatFile> datFile;
    std::vector<std::shared_ptr<pugi::xml_document>> documents;
    // The signature of the software-list hash files at the last load.
    std::string slHash;
    // Whether the documents hold the whole file; a machine list is read
    // without what no machine reads unless a filter reads the document.
    bool whole = false;
};

struct DatfileLoadContext {
    std::filesystem::path programFolder;
    std::shared_ptr<CancelHandler> cancel;
    std::chrono::milliseconds exportTimeLimit{std::chrono::minutes(15)};
    Logger logger;
    std::shared_ptr<Settings> settings;
    // The run's filter: one that reads the document (XPath) needs it whole.
    std::string filter = {};
};

// source becomes the path loaded; changed tells whether the DatFile is new.
// A state other than 0 loads quietly. False when the file did not parse or
// holds no machines: the cache is then emptied, so a failed load is never
// reused as loaded. The file is read as the console program reads it, and a
// stop asked of the context's cancel handler ends the read within a part of
// it; a stopped load is forgotten too.
bool loadDatfileSource(DatfileCache& cache, const DatfileLoadContext& context, std::string& source, bool& changed,
                       int state, const std::shared_ptr<ProgressBar>& progress);

}  // namespace kavrin
