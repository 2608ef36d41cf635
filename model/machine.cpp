/*
 * Reads machines, roms, disks and samples straight from the pugixml elements of a datfile and
 * keeps the links between machines. A MachineStandard sorts its element's children into lists
 * once; the getters wrap those nodes anew on each call, and the setters write back into the
 * document. Items and links sit behind shared pointers and are copied on write: itemsOrEmpty and
 * linksOrEmpty serve reads, while a change has to go through mutableItems or mutableLinks, which
 * drop the cached snapshot and detach from earlier copies. The destructors take long or nested
 * structures apart in loops, not by recursion.
 */
#include "model/machine.h"

#include <algorithm>

#include "foundation/common/strings.h"
#include "model/xml_access.h"

namespace kavrin {

namespace {

// The -1 also comes back for the terminating NUL, which is what ends the digit loop in parseCrc.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Leading white space, an optional sign and "0x" are accepted, reading stops
// at the first non-hex character; no digit or a value beyond 32 bits gives 0.
std::uint32_t parseCrc(const char* text) {
    const char* p = text;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    // "0x" is skipped only when a hex digit follows it. The tests run left to right and stop at
    // the first mismatch, so nothing past the terminating NUL is read.
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && hexDigit(p[2]) >= 0) p += 2;
    std::uint64_t value = 0;
    bool anyDigit = false;
    for (int d; (d = hexDigit(*p)) >= 0; ++p) {
        anyDigit = true;
        value = value * 16 + static_cast<unsigned>(d);
        // Checked after each digit, so value is at most 0xffffffff before the next multiplication
        // and cannot overflow 64 bits. "100000000" gives 0 at its ninth digit, while leading zeros
        // may make the text longer than eight digits without harm.
        if (value > 0xffffffffULL) return 0;
    }
    if (!anyDigit) return 0;
    auto crc = static_cast<std::uint32_t>(value);
    // A minus sign wraps modulo 2^32: "-1" gives 0xffffffff.
    return negative ? static_cast<std::uint32_t>(0u - crc) : crc;
}

// An element without the attribute stays as it is; no attribute is created.
void setAttributeIfPresent(pugi::xml_node element, const char* name, const char* value) {
    if (auto attribute = element.attribute(name)) attribute.set_value(value);
}

}  // namespace

std::uint64_t Machine::getSize() const {
    std::uint64_t size = 0;
    for (const auto& rom : getRoms()) size += rom->getSize();
    return size;
}

std::string removeSampleExtension(const std::string& name) {
    // The lower-case copy serves only the comparison; the cut is made in the original, so the rest
    // keeps its letter case. Returning at the first match removes a single extension:
    // "Hit.wav.FLAC" becomes "Hit.wav".
    std::string lower = toLower(name);
    for (std::string_view extension : {std::string_view(".wav"), std::string_view(".flac")})
        if (lower.ends_with(extension)) return name.substr(0, name.size() - extension.size());
    return name;
}

// ---- ElementItem ----

template <class I> std::string ElementItem<I>::getSha1() const { return toLower(attributeText(element, "sha1")); }
template <class I> std::string ElementItem<I>::getMerge() const { return attributeText(element, "merge"); }
template <class I> std::string ElementItem<I>::getStatus() const { return attributeText(element, "status"); }
template <class I> bool ElementItem<I>::isNoDump() const { return getStatus() == "nodump"; }
template <class I> bool ElementItem<I>::isBadDump() const { return getStatus() == "baddump"; }
// Whatever is not exactly "nodump" or "baddump" counts as good, an unknown status included.
template <class I> bool ElementItem<I>::isGoodDump() const { return !isNoDump() && !isBadDump(); }
template <class I> int ElementItem<I>::getFlag() const { return element.attribute("flag").as_int(0); }

template <class I>
void ElementItem<I>::setName(const std::string& name) {
    setAttributeIfPresent(element, "name", name.c_str());
}

