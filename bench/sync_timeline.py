#!/usr/bin/env python3
# Summarises the stage clocks a synchronisation wrote with PM_SYNC_TIMELINE=FILE
# (sync_bench or the program): for each run of at least MIN messages (1000),
# what the reader waited on (the server's answers, the oldest chunk's parse,
# the store), how busy the parse threads were and how many ran at once, the
# groups' syncs and transactions, the log's copies back (the helper's, and the
# writer's under the store's lock), and the chunks read, parsed, handed and
# committed at each tenth of the run.
#   python3 bench/sync_timeline.py FILE [MIN]
import sys, collections
lines=[l.split() for l in open(sys.argv[1])]
minmsgs=int(sys.argv[2]) if len(sys.argv)>2 else 1000
ev=[(int(a),int(b),c,int(d),int(e)) for a,b,c,d,e in lines]
ev.sort()
runs=[];cur=None
for e in ev:
    if e[2]=='run0': cur=[e]; 
    elif cur is not None:
        cur.append(e)
        if e[2]=='run1': runs.append(cur); cur=None
# copies may come after run1; attach copies anywhere within run span
for r in runs:
    if r[0][3] < minmsgs: continue
    t0=r[0][0]; T=(r[-1][0]-t0)/1e6
    byk=collections.defaultdict(list)
    for e in r: byk[e[2]].append(e)
    def pairs(a,b,key=lambda e:e[3]):
        s={key(e):e[0] for e in byk[a]}; out=[]
        for e in byk[b]:
            k=key(e)
            if k in s: out.append((s[k],e[0],k))
        return out
    fw=sum(b-a for a,b,k in pairs('fetch0','fetch1'))/1e6
    tw=sum(b-a for a,b,k in pairs('take0','take1'))/1e6
    hs=pairs('take1','handed'); sw=sum(b-a for a,b,k in hs)/1e6
    full=sum(b-a for a,b in zip([e[0] for e in byk['full0']],[e[0] for e in byk['full1']]))/1e6
    # parse busy per thread
    busy=collections.defaultdict(int); open_={}
    for e in r:
        if e[2]=='parse0': open_[e[1]]=e[0]
        elif e[2]=='parse1' and e[1] in open_: busy[e[1]]+=e[0]-open_.pop(e[1])
    pbusy=sum(busy.values())/1e6
    syncs=pairs('sync0','sync1'); sd=[(b-a)/1e3 for a,b,k in syncs]
    # txns: pair in order per group
    t0s=[e[0] for e in byk['txn0']]; t1s=[e[0] for e in byk['txn1']]
    td=[(b-a)/1e3 for a,b in zip(t0s,t1s)]
    wait_prev=[(b-a)/1e3 for a,b,k in pairs('sync1','prev_done')]
    last_hand=max(e[0] for e in byk['handed']) if byk['handed'] else t0
    fin=pairs('finish0','finish1',key=lambda e:0)
    first_read=min(e[0] for e in byk['fetch1'])
    last_read=max(e[0] for e in byk['fetch1'])
    groups=byk['launch']
    print(f"run msgs={r[0][3]} T={T:.2f}s first chunk read {(first_read-t0)/1e3:.0f}ms last read {(last_read-t0)/1e6:.2f}s last handed {(last_hand-t0)/1e6:.2f}s tail after last handed {(r[-1][0]-last_hand)/1e3:.0f}ms")
    print(f"  reader: fetch wait {fw:.2f}s  parse wait(take) {tw:.2f}s  store call {sw:.2f}s (full-list wait {full:.2f}s in {len(byk['full0'])})")
    print(f"  parse threads busy {pbusy:.2f}s of {len(busy)}x{T:.2f}s = {pbusy/(max(1,len(busy))*T)*100:.0f}%")
    print(f"  groups {len(groups)} chunks/group mean {sum(g[4] for g in groups)/max(1,len(groups)):.1f}; syncs {len(sd)} sum {sum(sd)/1e3:.2f}s mean {sum(sd)/max(1,len(sd)):.0f}ms max {max(sd or [0]):.0f}")
    print(f"  txns {len(td)} sum {sum(td)/1e3:.2f}s mean {sum(td)/max(1,len(td)):.0f}ms max {max(td or [0]):.0f}; group waits after own sync for previous commit: sum {sum(wait_prev)/1e3:.2f}s")
    cps=[(b-a)/1e3 for a,b in zip([e[0] for e in byk['copy0']],[e[0] for e in byk['copy1']])]
    wc=[(b-a)/1e3 for a,b in zip([e[0] for e in byk['wcopy0']],[e[0] for e in byk['wcopy1']])]
    print(f"  helper copies {len(cps)} sum {sum(cps)/1e3:.2f}s; writer waits at the log's bound (before: copies under the store's lock) {len(wc)} {['%.0f'%x for x in wc]} ms")
    # writer thread idle: union of sync and txn intervals
    iv=sorted([(a,b) for a,b,k in syncs]+list(zip(t0s,t1s)))
    u=0;ce=None;cs=None
    for a,b in iv:
        if ce is None or a>ce:
            if ce is not None: u+=ce-cs
            cs,ce=a,b
        else: ce=max(ce,b)
    if ce: u+=ce-cs
    txn_busy=sum(td)/1e3
    print(f"  store chain (sync or txn running) {u/1e6:.2f}s = {u/1e6/T*100:.0f}% ; txn alone {txn_busy/T*100:.0f}% ; sync alone {sum(sd)/1e3/T*100:.0f}%")
    # in-flight samples every 10% of run
    reads=sorted(e[0] for e in byk['fetch1']); parsed_done=sorted(e[0] for e in byk['parse1'] if e[4]==0); handed=sorted(e[0] for e in byk['handed'])
    import bisect
    committed=[]
    # commit of chunks: approximate by txn1 events, count messages
    cm=[];acc=0
    for e in byk['txn1']: acc+=e[4]; cm.append((e[0],acc))
    line=[]
    for f in range(1,10):
        t=t0+f*(r[-1][0]-t0)//10
        nr=bisect.bisect(reads,t); npd=bisect.bisect(parsed_done,t); nh=bisect.bisect(handed,t)
        nc=0
        for tt,a in cm:
            if tt<=t: nc=a
        line.append(f"{f*10}%:r{nr}/p{npd}/h{nh}/c{nc//10}")
    print("  chunks read/parsed/handed/committed at:", " ".join(line))
    # How many parses ran at once, and how many messages read waited for a thread.
    t_prev=t0; running=0; readq=0
    hist=collections.Counter(); qhist=collections.Counter()
    for e in r:
        dt=e[0]-t_prev; hist[running]+=dt; qhist[min(readq,40)//10]+=dt; t_prev=e[0]
        if e[2]=='fetch1': readq+=10
        elif e[2]=='parse0': running+=1; readq-=1
        elif e[2]=='parse1': running-=1
    span=max(1,r[-1][0]-t0)
    print("  share of the run with N parses running:", " ".join(f"{k}:{v/span*100:.0f}%" for k,v in sorted(hist.items())))
    print("  share with 0-9/10-19/20-29/30-39/40+ messages read and waiting for a thread:",
          " ".join(f"{v/span*100:.0f}%" for k,v in sorted(qhist.items())))
