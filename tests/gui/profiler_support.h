#pragma once
// A Profiler page made on its own for the tests (the frame does not show
// one), and small datfiles for its library.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "gui/profiler/profiler_page.h"
#include "gui_support.h"

#include <gtest/gtest.h>

namespace kavrin::test {

inline const char* DatWithHeader(const char* name) {
    thread_local std::string text;
    text = std::string("<?xml version=\"1.0\"?><datafile><header><name>") + name +
           "</name><version>1.2</version><description>All of it</description></header></datafile>";
    return text.c_str();
}

// The messages of the page's log, first line first.
inline std::vector<std::string> logMessages(const ProfilerUIDlg& page) {
    std::vector<std::string> messages;
    for (int i = 0; i < page.log_->topLevelItemCount(); ++i)
        messages.push_back(fromQ(page.log_->topLevelItem(i)->text(LogMessage)));
    return messages;
}

// A Profiler page on its own (the frame does not show one), its first refresh done.
struct ProfilerRun {
    explicit ProfilerRun(const std::filesystem::path& folder) : page(std::make_unique<ProfilerUIDlg>(folder)) {
        page->createWindow();
        EXPECT_TRUE(processUntil([this] { return page->isInitialised(); }));
        waitForRefresh();
    }
    ~ProfilerRun() { processUntil([this] { return !page->running.load(); }); }
    void waitForRefresh() {
        EXPECT_TRUE(processUntil([this] {
            for (const auto& message : logMessages(*page))
                if (message.ends_with("folders") && !page->running.load()) return true;
            return false;
        }));
    }
    void refreshAgain() {
        page->log_->deleteAllItems();
        page->headersRead = 0;
        page->onRefreshClicked();
        waitForRefresh();
    }
    DirFilePtr byKey(const std::string& key) const { return page->entryById.at(page->idByKey.at(key)); }
    std::unique_ptr<ProfilerUIDlg> page;
};

}  // namespace kavrin::test