// Has an effect only on elements that already carry a "flag" attribute; on others getFlag goes on
// returning 0.
template <class I>
void ElementItem<I>::setFlag(int value) {
    setAttributeIfPresent(element, "flag", std::to_string(value).c_str());
}

// The member templates are defined in this source file alone and the header declares both
// instantiations extern, so other units link against these two. Another item type needs its own
// line here and in the header.
template class ElementItem<Rom>;
template class ElementItem<Disk>;

// ---- RomStandard ----

std::string RomStandard::getName() const { return attributeText(element, "name"); }
std::string RomStandard::getSizeText() const { return attributeText(element, "size"); }
std::string RomStandard::getCrcText() const { return toLower(attributeText(element, "crc")); }
// Takes the raw attribute, since parseCrc reads both letter cases. A missing attribute reads as ""
// and gives 0, so 0 does not tell a missing crc from a real zero.
std::uint32_t RomStandard::getCrc() const { return parseCrc(element.attribute("crc").value()); }
// A missing size gives 0 and so adds nothing to Machine::getSize.
std::uint64_t RomStandard::getSize() const { return element.attribute("size").as_ullong(0); }

// ---- DiskStandard ----

std::string appendChdExtension(std::string name) {
    if (!toLower(name).ends_with(".chd")) name += ".chd";
    return name;
}

// The extension is added on reading only; the element keeps the name as written. "disk" reads as
// "disk.chd", "Disk.CHD" stays.
std::string DiskStandard::getName() const { return appendChdExtension(attributeText(element, "name")); }

// ---- SampleStandard ----

std::string SampleStandard::getName() const { return removeSampleExtension(attributeText(element, "name")); }

// ---- MachineStandard ----

MachineStandard::MachineStandard() = default;

MachineStandard::MachineStandard(pugi::xml_node element, bool skipChildren) : element(element) {
    // items stays null here, so itemsOrEmpty answers with empty lists.
    if (skipChildren) return;
    auto& list = mutableItems();
    for (pugi::xml_node child = element.first_child(); child; child = child.next_sibling()) {
        if (child.type() != pugi::node_element) continue;
        std::string_view tag = child.name();
        if (tag == "rom")
            list.romElements.push_back(child);
        else if (tag == "disk")
            list.diskElements.push_back(child);
        else if (tag == "sample")
            list.sampleElements.push_back(child);
        else if (tag == "device_ref")
            list.deviceRefs.emplace_back(child.attribute("name").value());
    }
    // std::unique removes only neighbouring duplicates, hence the sort first. The views point into
    // the document's own text, so changing a device_ref name there would invalidate them.
    if (list.deviceRefs.size() >= 2) {
        std::sort(list.deviceRefs.begin(), list.deviceRefs.end());
        list.deviceRefs.erase(std::unique(list.deviceRefs.begin(), list.deviceRefs.end()), list.deviceRefs.end());
    }
}

// The snapshot is left out, so the copy starts without a cached copy of its own. Sharing items and
// links raises their use counts, which is how mutableItems and mutableLinks notice that a copy
// exists.
MachineStandard::MachineStandard(const MachineStandard& other)
    : Machine(), element(other.element), items(other.items), links(other.links) {}

// Copies nest: a copy's links hold copies taken earlier, whose links hold
// older ones, as deep as a datfile makes them (a parent with many sample
// clones nests once per clone). Releasing them one level at a time, from a
// queue, keeps the stack flat however deep the nesting goes.
MachineStandard::~MachineStandard() {
    // Non-null while an outer machine destructor on this thread is draining its queue. Destructors
    // running inside that drain only hand over their pointers and return.
    static thread_local std::vector<std::shared_ptr<void>>* pending = nullptr;
    if (pending) {
        pending->push_back(std::move(links));
        pending->push_back(std::move(snapshot));
        return;
    }
    std::vector<std::shared_ptr<void>> queue;
    pending = &queue;
    queue.push_back(std::move(links));
    queue.push_back(std::move(snapshot));
    while (!queue.empty()) {
        // Taken out of the queue before it is released: the release may run further machine
        // destructors that push to this same queue and move its storage.
        std::shared_ptr<void> next = std::move(queue.back());
        queue.pop_back();
        next.reset();
    }
    // The queue is a local, so the pointer must not outlive it; the next outermost destructor
    // starts a queue of its own.
    pending = nullptr;
}

