"""The benchmark's corpora, made on this machine without downloads.

Each large corpus is cut to the corpus size and packed by orepack-pack at
level 6 with an 8 MiB dictionary (as xz -6), which also writes the same
stream as a .lzma file, so that every tool decodes the same stream:
  text      every file under /usr/include, in sorted order
  binaries  the shared libraries under /usr/lib/<multiarch> (or /usr/lib),
            in sorted order, each file once even when hard-linked
  random    AES-128-CTR of zeros under a fixed key (seeded random bytes)
  zeros     zero bytes
  numbers   numbered lines, the output of `seq 1 25000000` (214 MB),
            cut like the others
Beside them: the text again with a 4 KiB dictionary; small files, the text
in consecutive pieces of 4 KiB, each packed alone; a tiny stream that
declares the largest size a packed file can hold, and one byte with an end
marker declaring the same; the largest output that unpacks, 4 GiB - 1 zero
bytes packed by liblzma (as xz -0) and framed by orepack-pack --frame; the
first 16 MiB of each corpus packed alone, for cachegrind; and for Wine all
of /usr/include as one text file.

Everything is kept in one folder, made again only when missing or when the
settings change. File names: <name>.raw, .packed, .lzma; small/NNNN.*.
"""

import dataclasses
import fnmatch
import lzma
import os
import shutil
import stat
import subprocess
import sys
import zlib

NAMES = ("text", "binaries", "random", "zeros", "numbers")
DESCRIPTIONS = {
    "text": "the files under /usr/include",
    "binaries": "shared libraries",
    "random": "random bytes",
    "zeros": "zero bytes",
    "numbers": "numbered lines (seq 1 25000000)",
}
MIB = 1024 * 1024
LARGEST_SIZE = 0xFFFFFFFF  # the largest size a packed file can declare
SLICE = 16 * MIB  # packed alone for cachegrind
NUMBERED_LINES = 25000000
RANDOM_KEY = "6f72657061636b2062656e6368000001"

# The largest output as xz -0 packs it: liblzma's LZMA1 at preset 0, whose
# properties orepack-pack --frame writes from the same settings.
ZEROS_FILTER = {"id": lzma.FILTER_LZMA1, "preset": 0, "dict_size": 1 << 18, "lc": 3, "lp": 0,
                "pb": 2}


@dataclasses.dataclass(frozen=True)
class Settings:
    size: int = 64 * MIB  # of each large corpus
    level: int = 6
    dictionary: int = 8 * MIB
    small_count: int = 1000
    small_size: int = 4096
    zeros_size: int = LARGEST_SIZE  # of the largest output
    wine_text_size: int = 128 * MIB  # at most, of the text for Wine

    def key(self):
        return "size=%d level=%d dict=%d small=%dx%d" % (
            self.size, self.level, self.dictionary, self.small_count, self.small_size)


def say(text):
    print("bench: " + text, file=sys.stderr, flush=True)


def regular_files(folder, patterns=None):
    """The regular files under a folder (symbolic links not followed), in
    byte order of their paths, each inode once; only the names that match
    one of the patterns, when given."""
    found = []
    for root, _, names in os.walk(os.fsencode(folder)):
        for name in names:
            if patterns and not any(fnmatch.fnmatch(os.fsdecode(name), p) for p in patterns):
                continue
            path = os.path.join(root, name)
            try:
                status = os.lstat(path)
            except OSError:
                continue
            if stat.S_ISREG(status.st_mode):
                found.append((path, (status.st_dev, status.st_ino)))
    seen = set()
    for path, inode in sorted(found):
        if inode not in seen:
            seen.add(inode)
            yield path


def concatenate(out, paths, limit):
    """Copies the files one after the other into `out`, skipping those that
    cannot be read, up to `limit` bytes; returns the count written."""
    written = 0
    for path in paths:
        try:
            with open(path, "rb") as source:
                while written < limit:
                    block = source.read(min(MIB, limit - written))
                    if not block:
                        break
                    out.write(block)
                    written += len(block)
        except OSError:
            continue
        if written == limit:
            break
    return written


