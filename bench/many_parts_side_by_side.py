#!/usr/bin/python3
"""One message of many MIME parts, side by side with notmuch.

Builds the message of parse_bench's BM_ParseManyParts (a text part and N tiny
attachments, byte for byte the same), times `notmuch new` indexing it in a
fresh Maildir, then runs parse_bench on the same part counts in the same run,
and prints both times and their ratio. Our parse keeps the first 1,000 parts;
notmuch indexes every one.

    /usr/bin/python3 bench/many_parts_side_by_side.py --bench build/bench/parse_bench

Needs the Debian package notmuch; never run by the tests.
"""

import argparse
import json
import os
import shutil
import subprocess
import tempfile
import time


def many_parts_message(parts):
    m = ("From: a@corp.test\r\nTo: b@corp.test\r\nSubject: parts\r\nMessage-ID: <many@corp.test>\r\n"
         "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
         "--b\r\nContent-Type: text/plain\r\n\r\nBonjour\r\n")
    out = [m]
    for i in range(parts):
        out.append("--b\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; "
                   "filename=\"p%d.bin\"\r\n\r\npart %d\r\n" % (i, i))
    out.append("--b--\r\n")
    return "".join(out).encode()


def notmuch_seconds(parts):
    work = tempfile.mkdtemp(prefix="pm-notmuch-parts-")
    try:
        maildir = os.path.join(work, "mail")
        for sub in ("cur", "new", "tmp"):
            os.makedirs(os.path.join(maildir, sub))
        with open(os.path.join(maildir, "cur", "1:2,S"), "wb") as f:
            f.write(many_parts_message(parts))
        config = os.path.join(work, "notmuch-config")
        with open(config, "w") as f:
            f.write("[database]\npath=%s\n[user]\nname=Bench\nprimary_email=b@corp.test\n"
                    "[new]\ntags=inbox\n" % maildir)
        env = dict(os.environ, NOTMUCH_CONFIG=config)
        started = time.monotonic()
        subprocess.run(["notmuch", "new", "--quiet"], env=env, check=True, stdout=subprocess.DEVNULL)
        return time.monotonic() - started
    finally:
        shutil.rmtree(work, ignore_errors=True)


def ours(bench, counts):
    pattern = "BM_ParseManyParts/(%s)$" % "|".join(str(c) for c in counts)
    out = subprocess.run([bench, "--benchmark_filter=" + pattern, "--benchmark_format=json"], check=True,
                         capture_output=True, text=True).stdout
    result = {}
    for b in json.loads(out)["benchmarks"]:
        parts = int(b["name"].split("/")[1])
        scale = {"ms": 1e-3, "us": 1e-6, "ns": 1e-9, "s": 1.0}[b["time_unit"]]
        result[parts] = b["real_time"] * scale
    return result


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bench", default="build/bench/parse_bench")
    ap.add_argument("--parts", default="1000,10000,100000")
    args = ap.parse_args()
    counts = [int(c) for c in args.parts.split(",")]
    theirs = {c: notmuch_seconds(c) for c in counts}
    mine = ours(args.bench, counts)
    print("%8s %12s %12s %8s" % ("parts", "ours (s)", "notmuch (s)", "ratio"))
    for c in counts:
        print("%8d %12.3f %12.3f %8.2f" % (c, mine[c], theirs[c], mine[c] / theirs[c]))


if __name__ == "__main__":
    main()