const MachineStandard::Items& MachineStandard::itemsOrEmpty() const {
    static const Items empty;
    return items ? *items : empty;
}

const MachineStandard::Links& MachineStandard::linksOrEmpty() const {
    static const Links empty;
    return links ? *links : empty;
}

// A copy shares these; a change must not reach the copies taken before it.
MachineStandard::Items& MachineStandard::mutableItems() {
    // Dropped before the use count is read: if no link holds the snapshot, its share of items goes
    // with it and the lists need no copying.
    snapshot.reset();
    if (!items)
        items = std::make_shared<Items>();
    else if (items.use_count() > 1)
        items = std::make_shared<Items>(*items);
    return *items;
}

MachineStandard::Links& MachineStandard::mutableLinks() {
    snapshot.reset();
    if (!links)
        links = std::make_shared<Links>();
    else if (links.use_count() > 1)
        links = std::make_shared<Links>(*links);
    return *links;
}

// Const, yet it fills the cache. The result is a plain MachineStandard even for a derived type
// that doesn't override this. Say a link holds the copy and addClone follows: mutableLinks drops
// the cache and, with the links still shared, duplicates them, so the held copy doesn't show the
// new clone and the next call makes a fresh one.
MachinePtr MachineStandard::linkCopy() const {
    if (!snapshot) snapshot = std::make_shared<MachineStandard>(*this);
    return snapshot;
}

std::string MachineStandard::getFullName() const { return getListPrefix() + getName(); }
std::string MachineStandard::getListPrefix() const { return {}; }
std::string MachineStandard::getName() const { return attributeText(element, "name"); }
std::string MachineStandard::getSoftwareListName() const { return {}; }
std::string MachineStandard::getDescription() const { return childText(element, "description"); }
std::string MachineStandard::getYear() const { return childText(element, "year"); }
std::string MachineStandard::getManufacturer() const { return childText(element, "manufacturer"); }
std::string MachineStandard::getSourceFile() const { return attributeText(element, "sourcefile"); }
std::string MachineStandard::getSampleOf() const { return attributeText(element, "sampleof"); }
std::string MachineStandard::getCloneOf() const { return attributeText(element, "cloneof"); }
std::string MachineStandard::getRomOf() const { return attributeText(element, "romof"); }
bool MachineStandard::isBios() const { return attributeIsYes(element, "isbios"); }
bool MachineStandard::isDevice() const { return attributeIsYes(element, "isdevice"); }
bool MachineStandard::isMechanical() const { return attributeIsYes(element, "ismechanical"); }
bool MachineStandard::hasClones() const { return linksOrEmpty().clones != nullptr; }
bool MachineStandard::hasSampleClones() const { return linksOrEmpty().sampleClones != nullptr; }

// Goes by the attributes alone, whether or not a parent has been linked. A machine whose cloneof
// is its own name is no clone.
bool MachineStandard::isClone() const {
    const char* cloneOf = element.attribute("cloneof").value();
    return *cloneOf && std::strcmp(cloneOf, element.attribute("name").value()) != 0;
}

bool MachineStandard::isSampleClone() const {
    const char* sampleOf = element.attribute("sampleof").value();
    return *sampleOf && std::strcmp(sampleOf, element.attribute("name").value()) != 0;
}

