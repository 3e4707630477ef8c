# Shared by the stand-ins: one numbered recording folder per process start.
#
# <root>/<n>/ holds, byte for byte: "argv" and "environ" (entries each ended by a NUL,
# like /proc/<pid>/cmdline), "cwd" and "pid". The folder is filled under a temporary name
# and renamed into place, so a reader never sees a half-written start and two concurrent
# starts never get the same number.
import os


def _write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def start_recording(root, extra_files=()):
    """Records this process; returns (start number, folder), or (1, None) when root is empty."""
    if not root:
        return 1, None
    os.makedirs(root, exist_ok=True)
    tmp = os.path.join(root, ".new-%d" % os.getpid())
    os.makedirs(tmp, exist_ok=True)
    _write(os.path.join(tmp, "argv"), b"".join(os.fsencode(a) + b"\0" for a in _argv()))
    _write(os.path.join(tmp, "environ"),
           b"".join(k + b"=" + v + b"\0" for k, v in os.environb.items()))
    _write(os.path.join(tmp, "cwd"), os.getcwdb())
    _write(os.path.join(tmp, "pid"), str(os.getpid()).encode())
    for name in extra_files:
        _write(os.path.join(tmp, name), b"")
    n = 1 + sum(1 for e in os.listdir(root) if e.isdigit())
    while True:
        final = os.path.join(root, str(n))
        try:
            os.rename(tmp, final)  # fails on an existing, non-empty folder
            return n, final
        except OSError:
            n += 1


def _argv():
    import sys
    # sys.argv[0] is the script path as the kernel got it: the program name the caller used.
    return sys.argv


def record_exit(folder, code):
    if folder:
        _write(os.path.join(folder, "exit"), str(code).encode())
