# A small file system replayed from recorded calls, which gives at any cut the
# tree each crash model may leave: what was flushed, what a folder flush made
# durable, what only the page cache held.
import json
import os
import re
from dataclasses import dataclass, field

import strace_log

# What survives a power cut, by model.
MODELS = ("kill", "no data", "ext4 default", "partial", "folder not flushed")


@dataclass(eq=False)
class Inode:
    kind: str                                    # "f", "d" or "l"
    serial: int = -1                             # the order made, the same in every replay of one log
    cur: bytearray = field(default_factory=bytearray)      # what a reader sees now
    dur: bytearray = field(default_factory=bytearray)      # what the last fsync made durable
    dur4: bytearray = field(default_factory=bytearray)     # the same, with ext4's flush at a rename over a file
    pend: list = field(default_factory=list)     # writes since the last fsync: (offset, bytes)
    entries: dict = field(default_factory=dict)  # of a folder: name -> Inode
    target: str = ""                             # of a symbolic link
    last_flush: int = -1                         # of a folder: the call index of its last fsync
    real: tuple = None                           # (inode number, mtime in ns) the recorded run last saw


_STAT = re.compile(r"st_ino=(\d+),.*st_mtime=(\d+)\b.*st_mtime_nsec=(\d+)")


@dataclass
class NameOp:
    index: int
    kind: str            # "create", "mkdir", "unlink", "rmdir", "rename", "exchange", "link", "symlink"
    path: str            # the name it made (or removed)
    inode: Inode
    folders: list        # the folders whose entries must be flushed for it to last
    source: str = ""     # of a rename: the old name
    displaced: Inode = None  # of a rename or unlink: what the name held before


def _write_at(buf, offset, data):
    if len(buf) < offset:
        buf.extend(b"\0" * (offset - len(buf)))
    buf[offset:offset + len(data)] = data


def _resize(buf, length):
    if len(buf) > length:
        del buf[length:]
    else:
        buf.extend(b"\0" * (length - len(buf)))


@dataclass
class _Fd:
    inode: Inode
    path: str
    offset: int = 0
    append: bool = False


