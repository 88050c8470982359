#!/usr/bin/python3
"""The store benchmark's searches and ingest, side by side with notmuch.

Exports the messages of the store benchmark's generated store to a Maildir
(flags, threads, attachments as MIME parts), indexes them with `notmuch new`,
then, in the same run, times the same searches in notmuch (its Python library
and its command line, newest first, 150 results like ours) and runs
`store_bench` for our figures, and prints one table with the match counts of
both sides and the ratios.

    build/bench/store_bench --benchmark_filter=BM_Generate   # makes the store once
    /usr/bin/python3 bench/notmuch_side_by_side.py --bench build/bench/store_bench

PM_BENCH_MESSAGES sets the size, as for store_bench (100000 here by default),
and PM_BENCH_CACHE where the generated store is kept. The Maildir and the
notmuch database are kept in --work (default /tmp/pm-notmuch-bench) and made
again only when the store changed. --prepare makes them and stops, so that the
export and `notmuch new` (untimed, long on large stores) can run apart from the
timed searches; --searches-only leaves out the ingest benchmarks; --calls sets
the calls a case on both sides. Needs the Debian packages notmuch and
python3-notmuch2; never run by the tests.
"""

import argparse
import base64
import email.header
import email.utils
import json
import os
import shutil
import sqlite3
import statistics
import subprocess
import sys
import time

GENERATOR_VERSION = 3  # store_bench.cpp's kGeneratorVersion

# (our query, the notmuch query meaning the same on these messages). Our free
# terms are prefixes; notmuch spells that with "*".
QUERIES = [
    ("p", "p*"),
    ("pr", "pr*"),
    ("pro", "pro*"),
    ("proj", "proj*"),
    ("facture", "facture*"),
    ("projet rapport", "projet* and rapport*"),
    ("projet rapport budget", "projet* and rapport* and budget*"),
    ("is:unread has:attachments", "tag:unread and tag:attachment"),
    ("from:alice", "from:alice"),
    ("from:alice budget", "from:alice and budget*"),
    ("from:julien.morel", "from:julien.morel"),
    ("from:nobody", "from:nobody"),
    ("from:victor", "from:victor"),
    ("from:élodie", "from:élodie"),
    ("to:user2", "to:user2"),
    ("to:user2 facture", "to:user2 and facture*"),
]

LIMIT = 150
LIB_CALLS = 60
CLI_CALLS = 10


def header(value):
    if all(ord(c) < 128 for c in value):
        return value
    return email.header.Header(value, "utf-8").encode()


def address(name, addr):
    # Generated addresses may hold non-ASCII letters: written raw (UTF-8), as
    # internationalised mail does; the name as an encoded word when needed.
    return f"{header(name)} <{addr}>" if name else addr


def export(store, maildir):
    """Writes every message of the store as a file of a Maildir folder per store folder."""
    db = sqlite3.connect(f"file:{store}?mode=ro", uri=True)
    attachments = {}
    for mid, name in db.execute("SELECT message_id, filename FROM attachments ORDER BY rowid"):
        attachments.setdefault(mid, []).append(name)
    made = set()
    n = 0
    rows = db.execute("SELECT rowid, id, folder_id, message_id_hdr, in_reply_to, from_name, from_email, to_text, "
                      "subject, body_text, received_at, is_unread, is_starred FROM messages")
    for rowid, mid, folder, msgid, irt, fname, femail, to, subject, body, received, unread, starred in rows:
        folder_dir = os.path.join(maildir, folder)
        if folder not in made:
            for sub in ("cur", "new", "tmp"):
                os.makedirs(os.path.join(folder_dir, sub), exist_ok=True)
            made.add(folder)
        head = [
            f"From: {address(fname, femail)}",
            f"To: {header(to)}",
            f"Subject: {header(subject)}",
            f"Date: {email.utils.formatdate(received)}",
            f"Message-ID: {msgid}",
        ]
        if irt:
            head += [f"In-Reply-To: {irt}", f"References: {irt}"]
        head.append("MIME-Version: 1.0")
        names = attachments.get(mid, [])
        text = ["Content-Type: text/plain; charset=utf-8", "Content-Transfer-Encoding: 8bit", "", body]
        if names:
            boundary = f"=-pm-{rowid}"
            parts = [f'Content-Type: multipart/mixed; boundary="{boundary}"', "", f"--{boundary}"] + text
            for name in names:
                parts += [f"--{boundary}", "Content-Type: application/octet-stream",
                          f'Content-Disposition: attachment; filename="{name}"',
                          "Content-Transfer-Encoding: base64", "",
                          base64.b64encode(name.encode() * 4).decode()]
            parts.append(f"--{boundary}--")
            lines = head + parts
        else:
            lines = head + text
        flags = ("F" if starred else "") + ("" if unread else "S")
        path = os.path.join(folder_dir, "cur", f"{received}.{rowid}.pm:2,{flags}")
        with open(path, "w", encoding="utf-8") as f:
            f.write("\n".join(lines) + "\n")
        n += 1
    return n