bool MachineStandard::hasBios() const { return linksOrEmpty().bios != nullptr; }
// Devices are linked machines added by addDevice; device refs are the names read from the element.
// Either can be present without the other.
bool MachineStandard::hasDevices() const { return !linksOrEmpty().devices.empty(); }
bool MachineStandard::hasDeviceRefs() const { return !itemsOrEmpty().deviceRefs.empty(); }

// Each call makes new wrappers, so two calls give different pointers for the same rom; what they
// share is the element, through which a setName on one shows in the other.
std::vector<RomPtr> MachineStandard::getRoms() const {
    std::vector<RomPtr> roms;
    const auto& elements = itemsOrEmpty().romElements;
    roms.reserve(elements.size());
    for (auto node : elements) roms.push_back(std::make_shared<RomStandard>(node));
    return roms;
}

RomPtr MachineStandard::getRom(std::size_t index) const {
    // at() throws std::out_of_range for a bad index, which is any index on a machine made with
    // skipChildren.
    return std::make_shared<RomStandard>(itemsOrEmpty().romElements.at(index));
}

std::vector<SamplePtr> MachineStandard::getSamples() const {
    std::vector<SamplePtr> samples;
    const auto& elements = itemsOrEmpty().sampleElements;
    samples.reserve(elements.size());
    for (auto node : elements) samples.push_back(std::make_shared<SampleStandard>(node));
    return samples;
}

SamplePtr MachineStandard::getSample(std::size_t index) const {
    return std::make_shared<SampleStandard>(itemsOrEmpty().sampleElements.at(index));
}

std::vector<DiskPtr> MachineStandard::getDisks() const {
    std::vector<DiskPtr> disks;
    const auto& elements = itemsOrEmpty().diskElements;
    disks.reserve(elements.size());
    for (auto node : elements) disks.push_back(std::make_shared<DiskStandard>(node));
    return disks;
}

DiskPtr MachineStandard::getDisk(std::size_t index) const {
    return std::make_shared<DiskStandard>(itemsOrEmpty().diskElements.at(index));
}

MachineChainNode::~MachineChainNode() {
    // Each step moves the successor out before its node dies, so that node's own destructor finds
    // nothing left to follow. A use count above 1 means another chain shares the tail: the loop
    // stops and only gives up its reference.
    auto rest = std::move(next);
    while (rest && rest.use_count() == 1) rest = std::move(rest->next);
}

MachineStandard::LinkNode::~LinkNode() {
    auto next = std::move(previous);
    while (next && next.use_count() == 1) next = std::move(next->previous);
}

std::vector<MachinePtr> MachineStandard::toVector(const LinkList& list) {
    std::vector<MachinePtr> machines;
    // The list is linked from newest to oldest, so the reversal below restores the order of
    // adding.
    for (const LinkNode* node = list.get(); node; node = node->previous.get()) machines.push_back(node->machine);
    std::reverse(machines.begin(), machines.end());
    return machines;
}

// Existing nodes are not altered. If a copy holds the list ending in a and b is appended, this
// list becomes b followed by a, while the copy still starts at a.
void MachineStandard::append(LinkList& list, MachinePtr machine) {
    auto node = std::make_shared<LinkNode>();
    node->machine = std::move(machine);
    node->previous = std::move(list);
    list = std::move(node);
}

std::vector<MachinePtr> MachineStandard::getClones() const { return toVector(linksOrEmpty().clones); }
std::vector<MachinePtr> MachineStandard::getSampleClones() const { return toVector(linksOrEmpty().sampleClones); }

std::vector<std::string> MachineStandard::getDeviceRefs() const {
    const auto& refs = itemsOrEmpty().deviceRefs;
    return std::vector<std::string>(refs.begin(), refs.end());
}

