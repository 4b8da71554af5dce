#!/usr/bin/env python3
"""Prints the allocation tree of chosen massif snapshots, or with no
snapshot list the two peaks of a run of engine_bench's warm-up (ours first,
then libldap's, told apart by the libraries in the tree).

  profile_massif.py massif.out DEPTH [N,N,...]
"""
import re
import sys

txt=open(sys.argv[1]).read()
snaps = txt.split('snapshot=')[1:]
def heap(s): return int(re.search(r'mem_heap_B=(\d+)', s).group(1))
if len(sys.argv) > 3:
    want = set(int(x) for x in sys.argv[3].split(','))
else:
    # Only snapshots taken inside a search count: the benchmark's set-up
    # (the generated directories) peaks higher than either search.
    ref = [s for s in snaps if 'libldap' in s or 'liblber' in s]
    ours = [s for s in snaps if s not in ref and 'ldap_result' in s]
    want = set(int(max(g, key=heap).split('\n', 1)[0]) for g in (ours, ref) if g)
depth=int(sys.argv[2])
for s in snaps:
    n=int(s.split('\n',1)[0])
    if n not in want: continue
    print('=== snapshot',n, re.search(r'mem_heap_B=(\d+)',s).group(0), re.search(r'mem_heap_extra_B=(\d+)',s).group(0))
    for line in s.split('\n'):
        m=re.match(r'^( *)n\d+: (\d+) (.*)$',line)
        if not m: continue
        d=len(m.group(1))
        if d<=depth and int(m.group(2))>=50000:
            name=re.sub(r'\(in /[^)]*\)','',m.group(3))
            print(' '*d + f"{int(m.group(2)):>10,} " + name[:150])