def timed(fn, calls):
    ms = []
    for _ in range(calls):
        t = time.perf_counter()
        fn()
        ms.append((time.perf_counter() - t) * 1000)
    ms.sort()
    return statistics.median(ms), ms[min(len(ms) - 1, len(ms) * 95 // 100)]


def our_count(store, query):
    """How many messages our search matches (all of them, not only the first page)."""
    db = sqlite3.connect(f"file:{store}?mode=ro", uri=True)
    db.create_function("pm_casefold", 1, lambda s: None if s is None else s.casefold(), deterministic=True)
    terms, conds, args = [], [], []
    for token in query.split():
        low = token.lower()
        if low.startswith("from:"):
            conds.append("(pm_casefold(m.from_email) LIKE ? OR pm_casefold(m.from_name) LIKE ?)")
            args += ["%" + token[5:].casefold() + "%"] * 2
        elif low.startswith("to:"):
            conds.append("pm_casefold(m.to_text) LIKE ?")
            args.append("%" + token[3:].casefold() + "%")
        elif low == "is:unread":
            conds.append("m.is_unread = 1")
        elif low == "has:attachments":
            conds.append("m.has_attachments = 1")
        else:
            terms.append(f'"{token}"*')
    sql = "SELECT COUNT(*) FROM messages m"
    if terms:
        sql += " JOIN messages_fts ON messages_fts.rowid = m.rowid"
        conds.insert(0, "messages_fts MATCH ?")
        args.insert(0, " AND ".join(terms))
    if conds:
        sql += " WHERE " + " AND ".join(conds)
    return db.execute(sql, args).fetchone()[0]


def our_figures(bench, messages, calls, searches_only):
    env = dict(os.environ, PM_BENCH_MESSAGES=str(messages), PM_BENCH_CALLS=str(calls))
    wanted = "BM_SearchMessages" if searches_only else "BM_SearchMessages|BM_UpsertBatch/50|BM_UpsertMessage"
    out = subprocess.run([bench, f"--benchmark_filter={wanted}",
                          "--benchmark_format=json"], env=env, check=True, capture_output=True, text=True).stdout
    figures = {}
    for b in json.loads(out)["benchmarks"]:
        label = b.get("label", "").strip('"')
        if b["name"].startswith("BM_SearchMessages"):
            figures[label] = (b["median_ms"], b["p95_ms"])
        elif b["name"].startswith("BM_UpsertBatch"):
            figures["ingest_batch"] = b["upserts_per_s"]
        elif b["name"].startswith("BM_UpsertMessage"):
            figures["ingest_single"] = b["upserts_per_s"]
    return figures


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--bench", default="build/bench/store_bench", help="the store_bench program")
    ap.add_argument("--work", default="/tmp/pm-notmuch-bench", help="folder for the Maildir and notmuch's database")
    ap.add_argument("--store", help="the generated store (default: store_bench's cached one)")
    ap.add_argument("--prepare", action="store_true", help="only export and index (when needed), time nothing")
    ap.add_argument("--searches-only", action="store_true", help="time the searches only, not our ingest")
    ap.add_argument("--calls", type=int, default=LIB_CALLS, help="timed calls a search case, on both sides")
    ap.add_argument("--json", help="also write the figures to this file")
    args = ap.parse_args()
    messages = int(os.environ.get("PM_BENCH_MESSAGES", "100000"))
    cache = os.environ.get("PM_BENCH_CACHE") or "/tmp/pm-store-bench-cache"
    store = args.store or f"{cache}/v{GENERATOR_VERSION}-{messages}.sqlite3"
    if not os.path.exists(store):
        sys.exit(f"{store} is missing: run PM_BENCH_MESSAGES={messages} {args.bench} --benchmark_filter=BM_Generate")
    if shutil.which("notmuch") is None:
        sys.exit("notmuch is missing (apt-get install notmuch python3-notmuch2)")
    import notmuch2

    work = os.path.join(args.work, os.path.basename(store))
    stamp = os.path.join(work, "stamp")
    store_id = f"{os.path.getsize(store)}-{int(os.path.getmtime(store))}"
    config = os.path.join(work, "notmuch-config")
    maildir = os.path.join(work, "mail")
    env = dict(os.environ, NOTMUCH_CONFIG=config)
    new_rate = None
    if not (os.path.exists(stamp) and open(stamp).read() == store_id):
        shutil.rmtree(work, ignore_errors=True)
        os.makedirs(maildir)
        with open(config, "w") as f:
            f.write(f"[database]\npath={maildir}\n[new]\ntags=\n[maildir]\nsynchronize_flags=true\n")
        t = time.perf_counter()
        n = export(store, maildir)
        print(f"exported {n} messages in {time.perf_counter() - t:.0f} s", file=sys.stderr)
        t = time.perf_counter()
        subprocess.run(["notmuch", "new", "--quiet"], env=env, check=True)
        new_rate = n / (time.perf_counter() - t)
        with open(os.path.join(work, "new-rate"), "w") as f:
            f.write(str(new_rate))
        with open(stamp, "w") as f:
            f.write(store_id)
    else:
        new_rate = float(open(os.path.join(work, "new-rate")).read())
    if args.prepare:
        return

    ours = our_figures(args.bench, messages, args.calls, args.searches_only)
    db = notmuch2.Database(maildir, mode=notmuch2.Database.MODE.READ_ONLY, config=notmuch2.Database.CONFIG.EMPTY)

    def lib_search(q):
        for i, m in enumerate(db.messages(q, sort=notmuch2.Database.SORT.NEWEST_FIRST)):
            _ = m.messageid
            if i + 1 == LIMIT:
                break

    def cli_search(q):
        subprocess.run(["notmuch", "search", "--output=messages", "--sort=newest-first", f"--limit={LIMIT}", q],
                       env=env, check=True, capture_output=True)

    print(f"| case | hits ours / notmuch | ours median / p95 ms | notmuch library median / p95 ms | "
          f"ours ÷ library | notmuch CLI median ms | ours ÷ CLI |")
    print("|---|---|---|---|---|---|---|")
    rows = []
    for ours_q, nm_q in QUERIES:
        hits = our_count(store, ours_q)
        nm_hits = db.count_messages(nm_q)
        lib = timed(lambda: lib_search(nm_q), args.calls)
        cli = timed(lambda: cli_search(nm_q), CLI_CALLS)
        med, p95 = ours.get(ours_q, (float("nan"), float("nan")))
        print(f"| `{ours_q}` | {hits} / {nm_hits} | {med:.1f} / {p95:.1f} | {lib[0]:.2f} / {lib[1]:.2f} | "
              f"{med / lib[0]:.1f} | {cli[0]:.0f} | {med / cli[0]:.2f} |")
        rows.append({"case": ours_q, "hits": hits, "notmuch_hits": nm_hits, "ours_median_ms": med,
                     "ours_p95_ms": p95, "lib_median_ms": lib[0], "lib_p95_ms": lib[1], "cli_median_ms": cli[0]})
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"messages": messages, "calls": args.calls, "cases": rows}, f, indent=1)
    if args.searches_only:
        return
    batch = ours.get("ingest_batch", float("nan"))
    print(f"| ingest (messages/s) | | batch of 50: {batch:.0f}; one by one: {ours.get('ingest_single', float('nan')):.0f} "
          f"| `notmuch new`: {new_rate:.0f} | {batch / new_rate:.1f} × faster | | |")


if __name__ == "__main__":
    main()
