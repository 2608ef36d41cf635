#!/usr/bin/env python3
# A folder seen through a mount that folds letter case as vfat, exFAT or an
# SMB share do: a name finds the entry that differs from it in case only,
# and a new name that folds onto an entry replaces that entry. Names are
# kept as they were created. Prints "ready" once mounted.
#   case_folding_fs.py BACKING MOUNTPOINT
import errno
import os
import sys

from fusepy import FUSE, FuseOSError, Operations


class CaseFolding(Operations):
    def __init__(self, root):
        self.root = os.path.realpath(root)

    # The backing path of a mount path, each part taken as the entry that
    # folds to it where there is one.
    def real(self, path):
        out = self.root
        for part in [p for p in path.split('/') if p]:
            exact = os.path.join(out, part)
            if os.path.lexists(exact):
                out = exact
                continue
            folded = part.lower()
            try:
                names = os.listdir(out)
            except OSError:
                names = []
            match = next((n for n in names if n.lower() == folded), None)
            out = os.path.join(out, match if match is not None else part)
        return out

    def init(self, path):
        print("ready", flush=True)

    def getattr(self, path, fh=None):
        try:
            st = os.lstat(self.real(path))
        except OSError as e:
            raise FuseOSError(e.errno)
        return {k: getattr(st, k) for k in ('st_mode', 'st_nlink', 'st_size', 'st_uid', 'st_gid', 'st_atime',
                                            'st_mtime', 'st_ctime', 'st_ino')}

    def readdir(self, path, fh):
        return ['.', '..'] + os.listdir(self.real(path))

    def access(self, path, mode):
        if not os.access(self.real(path), mode):
            raise FuseOSError(errno.EACCES)

    def chmod(self, path, mode):
        os.chmod(self.real(path), mode)

    def chown(self, path, uid, gid):
        os.chown(self.real(path), uid, gid)

    def utimens(self, path, times=None):
        os.utime(self.real(path), times)

    def readlink(self, path):
        return os.readlink(self.real(path))

    def symlink(self, target, source):
        os.symlink(source, self.real(target))

    def mkdir(self, path, mode):
        os.mkdir(self.real(path), mode)

    def rmdir(self, path):
        os.rmdir(self.real(path))

    def unlink(self, path):
        os.unlink(self.real(path))

    def rename(self, old, new):
        source, target = self.real(old), self.real(new)
        given = os.path.join(os.path.dirname(target), os.path.basename(new))
        if target != given and os.path.lexists(target) and source != target:
            os.replace(source, target)
            os.rename(target, given)
        else:
            os.replace(source, given if source == target else target)

    def link(self, target, source):
        # No hard links, as on vfat.
        raise FuseOSError(errno.EPERM)

    def statfs(self, path):
        st = os.statvfs(self.real(path))
        return {k: getattr(st, k) for k in ('f_bavail', 'f_bfree', 'f_blocks', 'f_bsize', 'f_favail', 'f_ffree',
                                            'f_files', 'f_flag', 'f_frsize', 'f_namemax')}

    def open(self, path, flags):
        return os.open(self.real(path), flags)

    def create(self, path, mode, fi=None):
        return os.open(self.real(path), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, mode)

    def read(self, path, size, offset, fh):
        return os.pread(fh, size, offset)

    def write(self, path, data, offset, fh):
        return os.pwrite(fh, data, offset)

    def truncate(self, path, length, fh=None):
        if fh is not None:
            os.ftruncate(fh, length)
        else:
            os.truncate(self.real(path), length)

    def flush(self, path, fh):
        return 0

    def release(self, path, fh):
        os.close(fh)

    def fsync(self, path, datasync, fh):
        os.fsync(fh)


if __name__ == '__main__':
    FUSE(CaseFolding(sys.argv[1]), sys.argv[2], foreground=True, nothreads=True, use_ino=True)