def head_of(command, out, limit, stdin=subprocess.DEVNULL):
    """The first `limit` bytes a command prints, into `out`; the command is
    stopped there. Returns the count written."""
    process = subprocess.Popen(command, stdin=stdin, stdout=subprocess.PIPE)
    written = 0
    while written < limit:
        block = process.stdout.read(min(MIB, limit - written))
        if not block:
            break
        out.write(block)
        written += len(block)
    process.kill()
    process.wait()
    process.stdout.close()
    return written


def shared_libraries_folder():
    try:
        multiarch = subprocess.run(["gcc", "-print-multiarch"], capture_output=True, text=True,
                                   check=False).stdout.strip()
    except OSError:
        multiarch = ""
    if multiarch and os.path.isdir("/usr/lib/" + multiarch):
        return "/usr/lib/" + multiarch
    return "/usr/lib"


def write_raw(name, out, size):
    if name == "text":
        return concatenate(out, regular_files("/usr/include"), size)
    if name == "binaries":
        return concatenate(out, regular_files(shared_libraries_folder(), ["*.so", "*.so.*"]), size)
    if name == "random":
        with open("/dev/zero", "rb") as zeros:
            return head_of(["openssl", "enc", "-aes-128-ctr", "-nosalt", "-K", RANDOM_KEY, "-iv",
                            "0" * 32], out, size, stdin=zeros)
    if name == "zeros":
        return write_zeros(out, size)
    if name == "numbers":
        return head_of(["seq", "1", str(NUMBERED_LINES)], out, size)
    raise ValueError(name)


def write_zeros(out, size):
    block = bytes(min(size, 16 * MIB))
    left = size
    while left:
        out.write(block[:min(left, len(block))])
        left -= min(left, len(block))
    return size


