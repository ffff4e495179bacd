"""Backup archives taken apart and put together by hand, the way an
independent tool would: to read what oxa_ctl wrote and to craft what it must
refuse or restore."""
import gzip
import io
import tarfile
import time
import zlib


def members(data):
    """[(name, bytes or None for a directory)] of a gzip-compressed tar."""
    raw = zlib.decompressobj(zlib.MAX_WBITS | 16).decompress(data)
    with tarfile.open(fileobj=io.BytesIO(raw), mode="r:") as tar:
        return [(m.name, tar.extractfile(m).read() if m.isfile() else None)
                for m in tar.getmembers()]


def tar_gz(entries, level=6):
    """gzip(ustar) of ENTRIES: (name, bytes) for files, (name, None) for directories."""
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:", format=tarfile.USTAR_FORMAT) as tar:
        for name, data in entries:
            info = tarfile.TarInfo(name)
            info.mtime = int(time.time())
            if data is None:
                info.type, info.mode = tarfile.DIRTYPE, 0o755
                tar.addfile(info)
            else:
                info.size, info.mode = len(data), 0o644
                tar.addfile(info, io.BytesIO(data))
    return gzip.compress(buf.getvalue(), level)
