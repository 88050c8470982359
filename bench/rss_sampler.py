#!/usr/bin/env python3
"""The resident size of a benchmark's web process, sampled every 100 ms.

    rss_sampler.py PID OUT

Writes "SECONDS KIB" lines (the time of day, the VmRSS of the largest
WebKitWebProcess among PID's descendants) to OUT until PID ends. Run beside
`page_bench --phase memory` or `--phase readers` (PID: the benchmark's own
process or the command that starts it), it shows the swing of the web process
between two collections, of which the phase's readings after each walk or each
ten openings see one point only.
"""
import os
import sys
import time


def descendants_web(root):
    enfants = {}
    for p in os.listdir('/proc'):
        if not p.isdigit():
            continue
        try:
            with open(f'/proc/{p}/stat') as f:
                s = f.read()
            ppid = int(s[s.rfind(')') + 2:].split()[1])
            enfants.setdefault(ppid, []).append(int(p))
        except (OSError, ValueError, IndexError):
            pass
    trouves, a_voir = [], [root]
    while a_voir:
        for c in enfants.get(a_voir.pop(), []):
            a_voir.append(c)
            try:
                with open(f'/proc/{c}/comm') as f:
                    if f.read().startswith('WebKitWebProces'):
                        trouves.append(c)
            except OSError:
                pass
    return trouves


def rss_kib(pid):
    try:
        with open(f'/proc/{pid}/status') as f:
            for ligne in f:
                if ligne.startswith('VmRSS'):
                    return int(ligne.split()[1])
    except OSError:
        pass
    return None


def main():
    racine, sortie = int(sys.argv[1]), open(sys.argv[2], 'w')
    pid = None
    while os.path.exists(f'/proc/{racine}'):
        if pid is None or not os.path.exists(f'/proc/{pid}'):
            web = descendants_web(racine)
            pid = max(web, key=lambda p: rss_kib(p) or 0) if web else None
            if pid is None:
                time.sleep(0.2)
                continue
        kib = rss_kib(pid)
        if kib is None:
            pid = None
        else:
            sortie.write(f'{time.time():.2f} {kib}\n')
            sortie.flush()
        time.sleep(0.1)


if __name__ == '__main__':
    main()
