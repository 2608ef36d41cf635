#pragma once
// The files the programs write for themselves, not for a collection
// (settings, scan results, fixdats, dir2dat's datfiles, the GUI's exports),
// go where their path leads, as a shell's redirection takes it: through
// symbolic links to the regular file they end at, into a FIFO or a character
// device (a terminal, /dev/null) as a stream, into a descriptor the process
// was given (/dev/stdout, /dev/stderr, /dev/fd/N, /proc/self/fd/N, or the
// name of the very file, pipe or device one is open on for writing) through
// that descriptor, at its place: appended where it was opened for appending,
// the file it is open on never replaced. A regular file is replaced whole
// by a temporary of its own folder renamed over it (the links stay links),
// keeping its owner, group, mode and access list, so that a kill leaves the
// old file or the new one; it is never written into as it stands. One that
// can't be replaced so is refused: a file of several hard links (a new file
// would part them, and one may be a collection's file), one in a folder
// that takes no new file, another user's file whose owner can't be kept,
// and where the shell would be ("Permission denied"). A link or a device is
// never replaced by a file.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace kavrin {

struct OutputPlace {
    enum class Kind {
        File,    // a regular file, or none yet: written anew and renamed into place
        Stream,  // a FIFO or a character device: written into as it is
        Descriptor,  // a descriptor the process was given: written into as it stands
    };
    Kind kind = Kind::File;
    // For a file, where its links end (the path itself when it is no link);
    // for a stream or a descriptor, the path as given (/dev/stdout leads to
    // the process's own output only through its own link).
    std::filesystem::path path;
    // For a descriptor, its number.
    int descriptor = -1;
};

// The descriptor the output `path` is written into (see above): the one it
// names (/dev/fd/N, /proc/self/fd/N, /dev/stdin, /dev/stdout, /dev/stderr,
// also through links), or else one the process was given open for writing
// on the very file, pipe or device the path leads to (standard output
// first, then standard error, then the others by number). -1 where it leads
// to none, or names one that can't take the output (see findOutputPlace).
int outputDescriptor(const std::filesystem::path& path);

// Where the output `path` leads; false with the reason when it leads to
// something no file can be written to (a folder, a socket, a block device,
// a loop of links, a descriptor that is not open or is open for reading
// only) or can't be looked at.
bool findOutputPlace(const std::filesystem::path& path, OutputPlace& place, std::string& reason);

// Whether the output `path` can be written where it leads, judged as a run
// begins, before anything is read: findOutputPlace, and then the user may
// replace the file whole (see above), or write the stream. False with the reason ("Permission denied", "descriptor 9 is
// not open", ...). A FIFO is only looked at: opening it would let a reader
// that waits meet the end of its stream.
bool outputWritable(const std::filesystem::path& path, std::string& reason);

// The write end of a FIFO that an output leads to, opened without waiting as
// the run begins and held until the run has written the output (or ends):
// a FIFO that no program reads is refused before the long work, not after
// it, and a reader that came first does not meet the end of its stream
// meanwhile (its open returns once a writer is there; its read would find
// the end when that writer closed). Any other output needs none: a file or
// device is only looked at (outputWritable), and a pipe the process was
// given is written through its descriptor.
class FifoWriterHeld {
public:
    explicit FifoWriterHeld(const std::filesystem::path& path);
    ~FifoWriterHeld();
    FifoWriterHeld(const FifoWriterHeld&) = delete;
    FifoWriterHeld& operator=(const FifoWriterHeld&) = delete;
    // Why the output can't go there ("no program reads the FIFO"); empty
    // when it can.
    const std::string& problem() const { return problem_; }

private:
    int fd_ = -1;
    std::string problem_;
};

// Whether the process was given the descriptor `fd` as it started and it is
// still open on what it was given on: a standard stream the caller closed is
// not, whatever the program opened on its number since.
bool descriptorGiven(int fd);

// Whether the output at `place` goes into the stream the process's
// descriptor `standard` (standard output or error) is open on, under any
// name: the descriptor itself, or another on the same pipe, FIFO, socket or
// file ("3>&1", "3>f >f"), or the terminal it is open on under any name
// ("3>&1", /dev/pts/N, /dev/tty): one terminal shows both in one stream.
// Another device (/dev/null) counts only as the descriptor itself.
bool outputShares(const OutputPlace& place, int standard);

// A file the program reads (a datfile) named by a descriptor: /dev/fd/N,
// /proc/self/fd/N, /dev/stdin, also through links. It is the descriptor N
// the caller handed over as the program started; one the program opened
// itself is not the caller's.
struct InputPlace {
    // -1 where the path names no descriptor.
    int descriptor = -1;
    // The regular file it is open on, by the name that leads to it, when
    // one still does.
    std::filesystem::path file;
    // Open on a pipe, FIFO, socket or device: what it holds can be read once.
    bool stream = false;
};

// Where the input `path` is read from (see InputPlace); false with the
// reason when it names a descriptor that is not open to the caller or is
// open for writing only.
bool findInputPlace(const std::filesystem::path& path, InputPlace& place, std::string& reason);

// Writes the output `path` where it leads (findOutputPlace): `write` puts the
// bytes onto the descriptor it is given and answers the reason of a failure,
// empty when it wrote all. A regular file (see above) is written under a
// fresh temporary name in its own folder, synced and renamed over the old
// one, keeping its owner, group, mode and access list, so that a failure, a
// stop or a kill leaves the old file or the new one; a FIFO that no process
// reads is refused rather than waited for. `unchanged`, when given, is asked first with the regular
// file's path: true leaves the file as it is. False with the reason.
bool writeOutputFile(const std::filesystem::path& path, const std::function<std::string(int fd)>& write,
                     std::string& reason, const std::function<bool(const std::filesystem::path&)>& unchanged = {});

// A folder whose files a run reads or changes; `below`: the folders inside
// it too.
struct RunFolder {
    std::filesystem::path folder;
    bool below = true;
};

// Why the output `path` would be written over a file the run reads or
// changes, judged by what it is before anything is read: the file it ends
// at (through its links, a new one included) lies in one of `folders`, or
// is the file `datfile` under another name (a hard link too); or it names a
// descriptor (/dev/fd/N, also through links) open on such a file. With
// `ownFolder`, the output's folder is the program's own (its results kept
// inside a rom path are its own files there): only a link or descriptor
// that leads out of it counts. Empty where it is none of them; else the end
// of an error line, "it leads to <file> in <folder>", "it is the datfile
// <file>", "it is descriptor N, open on <file> in <folder>".
std::string outputMeetsRunFiles(const std::filesystem::path& path, const std::vector<RunFolder>& folders,
                                const std::filesystem::path& datfile = {}, bool ownFolder = false);

// Removes the program's own file `path` where that takes away nothing but
// it: a regular file that may be replaced (see above). True when it is gone
// or was never there; false with `writeInstead` where a removal would leave
// what the user sees elsewhere as it was (a link and the file it leads to,
// another link of the file, another user's file, a file a descriptor the
// process was given is open on): the caller writes it
// instead, through writeOutputFile; false with the reason where it can't be
// removed.
bool removeOutputFile(const std::filesystem::path& path, bool& writeInstead, std::string& reason);

}  // namespace kavrin