class Replay:
    """Replays calls on a tree under `base` loaded from a snapshot."""

    def __init__(self, base, snapshot):
        self.base = base.rstrip("/")
        self.made = 0
        self.root = self._new("d")
        linked = {}
        for rel, item in sorted(snapshot.items()):
            parent, name = self._parent(rel)
            ident = item[-1]
            if item[0] == "d":
                node = self._new("d")
            elif item[0] == "l":
                node = self._new("l", target=item[1])
            elif ident[0] in linked:
                node = linked[ident[0]]
            else:
                data = bytearray(item[1])
                node = self._new("f", cur=bytearray(data), dur=bytearray(data), dur4=bytearray(data))
                linked[ident[0]] = node
            parent.entries[name] = node
        self.fds = {}
        self.changes = 0          # data changes so far (writes, truncations)
        self.ops = []
        self.index = -1
        self.reply_index = None   # the call that wrote the reply
        self.reply = b""

    def _new(self, kind, **fields):
        node = Inode(kind, serial=self.made, **fields)
        self.made += 1
        return node

    # --- names -------------------------------------------------------------
    def _rel(self, path):
        path = os.path.normpath(path)
        if path == self.base:
            return ""
        if path.startswith(self.base + "/"):
            return path[len(self.base) + 1:]
        return None

    def _parent(self, rel):
        parts = rel.split("/")
        node = self.root
        for p in parts[:-1]:
            node = node.entries.get(p)
            if node is None or node.kind != "d":
                return None, parts[-1]
        return node, parts[-1]

    def lookup(self, rel):
        if rel == "":
            return self.root
        parent, name = self._parent(rel)
        return parent.entries.get(name) if parent else None

    @staticmethod
    def _join(dir_arg, name_arg):
        _, dir_path = strace_log.fd_arg(dir_arg)
        name = strace_log.string_arg(name_arg).decode("utf-8", "surrogateescape")
        return name if name.startswith("/") else os.path.join(dir_path, name)

    # --- the calls ---------------------------------------------------------
    def apply(self, call):
        self.index += 1
        handler = getattr(self, "_c_" + call.name, None)
        if handler is not None and call.ret >= 0:
            handler(call)

    def _open(self, call, path, flags):
        if "O_TMPFILE" in flags:
            raise ValueError("O_TMPFILE is not modelled: teach the replay its unnamed files")
        rel = self._rel(call.ret_path or path)
        if rel is None:
            self.fds[call.ret] = _Fd(None, call.ret_path or path)
            return
        node = self.lookup(rel)
        if node is None:
            parent, name = self._parent(rel)
            if parent is None:
                self.fds[call.ret] = _Fd(None, path)
                return
            node = self._new("f")
            parent.entries[name] = node
            self.ops.append(NameOp(self.index, "create", rel, node, [parent]))
        if "O_TRUNC" in flags and node.kind == "f":
            self.changes += 1
            _resize(node.cur, 0)
            _resize(node.dur, 0)
            _resize(node.dur4, 0)
            node.pend = []
        self.fds[call.ret] = _Fd(node, call.ret_path or path, 0, "O_APPEND" in flags)

    def _c_openat(self, c):
        self._open(c, self._join(c.args[0], c.args[1]), c.args[2])

    def _c_openat2(self, c):
        self._open(c, self._join(c.args[0], c.args[1]), c.args[2])

    def _c_open(self, c):
        self._open(c, self._join("AT_FDCWD", c.args[0]), c.args[1])

    def _c_close(self, c):
        self.fds.pop(int(c.args[0].split("<")[0]), None)

    def _c_dup(self, c):
        fd = self._fd(c.args[0])
        if fd:
            self.fds[c.ret] = fd

    _c_dup2 = _c_dup
    _c_dup3 = _c_dup

    def _c_fcntl(self, c):
        if c.args[1].startswith("F_DUPFD"):
            self._c_dup(c)

    def _fd(self, arg):
        """The descriptor an argument names; one the recording never saw
        opened (passed in, or made by a call not traced) is found by the path
        strace printed beside it."""
        number, path = strace_log.fd_arg(arg)
        fd = self.fds.get(number)
        if fd is None and path:
            rel = self._rel(path)
            node = self.lookup(rel) if rel is not None else None
            if node is not None:
                fd = self.fds[number] = _Fd(node, path)
        return fd

    def _c_lseek(self, c):
        fd = self._fd(c.args[0])
        if fd:
            fd.offset = c.ret

    def _data(self, fd_text, offset, data):
        fd_number = strace_log.fd_arg(fd_text)[0]
        fd = self._fd(fd_text)
        if fd_number == 1 and (fd is None or fd.inode is None):
            if data.startswith(b'{"ok"') or data.startswith(b'{"error"'):
                if self.reply_index is None:
                    self.reply_index = self.index
                    self.reply = data
            return
        if fd is None or fd.inode is None or fd.inode.kind != "f":
            return
        node = fd.inode
        self.changes += 1
        if offset is None:
            offset = len(node.cur) if fd.append else fd.offset
            fd.offset = offset + len(data)
        _write_at(node.cur, offset, data)
        node.pend.append((offset, bytes(data)))

    def _c_write(self, c):
        self._data(c.args[0], None, strace_log.string_arg(c.args[1])[: c.ret])

    def _c_pwrite64(self, c):
        self._data(c.args[0], int(c.args[3]), strace_log.string_arg(c.args[1])[: c.ret])

    def _iov(self, text):
        data = b""
        for piece in text.split("iov_base=")[1:]:
            data += strace_log.string_arg(strace_log.split_args(piece)[0])
        return data

    def _c_writev(self, c):
        self._data(c.args[0], None, self._iov(c.args[1])[: c.ret])

    def _c_pwritev(self, c):
        self._data(c.args[0], int(c.args[3]), self._iov(c.args[1])[: c.ret])

    _c_pwritev2 = _c_pwritev

    def _source_bytes(self, fd_text, offset, length):
        fd = self._fd(fd_text)
        if fd is None:
            raise ValueError("copy from a descriptor the recording never saw open")
        if fd.inode is not None:
            data = bytes(fd.inode.cur)
        else:
            with open(fd.path, "rb") as f:
                data = f.read()
        if offset is None:
            offset = fd.offset
            fd.offset += length
        return data[offset:offset + length]

    def _c_copy_file_range(self, c):
        # copy_file_range(in, [off_in => new], out, [off_out] or NULL, len, flags)
        def offset(arg):
            arg = arg.strip()
            return None if arg == "NULL" else int(arg.strip("[]").split("=>")[0])
        data = self._source_bytes(c.args[0], offset(c.args[1]), c.ret)
        self._data(c.args[2], offset(c.args[3]), data)

    def _c_sendfile(self, c):
        data = self._source_bytes(c.args[1],
                                  None if c.args[2].strip() == "NULL" else int(c.args[2].strip("[]").split("=>")[0]), c.ret)
        self._data(c.args[0], None, data)

    def _c_ftruncate(self, c):
        fd = self._fd(c.args[0])
        if fd and fd.inode is not None:
            length = int(c.args[1])
            self.changes += 1
            # The size is metadata: it lasts with the name operations.
            for buf in (fd.inode.cur, fd.inode.dur, fd.inode.dur4):
                _resize(buf, length)

    def _c_fallocate(self, c):
        fd = self._fd(c.args[0])
        if fd and fd.inode is not None and "KEEP_SIZE" not in c.args[1]:
            end = int(c.args[2]) + int(c.args[3])
            for buf in (fd.inode.cur, fd.inode.dur, fd.inode.dur4):
                if len(buf) < end:
                    _resize(buf, end)

    def _c_newfstatat(self, c):
        m = _STAT.search(c.args[2])
        if not m:
            return
        name = strace_log.string_arg(c.args[1])
        if name == b"":
            fd = self._fd(c.args[0])
            node = fd.inode if fd else None
        else:
            rel = self._rel(self._join(c.args[0], c.args[1]))
            node = self.lookup(rel) if rel is not None else None
        if node is not None:
            node.real = (int(m.group(1)), int(m.group(2)) * 1000000000 + int(m.group(3)))

    def _flush(self, c):
        fd = self._fd(c.args[0])
        if fd is None or fd.inode is None:
            return
        node = fd.inode
        if node.kind == "d":
            node.last_flush = self.index
        else:
            node.dur = bytearray(node.cur)
            node.dur4 = bytearray(node.cur)
            node.pend = []

    _c_fsync = _flush
    _c_fdatasync = _flush

    def _rename(self, src, dst):
        rs, rd = self._rel(src), self._rel(dst)
        if rs is None or rd is None:
            return
        sp, sn = self._parent(rs)
        dp, dn = self._parent(rd)
        node = sp.entries.pop(sn)
        displaced = dp.entries.get(dn)
        if displaced is not None and displaced.kind == "f" and node.kind == "f":
            # ext4 (auto_da_alloc) writes a file's data before a rename that replaces another.
            node.dur4 = bytearray(node.cur)
        dp.entries[dn] = node
        self.ops.append(NameOp(self.index, "rename", rd, node, [sp, dp], source=rs, displaced=displaced))

    def _c_rename(self, c):
        self._rename(self._join("AT_FDCWD", c.args[0]), self._join("AT_FDCWD", c.args[1]))

    def _exchange(self, a, b):
        ra, rb = self._rel(a), self._rel(b)
        if ra is None or rb is None:
            return
        ap, an = self._parent(ra)
        bp, bn = self._parent(rb)
        node_a, node_b = ap.entries[an], bp.entries[bn]
        ap.entries[an], bp.entries[bn] = node_b, node_a
        # Undone, the two names trade their files back.
        self.ops.append(NameOp(self.index, "exchange", rb, node_a, [ap, bp], source=ra, displaced=node_b))

    def _c_renameat(self, c):
        if len(c.args) >= 5 and "RENAME_EXCHANGE" in c.args[4]:
            self._exchange(self._join(c.args[0], c.args[1]), self._join(c.args[2], c.args[3]))
            return
        self._rename(self._join(c.args[0], c.args[1]), self._join(c.args[2], c.args[3]))

    _c_renameat2 = _c_renameat

    def _remove(self, path, kind):
        rel = self._rel(path)
        if rel is None:
            return
        parent, name = self._parent(rel)
        node = parent.entries.pop(name)
        self.ops.append(NameOp(self.index, kind, rel, node, [parent], displaced=node))

    def _c_unlink(self, c):
        self._remove(self._join("AT_FDCWD", c.args[0]), "unlink")

    def _c_rmdir(self, c):
        self._remove(self._join("AT_FDCWD", c.args[0]), "rmdir")

    def _c_unlinkat(self, c):
        self._remove(self._join(c.args[0], c.args[1]), "rmdir" if "AT_REMOVEDIR" in c.args[2] else "unlink")

    def _make(self, path, node, kind):
        rel = self._rel(path)
        if rel is None:
            return
        parent, name = self._parent(rel)
        parent.entries[name] = node
        self.ops.append(NameOp(self.index, kind, rel, node, [parent]))

    def _c_mkdir(self, c):
        self._make(self._join("AT_FDCWD", c.args[0]), self._new("d"), "mkdir")

    def _c_mkdirat(self, c):
        self._make(self._join(c.args[0], c.args[1]), self._new("d"), "mkdir")

    def _c_symlink(self, c):
        target = strace_log.string_arg(c.args[0]).decode("utf-8", "surrogateescape")
        self._make(self._join("AT_FDCWD", c.args[1]), self._new("l", target=target), "symlink")

    def _c_symlinkat(self, c):
        target = strace_log.string_arg(c.args[0]).decode("utf-8", "surrogateescape")
        self._make(self._join(c.args[1], c.args[2]), self._new("l", target=target), "symlink")

    def _link(self, src, dst):
        rs = self._rel(src)
        node = self.lookup(rs) if rs is not None else None
        if node is not None:
            self._make(dst, node, "link")

    def _c_link(self, c):
        self._link(self._join("AT_FDCWD", c.args[0]), self._join("AT_FDCWD", c.args[1]))

    def _c_linkat(self, c):
        if "AT_EMPTY_PATH" in c.args[-1]:
            raise ValueError("linkat of a descriptor is not modelled")
        self._link(self._join(c.args[0], c.args[1]), self._join(c.args[2], c.args[3]))

    # --- the trees a cut leaves -------------------------------------------
    def tree(self, model):
        """{relative path: ("d",) | ("l", target) | ("f", bytes, inode)} by model."""
        out = {}

        def content(node):
            if model in ("kill", "folder not flushed"):
                return bytes(node.cur)
            if model == "ext4 default":
                return bytes(node.dur4)
            if model == "partial":
                buf = bytearray(node.dur)
                budget = sum(len(d) for _, d in node.pend) // 2
                for off, data in node.pend:
                    if budget <= 0:
                        break
                    _write_at(buf, off, data[:budget])
                    budget -= len(data)
                return bytes(buf)
            return bytes(node.dur)

        def walk(node, prefix):
            for name, child in node.entries.items():
                rel = prefix + name
                if child.kind == "d":
                    out[rel] = ("d", child)
                    walk(child, rel + "/")
                elif child.kind == "l":
                    out[rel] = ("l", child.target, child)
                else:
                    out[rel] = ("f", content(child), child)
        walk(self.root, "")
        return out

    def unflushed_ops(self):
        """The name operations up to now whose folders no fsync has made durable since."""
        return [op for op in self.ops if op.kind in ("create", "mkdir", "unlink", "rmdir", "rename", "exchange", "link", "symlink")
                and any(f.last_flush < op.index for f in op.folders[-1:])]