std::vector<MachinePtr> MachineStandard::getDevices() const { return linksOrEmpty().devices; }
// Flattens the chains in order without removing repeats: the chains A, C and B, C with a shared C
// give A, C, B, C.
std::vector<MachinePtr> MachineStandard::getDependencies() const {
    std::vector<MachinePtr> machines;
    for (const auto& chain : linksOrEmpty().dependencies)
        for (const MachineChainNode* node = chain.get(); node; node = node->next.get()) machines.push_back(node->machine);
    return machines;
}
MachinePtr MachineStandard::getBios() const { return linksOrEmpty().bios; }
MachinePtr MachineStandard::getParent() const { return linksOrEmpty().parent; }
MachinePtr MachineStandard::getSampleParent() const { return linksOrEmpty().sampleParent; }

const std::vector<pugi::xml_node>& MachineStandard::romElementList() const { return itemsOrEmpty().romElements; }
const std::vector<pugi::xml_node>& MachineStandard::diskElementList() const { return itemsOrEmpty().diskElements; }
const std::vector<pugi::xml_node>& MachineStandard::sampleElementList() const {
    return itemsOrEmpty().sampleElements;
}
const std::vector<std::string_view>& MachineStandard::deviceRefList() const { return itemsOrEmpty().deviceRefs; }

void MachineStandard::addClone(MachinePtr machine) { append(mutableLinks().clones, std::move(machine)); }
void MachineStandard::addSampleClone(MachinePtr machine) { append(mutableLinks().sampleClones, std::move(machine)); }
void MachineStandard::addDependency(MachinePtr machine) {
    mutableLinks().dependencies.push_back(std::make_shared<const MachineChainNode>(std::move(machine), nullptr));
}
void MachineStandard::addDependencyChain(MachineChain chain) {
    if (chain) mutableLinks().dependencies.push_back(std::move(chain));
}
void MachineStandard::addDevice(MachinePtr machine) { mutableLinks().devices.push_back(std::move(machine)); }
void MachineStandard::setParent(MachinePtr machine) { mutableLinks().parent = std::move(machine); }
void MachineStandard::setSampleParent(MachinePtr machine) { mutableLinks().sampleParent = std::move(machine); }
void MachineStandard::setBios(MachinePtr machine) { mutableLinks().bios = std::move(machine); }

namespace {
// Only a SampleStandard carries an element; another kind of sample gives an empty node.
pugi::xml_node sampleElementOf(const Sample& sample) {
    if (auto standard = dynamic_cast<const SampleStandard*>(&sample)) return standard->getElement();
    return {};
}
}  // namespace

void MachineStandard::addSamplesOf(const Machine& other) {
    // Fetched before the list is touched: getSamples returns a vector of its own, so the loop
    // stays valid even when other is this machine.
    auto samples = other.getSamples();
    auto& list = mutableItems().sampleElements;
    for (const auto& sample : samples) list.push_back(sampleElementOf(*sample));
}

void MachineStandard::addSampleOf(const Machine& other, const std::string& name) {
    auto samples = other.getSamples();
    auto& list = mutableItems().sampleElements;
    // SampleStandard::getName has the extension removed, so name must come without it: "hit" finds
    // an element named "hit.wav". Each match is added, not just the first.
    for (const auto& sample : samples)
        if (sample->getName() == name) list.push_back(sampleElementOf(*sample));
}

// ---- MachineSampleOnly ----

MachineSampleOnly::MachineSampleOnly(pugi::xml_node root, const Machine& referencing, const char* tag) {
    // The new element becomes part of the document, so later walks over root meet it too, and the
    // inherited getters read it like a loaded machine.
    element = root.append_child(tag);
    std::string name = referencing.getSampleOf();
    element.append_attribute("name").set_value(name.c_str());
    element.append_child("description").text().set((name + " [generated]").c_str());
    for (const auto& sample : referencing.getSamples())
        element.append_child("sample").append_attribute("name").set_value(sample->getName().c_str());
    // The default base constructor reads no children, and these were only just created, so the
    // sample list is filled here.
    auto& list = mutableItems();
    for (auto sample : element.children("sample")) list.sampleElements.push_back(sample);
}

}  // namespace kavrin
