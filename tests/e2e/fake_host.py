#!/usr/bin/python3
"""A misbehaving native-messaging host for the extension's failure paths.

Speaks the same frames as ukeyhost; what it does depends on "CmdType":
  Echo       answers the request text itself as "Resp"
  Pid        answers its process id
  Exit       exits without answering
  Mismatch   answers under another command name
  BadPackage answers a package whose "leftsize" is not a number
  HalfLong   answers the first package of a long result, exits on "GetDataPackage"
  Long3      answers "a", "b", "c" as three packages
"""

import json
import os
import struct
import sys


def read_frame():
    head = sys.stdin.buffer.read(4)
    if len(head) < 4:
        sys.exit(0)
    (n,) = struct.unpack("<I", head)
    body = sys.stdin.buffer.read(n)
    if len(body) < n:
        sys.exit(0)
    return body


def send(obj):
    data = json.dumps(obj, ensure_ascii=False).encode("utf-8")
    sys.stdout.buffer.write(struct.pack("<I", len(data)) + data)
    sys.stdout.buffer.flush()


def main():
    long3 = []
    half = False
    while True:
        body = read_frame()
        req = json.loads(body.decode("utf-8"))
        cmd = req.get("CmdType")
        if cmd == "GetDataPackage":
            if half:
                sys.exit(0)
            part = long3.pop(0) if long3 else ""
            send({"CmdType": cmd, "Resp": {"leftsize": len(long3), "content": part}})
        elif cmd == "Echo":
            send({"CmdType": cmd, "Resp": body.decode("utf-8")})
        elif cmd == "Pid":
            send({"CmdType": cmd, "Resp": str(os.getpid())})
        elif cmd == "Exit":
            sys.exit(0)
        elif cmd == "Mismatch":
            send({"CmdType": "SomethingElse", "Resp": "0"})
        elif cmd == "BadPackage":
            send({"CmdType": cmd, "Resp": {"leftsize": "many", "content": "abc"}})
        elif cmd == "HalfLong":
            half = True
            send({"CmdType": cmd, "Resp": {"leftsize": 5, "content": "abc"}})
        elif cmd == "Long3":
            long3 = ["b", "c"]
            send({"CmdType": cmd, "Resp": {"leftsize": 2, "content": "a"}})
        else:
            send({"CmdType": cmd, "Resp": ""})


if __name__ == "__main__":
    main()