def undo(tree, op):
    """The tree as if `op` had not reached the disk, or None when later
    operations built on its result (then undoing it alone is no state a disk
    can be in)."""
    def subtree(rel):
        return [p for p in tree if p == rel or p.startswith(rel + "/")]

    def parent_exists(rel):
        parent = rel.rpartition("/")[0]
        return parent == "" or (parent in tree and tree[parent][0] == "d")

    def entry(node):
        if node.kind == "d":
            return ("d", node)
        if node.kind == "l":
            return ("l", node.target, node)
        return ("f", bytes(node.cur), node)

    out = dict(tree)
    if op.kind in ("create", "mkdir", "link", "symlink"):
        if op.path not in tree or tree[op.path][-1] is not op.inode:
            return None
        for p in subtree(op.path):
            del out[p]
        return out
    if op.kind in ("unlink", "rmdir"):
        if op.path in tree or not parent_exists(op.path):
            return None
        if op.kind == "rmdir" and op.inode.entries:
            return None
        out[op.path] = entry(op.inode)
        return out
    if op.kind == "exchange":
        # Two files trade names back; folders are not exchanged by Velna.
        if op.path not in tree or tree[op.path][-1] is not op.inode or op.source not in tree \
                or tree[op.source][-1] is not op.displaced or "d" in (op.inode.kind, op.displaced.kind):
            return None
        out[op.path], out[op.source] = entry(op.displaced), entry(op.inode)
        return out
    # rename: the new name goes, the old one comes back, and what the new
    # name replaced is there again.
    if op.path not in tree or tree[op.path][-1] is not op.inode or op.source in tree:
        return None
    moved = subtree(op.path)
    for p in moved:
        out[op.source + p[len(op.path):]] = out.pop(p)
    if not parent_exists(op.source):
        return None
    if op.displaced is not None:
        if op.displaced.kind == "d" and op.displaced.entries:
            return None
        out[op.path] = entry(op.displaced)
    return out