class Corpora:
    def __init__(self, folder, settings, packer):
        self.folder = folder
        self.settings = settings
        self.packer = packer

    def base(self, name):
        """A corpus's files without their ending: .raw, .packed, .lzma."""
        return os.path.join(self.folder, name)

    def path(self, name, kind):
        return "%s.%s" % (self.base(name), kind)

    def small_base(self, index):
        return os.path.join(self.folder, "small", "%04d" % index)

    def small(self, index, kind):
        return "%s.%s" % (self.small_base(index), kind)

    def pack(self, raw, packed, *options, lzma_alone=None):
        command = [self.packer, "--level", str(self.settings.level), "--dict",
                   str(self.settings.dictionary), *options]
        if lzma_alone:
            command += ["--lzma-alone", lzma_alone]
        subprocess.run(command + [raw, packed], check=True)

    def prepare(self):
        settings_file = os.path.join(self.folder, "settings")
        try:
            with open(settings_file, encoding="utf-8") as kept:
                same = kept.read().strip() == self.settings.key()
        except OSError:
            same = False
        if not same:
            shutil.rmtree(self.folder, ignore_errors=True)
        os.makedirs(self.folder, exist_ok=True)
        with open(settings_file, "w", encoding="utf-8") as kept:
            kept.write(self.settings.key() + "\n")
        for name in NAMES:
            self.prepare_large(name)
        self.prepare_small_dictionary()
        self.prepare_small_files()
        self.prepare_declared_sizes()
        self.prepare_largest_output()
        for name in NAMES:
            self.prepare_slice(name)

    def prepare_large(self, name):
        raw, packed, alone = (self.path(name, kind) for kind in ("raw", "packed", "lzma"))
        if all(os.path.isfile(path) for path in (raw, packed, alone)):
            return
        say("making the %s corpus" % name)
        with open(raw + ".tmp", "wb") as out:
            written = write_raw(name, out, self.settings.size)
        if written != self.settings.size:
            os.remove(raw + ".tmp")
            raise SystemExit("bench: the %s corpus has fewer than %d bytes" %
                             (name, self.settings.size))
        os.replace(raw + ".tmp", raw)
        self.pack(raw, packed, lzma_alone=alone)

    def prepare_small_dictionary(self):
        if not os.path.isfile(self.path("smalldict", "packed")):
            subprocess.run([self.packer, "--level", "1", "--dict", "4096", "--lzma-alone",
                            self.path("smalldict", "lzma"), self.path("text", "raw"),
                            self.path("smalldict", "packed")], check=True)

    def prepare_small_files(self):
        done = os.path.join(self.folder, "small", "done")
        if os.path.isfile(done):
            return
        count, size = self.settings.small_count, self.settings.small_size
        say("making %d small files" % count)
        shutil.rmtree(os.path.dirname(done), ignore_errors=True)
        os.makedirs(os.path.dirname(done))
        with open(self.path("text", "raw"), "rb") as text:
            for index in range(count):
                with open(self.small(index, "raw"), "wb") as piece:
                    piece.write(text.read(size))
                self.pack(self.small(index, "raw"), self.small(index, "packed"),
                          lzma_alone=self.small(index, "lzma"))
        open(done, "wb").close()

    def prepare_declared_sizes(self):
        if os.path.isfile(self.path("huge", "packed")):
            return
        with open(self.path("tiny", "raw"), "wb") as tiny:
            tiny.write(b"tiny")
        subprocess.run([self.packer, "--size", str(LARGEST_SIZE), self.path("tiny", "raw"),
                        self.path("huge", "packed")], check=True)
        with open(self.path("one", "raw"), "wb") as one:
            one.write(b"x")
        subprocess.run([self.packer, "--end-marker", "--size", str(LARGEST_SIZE),
                        self.path("one", "raw"), self.path("marker", "packed")], check=True)

    def prepare_largest_output(self):
        packed = self.path("allzeros", "packed")
        if os.path.isfile(packed):
            return
        size = self.settings.zeros_size
        say("making %d zero bytes packed (about half a minute)" % size)
        stream = self.path("allzeros", "stream")
        compressor = lzma.LZMACompressor(format=lzma.FORMAT_RAW, filters=[ZEROS_FILTER])
        crc = 0
        block = bytes(16 * MIB)
        with open(stream, "wb") as out:
            left = size
            while left:
                piece = block if left >= len(block) else block[:left]
                out.write(compressor.compress(piece))
                crc = zlib.crc32(piece, crc)
                left -= len(piece)
            out.write(compressor.flush())
        # liblzma ends a raw LZMA1 stream with an end marker.
        subprocess.run([self.packer, "--frame", "--end-marker", "--lc", "3", "--lp", "0", "--pb",
                        "2", "--dict", str(ZEROS_FILTER["dict_size"]), "--size", str(size),
                        "--crc", str(crc), "--lzma-alone", self.path("allzeros", "lzma"), stream,
                        packed + ".tmp"], check=True)
        os.remove(stream)
        os.replace(packed + ".tmp", packed)

    def prepare_slice(self, name):
        """The first 16 MiB of a corpus, packed alone: <name>-16m."""
        base = name + "-16m"
        if os.path.isfile(self.path(base, "packed")):
            return
        with open(self.path(name, "raw"), "rb") as source, \
                open(self.path(base, "raw"), "wb") as out:
            out.write(source.read(SLICE))
        self.pack(self.path(base, "raw"), self.path(base, "packed"),
                  lzma_alone=self.path(base, "lzma"))

    def prepare_wine_text(self):
        """All of /usr/include as one text file, at most the Wine text size:
        winetext.raw, .packed and .lzma."""
        raw, packed = self.path("winetext", "raw"), self.path("winetext", "packed")
        if os.path.isfile(packed) and os.path.isfile(self.path("winetext", "lzma")):
            return
        say("making the text for Wine from all of /usr/include")
        with open(raw, "wb") as out:
            concatenate(out, regular_files("/usr/include"), self.settings.wine_text_size)
        self.pack(raw, packed, lzma_alone=self.path("winetext", "lzma"))
