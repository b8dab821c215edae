# Reads the log of `strace -f -y -xx` into the file operations a command made,
# each placed where the call returned (threads interleave; a call's effect is
# certain only once it has returned).
import re
from dataclasses import dataclass, field

# The calls the recording asks strace for: every one that names, writes,
# flushes or moves a file, and those that move a descriptor's offset.
TRACED_CALLS = (
    "openat,openat2,open,creat,write,pwrite64,writev,pwritev,pwritev2,ftruncate,truncate,"
    "fsync,fdatasync,rename,renameat,renameat2,unlink,unlinkat,mkdir,mkdirat,rmdir,"
    "link,linkat,symlink,symlinkat,copy_file_range,sendfile,fallocate,lseek,close,dup,dup2,dup3,fcntl,"
    # and the inode numbers and times Velna reads back from its own records
    "newfstatat")

_LINE = re.compile(r"^(\d+)\s+(.*)$")
_CALL = re.compile(r"^([a-z_0-9]+)\((.*)$", re.S)
_RESUMED = re.compile(r"^<\.\.\. ([a-z_0-9]+) resumed>(.*)$", re.S)
_RETURN = re.compile(r"\)\s+=\s+")
_HEX = re.compile(r"\\x([0-9a-f]{2})")


@dataclass
class Call:
    name: str
    args: list          # top-level arguments, as strace printed them
    ret: int            # the return value (-1 on failure)
    ret_path: str = ""  # the path strace printed beside a returned descriptor
    pid: int = 0
    line: str = field(default="", repr=False)


def unhex(text):
    """The bytes of a -xx escaped text ("\\x41\\x42" -> b"AB")."""
    return bytes(int(h, 16) for h in _HEX.findall(text))


def string_arg(arg):
    """The bytes of a quoted string argument, or None when it is not one."""
    arg = arg.strip()
    if not arg.startswith('"'):
        return None
    end = arg.rfind('"')
    if arg[end + 1:].startswith("..."):
        raise ValueError("strace cut a string short: raise -s")
    return unhex(arg[1:end])


def fd_arg(arg):
    """(descriptor number or "AT_FDCWD", path) of an argument such as 5</tmp/x>."""
    arg = arg.strip()
    m = re.match(r"^(-?\d+|AT_FDCWD)(?:<(.*)>)?$", arg, re.S)
    if not m:
        return None, ""
    number = m.group(1)
    path = unhex(m.group(2)).decode("utf-8", "surrogateescape") if m.group(2) else ""
    return (number if number == "AT_FDCWD" else int(number)), path


def split_args(text):
    """Splits an argument list at its top-level commas."""
    parts, depth, current, i = [], 0, [], 0
    in_string = False
    while i < len(text):
        c = text[i]
        if in_string:
            current.append(c)
            if c == "\\":
                current.append(text[i + 1])
                i += 1
            elif c == '"':
                in_string = False
        elif c == '"':
            in_string = True
            current.append(c)
        elif c in "[{<(":
            depth += 1
            current.append(c)
        elif c in "]}>)":
            depth -= 1
            current.append(c)
        elif c == "," and depth == 0:
            parts.append("".join(current).strip())
            current = []
        else:
            current.append(c)
        i += 1
    if current or parts:
        parts.append("".join(current).strip())
    return parts


def _finish(pid, name, body, line):
    # body: "args) = ret..." ; the closing parenthesis of the call is the last
    # ") = " outside strings.
    ends = list(_RETURN.finditer(body))
    if not ends:
        return None  # killed mid-call (or "= ?" at exit): no effect known
    args_text, ret_text = body[:ends[-1].start()], body[ends[-1].end():].strip()
    m = re.match(r"^(-?\d+|0x[0-9a-f]+)(?:<(.*?)>)?", ret_text, re.S)
    if not m:
        return None
    ret = int(m.group(1), 0)
    ret_path = unhex(m.group(2)).decode("utf-8", "surrogateescape") if m.group(2) else ""
    return Call(name, split_args(args_text), ret, ret_path, pid, line)


def parse(text):
    """The completed calls of a log, in the order they returned."""
    calls, pending = [], {}
    for raw in text.split("\n"):
        m = _LINE.match(raw)
        if not m:
            continue
        pid, rest = int(m.group(1)), m.group(2)
        if rest.startswith("+++") or rest.startswith("---"):
            continue
        r = _RESUMED.match(rest)
        if r:
            name, head = pending.pop(pid, (r.group(1), ""))
            if name == "close-done":
                continue
            call = _finish(pid, name, head + r.group(2), raw)
        else:
            c = _CALL.match(rest)
            if not c:
                continue
            if rest.endswith("<unfinished ...>"):
                head = c.group(2)[: -len("<unfinished ...>")].rstrip()
                if c.group(1) == "close":
                    # The descriptor is free once close has begun: another
                    # thread may get its number before this close returns.
                    calls.append(Call("close", split_args(head), 0, "", pid, raw))
                    pending[pid] = ("close-done", "")
                    continue
                pending[pid] = (c.group(1), head)
                continue
            call = _finish(pid, c.group(1), c.group(2), raw)
        if call is not None:
            calls.append(call)
    return calls