def snapshot(base):
    """{relative path: ("d", id) | ("l", target, id) | ("f", bytes, id)} of a
    real tree, id being (inode number, modification time in ns)."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(base):
        for name in dirnames + filenames:
            full = os.path.join(dirpath, name)
            rel = os.path.relpath(full, base)
            st = os.lstat(full)
            ident = (st.st_ino, st.st_mtime_ns)
            if os.path.islink(full):
                out[rel] = ("l", os.readlink(full), ident)
            elif os.path.isdir(full):
                out[rel] = ("d", ident)
            else:
                with open(full, "rb") as f:
                    out[rel] = ("f", f.read(), ident)
    return out


def identities(replay, snap):
    """{inode serial: (inode number, mtime)} for the inodes a replay holds at
    the paths of a snapshot taken at the same moment."""
    out = {}
    tree = replay.tree("kill")
    for rel, item in snap.items():
        if rel in tree and tree[rel][0] == item[0]:
            out[tree[rel][-1].serial] = item[-1]
    return out


def plain(tree):
    """A tree without identities, comparable between replays and snapshots."""
    return {p: (v[0],) if v[0] == "d" else v[:2] for p, v in tree.items()}


def materialise(tree, base, known=None):
    """Writes a tree under `base` (which must not exist). Files that were one
    inode are hard links again, and each file and folder whose inode number
    and time are `known` (by serial) gets its time back; the change records
    that name an inode by its number are made to name the new one, so that
    recovery recognises what it placed."""
    os.makedirs(base)
    first, renumber, times = {}, {}, []
    for rel in sorted(tree):
        item = tree[rel]
        full = os.path.join(base, rel)
        ident = item[-1]
        if isinstance(ident, Inode):
            key, ident = ident.serial, ident.real or (known or {}).get(ident.serial)
        else:
            key = ("snapshot", ident[0])
        if item[0] == "d":
            os.makedirs(full, exist_ok=True)
        elif item[0] == "l":
            os.symlink(item[1], full)
            continue
        elif key in first:
            os.link(first[key], full)
            continue
        else:
            with open(full, "wb") as f:
                f.write(item[1])
            first[key] = full
        if ident is not None:
            renumber[ident[0]] = os.lstat(full).st_ino
            times.append((full, ident[1]))
    _renumber_records(base, renumber)
    for full, mtime in sorted(times, key=lambda t: -t[0].count("/")):
        os.utime(full, ns=(mtime, mtime), follow_symlinks=False)


def _renumber_records(base, renumber):
    for dirpath, _, filenames in os.walk(base):
        if not dirpath.endswith(os.path.join(".velna.nosync", "journal")):
            continue
        for name in filenames:
            full = os.path.join(dirpath, name)
            try:
                with open(full, "rb") as f:
                    record = json.loads(f.read())
            except ValueError:
                continue

            def walk(value):
                if isinstance(value, dict):
                    if isinstance(value.get("inode"), int) and value["inode"] in renumber:
                        value["inode"] = renumber[value["inode"]]
                    for v in value.values():
                        walk(v)
                elif isinstance(value, list):
                    for v in value:
                        walk(v)
            walk(record)
            with open(full, "w") as f:
                json.dump(record, f)
