// The programs' own files are written where their path leads: through links
// to the file they end at, into FIFOs and character devices as a stream;
// never over a link or a device.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include <pugixml.hpp>

#include "foundation/run/output_file.h"
#include "foundation/settings/settings.h"
#include "foundation/settings/xml_file.h"
#include "support/temp_dir.h"

namespace kavrin {
namespace {

namespace fs = std::filesystem;
using Folder = test::TempDir;

pugi::xml_document documentNamed(const char* name) {
    pugi::xml_document document;
    document.append_child("out").append_attribute("name").set_value(name);
    return document;
}

// Each way to a regular file: the file is written, every link on the way
// stays the link it was, and nothing else appears beside them.
TEST(OutputFile, ALinkLeadsTheWriteToItsTargetAndStaysALink) {
    struct Case {
        const char* name;
        std::function<void(const Folder&)> make;  // makes "out.xml" in the folder
        const char* written;                      // the file that gets the content
    };
    const Case cases[] = {
        {"a plain file", [](const Folder& d) { test::writeFile(d / "out.xml", "old"); }, "out.xml"},
        {"a relative link",
         [](const Folder& d) {
             test::writeFile(d / "real/real.xml", "old");
             fs::create_symlink("real/real.xml", d / "out.xml");
         },
         "real/real.xml"},
        {"a link to a link in another folder",
         [](const Folder& d) {
             test::writeFile(d / "real/real.xml", "old");
             fs::create_directories(d / "links");
             fs::create_symlink("../real/real.xml", d / "links/middle.xml");
             fs::create_symlink(d / "links/middle.xml", d / "out.xml");
         },
         "real/real.xml"},
        {"a link that leads nowhere yet",
         [](const Folder& d) {
             fs::create_directories(d / "real");
             fs::create_symlink("real/new.xml", d / "out.xml");
         },
         "real/new.xml"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Folder dir;
        c.make(dir);
        const bool wasLink = fs::is_symlink(dir / "out.xml");
        std::string reason;
        ASSERT_TRUE(writeXmlFile(documentNamed("new"), dir / "out.xml", reason)) << reason;
        EXPECT_EQ(fs::is_symlink(dir / "out.xml"), wasLink);
        const std::string written = test::readFile(dir / c.written);
        EXPECT_NE(written.find("name=\"new\""), std::string::npos) << written;
        std::size_t entries = 0;
        for (auto it = fs::recursive_directory_iterator(dir.path()); it != fs::recursive_directory_iterator(); ++it)
            entries += it->is_directory() ? 0 : 1;
        EXPECT_EQ(entries, 1u + (wasLink ? 1u : 0u) + (std::string(c.name).find("another") != std::string::npos));
    }
}

// A file kept private stays private when written anew.
TEST(OutputFile, TheReplacedFileKeepsItsMode) {
    Folder dir;
    test::writeFile(dir / "settings.xml", "old");
    fs::permissions(dir / "settings.xml", fs::perms::owner_read | fs::perms::owner_write);
    fs::create_symlink("settings.xml", dir / "link.xml");
    std::string reason;
    ASSERT_TRUE(writeXmlFile(documentNamed("new"), dir / "link.xml", reason)) << reason;
    EXPECT_EQ(fs::status(dir / "settings.xml").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_TRUE(fs::is_symlink(dir / "link.xml"));
}

// A FIFO is written as a stream to its reader and stays a FIFO; one that no
// program reads is refused, not waited for. A character device takes the
// stream and stays the device.
TEST(OutputFile, AFifoOrADeviceTakesTheFileAsAStream) {
    Folder dir;
    const fs::path fifo = dir / "out.xml";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::string reason;
    EXPECT_FALSE(writeXmlFile(documentNamed("unread"), fifo, reason));
    EXPECT_EQ(reason, "no program reads the FIFO");

    // The reader opens first and takes what the write leaves in the pipe.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    ASSERT_TRUE(writeXmlFile(documentNamed("streamed"), fifo, reason)) << reason;
    std::string got(4096, '\0');
    const ssize_t n = ::read(reader, got.data(), got.size());
    ::close(reader);
    ASSERT_GT(n, 0);
    got.resize(static_cast<std::size_t>(n));
    EXPECT_NE(got.find("<out name=\"streamed\" />"), std::string::npos) << got;
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(fifo)));

    // Through a link, as /dev/stdout is one.
    fs::create_symlink("/dev/null", dir / "null.xml");
    ASSERT_TRUE(writeXmlFile(documentNamed("gone"), dir / "null.xml", reason)) << reason;
    EXPECT_TRUE(fs::is_symlink(dir / "null.xml"));
    EXPECT_TRUE(fs::is_character_file(fs::status("/dev/null")));
    // Settings kept at a FIFO nobody reads are refused the same way, saying why.
    Settings settings;
    EXPECT_FALSE(settings.save(fifo, reason));
    EXPECT_EQ(reason, "no program reads the FIFO");
    std::size_t entries = 0;
    for (const auto& entry : fs::directory_iterator(dir.path())) entries += entry.path().empty() ? 0 : 1;
    EXPECT_EQ(entries, 2u);  // no temporary left beside them
}

// What no file can be written to is refused with the reason.
TEST(OutputFile, AFolderALoopOrAMissingFolderIsRefused) {
    Folder dir;
    fs::create_directories(dir / "folder.xml");
    fs::create_symlink("folder.xml", dir / "link.xml");
    fs::create_symlink("loop.xml", dir / "loop.xml");
    struct Case {
        fs::path path;
        const char* reason;
    };
    const Case cases[] = {
        {dir / "folder.xml", "it is a folder"},
        {dir / "link.xml", "it is a folder"},
        {dir / "loop.xml", "Too many levels of symbolic links"},
        {dir / "missing/out.xml", "No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        std::string reason;
        EXPECT_FALSE(writeXmlFile(documentNamed("x"), c.path, reason));
        EXPECT_EQ(reason, c.reason);
    }
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(dir / "folder.xml")));
    EXPECT_TRUE(fs::is_symlink(dir / "link.xml"));
}

}  // namespace
}  // namespace kavrin
