/*
 * Two tables drive both sub-pages: a row holds a control's id, caption, tooltip and position
 * together with its profile key and the Dir2Dat member or setter it belongs to. The constructors
 * walk the tables and store each control at its row's index, so boxes[i] belongs to
 * Dir2DatSwitches[i] and fields[i] to Dir2DatHeaderFields[i]. No value is moved here; code that
 * pairs a control with a key or a member relies on that shared index.
 */
#include "gui/dir2dat/option_pages.h"

#include <QCheckBox>
#include <QLabel>

#include "gui/shell/combo_storage.h"
#include "gui/shell/ui_controller.h"

namespace kavrin {

// The place on the page comes from x and y, not from the row order: columns start at 7 and 99, and
// y runs from 7 to 97 in steps of 15, so the fourteen boxes fill seven lines. A new row needs a
// free cell and a larger count in the table's type and in boxes.
const std::array<Dir2DatSwitch, 14> Dir2DatSwitches{{
    {1031, "&0 Rom - Empty Dir", "Dir2Dat/add0RomForEmptyDir", &Dir2Dat::add0ForEmpty,
     "Add a 0 byte rom element for empty folders.", 99, 67},
    {1028, "Add Manufacturer", "Dir2Dat/addManufacturer", &Dir2Dat::addManufacturer,
     "Add empty manufacturer elements.", 7, 37},
    {1149, "Add &SHA1", "Dir2Dat/addSHA1", &Dir2Dat::addSha1, "Add SHA1 values to rom elements.", 7, 22},
    {1151, "Add MD&5", "Dir2Dat/addMD5", &Dir2Dat::addMd5, "Add MD5 values to rom elements.", 99, 22},
    {1027, "Add &Year", "Dir2Dat/addYear", &Dir2Dat::addYear, "Add empty year elements.", 99, 37},
    {1037, "&Archives as Files", "Dir2Dat/archivesAsFile", &Dir2Dat::keepArchivesAsFiles,
     "Keep archives as single rom elements", 7, 82},
    {1038, "&CHDs as Files", "Dir2Dat/chdsAsFiles", &Dir2Dat::keepCHDsAsFiles, "Keep chds as single rom elements", 7,
     97},
    {1148, "&Lowercase Entries", "Dir2Dat/lowercaseEntries", &Dir2Dat::lowercase, "Lowercase all names/descriptions.",
     7, 7},
    {1029, "Manufacturer - &Dir", "Dir2Dat/manufacturerFromFolder", &Dir2Dat::addManufacturerFromFolder,
     "Use current foldername for manufacturer element.", 99, 52},
    {1150, "Remo&ve Extensions", "Dir2Dat/removeExtensions", &Dir2Dat::removeExtension,
     "Removes file extension from the name/description.", 99, 7},
    {1036, "Single &File Mode", "Dir2Dat/singleFileMode", &Dir2Dat::singleFileMode,
     "Put each found non-archive file in a new machine element.", 99, 82},
    {1030, "SoftwareList &XML", "Dir2Dat/softlistXml", &Dir2Dat::softlistXML,
     "Use softlist format when exporting datfile.", 7, 52},
    {1035, "S&ubfolder Mode", "Dir2Dat/subFolderMode", &Dir2Dat::subfolderMode,
     "Subfolder in archives are reused in rom/disk elements. Subfolders below rootlevel are kept as one machine "
     "element each.",
     7, 67},
    {1039, "Archive &by Id", "Dir2Dat/archiveById", &Dir2Dat::archiveById,
     "Enables reading archive content where the archive is not .7z/.rar/.zip but uses same format, e.g. .jar.", 99,
     97},
}};

// Here too y alone sets the line, from 20 (name) to 146 (comment) in steps of 14, which leaves 2
// units between combos 12 units high.
const std::array<Dir2DatHeaderField, 10> Dir2DatHeaderFields{{
    {15009, 15033, "&Author", "Dir2Dat/hdrAuthor", &Dir2Dat::setHeaderAuthor, "DatFile Header Author Information", 90},
    {15006, 15030, "Categor&y", "Dir2Dat/hdrCategory", &Dir2Dat::setHeaderCategory,
     "DatFile Header Category Information", 48},
    {15013, 15037, "&Comment", "Dir2Dat/hdrComment", &Dir2Dat::setHeaderComment, "DatFile Header Comment Information",
     146},
    {15008, 15032, "&Date", "Dir2Dat/hdrDate", &Dir2Dat::setHeaderDate, "DatFile Header Date Information", 76},
    {15005, 15029, "De&scription", "Dir2Dat/hdrDescription", &Dir2Dat::setHeaderDescription,
     "DatFile Header Description Information", 34},
    {15010, 15034, "Emai&l", "Dir2Dat/hdrEmail", &Dir2Dat::setHeaderEmail, "DatFile Header Email Information", 104},
    {15011, 15035, "Home&page", "Dir2Dat/hdrHomepage", &Dir2Dat::setHeaderHomepage,
     "DatFile Header Homepage Information", 118},
    {1153, 1152, "Na&me", "Dir2Dat/hdrName", &Dir2Dat::setHeaderName, "DatFile Header Name Information", 20},
    {15012, 15036, "&URL", "Dir2Dat/hdrUrl", &Dir2Dat::setHeaderUrl, "DatFile Header URL Information", 132},
    {15007, 15031, "&Version", "Dir2Dat/hdrVersion", &Dir2Dat::setHeaderVersion, "DatFile Header Version Information",
     62},
}};

Dir2DatUIDlgOptions::Dir2DatUIDlgOptions(QWidget* parent) : SubPage(QStringLiteral("Options"), 185, 118, parent) {
    for (std::size_t i = 0; i < Dir2DatSwitches.size(); ++i) {
        const Dir2DatSwitch& row = Dir2DatSwitches[i];
        // A width of 79 fits both columns: 7 + 79 = 86 ends before 99, and 99 + 79 = 178 stays
        // inside the page's 185.
        boxes[i] = add(row.id, new QCheckBox(QString::fromUtf8(row.text)), row.x, row.y, 79, 10);
        setTips({{boxes[i], row.tooltip}});
    }
}

Dir2DatUIDlgHeader::Dir2DatUIDlgHeader(ToolPage* owner)
    : StretchingSubPage(QStringLiteral("Header"), 185, 165, owner) {
    addHeader = add(1154, new QCheckBox(QStringLiteral("Add H&eader")), 7, 7, 79, 10);
    setTips({{addHeader, "Add DatFile Header"}});
    for (std::size_t i = 0; i < Dir2DatHeaderFields.size(); ++i) {
        const Dir2DatHeaderField& field = Dir2DatHeaderFields[i];
        fields[i] = add(field.id, new CComboBoxStorage, 54, field.y, 117, 12);
        // The label is 8 units high beside a combo of 12, so 2 units down centres it. The combo is
        // made first because setBuddy needs it: the buddy is what receives the focus for the
        // letter marked with "&".
        add(field.labelId, new QLabel(QString::fromUtf8(field.label)), 7, field.y + 2, 45, 8)->setBuddy(fields[i]);
        setTips({{fields[i], field.tooltip}});
    }
}

void Dir2DatUIDlgHeader::OnInitDialog() {
    // The combos keep their distance to the right edge; the check box keeps its size.
    for (const Dir2DatHeaderField& field : Dir2DatHeaderFields)
        anchor(field.id, AxisNeither, AxisHorizontal);
    // The anchors are registered by control id before the base class initialises; labels get none.
    StretchingSubPage::OnInitDialog();
}

}  // namespace kavrin
