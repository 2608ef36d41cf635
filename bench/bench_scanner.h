#pragma once
// A scanner over a benchmark's generated collection, as its measuring child
// process makes it.
#include <filesystem>
#include <memory>

#include "foundation/common/logging.h"
#include "foundation/settings/settings.h"
#include "model/datfile_open.h"
#include "scanner/scanner.h"

// Over root/datfile.xml (loaded), with no stored settings and the temporary
// folder root/tmp; its paths are the caller's to set. Null when the
// datfile can't be read.
inline std::unique_ptr<kavrin::Scanner> benchScanner(const std::filesystem::path& root, const kavrin::Logger& logger) {
    auto datFile = kavrin::openDatFile(root / "datfile.xml", {}, logger);
    if (!datFile) return nullptr;
    datFile->load(true, logger);
    auto settings = std::make_shared<kavrin::Settings>();
    settings->load(root / "no-settings.xml");
    settings->setValue("TempFolder", (root / "tmp").string(), false, "");
    auto scanner = std::make_unique<kavrin::Scanner>(datFile, settings);
    scanner->setLogger(logger);
    return scanner;
}
