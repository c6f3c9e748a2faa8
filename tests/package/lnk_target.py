#!/usr/bin/env python3
"""Prints the target path a Windows shortcut (.lnk) file points at.

Reads the LinkInfo structure of the shell link format: the Unicode local base
path when present, else the ANSI one (decoded as code page 936, the code page
of the Chinese systems the setup program is tested on), followed by the common
path suffix. Exits 1 when the file has no local target.
"""
import struct
import sys


def c_string(data, at, wide):
    if wide:
        end = at
        while data[end:end + 2] != b"\0\0":
            end += 2
        return data[at:end].decode("utf-16-le")
    end = data.index(b"\0", at)
    return data[at:end].decode("gbk")


def target(data):
    if len(data) < 0x4C or struct.unpack_from("<I", data, 0)[0] != 0x4C:
        return None
    flags = struct.unpack_from("<I", data, 0x14)[0]
    at = 0x4C
    if flags & 0x01:  # HasLinkTargetIDList
        at += 2 + struct.unpack_from("<H", data, at)[0]
    if not flags & 0x02:  # HasLinkInfo
        return None
    info = at
    header_size, info_flags = struct.unpack_from("<II", data, info + 4)
    if not info_flags & 0x01:  # VolumeIDAndLocalBasePath
        return None
    base_off, _, suffix_off = struct.unpack_from("<III", data, info + 16)
    if header_size >= 0x24:
        base_w, suffix_w = struct.unpack_from("<II", data, info + 28)
        if base_w:
            return c_string(data, info + base_w, True) + (
                c_string(data, info + suffix_w, True) if suffix_w else "")
    return c_string(data, info + base_off, False) + c_string(data, info + suffix_off, False)


if __name__ == "__main__":
    with open(sys.argv[1], "rb") as f:
        path = target(f.read())
    if path is None:
        sys.exit(1)
    print(path)
