/*
 * Prepares a builder before any view exists: it fills the archive kinds and signatures and reads
 * the type names once from the settings, for expandDestinationPattern to use as folder names.
 */
#include "model/view_builder.h"

#include "foundation/settings/settings.h"

namespace kavrin {

// No datfile can name a machine with a control character.
const std::string ViewBuilder::selectsNothing{"\x01"};

// A missing logger or cancel handler is replaced here. The body has to read the member settings,
// since the parameter settings_ has been moved from by then.
ViewBuilder::ViewBuilder(std::shared_ptr<DatFile> datFile_, Logger logger_, std::shared_ptr<Settings> settings_,
                         std::shared_ptr<CancelHandler> cancelHandler_, int mergeMode_,
                         std::string destinationPattern_, std::string toolName_)
    : datFile(std::move(datFile_)),
      logger(logger_ ? std::move(logger_) : makeNullLogger()),
      settings(std::move(settings_)),
      mergeMode(mergeMode_),
      destinationPattern(std::move(destinationPattern_)),
      toolName(std::move(toolName_)),
      cancelHandler(cancelHandler_ ? std::move(cancelHandler_) : std::make_shared<CancelHandlerNIL>()),
      archiveTypes{ArchiveType::Zip, ArchiveType::Rar, ArchiveType::SevenZip},
      // First four bytes read as little-endian: "PK\3\4", "MCom", "Rar!", "7z\xBC\xAF".
      archiveMagicNumbers{0x04034B50u, 0x6D6F434Du, 0x21726152u, 0xAFBC7A37u},
      extractableTypes{ArchiveType::Chd, ArchiveType::Zip, ArchiveType::Rar, ArchiveType::SevenZip} {
    // Without settings the type names stay empty, so "#TYPE#" expands to nothing and its folder
    // level disappears.
    if (settings) {
        biosTypeName = settings->getValue("TypeNames/Bios");
        defaultTypeName = settings->getValue("TypeNames/Default");
        mechanicalTypeName = settings->getValue("TypeNames/Mechanical");
        biosSplitTypeName = settings->getValue("TypeNames/BiosSplit");
        deviceTypeName = settings->getValue("TypeNames/Device");
    }
}

ViewBuilder::~ViewBuilder() = default;

}  // namespace kavrin
