#pragma once
// What the archive tests of this folder share: the 7-Zip library loaded once
// per suite, a fresh folder, a logger whose messages can be checked, and the
// member names an archive lists.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "foundation/archives/archive_factory.h"
#include "foundation/archives/sevenzip/library.h"
#include "support/capture_sink.h"
#include "support/temp_dir.h"

namespace kavrin::test {

class ArchiveTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(loadSevenZipLibrary()); }

    static std::set<std::string> names(Archive& archive) {
        std::set<std::string> out;
        for (auto& e : archive.getEntries()) out.insert(e->getName());
        return out;
    }
    // The archive at that path, opened by its extension.
    std::set<std::string> names(const std::filesystem::path& archive) {
        return names(*createArchive(archive, log.logger));
    }

    // The reason of the first error line "<start> due to <reason>"; "<none>"
    // when no error line starts so.
    std::string reasonOf(const std::string& start) {
        const std::string prefix = start + " due to ";
        for (const auto& text : log.sink->texts(spdlog::level::err))
            if (text.rfind(prefix, 0) == 0) return text.substr(prefix.size());
        return "<none>";
    }

    TempDir dir;
    CapturedLogger log;
};

}  // namespace kavrin::test
